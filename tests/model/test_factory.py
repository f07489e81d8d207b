"""The model builder's rules, annotations, type overrides, and a mixed table from meta to saved form and back."""

from __future__ import annotations

import hashlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import DataFrameMeta, MetaExtractor
from fabrikon.metadata.value import (
    Bool,
    DateTime,
    Float,
    FormattedString,
    Integer,
    IntegerBool,
    OrderedString,
    Person,
    PersonLabels,
    String,
    TimeDelta,
)
from fabrikon.model import DataFrameModel, ModelBuilder, ModelBuilderConfig, ModelFactory
from fabrikon.model.factory import register_annotation_model
from fabrikon.model.models import (
    Enumeration,
    FormattedStringModel,
    Histogram,
    KernelDensityEstimate,
    SequentialFormattedString,
)
from saved_forms import assert_plain_form

_SPREAD = list(np.random.default_rng(1).normal(50.0, 10.0, 40).round(1))


@pytest.mark.parametrize(
    ("meta", "values", "expected", "settings"),
    [
        (Integer("c"), [4, 2, 3, 1], Enumeration, {}),
        (DateTime("c"), pd.date_range("2020-01-01", periods=5, freq="D")[::-1], Enumeration, {}),
        (Integer("c"), [*range(20), None], KernelDensityEstimate, {}),  # missing values: no identifier
        (Integer("c"), [1, 2, 2, 3, 4, 4], Histogram, {}),  # few distinct values
        (Float("c"), _SPREAD, KernelDensityEstimate, {}),
        (
            DateTime("c"),
            pd.to_datetime([f"2020-01-{d:02d}" for d in (1, 3, 4, 9, 12, 13, 20, 21, 25, 28, 28)]),
            KernelDensityEstimate,
            {},
        ),
        (TimeDelta("c"), pd.to_timedelta([1, 2, 4, 7, 9, 11, 12, 15, 20, 21, 22], unit="h"), KernelDensityEstimate, {}),
        (Bool("c"), [True, False, True], Histogram, {}),
        (IntegerBool("c"), [1, 0], Histogram, {}),
        (String("c"), ["x", "y", "x", None], Histogram, {}),
        (OrderedString("c"), pd.Categorical(["lo", "hi"], categories=["lo", "hi"], ordered=True), Histogram, {}),
        (
            String("c"),
            ["ID-007", "ID-012", "ID-100"],
            SequentialFormattedString,
            {"length": 3, "prefix": "ID-", "suffix": None},
        ),
        (String("c"), ["7 kg", "12 kg"], SequentialFormattedString, {"length": None, "prefix": None, "suffix": " kg"}),
        (String("c"), ["A-1", "B-2", "C-3"], Histogram, {}),  # no common prefix
        (FormattedString("c"), ["AB-1", "CD-2"], FormattedStringModel, {}),
        (Integer("c"), None, KernelDensityEstimate, {}),  # not extracted yet
    ],
)
def test_builder_rules(meta, values, expected, settings):
    if values is not None:
        meta.extract(pd.DataFrame({"c": values}))
    model = ModelBuilder()(meta)
    assert type(model) is expected and model.meta is meta
    assert {key: getattr(model, key) for key in settings} == settings


def _dates(*texts):
    return pd.to_datetime(list(texts))


_MONTH_STARTS = pd.date_range("2019-11-01", periods=14, freq="MS")


@pytest.mark.parametrize(
    ("values", "expected", "grid"),
    [
        (_MONTH_STARTS[::-1], Enumeration, "month start"),  # in any order
        (pd.date_range("2019-12-31", periods=14, freq="ME"), Enumeration, "month end"),  # through 29 February
        (pd.date_range("1999-10-01", periods=12, freq="QS"), Enumeration, "quarter start"),
        # Equal gaps of 365 days, but a year start follows them only by the calendar.
        (_dates("2021-01-01", "2022-01-01", "2023-01-01"), Enumeration, "year start"),
        (_dates("2020-01-01", "2020-02-01"), Enumeration, "month start"),
        (pd.Series(_MONTH_STARTS.strftime("%b %Y"), dtype=object), Enumeration, "month start"),  # texts
        (pd.date_range("2020-01-01", periods=14, freq="D"), Enumeration, None),  # days: their step
        (_MONTH_STARTS.delete(5), KernelDensityEstimate, None),  # a month left out
        (_MONTH_STARTS.append(_MONTH_STARTS[:1]), KernelDensityEstimate, None),  # a month twice
        (pd.Series([*_MONTH_STARTS, pd.NaT]), KernelDensityEstimate, None),  # a month missing
        (pd.date_range("2020-02-01", periods=12, freq="3MS"), KernelDensityEstimate, None),  # not quarter starts
        (_MONTH_STARTS + pd.Timedelta(hours=12), KernelDensityEstimate, None),  # at noon: on no grid
        (_dates("2020-01-01"), Histogram, None),  # one month
    ],
    ids=[
        "month starts",
        "month ends",
        "quarter starts",
        "year starts",
        "two months",
        "texts",
        "days",
        "gap",
        "repeat",
        "missing",
        "every third month",
        "noon",
        "one month",
    ],
)
def test_one_row_per_month_steps_along_its_calendar_grid(values, expected, grid):
    """Consecutive points of a grid of whole months get an enumeration along that grid, nothing else does."""
    meta = DateTime("c").extract(pd.DataFrame({"c": values}))
    model = ModelBuilder()(meta)
    assert type(model) is expected and getattr(model, "grid", None) == grid


def _left_out(values, *positions):
    """``values`` without those at ``positions``, in a shuffled order."""
    return np.random.default_rng(5).permutation(np.delete(np.asarray(values), positions))


_DAYS = pd.date_range("2021-03-01", periods=160, freq="D").to_numpy()
_MONTHS = pd.date_range("1990-01-01", periods=160, freq="MS").to_numpy()


@pytest.mark.parametrize(
    ("meta", "values", "sampled"),
    [
        # 101 values (100 steps) allow one gap, 100 values none.
        (Integer("c"), _left_out(np.arange(1, 103), 50), np.arange(1, 102)),
        (Integer("c"), _left_out(np.arange(1, 102), 50), None),
        # Three jumps among 437 ids: the axis ends three steps before the last id.
        (Integer("c"), _left_out(np.arange(1, 441), 100, 250, 390), np.arange(1, 438)),
        (Integer("c"), _left_out(np.r_[np.arange(1, 150), np.arange(5000, 5060)], ()), np.arange(1, 210)),
        # Ids stepping by ten: two gaps among 201 values, not three among 200.
        (Integer("c"), _left_out(np.arange(0, 2030, 10), 40, 90), np.arange(0, 2010, 10)),
        (Integer("c"), _left_out(np.arange(0, 2030, 10), 40, 90, 150), None),
        (Integer("c"), [*_left_out(np.arange(1, 160), 50), None], None),  # a missing value
        (Integer("c"), [*_left_out(np.arange(1, 160), 50), 7], None),  # a repeated value
        (DateTime("c"), _left_out(_DAYS, 80), _DAYS[:159]),
        (DateTime("c"), _left_out(_MONTHS, 80), _MONTHS[:159]),  # along the grid of month starts
        (DateTime("c"), _left_out(_MONTHS, 40, 80), None),
        # Real numbers and durations keep to one single step.
        (Float("c"), _left_out(np.arange(160) / 2, 80), None),
        (TimeDelta("c"), _left_out(_DAYS - _DAYS[0], 80), None),
    ],
    ids=[
        "101 ids",
        "100 ids",
        "437 ids",
        "long jump",
        "step 10",
        "step 10, too many gaps",
        "missing",
        "repeat",
        "days",
        "month starts",
        "month starts, too many gaps",
        "real numbers",
        "durations",
    ],
)
def test_ids_and_time_axes_with_a_few_gaps_are_enumerated_without_them(meta, values, sampled):
    """All but 1% of the steps (rounded down) are the smallest: an enumeration from the smallest value on."""
    meta.extract(pd.DataFrame({"c": values}))
    model = ModelBuilder()(meta)
    if sampled is None:
        assert type(model) is KernelDensityEstimate
    else:
        assert type(model) is Enumeration
        assert model.sample(len(sampled))["c"].tolist() == pd.Series(sampled).tolist()


def test_builder_config_and_unknown_metas():
    meta = Integer("c").extract(pd.DataFrame({"c": [1, 2, 2, 3, 4, 4]}))
    assert type(ModelBuilder(ModelBuilderConfig(min_num_unique=3))(meta)) is KernelDensityEstimate
    with pytest.raises(TypeError, match="Argument 'min_num_unique' has incorrect type"):
        ModelBuilderConfig(min_num_unique=3.0)
    with pytest.raises(ValueError, match="No column model covers the meta"):
        ModelBuilder()(DataFrameMeta("t"))


_LABELS = np.repeat(np.arange(10), 12)  # ten classes of 12 rows each: 120 rows, 10 <= sqrt(120)
_AGES = np.random.default_rng(2).integers(20, 60, 2000)  # 40 distinct ages in 2000 rows
_COUNTS = np.random.default_rng(3).negative_binomial(3, 0.25, 5000)  # 44 distinct counts from 0 to 52
_CODES = np.repeat(
    [
        101,
        102,
        105,
        110,
        120,
        205,
        206,
        230,
        301,
        310,
        320,
        333,
        340,
        401,
        402,
        410,
        420,
        450,
        501,
        502,
        510,
        560,
        601,
        620,
        690,
    ],
    30,
)  # 25 codes in 750 rows, sparse in 101..690


@pytest.mark.parametrize(
    ("meta", "values", "settings", "expected"),
    [
        (Integer("c"), _LABELS, {}, Histogram),
        (Integer("c"), _LABELS[::2], {}, KernelDensityEstimate),  # 6 rows per class: too few for classes
        (Integer("c"), [*_LABELS[::2], *[None] * 60], {}, KernelDensityEstimate),  # only the present values count
        (Integer("c"), _LABELS, {"max_num_classes": 0, "max_code_density": 0.0}, KernelDensityEstimate),
        (Integer("c"), _AGES, {}, KernelDensityEstimate),
        (Integer("c"), _COUNTS, {}, KernelDensityEstimate),
        (Integer("c"), _CODES, {}, Histogram),
        (Integer("c"), _CODES, {"max_code_density": 0.0}, KernelDensityEstimate),
        (Integer("c"), _CODES * 10 // 10 * 5, {}, Histogram),  # the density is counted on the values' common step
        (Float("c"), _LABELS.astype(float), {}, KernelDensityEstimate),  # only whole-number metas hold classes
    ],
)
def test_whole_numbers_that_hold_classes_are_categorical(meta, values, settings, expected):
    meta.extract(pd.DataFrame({"c": pd.array(values, dtype="Float64" if isinstance(meta, Float) else "Int64")}))
    assert type(ModelBuilder(ModelBuilderConfig(**settings))(meta)) is expected


@pytest.mark.parametrize(
    ("settings", "error", "message"),
    [
        ({"max_num_classes": 20.0}, TypeError, "Argument 'max_num_classes' has incorrect type"),
        ({"max_num_classes": -1}, ValueError, "Argument 'max_num_classes' must not be negative, got -1"),
        ({"max_code_density": 1}, TypeError, "Argument 'max_code_density' has incorrect type"),
        ({"max_code_density": 1.5}, ValueError, "Argument 'max_code_density' must lie between 0 and 1, got 1.5"),
    ],
)
def test_class_rule_settings_are_checked(settings, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ModelBuilderConfig(**settings)


def test_annotations_get_their_registered_models(monkeypatch):
    monkeypatch.setattr(ModelBuilder, "_annotation_models", {})
    person = Person("person", labels=PersonLabels(firstname="first"), children=[String("first")])
    with pytest.raises(ValueError, match="No model is registered for the annotation meta"):
        ModelBuilder()(person)

    class PersonStub(Histogram):
        pass

    class LocalPerson(Person):
        pass

    register_annotation_model(Person, PersonStub)
    assert type(ModelBuilder()(person)) is PersonStub
    assert type(ModelBuilder()._from_annotation(LocalPerson("p", labels=PersonLabels()))) is PersonStub
    with pytest.raises(TypeError, match="Expected a meta class for 'meta_class'"):
        register_annotation_model(PersonStub, PersonStub)


def test_type_overrides_replace_the_builders_choice(mixed_frame):
    meta = MetaExtractor.extract(mixed_frame)
    override = Histogram(meta["count"])
    model = ModelFactory()(meta, type_overrides=[override])
    assert model["count"] is override and list(model) == list(meta)
    with pytest.raises(ValueError, match=r"does not have: \['ghost'\]"):
        ModelFactory()(meta, type_overrides=[Histogram(String("ghost"))])
    with pytest.raises(TypeError, match="Argument 'type_overrides' has incorrect type"):
        ModelFactory()(meta, type_overrides=(override,))


def test_mixed_table_fits_samples_and_round_trips(mixed_frame):
    meta = MetaExtractor.extract(mixed_frame)
    model = ModelFactory()(meta)
    kinds = {name: type(m).__name__ for name, m in model.items()}
    assert kinds == {
        "id": "Enumeration",
        "amount": "KernelDensityEstimate",
        "count": "KernelDensityEstimate",
        "day": "KernelDensityEstimate",
        "wait": "KernelDensityEstimate",
        "colour": "Histogram",
        "flag": "Histogram",
        "code": "FormattedStringModel",
    }
    model.fit(mixed_frame)
    model.set_seed(11)
    n = 10_000
    sample = model.sample(n)
    assert list(sample.columns) == list(mixed_frame.columns) and sample.index.equals(pd.RangeIndex(n))
    assert sample.dtypes.to_dict() == mixed_frame.dtypes.to_dict()
    for column in mixed_frame:
        share = mixed_frame[column].isna().mean()
        assert abs(sample[column].isna().mean() - share) <= 4 * np.sqrt(share * (1 - share) / n) + 1e-9, column
    assert sample["id"].tolist() == list(range(1000, 1000 + n))
    assert sample["day"].dt.normalize().equals(sample["day"])
    assert sample["code"].map(lambda code: bool(re.fullmatch(meta["code"].pattern, code))).all()
    assert abs(sample["amount"].mean() - mixed_frame["amount"].mean()) < 0.1 * mixed_frame["amount"].mean()

    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = DataFrameModel.from_dict(d)
    assert {name: type(m).__name__ for name, m in rebuilt.items()} == kinds
    model.set_seed(12)
    rebuilt.set_seed(12)
    pd.testing.assert_frame_equal(rebuilt.sample(500), model.sample(500))


@pytest.mark.parametrize(
    ("values", "shape", "room"),
    [
        ([f"C{i:04d}" for i in range(1, 201)], r"C(\d{4})", 10**4),
        ([f"INV-{x:05d}" for x in np.random.default_rng(3).choice(10**5, 60, replace=False)], r"INV-(\d{5})", 10**5),
        # Keys of a parent table: the "0" all of them share is freed, for room beside the 80.
        ([f"C{i:03d}" for i in range(1, 81)], r"C(\d{3})", 1000),
    ],
)
def test_formatted_codes_keep_their_constant_characters(values, shape, room):
    df = pd.DataFrame({"code": values})
    model = ModelFactory()(MetaExtractor.extract(df))
    model.fit(df)
    model.set_seed(4)
    codes = model.sample(300)["code"]
    assert codes.str.fullmatch(shape).all()
    # The other digits vary over their whole range: the ids are distinct while the format has room.
    assert codes.str.extract(shape)[0].nunique() == min(300, room)


def test_hashed_ids_are_generated_anew_not_drawn_from_the_training_ids():
    ids = [hashlib.sha256(f"customer {i}".encode()).hexdigest() for i in range(120)]
    df = pd.DataFrame({"customer_id": ids})
    model = ModelFactory()(MetaExtractor.extract(df))
    model.fit(df)
    model.set_seed(4)
    out = model.sample(300)["customer_id"]
    assert out.str.fullmatch("[0-9a-f]{64}").all()
    assert out.is_unique and not out.isin(ids).any()


_IDENTITY_MODULE = """
from fabrikon.metadata.value import Person
from fabrikon.model import DataFrameModel
from fabrikon.model.factory import register_annotation_model
from fabrikon.model.models.histogram import Histogram

__all__ = ["PersonModel"]


class PersonModel(Histogram):
    pass


register_annotation_model(Person, PersonModel)
"""

_IMPORT_FIRST_A_MODEL_MODULE = """
import importlib.abc, importlib.util, sys

class Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "fabrikon.model.models.person":
            return importlib.util.spec_from_file_location(name, sys.argv[1])
        return None

sys.meta_path.insert(0, Finder())
import fabrikon.model.models.kde  # the whole layer loads first, then the identity module
from fabrikon.metadata.value import Person, PersonLabels, String
from fabrikon.model import Model, ModelBuilder
from fabrikon.model.models import PersonModel

person = Person("p", labels=PersonLabels(firstname="f"), children=[String("f")])
assert type(ModelBuilder()(person)) is PersonModel
assert Model.get_registry()["PersonModel"] is PersonModel
print("ok")
"""


def test_identity_model_modules_are_found_and_registered(tmp_path):
    # Runs in a fresh interpreter: the identity module is imported while the model layer loads.
    module = tmp_path / "person.py"
    module.write_text(_IDENTITY_MODULE)
    result = subprocess.run(
        [sys.executable, "-c", _IMPORT_FIRST_A_MODEL_MODULE, str(module)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
