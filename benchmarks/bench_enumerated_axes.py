"""Whether the columns of a table along an evenly spaced axis follow the axis in the synthetic rows (run on demand).

Tables (generated, one row per step):

- monthly: 144 month starts with a rising value;
- yearly: 100 whole-number years 1900-1999 with a rising flow;
- daily: 730 daily dates with a seasonal temperature;
- aligned: an id 1...N beside a daily date rising with it, and a rising level.

Each table is learned as it is (its axis an enumeration) and, for the monthly, yearly
and daily ones, with its axis given a kernel density through ``type_overrides``, so that
it is learned as an ordinary column (leaving one row out would not do: an axis with a
few gaps is enumerated too). Figures, per seed and for n = N and n = 2N rows:

- monthly, yearly: the rank correlation of the value with the axis;
- daily: the correlation of the temperature with the season of its date (the cosine of
  the day of the year);
- aligned: the share of rows whose date is the first date plus its id's steps, and the
  rank correlation of the level with the id.

Targets: the monthly and yearly rank correlations at least 0.8 (median over the
seeds) at both row counts, with the axis one row per step from the same first value; the
daily season at n = N at least what the ordinary column gives, side by side, within the
spread of the seeds (a season along a date is learned weakly either way; at n = 2N an
enumerated axis stretches it over twice the days, so it no longer matches the calendar);
the aligned share 1.

Run it with the interpreter of each checkout to compare two commits::

    python benchmarks/bench_enumerated_axes.py --steps 300 --seeds 0 1 2
"""

from __future__ import annotations

import argparse
import os
import warnings

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pandas as pd
from scipy.stats import spearmanr


def _monthly() -> tuple[pd.DataFrame, str, str]:
    rows = 144
    noise = np.random.default_rng(1).normal(0.0, 15.0, rows)
    df = pd.DataFrame(
        {"month": pd.date_range("2000-01-01", periods=rows, freq="MS"), "value": np.linspace(100, 600, rows) + noise}
    )
    return df, "month", "value"


def _yearly() -> tuple[pd.DataFrame, str, str]:
    rows = 100
    noise = np.random.default_rng(2).normal(0.0, 5.0, rows)
    df = pd.DataFrame({"year": np.arange(1900, 1900 + rows), "flow": np.linspace(10.0, 90.0, rows) + noise})
    return df, "year", "flow"


def _daily() -> tuple[pd.DataFrame, str, str]:
    rows = 730
    days = pd.date_range("2019-01-01", periods=rows, freq="D")
    noise = np.random.default_rng(3).normal(0.0, 1.0, rows)
    return pd.DataFrame({"date": days, "temperature": 12.0 - 8.0 * _season(days) + noise}), "date", "temperature"


def _aligned() -> pd.DataFrame:
    rows = 200
    noise = np.random.default_rng(4).normal(0.0, 5.0, rows)
    return pd.DataFrame(
        {
            "id": np.arange(1, rows + 1),
            "date": pd.date_range("2022-01-01", periods=rows, freq="D"),
            "level": np.arange(rows) + noise,
        }
    )


def _season(dates: pd.Series | pd.DatetimeIndex) -> np.ndarray:
    days = pd.DatetimeIndex(dates).dayofyear.to_numpy()
    return np.cos(2.0 * np.pi * (days - 1) / 365.25)


def _learned(df: pd.DataFrame, seed: int, steps: int, ordinary: str | None = None):
    import tensorflow as tf

    from fabrikon.complex.vastmere import VastmereSynthesizer
    from fabrikon.metadata import MetaExtractor
    from fabrikon.model.models.kde import KernelDensityEstimate

    tf.keras.utils.set_random_seed(seed)
    df_meta = MetaExtractor.extract(df)
    overrides = None if ordinary is None else [KernelDensityEstimate(df_meta[ordinary])]
    synth = VastmereSynthesizer(df_meta, type_overrides=overrides)
    synth.learn(df, num_iterations=steps, verbose=0)
    return synth


def _axis_figure(name: str, out: pd.DataFrame, axis: str, value: str) -> float:
    if name == "daily":
        dates = pd.to_datetime(out[axis])
        return float(np.corrcoef(-_season(dates), out[value].to_numpy(dtype=np.float64))[0, 1])
    order = pd.to_datetime(out[axis]).astype("int64") if out[axis].dtype.kind == "M" else out[axis]
    return float(spearmanr(order.to_numpy(dtype=np.float64), out[value].to_numpy(dtype=np.float64))[0])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    from fabrikon.model.models.enumeration import Enumeration

    for name, make in (("monthly", _monthly), ("yearly", _yearly), ("daily", _daily)):
        df, axis, value = make()
        for kind, ordinary in (("enumerated", None), ("ordinary", axis)):
            figures: dict[int, list[float]] = {len(df): [], 2 * len(df): []}
            first_ok = True
            for seed in args.seeds:
                synth = _learned(df, seed, args.steps, ordinary)
                model = type(synth._df_model[axis]).__name__
                for rows in figures:
                    out = synth.synthesize(rows)
                    figures[rows].append(_axis_figure(name, out, axis, value))
                    if isinstance(synth._df_model[axis], Enumeration):
                        first_ok &= bool(out[axis].iloc[0] == df[axis].iloc[0]) and out[axis].is_unique
            text = "  ".join(
                f"n={rows}: " + " ".join(f"{f:+.2f}" for f in found) + f" (median {np.median(found):+.2f})"
                for rows, found in figures.items()
            )
            print(f"{name:8s} {kind:10s} {model:22s} {text}  axis from first value, one row per step: {first_ok}")
    df = _aligned()
    for seed in args.seeds:
        synth = _learned(df, seed, args.steps)
        for rows in (len(df), 2 * len(df)):
            out = synth.synthesize(rows)
            expected = pd.Timestamp("2022-01-01") + pd.to_timedelta(out["id"] - 1, unit="D")
            share = float((pd.to_datetime(out["date"]) == expected).mean())
            level = float(spearmanr(out["id"], out["level"])[0])
            print(f"aligned  seed {seed} n={rows}: date = first + id steps in {share:.2f} of rows; level {level:+.2f}")


if __name__ == "__main__":
    main()
