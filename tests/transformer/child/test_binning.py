"""Binning: edges from the values without their tails, outer edges at the column's extremes, which stay binned."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.transformer.child.binning import BinningTransformer
from fabrikon.transformer.exceptions import NonInvertibleTransformError


def test_tails_are_set_aside_for_the_inner_edges_and_the_extremes_stay_in_the_outer_bins():
    df = pd.DataFrame({"a": np.arange(1, 101)})
    t = BinningTransformer("a", 5).fit(df)
    edges = t.edges
    # The values 6 to 95 (inside the 5th and 95th percentiles) decide the inner edges.
    np.testing.assert_allclose(edges[1:-1], [23.8, 41.6, 59.4, 77.2])
    assert edges[0] < 1 and edges[-1] == 100
    out = t.transform(df)
    assert out is df and df["a"].notna().all()
    assert df["a"].iloc[0] == df["a"].iloc[10] and df["a"].iloc[-1] == df["a"].iloc[-10]


@pytest.mark.parametrize("remove_outliers", [None, 0.0, 0.1])
def test_a_mostly_constant_column_or_no_trimming_keeps_every_value_binned(remove_outliers):
    df = pd.DataFrame({"a": [0] * 97 + [1, 2, 30]})
    t = BinningTransformer("a", 3, remove_outliers=remove_outliers).fit(df)
    assert t.edges[-1] == 30
    assert t.transform(df.copy())["a"].notna().all()


def test_date_bins_are_closed_on_the_left_and_hold_the_latest_date():
    df = pd.DataFrame({"d": pd.date_range("2024-01-01", periods=40, freq="D")})
    t = BinningTransformer("d", 4, quantile_based=True).fit(df)
    assert isinstance(t._bins, pd.IntervalIndex) and t._bins.closed == "left"
    assert t.transform(df.copy())["d"].notna().all()


def test_values_outside_the_fitted_range_and_missing_values_give_missing_bins():
    t = BinningTransformer("a", 2, right=False).fit(pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]}))
    out = t.transform(pd.DataFrame({"a": [0.0, 1.0, 4.0, 5.0, np.nan]}))["a"]
    assert out.isna().tolist() == [True, False, False, True, True]
    with pytest.raises(NonInvertibleTransformError):
        t.inverse_transform(out.to_frame())


def test_text_form_and_argument_checks():
    text = "BinningTransformer(name=a, bins=3, remove_outliers=0.1, quantile_based=False, )"
    assert repr(BinningTransformer("a", 3)) == text
    assert repr(BinningTransformer("a", 3, None, True, right=False)).endswith("quantile_based=True, right=False)")
    for kwargs, argument in [({"bins": True}, "bins"), ({"bins": 3, "remove_outliers": 0}, "remove_outliers")]:
        with pytest.raises(TypeError, match=f"Argument '{argument}'"):
            BinningTransformer("a", **kwargs)
