"""Bin widths from an original table, and binned tables as values and as shared codes."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.factory import ModelFactory
from fabrikon.privacy.utils import MISSING_BIN, bin_codes, bin_df, compute_bin_width


def _original(rows: int = 300) -> pd.DataFrame:
    rng = np.random.default_rng(4)
    price = rng.uniform(0.0, 100.0, rows)
    price[0] = 1e9  # one outlier
    price[1] = np.nan
    return pd.DataFrame(
        {
            "price": price,
            "age": rng.integers(18, 90, rows),
            "joined": pd.Timestamp("2020-01-01", tz="UTC") + pd.to_timedelta(rng.integers(0, 1000, rows), unit="D"),
            "city": rng.choice(["north", "south"], rows),
            "level": rng.integers(1, 4, rows),  # few values: a histogram
            "constant": np.full(rows, 2.5),
            "spare": np.arange(rows),
        }
    )


def test_widths_split_the_range_without_outliers_and_leave_categories_none():
    df = _original()
    meta = MetaExtractor.extract(df.drop(columns="spare"))
    widths = compute_bin_width(df, meta, ModelFactory()(meta), 0.01)
    assert type(widths) is dict
    assert list(widths) == ["price", "age", "joined", "city", "level", "constant"]  # "spare" is not produced
    price = df["price"].dropna()
    low, high = price.quantile([0.01, 0.99])
    assert widths["price"] == pytest.approx((high - low) / 100)
    assert widths["price"] < 1.0  # the outlier of 1e9 does not widen the bins
    assert widths["age"] == pytest.approx((df["age"].quantile(0.99) - df["age"].quantile(0.01)) / 100)
    nanoseconds = df["joined"].astype("int64")
    assert widths["joined"] == pytest.approx((nanoseconds.quantile(0.99) - nanoseconds.quantile(0.01)) / 100)
    assert widths["city"] is widths["level"] is widths["constant"] is None


def test_binned_values_are_equal_exactly_within_a_bin_a_category_or_both_missing():
    df = pd.DataFrame(
        {
            "x": [0.5, 0.9, 1.0, -0.2, np.nan, -0.0],
            "when": pd.to_datetime(
                ["2020-01-01 01:00", "2020-01-01 23:00", "2020-01-02 00:00", None, None, "2020-01-01 00:00"]
            ),
            "cat": [1, 1.0, "1", True, None, np.nan],
            "other": ["a", "b", "c", "d", "e", "f"],
        }
    )
    before = df.copy()
    binned = bin_df(df, {"x": 1.0, "when": 86400e9, "cat": None}, None)
    pd.testing.assert_frame_equal(df, before)  # the input is not changed
    assert binned.index.equals(df.index)
    assert binned["x"].tolist() == [0.0, 0.0, 1.0, -1.0, MISSING_BIN, 0.0]
    when = binned["when"].tolist()
    assert when[0] == when[1] == when[5] != when[2] and when[3] is when[4] is MISSING_BIN
    assert binned["cat"].tolist() == ["1", "1", "1", "1", MISSING_BIN, MISSING_BIN]  # one canonical text
    assert binned["other"].tolist() == df["other"].tolist()
    # Tuples of binned rows compare as the sanitizer needs: a missing value equals a missing value.
    assert tuple(binned.iloc[4, :3]) == tuple(
        bin_df(df.iloc[[4]], {"x": 1.0, "when": 86400e9, "cat": None}).iloc[0, :3]
    )


def test_shared_codes_agree_with_binned_values():
    rng = np.random.default_rng(8)
    synth = pd.DataFrame({"x": rng.normal(0, 3, 200), "c": rng.choice(["a", "b", None], 200)})
    synth.loc[::7, "x"] = np.nan
    orig = pd.DataFrame({"x": rng.normal(0, 3, 150), "c": rng.choice(["a", "c", None], 150)})
    distances = {"x": 0.5, "c": None}
    synth_codes, orig_codes = bin_codes(synth, orig, distances)
    assert synth_codes.shape == (200, 2) and orig_codes.shape == (150, 2) and synth_codes.dtype == np.int64
    assert synth_codes.flags.c_contiguous and (synth_codes >= 0).all() and (orig_codes >= 0).all()
    values = pd.concat([bin_df(synth, distances), bin_df(orig, distances)])
    codes = np.concatenate([synth_codes, orig_codes])
    for j, name in enumerate(distances):
        # equal codes exactly where the binned values are equal
        same_value = values[name].to_numpy()[:, None] == values[name].to_numpy()[None, :]
        np.testing.assert_array_equal(codes[:, j][:, None] == codes[:, j][None, :], same_value)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: bin_df({"x": [1]}, {"x": 1.0}), TypeError, "Argument 'df' has incorrect type"),
        (lambda: bin_df(pd.DataFrame({"x": [1]}), [("x", 1.0)]), TypeError, "Argument 'distances' has incorrect"),
        (lambda: bin_df(pd.DataFrame({"x": [1]}), {"x": 0.0}), ValueError, "column 'x' in 'distances' must be a fin"),
        (lambda: bin_df(pd.DataFrame({"x": ["a"]}), {"x": 1.0}), ValueError, "Column 'x' is binned as numbers"),
        (lambda: bin_df(pd.DataFrame({"x": [1]}), {"y": None}), KeyError, "y"),
        (lambda: compute_bin_width(pd.DataFrame({"x": [1.0]}), None, {}, 1.0), ValueError, "'distance_step' must"),
    ],
)
def test_refusals_name_the_argument(call, error, message):
    with pytest.raises(error, match=message):
        call()
