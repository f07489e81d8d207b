"""Small frames and metas for the model tests."""

from __future__ import annotations

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def mixed_frame() -> pd.DataFrame:
    """600 rows of every kind of column the models cover, with missing values in some."""
    rng = np.random.default_rng(5)
    n = 600
    amount = rng.gamma(2.0, 50.0, n)
    count = rng.poisson(30, n).astype(float)
    return pd.DataFrame(
        {
            "id": np.arange(1000, 1000 + n),
            "amount": np.where(rng.random(n) < 0.15, np.nan, amount),
            "count": np.where(rng.random(n) < 0.3, np.nan, count),
            "day": pd.Timestamp("2021-03-01") + pd.to_timedelta(rng.integers(0, 400, n), unit="D"),
            "wait": pd.to_timedelta(rng.integers(1, 600, n), unit="min"),
            "colour": np.where(rng.random(n) < 0.1, None, rng.choice(["red", "green", "blue"], n, p=[0.5, 0.3, 0.2])),
            "flag": rng.random(n) < 0.25,
            "code": [f"{a}{b}-{c:04d}" for a, b, c in zip(rng.choice(list("ABC"), n), "XY" * (n // 2), range(n))],
        }
    )


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")
