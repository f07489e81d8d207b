"""Whole and floating-point number metas: numeric reading of the column, exact whole numbers, dict forms."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.base import Ring, Scale
from fabrikon.metadata.value.continuous import Float, Integer
from saved_forms import assert_plain_form


def test_class_level_settings():
    assert (Integer.dtype, Float.dtype) == ("int64", "float64")
    assert isinstance(Integer("a").pd_dtype, pd.Int64Dtype) and isinstance(Float("a").pd_dtype, pd.Float64Dtype)
    assert Integer("a").pd_dtype is Integer("b").pd_dtype
    assert Integer("a").precision == 1 and Float("a").precision == 0.0
    assert isinstance(Integer("a"), Scale) and not isinstance(Integer("a"), Ring) and isinstance(Float("a"), Ring)
    assert repr(Integer("age")) == "<Scale[int64]: Integer(name=age)>"
    assert repr(Float("price")) == "<Ring[float64]: Float(name=price)>"
    meta = Integer("n", None, None, 0.1, 10)
    assert (meta.nan_freq, meta.num_rows, meta._categories) == (0.1, 10, None)


@pytest.mark.parametrize(
    ("cls", "kwargs", "argument"),
    [
        (Float, {"name": "x", "nan_freq": np.float64(0.1)}, "nan_freq"),
        (Integer, {"name": "x", "num_rows": True}, "num_rows"),
        (Integer, {"name": 5}, "name"),
    ],
)
def test_constructor_checks(cls, kwargs, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}'"):
        cls(**kwargs)


@pytest.mark.parametrize("cls", [Integer, Float])
def test_text_that_is_no_number_counts_as_missing(cls):
    df = pd.DataFrame({"x": ["1", "2", "many"], "other": [object(), None, 3]})
    meta = cls("x")
    assert meta.extract(df) is meta
    assert meta.nan_freq == pytest.approx(1 / 3) and meta.categories == [1, 2]
    assert all(type(c) is np.dtype(cls.dtype).type for c in meta.categories)
    same = cls("x").extract(df[["x"]])
    assert same.to_dict() == meta.to_dict()
    assert df["x"].tolist() == ["1", "2", "many"]


def test_integer_unit_meta_chain():
    meta = Integer("age").extract(pd.DataFrame({"age": [30, 20, 25]}))
    unit = meta.unit_meta
    assert (type(unit), unit.name, unit.categories, unit.precision) == (Integer, "age'", [5], 5)
    assert type(unit.unit_meta) is Integer and unit.unit_meta.name == "age''" and unit.unit_meta._unit_meta is None


def test_integer_is_exact_next_to_missing_values_and_beyond_float_precision():
    big = 2**60 + 1
    meta = Integer("id").extract(pd.DataFrame({"id": pd.Series([big, None, big + 2], dtype=object)}))
    assert meta.categories == [big, big + 2] and meta.unit_meta.categories == [2]
    with_nan = Integer("n").extract(pd.DataFrame({"n": [1.0, np.nan, 3.0]}))
    assert with_nan.categories == [1, 3] and with_nan.nan_freq == pytest.approx(1 / 3)


def test_integer_does_not_truncate_fractions():
    with pytest.warns(RuntimeWarning, match="'n' holds 2 values that are not whole numbers"):
        meta = Integer("n").extract(pd.DataFrame({"n": [1.0, 2.5, 3.0, np.inf]}))
    assert meta.categories == [1, 3] and meta.nan_freq == 0.5


@pytest.mark.parametrize("cls", [Integer, Float])
def test_update_reads_numbers_and_round_trips(cls):
    meta = cls("x").extract(pd.DataFrame({"x": [1, 4]}))
    assert meta.update_meta(pd.DataFrame({"x": ["2", "bad"]})) is meta
    assert meta.categories == [1, 2, 4] and meta.nan_freq == 0.25 and meta.num_rows == 4
    d = meta.to_dict()
    assert_plain_form(d)
    rebuilt = cls.from_dict(d)
    assert type(rebuilt) is cls and type(rebuilt.unit_meta) is cls and rebuilt.to_dict() == d
