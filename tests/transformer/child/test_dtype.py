"""The dtype transformer: the meta's dtype going in, the learned dtype coming back."""

from __future__ import annotations

import datetime

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import DateTime, String
from fabrikon.transformer.base import Transformer
from fabrikon.transformer.child.dtype import DTypeTransformer, check_dtype
from fabrikon.transformer.exceptions import TransformerNotFitError
from saved_forms import assert_plain_form

TS = pd.Timestamp("2024-01-06 10:30")


@pytest.mark.parametrize(
    ("values", "target", "orig"),
    [
        (pd.Series([1, 2], dtype="int64"), "int64", "int64"),
        (pd.Series(["1", None], dtype=object), "int64", "Int64"),
        (pd.Series(["1", "2"], dtype=object), "int64", "int64"),
        (pd.Series([True, None], dtype=object), "bool", "boolean"),
        (pd.Series([TS, None], dtype=object), "datetime64[ns]", "datetime64[ns]"),
        (pd.Series([pd.Timedelta(1, "D"), None], dtype=object), "timedelta64[ns]", "timedelta64[ns]"),
        (pd.Series([None, None], dtype=object), "datetime64[ns]", "object"),
        (pd.Series([], dtype=object), "datetime64[ns]", "object"),
        (pd.Series([datetime.date(2024, 1, 1)], dtype=object), "datetime64[ns]", "object"),
        (pd.Series([TS, pd.Timedelta(1, "D")], dtype=object), "datetime64[ns]", "object"),
        (pd.Series(["a", None], dtype=object), "object", "object"),
        (pd.Series(["a"], dtype="category"), "object", "category"),
    ],
)
def test_fit_records_the_original_dtype(values, target, orig):
    t = DTypeTransformer("c", target).fit(values.to_frame("c"))
    assert t.orig_dtype == orig
    t.fit(pd.DataFrame({"c": [1.5]}))
    assert t.orig_dtype == orig  # recorded once
    assert DTypeTransformer("c", target, orig_dtype="string").fit(values.to_frame("c")).orig_dtype == "string"


def test_check_dtype_needs_one_value_and_all_values_passing():
    assert not check_dtype(pd.Series([], dtype=object), bool)
    assert not check_dtype(pd.Series([None, 0]), bool)
    assert check_dtype(pd.Series([None, 1]), bool)
    assert not check_dtype(pd.Series([[1], None], dtype=object), lambda v: isinstance(v, datetime.datetime))


@pytest.mark.parametrize(
    ("values", "target", "transformed", "restored"),
    [
        (["1 days", None, "junk"], "timedelta64[ns]", [8.64e13, np.nan, np.nan], ["1 days", None, None]),
        ([pd.Timedelta(1, "D"), None], "timedelta64[ns]", [8.64e13, np.nan], [pd.Timedelta(1, "D"), None]),
        (["1", "x", "3"], "int64", [1.0, np.nan, 3.0], [1, pd.NA, 3]),
        # Bool-like texts read as booleans both ways, with or without missing values.
        (["True", "False"], "bool", [True, False], [True, False]),
        (["False", None], "bool", [False, pd.NA], [False, pd.NA]),
        (["a", 1, None], "object", ["a", 1, None], ["a", 1, None]),
    ],
)
def test_round_trip(values, target, transformed, restored):
    df = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    t = DTypeTransformer("c", target).fit(df)
    out = t.transform(df.copy())
    pd.testing.assert_series_equal(out["c"], pd.Series(transformed, name="c"), check_dtype=False)
    back = t.inverse_transform(out)["c"]
    assert back.isna().tolist() == pd.isna(pd.Series(restored)).tolist()
    assert [v for v in back if pd.notna(v)] == [v for v in restored if pd.notna(v)]


@pytest.mark.parametrize(
    ("orig", "given", "expected", "dtype"),
    [
        ("int64", [2.5, 3.5], [2, 4], "int64"),  # halves to the even neighbour
        ("int64", [2.0, np.nan], [2, pd.NA], "Int64"),
        ("bool", ["True", "False"], [True, False], "bool"),
        ("bool", ["yes", True, None], [pd.NA, True, pd.NA], "boolean"),
    ],
)
def test_inverse_restores_whole_numbers_and_booleans(orig, given, expected, dtype):
    t = DTypeTransformer("c", "float64", orig_dtype=orig)
    back = t.inverse_transform(pd.DataFrame({"c": pd.Series(given, dtype=object)}))["c"]
    assert str(back.dtype) == dtype and back.tolist() == pd.array(expected, dtype=dtype).tolist()


def test_zones_are_restored_and_naive_values_read_as_utc():
    zoned = pd.Series(pd.date_range("2024-03-30 12:00", periods=3, freq="13h", tz="Europe/Amsterdam"), name="c")
    t = DTypeTransformer("c", "datetime64[ns]").fit(zoned.to_frame())
    out = t.transform(zoned.to_frame())
    assert str(out["c"].dtype) == "datetime64[ns]" and out["c"].iloc[0] == pd.Timestamp("2024-03-30 11:00")
    noisy = out["c"] + pd.Timedelta(3, "ms")  # the model's numbers are never exact
    back = t.inverse_transform(noisy.to_frame())["c"]
    pd.testing.assert_series_equal(back, zoned)
    as_text = t.inverse_transform(out["c"].astype(str).to_frame())["c"]  # a text column is read first
    pd.testing.assert_series_equal(as_text, zoned)


def test_dates_written_as_text_come_back_in_their_format_and_dtype():
    meta = DateTime("c", date_format="%d/%m/%Y")
    df = pd.DataFrame({"c": ["06/01/2024", np.nan, "31/12/2023"]})
    t = DTypeTransformer.from_meta(meta).fit(df)
    out = t.transform(df.copy())
    assert out["c"].tolist()[0] == pd.Timestamp("2024-01-06") and pd.isna(out["c"].iloc[1])
    back = t.inverse_transform(out)
    pd.testing.assert_frame_equal(back, df)


def test_from_meta_and_text_form():
    t = DTypeTransformer.from_meta(String("s"))
    assert (t.dtype, t.orig_dtype, t.date_format) == ("object", None, None)
    assert repr(t) == "DTypeTransformer(name=s, dtype=object)"
    with pytest.raises(TypeError, match="Argument 'orig_dtype'"):
        DTypeTransformer("c", "int64", orig_dtype=1)


def test_an_unfitted_transformer_needs_fit_unless_given_its_original_dtype():
    frame = pd.DataFrame({"n": ["1", "2"]})
    unfitted = DTypeTransformer("n", "int64")
    message = r"^DTypeTransformer\(name=n, dtype=int64\) has not been fit\.$"
    for direction in (unfitted.transform, unfitted.inverse_transform):
        with pytest.raises(TransformerNotFitError, match=message):
            direction(frame)
    assert frame["n"].tolist() == ["1", "2"]
    # The original dtype is all the way back needs.
    given = DTypeTransformer("n", "float64", orig_dtype="int64")
    assert given.inverse_transform(pd.DataFrame({"n": [1.4, 2.6]}))["n"].tolist() == [1, 3]


@pytest.mark.parametrize(
    ("dtype", "decimals", "orig", "given", "expected"),
    [
        ("int64", None, "float64", [1.4, np.nan, -2.6], [1.0, np.nan, -3.0]),  # whole numbers beside gaps
        ("float64", 0, "float64", [1.4, 2.5], [1.0, 2.0]),
        ("float64", 2, "float64", [1.23456, np.nan], [1.23, np.nan]),
        ("float64", None, "float64", [1.23456], [1.23456]),  # computed numbers are left alone
    ],
)
def test_the_dtype_step_restores_numbers_as_written(dtype, decimals, orig, given, expected):
    t = DTypeTransformer("c", dtype, orig_dtype=orig, decimals=decimals)
    back = t.inverse_transform(pd.DataFrame({"c": given}))["c"]
    assert str(back.dtype) == orig
    np.testing.assert_array_equal(back.to_numpy(), np.array(expected))


def test_from_meta_takes_the_written_decimals_and_keeps_them_when_saved():
    from fabrikon.metadata.value import Float, Integer
    from fabrikon.transformer.base import Transformer

    numbers = pd.DataFrame({"c": [1.25, 2.5, np.nan]})
    t = DTypeTransformer.from_meta(Float("c").extract(numbers)).fit(numbers)
    assert t.decimals == 2
    loaded = Transformer.from_dict(t.to_dict())
    assert loaded.inverse_transform(pd.DataFrame({"c": [1.2345]}))["c"].tolist() == [1.23]
    assert DTypeTransformer.from_meta(Integer("c")).decimals is None
    with pytest.raises(ValueError, match="Argument 'decimals' must not be negative, got -1"):
        DTypeTransformer("c", "float64", decimals=-1)


SIZES = pd.CategoricalDtype(["S", "M", "L"], ordered=True)


@pytest.mark.parametrize(
    ("target", "column"),
    [
        ("object", pd.Series(["L", "S", None, "S"], dtype=SIZES)),
        # A declared order that is not sorted, and a category no value uses.
        ("object", pd.Series(["z", None, "a"], dtype=pd.CategoricalDtype(["z", "a", "m", "unused"]))),
        ("int64", pd.Series([30, 10, None], dtype=pd.CategoricalDtype([30, 10, 20], ordered=True))),
        ("bool", pd.Series([True, False], dtype=pd.CategoricalDtype([True, False]))),
        (
            "datetime64[ns]",
            pd.Series(pd.to_datetime(["2024-01-06", "2023-05-01"]), dtype="category").cat.reorder_categories(
                pd.to_datetime(["2024-01-06", "2023-05-01"]), ordered=True
            ),
        ),
    ],
    ids=["ordered texts", "declared order", "whole numbers", "booleans", "dates"],
)
def test_a_categorical_comes_back_with_its_categories_and_order_also_when_saved(target, column):
    df = column.to_frame("c")
    t = DTypeTransformer("c", target).fit(df)
    saved = t.to_dict()
    assert_plain_form(saved)
    assert (saved["orig_dtype"], saved["ordered"]) == ("category", column.cat.ordered)
    assert saved["categories"] == column.cat.categories.to_list()
    for transformer in (t, Transformer.from_dict(saved)):
        out = transformer.transform(df.copy())
        # The model hands values back in the column's target form: numbers as floats, texts as objects.
        back = transformer.inverse_transform(out.astype({"c": object}) if target == "object" else out)["c"]
        assert back.dtype == column.dtype and back.cat.categories.equals(column.cat.categories)
        assert back.astype(object).tolist() == column.astype(object).tolist()


def test_a_categorical_keeps_values_outside_its_categories_and_old_saved_forms_keep_their_result():
    t = DTypeTransformer("c", "object").fit(pd.Series(["M"], dtype=SIZES).to_frame("c"))
    back = t.inverse_transform(pd.DataFrame({"c": ["XL", "S", None, "A"]}))["c"]
    assert back.cat.categories.tolist() == ["S", "M", "L", "A", "XL"] and back.cat.ordered
    assert back.astype(object).tolist() == ["XL", "S", np.nan, "A"]

    # Saved before the categories were kept: a categorical of the values given, sorted, unordered.
    old = {key: value for key, value in t.to_dict().items() if key not in ("categories", "ordered")}
    back = Transformer.from_dict(old).inverse_transform(pd.DataFrame({"c": ["M", "S", None]}))["c"]
    assert back.dtype == pd.CategoricalDtype(["M", "S"]) and back.cat.categories.tolist() == ["M", "S"]

    # Categories a saved form cannot hold exactly are not kept.
    zoned = pd.Series(pd.date_range("2024-01-01", periods=2, tz="Europe/Paris"), dtype="category")
    t = DTypeTransformer("c", "datetime64[ns]").fit(zoned.to_frame("c"))
    assert (t.orig_dtype, t.categories) == ("category", None)
    with pytest.raises(
        ValueError, match=r"^Argument 'categories' must hold distinct values and no missing one, got \['a', 'a'\]$"
    ):
        DTypeTransformer("c", "object", categories=["a", "a"])


def _jittered(dates: pd.Series, days: float, seed: int = 0) -> pd.Series:
    """``dates`` moved by up to ``days`` days either way, as a model's numbers give them back."""
    rng = np.random.default_rng(seed)
    return dates + pd.to_timedelta(rng.uniform(-days, days, len(dates)), unit="D")


@pytest.mark.parametrize(
    ("column", "date_format", "days"),
    [
        (pd.Series(pd.date_range("1979-01-01", periods=40, freq="MS")), None, 12),
        (pd.Series(pd.date_range("2001-01-31", periods=40, freq="ME")), None, 12),
        (pd.Series(pd.date_range("2024-01-01", periods=40, freq="W-MON")), None, 3),
        (pd.Series(pd.date_range("1990-01-01", periods=40, freq="QS").strftime("%d/%m/%Y")), "%d/%m/%Y", 40),
        # Midnight on the zone's clock, through summer and winter time.
        (pd.Series(pd.date_range("2020-01-01", periods=40, freq="MS", tz="Europe/Paris")), None, 12),
    ],
    ids=["month-starts", "month-ends", "mondays", "quarter-texts", "zoned-month-starts"],
)
def test_dates_on_a_calendar_grid_come_back_on_it_within_the_training_dates(column, date_format, days):
    df = column.to_frame("c")
    t = DTypeTransformer("c", "datetime64[ns]", date_format=date_format).fit(df)
    saved = t.to_dict()
    assert_plain_form(saved)
    dates = t.transform(df.copy())["c"]
    # Past both ends of the training dates as well: back at the first and the last.
    far = pd.Timedelta(400, "D")
    noisy = pd.concat([_jittered(dates, days), dates.iloc[[0]] - far, dates.iloc[[-1]] + far], ignore_index=True)
    expected = pd.concat([column, column.iloc[[0, -1]]], ignore_index=True)
    for transformer in (t, Transformer.from_dict(saved)):
        back = transformer.inverse_transform(noisy.to_frame("c"))["c"]
        pd.testing.assert_series_equal(back, expected.rename("c"))


def test_dates_off_a_grid_and_old_saved_forms_keep_their_whole_units_only():
    daily = pd.Series(pd.date_range("2024-01-01", periods=30, freq="D")).to_frame("c")
    t = DTypeTransformer("c", "datetime64[ns]").fit(daily)
    assert (t.grid, t.resolution) == (None, "D")
    noisy = _jittered(t.transform(daily.copy())["c"], 0.4)
    pd.testing.assert_frame_equal(t.inverse_transform(noisy.to_frame("c")), daily)

    # Saved before the grid was kept: month starts come back on whole days, as they did.
    months = pd.Series(pd.date_range("2024-01-01", periods=30, freq="MS")).to_frame("c")
    t = DTypeTransformer("c", "datetime64[ns]").fit(months)
    old = {key: value for key, value in t.to_dict().items() if key not in ("grid", "grid_span")}
    back = Transformer.from_dict(old).inverse_transform(pd.DataFrame({"c": [pd.Timestamp("2024-03-09 07:00")]}))
    assert back["c"].tolist() == [pd.Timestamp("2024-03-09")]
    with pytest.raises(ValueError, match=r"^Expected a saved dtype transformer's 'grid' to be one of"):
        Transformer.from_dict({**t.to_dict(), "grid": "weekly"})
