"""The missing-value indicator: infinities become missing, the indicator marks them, the inverse puts them back."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.transformer.child.nan import NanTransformer


def test_transform_marks_missing_and_infinite_values_in_place():
    df = pd.DataFrame({"a": [1.5, np.nan, np.inf, -np.inf], "b": [1, 2, 3, 4]})
    out = NanTransformer("a").transform(df)
    assert out is df
    assert list(df.columns) == ["a", "b", "a_nan"]
    assert df["a"].dtype == "float64" and df["a"].isna().tolist() == [False, True, True, True]
    assert df["a_nan"].dtype == "int64" and df["a_nan"].tolist() == [1, 2, 2, 2]

    f32 = pd.DataFrame({"a": np.array([1.0, np.inf], dtype="float32")})
    NanTransformer("a").transform(f32)
    assert f32["a"].dtype == "float32" and np.isnan(f32["a"].iloc[1])


def test_fill_value_gives_the_model_numbers_only_and_the_inverse_still_restores_missing_values():
    df = pd.DataFrame({"a": np.array([0.5, np.nan, np.inf], dtype="float32")})
    t = NanTransformer("a", fill_value=0.0)
    t.transform(df)
    assert df["a"].tolist() == [0.5, 0.0, 0.0] and df["a"].dtype == "float32"
    t.inverse_transform(df)
    assert df["a"].isna().tolist() == [False, True, True] and list(df.columns) == ["a"]


@pytest.mark.parametrize(
    ("produce_nans", "indicator", "expected"),
    [
        (True, [1, 2, 0, 1], [1.0, np.nan, np.nan, 4.0]),  # anything but 1 counts as missing
        (False, [1, 2, 0, 1], [1.0, 2.0, 3.0, 4.0]),
    ],
)
def test_inverse_follows_the_indicator(produce_nans, indicator, expected):
    df = pd.DataFrame({"a": [1, 2, 3, 4], "a_nan": indicator})
    out = NanTransformer("a").inverse_transform(df, produce_nans=produce_nans)
    assert out is df and list(df.columns) == ["a"]
    np.testing.assert_array_equal(df["a"].to_numpy(dtype=float), expected)


def test_missing_columns_fail_before_anything_changes():
    t = NanTransformer("a")
    df = pd.DataFrame({"b": [1]})
    with pytest.raises(KeyError):
        t.transform(df)
    with pytest.raises(KeyError):
        t.inverse_transform(df)
    assert list(df.columns) == ["b"]
    assert t.out_columns == ["a", "a_nan"] and repr(t) == 'NanTransformer(name="a")'
    with pytest.raises(TypeError, match="Argument 'name'"):
        NanTransformer(None)
