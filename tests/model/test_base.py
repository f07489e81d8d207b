"""The model base: the registry of model classes, saved forms, missing values, association checks, seeding."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import Affine
from fabrikon.metadata.base.meta import UnknownMetaClassError
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.value import DateTime, Float, FormattedString, Integer, String
from fabrikon.model import ContinuousModel, DiscreteModel, Model, UnknownModelClassError
from fabrikon.model.models import Enumeration, FormattedStringModel, Histogram, KernelDensityEstimate
from saved_forms import assert_plain_form


def _fitted_kde() -> KernelDensityEstimate:
    return KernelDensityEstimate(Integer("age")).fit(pd.DataFrame({"age": [30, 41, 25, 60, 33, np.nan]}))


def test_registry_rebuilds_the_saved_class_and_meta_class():
    model = _fitted_kde()
    d = model.to_dict()
    assert_plain_form(d)
    assert list(d) == ["class_name", "meta", "kernel"]
    rebuilt = Model.from_dict_with_class_name(d)
    assert type(rebuilt) is KernelDensityEstimate
    # The meta comes back in its own class, not as a bare Affine meta without a dtype.
    assert type(rebuilt.meta) is Integer and rebuilt.meta.to_dict() == model.meta.to_dict()
    assert ContinuousModel.from_dict_with_class_name(d).name == "age"


@pytest.mark.parametrize(
    ("d", "error", "match"),
    [
        ({"class_name": "NoSuchModel", "meta": {}}, UnknownModelClassError, "Unknown model class name 'NoSuchModel'"),
        ({"class_name": "os.system", "meta": {}}, UnknownModelClassError, "Unknown model class name"),
        ({"meta": {}}, KeyError, "class_name"),
    ],
)
def test_registry_refuses_unknown_names(d, error, match):
    with pytest.raises(error, match=match):
        Model.from_dict_with_class_name(d)


def test_registry_and_meta_family_are_checked():
    d = _fitted_kde().to_dict()
    with pytest.raises(UnknownModelClassError, match="is not a DiscreteModel"):
        DiscreteModel.from_dict_with_class_name(d)
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        Model.from_dict_with_class_name(list(d.items()))
    wrong_meta = dict(d, meta=String("age").to_dict())
    with pytest.raises(UnknownMetaClassError, match="is not a Affine"):
        Model.from_dict_with_class_name(wrong_meta)
    assert issubclass(Integer, Affine)


@pytest.mark.parametrize(
    ("model", "settings"),
    [
        (Enumeration(Integer("id"), start=np.int64(7), step=np.int64(3)), {"start": 7, "step": 3}),
        (
            Enumeration(DateTime("day"), start=np.datetime64("2021-01-01", "ns"), step=np.timedelta64(1, "D")),
            {"start": "2021-01-01T00:00:00.000000000", "step": "1 days"},
        ),
    ],
)
def test_settings_survive_the_saved_form_and_show_plainly_in_the_config(model, settings):
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = Model.from_dict_with_class_name(d)
    assert (rebuilt.start, rebuilt.step) == (model.start, model.step)
    config = model.get_config()
    assert config == {"type": "Enumeration", **settings}
    assert all(type(value) in (int, str) for key, value in config.items() if key != "type")


@pytest.mark.parametrize(
    ("sr", "dtype"),
    [
        (pd.Series(np.arange(4000), dtype="int64"), "float64"),
        (pd.Series(np.ones(4000, dtype=bool)), "object"),
        (pd.Series(pd.date_range("2020-01-01", periods=4000, freq="h")), "datetime64[ns]"),
        (pd.Series(["x"] * 4000, dtype=object), "object"),
    ],
)
def test_add_nans_keeps_a_dtype_that_holds_missing_values(sr, dtype):
    model = Histogram(String("x"))
    model.set_seed(3)
    result = model.add_nans(sr, 0.25)
    assert str(result.dtype) == dtype
    assert abs(result.isna().mean() - 0.25) < 4 * np.sqrt(0.25 * 0.75 / len(sr))
    assert (result.dropna().to_numpy() == sr[result.notna()].to_numpy()).all()
    assert model.add_nans(sr, 0.0) is sr and model.add_nans(sr, None) is sr
    assert model.add_nans(sr, 1.0).isna().all()


def test_models_generating_values_anew_refuse_rules_on_their_column():
    meta = FormattedString("code", pattern="[A-Z]{2}", nan_freq=0.0)
    model = FormattedStringModel(meta)
    assert model.check_associations([Association(associations=["a", "b"])]) is None
    with pytest.raises(ValueError, match="column: code which is generated as new by model: FormattedStringModel"):
        model.check_associations([Association(associations=["a", "b"]), Association(associations=["code", "a"])])
    # A model that learns from the data accepts the rule.
    assert Histogram(String("code")).check_associations([Association(associations=["code", "a"])]) is None
    with pytest.raises(TypeError, match="Argument 'associations' has incorrect type"):
        model.check_associations((Association(associations=["code"]),))


def test_seeded_models_repeat_their_draws_and_unseeded_ones_do_not():
    df = pd.DataFrame({"x": np.random.default_rng(0).normal(size=200)})
    model = KernelDensityEstimate(Float("x")).fit(df)
    model.set_seed(42)
    first = model.sample(50)
    model.set_seed(42)
    pd.testing.assert_frame_equal(model.sample(50), first)
    other = KernelDensityEstimate(Float("x")).fit(df)
    assert not other.sample(50).equals(first)


def test_base_plot_and_diagnostics():
    model = Enumeration(Integer("id"), start=1, step=1)
    fig = model.plot()
    assert [text.get_text() for text in fig.axes[0].texts] == ["Enumeration: nothing to plot"]
    assert model.diagnostics() == {"class_name": "Enumeration", "name": "id", "nan_freq": None, "fitted": False}
