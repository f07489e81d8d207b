"""Test helper: small panels of regular series and of irregular events with known structure."""

from __future__ import annotations

import numpy as np
import pandas as pd

STATES = ["lo", "mid", "hi"]


def regular_panel(entities: int = 20, min_len: int = 20, max_len: int = 30, seed: int = 0) -> pd.DataFrame:
    """Daily series per entity "E000", ...: an autoregressive "value" with a trend and a weekly
    cycle, a sticky three-level "state", a constant "sector" and an exogenous weekend flag "holiday"
    that lifts the value."""
    rng = np.random.default_rng(seed)
    frames = []
    for e in range(entities):
        n = int(rng.integers(min_len, max_len + 1))
        days = pd.Timestamp("2021-01-01") + pd.to_timedelta(int(rng.integers(0, 30)) + np.arange(n), unit="D")
        holiday = (days.dayofweek >= 5).astype(int)
        level = np.zeros(n)
        state = np.zeros(n, dtype=int)
        level[0], state[0] = rng.normal(), rng.integers(3)
        for t in range(1, n):
            level[t] = 0.9 * level[t - 1] + rng.normal(0, 0.3)
            state[t] = rng.integers(3) if rng.random() < 0.15 else state[t - 1]
        t = np.arange(n)
        frames.append(
            pd.DataFrame(
                {
                    "id": f"E{e:03d}",
                    "date": days,
                    "value": level + 0.05 * t + np.sin(2 * np.pi * t / 7) + 2.0 * holiday,
                    "state": np.array(STATES)[state],
                    "sector": ["retail", "energy"][e % 2],
                    "holiday": holiday,
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def event_log(users: int = 30, min_len: int = 2, max_len: int = 12, seed: int = 0) -> pd.DataFrame:
    """Irregular events per user "U000", ...: a time, an "action", a constant "country" and a
    "merchant" with a float64 "amount" that differs by merchant."""
    rng = np.random.default_rng(seed)
    merchants = [f"M{m:02d}" for m in range(12)]
    prices = {m: 5.0 + 10.0 * (i % 4) for i, m in enumerate(merchants)}
    frames = []
    for u in range(users):
        n = int(rng.integers(min_len, max_len + 1))
        gaps = rng.exponential(2.0, n)
        gaps[0] = 0.0
        times = pd.Timestamp("2022-03-01") + pd.to_timedelta(int(rng.integers(0, 20)) + np.cumsum(gaps), unit="D")
        merchant = rng.choice(merchants, n)
        frames.append(
            pd.DataFrame(
                {
                    "user": f"U{u:03d}",
                    "time": times.round("min"),
                    "action": rng.choice(["view", "cart", "buy"], n, p=[0.6, 0.25, 0.15]),
                    "country": ["DE", "FR", "GB"][u % 3],
                    "merchant": merchant,
                    "amount": np.array([prices[m] for m in merchant]) + rng.normal(0, 0.5, n),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def few_entities(entities: int, rows: int = 5, seed: int = 0) -> pd.DataFrame:
    """A tiny long table of ``entities`` entities "P0", ... of ``rows`` rows each: a step counter "step",
    irregular times "time", a number "x" and a text "region" constant per entity."""
    rng = np.random.default_rng(seed)
    frames = []
    for e in range(entities):
        hours = np.cumsum(rng.integers(1, 48, rows))
        frames.append(
            pd.DataFrame(
                {
                    "id": f"P{e}",
                    "step": np.arange(rows),
                    "time": pd.Timestamp("2023-05-01") + pd.to_timedelta(hours, unit="h"),
                    "x": np.round(rng.normal(10.0, 2.0, rows), 2),
                    "region": ["north", "south"][e % 2],
                }
            )
        )
    return pd.concat(frames, ignore_index=True)
