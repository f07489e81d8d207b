"""Whole and floating-point number metas: numeric reading of the column, exact whole numbers, dict forms."""

from __future__ import annotations

import io

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.base import Ring, Scale
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.value.continuous import Float, Integer, written_decimals
from fabrikon.util.brixhollow import get_brixhollow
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


@pytest.mark.parametrize(
    ("values", "decimals"),
    [
        ([127.0, 100.0, 1e12, -3.0], 0),
        ([14.23, 13.2, 0.1 + 0.2, 7.0], 2),
        ([0.802982129, 40.0, 0.0], 9),
        ([0.3333333333333333, 1.5], None),  # computed, not written: left as it is
        ([np.nan, np.inf], None),
    ],
)
def test_decimals_the_numbers_are_written_with(values, decimals):
    assert written_decimals(np.array(values)) == decimals


@pytest.mark.parametrize(
    ("values", "dtype", "decimals"),
    [
        ([26.4, 19.9, 30.0], "float32", 1),  # 26.4 as float32 is 26.399999618530273 as float64
        ([0.3, 0.25, 1e-5], "float32", 5),
        ([123456.7, 0.5], "float32", 1),
        ([1.5, 2.25, 100.0], "float16", 2),
        ([1e-6 / 3, 1.0], "float32", None),  # computed, beyond ten decimals even in float32
        ([26.4, 19.9], "float64", 1),
    ],
)
def test_decimals_are_found_in_the_values_own_precision(values, dtype, decimals):
    assert written_decimals(np.array(values, dtype=dtype)) == decimals


@pytest.mark.parametrize(
    "column",
    [
        pd.Series([26.4, 19.9, 31.2], dtype="float32"),
        pd.Series([26.4, None, 31.2], dtype="Float32"),
    ],
    ids=["float32", "nullable-Float32"],
)
def test_a_float32_column_keeps_its_decimals_in_the_meta(column):
    meta = Float("t").extract(column.to_frame("t"))
    assert meta.decimals == 1
    meta.update_meta(pd.Series([7.25], dtype="float32").to_frame("t"))
    assert meta.decimals == 2


def _read_csv_column(texts: list[str]) -> np.ndarray:
    """The numbers of a one-column CSV text, read by pandas' default parser."""
    return pd.read_csv(io.StringIO("x\n" + "\n".join(texts)))["x"].to_numpy()


@pytest.mark.parametrize(
    ("texts", "decimals"),
    [
        # float arithmetic's noise written out in full, then read a few units off by the parser
        (["0.12187620099999999", "0.8029821290000001", "40.0", "7941.0"], 9),
        (["0.30000000000000004", "2.5"], 1),
        (["0.9999998999999999", "0.0"], 7),
        (["123456.789", "-0.001", "5e-05"], 5),
        # numbers that truly carry many decimals are left as they are
        (["0.3333333333333333", "1.5"], None),
        (["0.12345678901234", "3.0"], None),
        (["0.00011501540156019998"], None),
        (["1.6e-19", "2.5e-19"], None),  # tiny numbers are not rounded away to 0
        (["5.551115123125783e-17", "0.5"], None),
    ],
)
def test_decimals_of_numbers_read_from_csv_text(texts, decimals):
    assert written_decimals(_read_csv_column(texts)) == decimals


@pytest.mark.parametrize("scale", [0.01, 1.0, 1000.0])
@pytest.mark.parametrize("decimals", [1, 4, 9, 10])
def test_sums_of_written_numbers_keep_their_decimals_through_csv(decimals, scale):
    rng = np.random.default_rng(decimals)
    a, b = (rng.integers(1, max(2, int(scale * 10**decimals)), 200) / 10**decimals for _ in range(2))
    text = pd.DataFrame({"x": a + b}).to_csv(index=False)  # written as float arithmetic left them
    assert written_decimals(pd.read_csv(io.StringIO(text))["x"].to_numpy()) == decimals


def test_the_example_table_keeps_its_decimals_when_read_from_its_csv():
    df = get_brixhollow()
    read = pd.read_csv(io.StringIO(df.to_csv(index=False)))
    metas, read_metas = MetaExtractor.extract(df), MetaExtractor.extract(read)
    floats = [name for name in df.columns if isinstance(metas[name], Float)]
    assert "DebtRatio" in floats
    assert {name: read_metas[name].decimals for name in floats} == {name: metas[name].decimals for name in floats}
    assert read_metas["DebtRatio"].decimals == 9


def _with_noise(count: int, rows: int = 200) -> np.ndarray:
    """Latitudes written with 6 decimals, ``count`` of them passed through float32 (more than ten decimals)."""
    values = np.round(np.random.default_rng(5).uniform(25.0, 50.0, rows), 6)
    values[:count] = values[:count].astype(np.float32)
    assert all(written_decimals(values[i : i + 1]) is None for i in range(count))
    return values


@pytest.mark.parametrize(
    ("values", "decimals"),
    [
        (_with_noise(2), 6),  # 1% of the values carry float noise: they do not count
        (_with_noise(3), None),  # 1.5%: computed numbers, left as they are
        (np.append(_with_noise(2), [np.nan] * 100), 6),  # the share is of the present values
        (np.append(_with_noise(1, rows=99), 0.5), 6),
    ],
    ids=["1%", "1.5%", "1%-of-present", "1%-of-100"],
)
def test_a_few_values_with_float_noise_do_not_set_the_decimals(values, decimals):
    assert written_decimals(values) == decimals
    assert Float("x").extract(pd.DataFrame({"x": values})).decimals == decimals


def _latitudes(rows: int = 1458, long: int = 8) -> np.ndarray:
    """Latitudes written with 4 to 7 decimals, ``long`` of them with 8 or 9 (converted from degrees and minutes)."""
    rng = np.random.default_rng(3)
    values = np.array([round(v, int(d)) for v, d in zip(rng.uniform(25.0, 50.0, rows), rng.integers(4, 8, rows))])
    values[:long] = [round(40 + m / 60, 8 + m % 2) for m in (1, 2, 4, 5, 7, 8, 10, 11)[:long]]
    return values


def _whole_and_halves(halves: int, rows: int = 1000) -> np.ndarray:
    values = np.arange(rows, dtype=float)
    values[:halves] += 0.5
    return values


@pytest.mark.parametrize(
    ("values", "decimals"),
    [
        (_latitudes(), 7),  # 8 of 1,458 need 8 or 9
        (_whole_and_halves(5), 0),
        (_whole_and_halves(10), 0),  # exactly 1%
        (_whole_and_halves(11), 1),
        (np.append(_whole_and_halves(5), [np.nan] * 500), 0),  # the share is of the present values
        (np.append(_with_noise(1), [0.1234567]), 6),  # float noise and a long value share the 1%
    ],
    ids=["latitudes", "5-halves", "10-halves", "11-halves", "5-halves-and-missing", "noise-and-long"],
)
def test_a_handful_of_longer_values_do_not_set_the_decimals(values, decimals):
    assert written_decimals(values) == decimals
    assert Float("x").extract(pd.DataFrame({"x": values})).decimals == decimals


_RAIN = np.r_[np.zeros(995), [0.3] * 5]


@pytest.mark.parametrize(
    ("values", "decimals"),
    [
        (_RAIN, 1),  # rain on five days of a thousand
        (np.r_[np.zeros(992), [0.12, 0.3, 0.05, 0.49, 0.2, 0.07, 0.31, 0.4]], 2),
        (-_RAIN, 1),  # -0.0 is a zero; negative values count as any other
        (np.r_[np.zeros(995), [2.0] * 5], 0),
        (np.r_[np.zeros(40), [-0.0, np.nan]], 0),  # all zero
        # Of fewer than 100 values other than zero, all count; of 100, one may need more.
        (np.r_[np.zeros(500), np.arange(1.0, 99.0), [1.5]], 1),
        (np.r_[np.zeros(500), np.arange(1.0, 100.0), [1.5]], 0),
    ],
    ids=["rain", "two decimals", "negative", "whole", "all zero", "99 other than zero", "100 other than zero"],
)
def test_zeros_do_not_decide_the_decimals(values, decimals):
    assert written_decimals(values) == decimals
    assert Float("x").extract(pd.DataFrame({"x": values})).decimals == decimals


def test_batches_merge_to_the_larger_decimals_and_saved_decimals_are_kept():
    meta = Float("x").extract(pd.DataFrame({"x": _whole_and_halves(5)}))
    assert meta.decimals == 0
    meta.update_meta(pd.DataFrame({"x": _latitudes()}))
    assert meta.decimals == 7
    # A meta saved with the decimals of its longest values keeps them, also when more rows come.
    saved = {**meta.to_dict(), "decimals": 9}
    loaded = Float.from_dict(saved)
    assert loaded.decimals == 9
    loaded.update_meta(pd.DataFrame({"x": _latitudes()}))
    assert loaded.decimals == 9


def test_float_meta_learns_its_decimals_and_keeps_them_in_its_dict():
    meta = Float("a").extract(pd.DataFrame({"a": [1.25, 2.5, np.nan]}))
    assert meta.decimals == 2
    d = meta.to_dict()
    assert_plain_form(d)
    assert Float.from_dict(d).decimals == 2 and "decimals" not in Float("b").to_dict()
    meta.update_meta(pd.DataFrame({"a": [1.125]}))
    assert meta.decimals == 3


def test_infinities_count_as_missing_values_with_one_warning():
    df = pd.DataFrame({"x": [1.5, np.inf, -np.inf, 2.0]})
    with pytest.warns(RuntimeWarning, match="'x' holds 2 infinite values") as caught:
        meta = MetaExtractor.extract(df)
    assert meta["x"].nan_freq == 0.5 and len(caught) == 1


@pytest.mark.parametrize(
    ("column", "expected"),
    [
        (pd.Categorical([1, 2, None]), [1, 2]),  # whole-number categories with a gap
        (pd.Series([2**63 - 2, 2**63 - 1, 5], dtype="uint64"), [5, 2**63 - 2, 2**63 - 1]),
    ],
)
def test_whole_numbers_are_kept_exactly(column, expected):
    meta = MetaExtractor.extract(pd.DataFrame({"c": column}))["c"]
    assert isinstance(meta, Integer) and [int(c) for c in meta.categories] == expected


def test_unsigned_numbers_beyond_the_signed_range_are_refused_by_name():
    df = pd.DataFrame({"ids": np.array([2**63 + 5, 7, 2**64 - 1], dtype="uint64")})
    with pytest.raises(ValueError, match="Column 'ids' holds whole numbers above 9223372036854775807"):
        MetaExtractor.extract(df)
