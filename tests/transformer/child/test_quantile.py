"""Quantile scaling: values through their empirical distribution and back."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from scipy.special import ndtri

from fabrikon.config import QuantileTransformerConfig
from fabrikon.transformer.child.quantile import QuantileTransformer


@pytest.mark.parametrize("distribution", ["normal", "uniform"])
def test_round_trip_keeps_values_order_and_missing_values(distribution):
    values = np.r_[np.random.default_rng(1).lognormal(size=200), [np.nan]]
    df = pd.DataFrame({"a": values})
    t = QuantileTransformer(name="a", config=QuantileTransformerConfig(output_distribution=distribution)).fit(df)
    out = t.transform(df.copy())["a"]
    assert out.dtype == "float32" and out.isna().sum() == 1
    assert np.all(np.diff(out.to_numpy()[np.argsort(values[:-1])]) >= 0)
    back = t.inverse_transform(out.to_frame())["a"]
    np.testing.assert_allclose(back.to_numpy(), values, rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("values", [[5.0] * 3, [5.0], [np.nan, np.nan]])
def test_constant_or_empty_columns_fit(values):
    df = pd.DataFrame({"a": values})
    t = QuantileTransformer(name="a").fit(df)
    back = t.inverse_transform(t.transform(df.copy()))["a"]
    pd.testing.assert_series_equal(back, df["a"], check_dtype=False)


def test_settings_are_checked():
    with pytest.raises(ValueError, match="output_distribution"):
        QuantileTransformer(name="a", config=QuantileTransformerConfig(output_distribution="beta"))
    with pytest.raises(ValueError, match="n_quantiles"):
        QuantileTransformer(name="a", config=QuantileTransformerConfig(n_quantiles=0))


def test_a_long_tail_comes_back_with_its_spread():
    # 20,000 values, a few of them far out: evenly spread positions on the normal scale map
    # back to the column's spread. With evenly spaced quantiles only, the last thousandth
    # (from the last quantile up to the largest value) was filled evenly: spread +29%.
    values = np.round(np.random.default_rng(3).pareto(2.2, 20_000) * 40)
    t = QuantileTransformer(name="a").fit(pd.DataFrame({"a": values}))
    assert len(t.references) <= t.n_quantiles
    positions = ndtri((np.arange(len(values)) + 0.5) / len(values))
    back = t.inverse_transform(pd.DataFrame({"a": positions}))["a"].to_numpy()
    assert back.std() / values.std() == pytest.approx(1.0, abs=0.05)
    assert back.max() <= values.max() and back.mean() / values.mean() == pytest.approx(1.0, abs=0.01)
