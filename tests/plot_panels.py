"""Small panels of time series (entities over daily times) for the evaluation-plot tests."""

from __future__ import annotations

import numpy as np
import pandas as pd


def make_panel(lengths: list[int], seed: int) -> pd.DataFrame:
    """A long panel: one entity per length, daily times, a seasonal and a trending series and a state with gaps."""
    rng = np.random.default_rng(seed)
    parts = []
    for entity, n in enumerate(lengths):
        steps = np.arange(n)
        parts.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "t": pd.date_range("2021-01-01", periods=n, freq="D"),
                    "x": np.sin(steps / 3.0 + entity) + 0.2 * rng.normal(size=n),
                    "y": np.cumsum(rng.normal(size=n)),
                    "state": rng.choice(np.array(["lo", "hi", None], dtype=object), n),
                }
            )
        )
    return pd.concat(parts, ignore_index=True)
