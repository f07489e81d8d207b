"""The histogram: learned shares, sampled dtypes and shares, updates, an all-missing column and the saved form."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import Bool, DateTime, Integer, String
from fabrikon.model import Model, ModelNotFittedError
from fabrikon.model.models import Histogram
from saved_forms import assert_plain_form


@pytest.mark.parametrize(
    ("meta", "values", "dtype", "shares"),
    [
        (String("c"), ["a", "b", "b", None, "c", "b"], "object", [0.2, 0.2, 0.6]),
        # whole numbers read from a float column
        (Integer("c"), [3.0, 1.0, 1.0, np.nan, 2.0, 1.0], "int64", [0.2, 0.2, 0.6]),
        (Bool("c"), [True, False, False, None, True, False], "bool", [0.4, 0.6]),
        (
            DateTime("c"),
            ["2020-01-03", "2020-01-01", "2020-01-01", None, "2020-01-02", "2020-01-01"],
            "datetime64[ns]",
            [0.2, 0.2, 0.6],
        ),
    ],
)
def test_learns_shares_and_samples_them_in_the_meta_dtype(meta, values, dtype, shares):
    df = pd.DataFrame({"c": pd.to_datetime(values) if dtype.startswith("datetime") else values})
    model = Histogram(meta).fit(df)
    assert sorted(model._probabilities.values()) == pytest.approx(shares)
    model.set_seed(1)
    sample = model.sample(20000, produce_nans=False)["c"]
    assert str(sample.dtype) == dtype
    shares = sample.value_counts(normalize=True)
    for value, share in model._probabilities.items():
        assert abs(shares[value] - share) < 0.015
    with_nans = model.sample(20000)["c"]
    assert abs(with_nans.isna().mean() - 1 / 6) < 0.015
    assert with_nans.index.equals(pd.RangeIndex(20000))


def test_update_adds_the_new_rows_to_the_counts():
    model = Histogram(String("c")).fit(pd.DataFrame({"c": ["a", "a", "b"]}))
    model.update_model(pd.DataFrame({"c": ["b", "b", "c", None]}))
    assert model._probabilities == pytest.approx({"a": 2 / 6, "b": 3 / 6, "c": 1 / 6})
    assert model.meta.num_rows == 7
    fresh = Histogram(String("c")).update_model(pd.DataFrame({"c": ["x", "y"]}))
    assert fresh._probabilities == {"x": 0.5, "y": 0.5}


def test_all_missing_column_samples_missing_values():
    model = Histogram(Integer("c")).fit(pd.DataFrame({"c": [np.nan, np.nan]}))
    sample = model.sample(4)["c"]
    assert sample.isna().all() and len(sample) == 4


def test_saved_form_round_trip():
    model = Histogram(String("c")).fit(pd.DataFrame({"c": ["a", "b", "b", None]}))
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = Model.from_dict_with_class_name(d)
    assert type(rebuilt) is Histogram and rebuilt._probabilities == model._probabilities
    model.set_seed(9)
    rebuilt.set_seed(9)
    pd.testing.assert_frame_equal(rebuilt.sample(50), model.sample(50))
    unfitted = Model.from_dict_with_class_name(Histogram(String("c")).to_dict())
    with pytest.raises(ModelNotFittedError, match=r"Model \(c\) not fitted"):
        unfitted.sample(3)
    with pytest.raises(TypeError, match="'probabilities' of a histogram dict"):
        Histogram.from_dict(dict(d, probabilities=[0.5, 0.5]))


def test_argument_checks():
    model = Histogram(String("c")).fit(pd.DataFrame({"c": ["a"]}))
    for n in (True, np.int64(3), None):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            model.sample(n)
    with pytest.raises(ValueError, match="Argument 'n' must not be negative, got -1"):
        model.sample(-1)
