"""How well the regular-series synthesizer keeps the temporal structure of panels (run on demand).

For each seed (default 0, 1, 2) a panel with known structure is generated: entities of
unequal lengths, a value with a trend, a weekly cycle, an autoregressive part and a lift
on the days of an exogenous flag, and a three-level Markov state. ``TindrelSynthesizer``
learns it and generates as many entities as the panel has, each over the time and flag
values of a training entity. A baseline draws every step independently from the
panel's marginals (the value and the state each from all their values).

Measures, each for the synthesizer and the baseline against the training panel:

- temporal (errors, lower is better): the absolute difference of the mean per-entity
  lag-1 and lag-7 autocorrelations of the value; the mean absolute difference of the
  state's transition matrices; the absolute difference of the exogenous effect (mean
  value on flagged days minus on the others);
- marginals (scores, higher is better): 1 - KS statistic of the value, 1 - total
  variation distance of the state.

The closing note gives per seed every measure of both, whether every temporal measure
beats the baseline, and the median of each measure over the seeds.

    python benchmarks/bench_statespace_fidelity.py
    python benchmarks/bench_statespace_fidelity.py --seeds 0 --steps 300
"""

from __future__ import annotations

import argparse
import os
import statistics

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pandas as pd
import tensorflow as tf
from scipy import stats

from fabrikon import TindrelSynthesizer
from fabrikon.config import DeepStateConfig

STATES = np.array(["low", "mid", "high"])
TEMPORAL = ("lag1", "lag7", "transitions", "exogenous")
MARGINAL = ("value_score", "state_score")


def make_panel(seed: int, entities: int = 200, min_len: int = 40, max_len: int = 80) -> pd.DataFrame:
    """The benchmark panel of one seed."""
    rng = np.random.default_rng(seed)
    stay = np.array([0.85, 0.8, 0.9])
    frames = []
    for e in range(entities):
        n = int(rng.integers(min_len, max_len + 1))
        days = pd.Timestamp("2022-01-01") + pd.to_timedelta(int(rng.integers(0, 60)) + np.arange(n), unit="D")
        flag = (rng.random(n) < 0.2).astype(int)
        noise = np.zeros(n)
        state = np.zeros(n, dtype=int)
        state[0] = rng.integers(3)
        for t in range(1, n):
            noise[t] = 0.7 * noise[t - 1] + rng.normal(0, 0.4)
            state[t] = state[t - 1] if rng.random() < stay[state[t - 1]] else rng.integers(3)
        t = np.arange(n)
        value = 0.03 * t + 1.5 * np.sin(2 * np.pi * days.dayofweek.to_numpy() / 7) + 2.0 * flag + noise
        frames.append(
            pd.DataFrame({"id": f"E{e:03d}", "date": days, "value": value, "state": STATES[state], "flag": flag})
        )
    return pd.concat(frames, ignore_index=True)


def _autocorrelation(values: np.ndarray, lag: int) -> float:
    if len(values) <= lag + 1 or np.std(values[:-lag]) == 0 or np.std(values[lag:]) == 0:
        return np.nan
    return float(np.corrcoef(values[:-lag], values[lag:])[0, 1])


def _transitions(frames: list[pd.DataFrame]) -> np.ndarray:
    counts = np.ones((3, 3)) * 1e-9
    index = {state: i for i, state in enumerate(STATES)}
    for frame in frames:
        codes = frame["state"].map(index).to_numpy()
        np.add.at(counts, (codes[:-1], codes[1:]), 1)
    return counts / counts.sum(axis=1, keepdims=True)


def _summary(frames: list[pd.DataFrame]) -> dict:
    panel = pd.concat(frames, ignore_index=True)
    return {
        "lag1": np.nanmean([_autocorrelation(f["value"].to_numpy(), 1) for f in frames]),
        "lag7": np.nanmean([_autocorrelation(f["value"].to_numpy(), 7) for f in frames]),
        "transitions": _transitions(frames),
        "exogenous": panel.loc[panel["flag"] == 1, "value"].mean() - panel.loc[panel["flag"] == 0, "value"].mean(),
        "panel": panel,
    }


def _compare(real: dict, other: dict) -> dict:
    shares = real["panel"]["state"].value_counts(normalize=True)
    other_shares = other["panel"]["state"].value_counts(normalize=True).reindex(shares.index, fill_value=0.0)
    return {
        "lag1": abs(other["lag1"] - real["lag1"]),
        "lag7": abs(other["lag7"] - real["lag7"]),
        "transitions": float(np.mean(np.abs(other["transitions"] - real["transitions"]))),
        "exogenous": abs(other["exogenous"] - real["exogenous"]),
        "value_score": 1.0 - stats.ks_2samp(real["panel"]["value"], other["panel"]["value"]).statistic,
        "state_score": 1.0 - 0.5 * float(np.abs(shares - other_shares).sum()),
    }


def run_seed(seed: int, steps: int, capacity: int) -> tuple[dict, dict]:
    tf.keras.utils.set_random_seed(seed)
    panel = make_panel(seed)
    config = DeepStateConfig(max_time_steps=80, batch_size=32, seed=seed, capacity=capacity, learning_rate=0.005)
    synth = TindrelSynthesizer(panel, "id", "date", ["value", "state"], exog_cols=["flag"], config=config)
    synth.learn(1, steps)
    real = [frame.reset_index(drop=True) for _, frame in panel.groupby("id")]
    generated = [synth.synthesize(len(frame), df_exogenous=frame[["date", "flag"]]) for frame in real]
    rng = np.random.default_rng(seed)
    baseline = [
        frame.assign(value=rng.choice(panel["value"], len(frame)), state=rng.choice(panel["state"], len(frame)))
        for frame in real
    ]
    truth = _summary(real)
    return _compare(truth, _summary(generated)), _compare(truth, _summary(baseline))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--steps", type=int, default=1500, help="training steps")
    parser.add_argument("--capacity", type=int, default=64)
    args = parser.parse_args()
    results = {}
    for seed in args.seeds:
        ours, baseline = run_seed(seed, args.steps, args.capacity)
        results[seed] = (ours, baseline)
        beats = all(ours[m] < baseline[m] for m in TEMPORAL)
        print(f"seed {seed}: every temporal measure better than the baseline: {beats}")
        for measure in TEMPORAL + MARGINAL:
            print(f"  {measure:12s} fabrikon {ours[measure]:.3f}   baseline {baseline[measure]:.3f}")
    print("median over seeds:")
    for measure in TEMPORAL + MARGINAL:
        ours_median = statistics.median(results[s][0][measure] for s in args.seeds)
        base_median = statistics.median(results[s][1][measure] for s in args.seeds)
        print(f"  {measure:12s} fabrikon {ours_median:.3f}   baseline {base_median:.3f}")


if __name__ == "__main__":
    main()
