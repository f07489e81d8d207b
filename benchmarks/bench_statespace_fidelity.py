"""How well the regular-series synthesizer keeps the temporal structure of panels (run on demand).

Two panels per seed (default 0, 1, 2). The first ("regular") is generated with known structure: entities of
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

The second ("trend") is a monthly panel of 40 entities x 60 months: "y" with a trend of
0.30 per month, a yearly cycle and an AR(1) residual, and "volume", numbers of a large
minimum (835,000 plus a log-normal part whose level differs by entity) of which 10% are missing. Its measures: the
share of exact zeros among the generated volumes (training has none: the target is 0),
the generated and the training share of missing volumes (target: within 2 points), the
share of generated y and volume values outside their training range, the mean
per-entity slope of y (training: about 0.30) and 1 - KS of y and of volume.

Every measure is given per seed, with its median and its spread (largest minus smallest)
over the seeds. ``--baseline COMMIT`` runs an earlier commit's code beside the current
one in the same run: a git worktree of the commit (made under /tmp when missing, never
committed; ``_baseline.py``) is imported in place of the editable install in a process
of its own; the two sides run one after the other, each with ``--threads`` threads, and
are shown side by side.

    python benchmarks/bench_statespace_fidelity.py --baseline a21f274 --steps 500
    python benchmarks/bench_statespace_fidelity.py --seeds 0 --steps 300
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pandas as pd
from scipy import stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _baseline  # this folder's runner of an earlier commit, beside the script

STATES = np.array(["low", "mid", "high"])
TEMPORAL = ("lag1", "lag7", "transitions", "exogenous")
MARGINAL = ("value_score", "state_score")
TREND = (
    "zeros",
    "missing",
    "missing_train",
    "outside_volume",
    "outside_y",
    "slope",
    "slope_train",
    "y_score",
    "volume_score",
)
DEFAULT_BASELINE = "a21f274"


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


def make_trend_panel(seed: int, entities: int = 40, months: int = 60) -> pd.DataFrame:
    """The trend panel of one seed: y with a trend, a cycle and an AR(1) part; volume of a large minimum, 10% gaps."""
    rng = np.random.default_rng(1000 + seed)
    frames = []
    for e in range(entities):
        t = np.arange(months)
        residual = np.zeros(months)
        for k in range(1, months):
            residual[k] = 0.6 * residual[k - 1] + rng.normal(0, 1.0)
        y = rng.normal(10, 2) + 0.30 * t + 2.0 * np.sin(2 * np.pi * t / 12) + residual
        # Entities differ in size by far more than their months do: the column is skewed.
        volume = 835_000.0 + np.exp(rng.normal(17, 1.2) + rng.normal(0, 0.3, months))
        volume[rng.random(months) < 0.10] = np.nan
        month = pd.date_range("2015-01-01", periods=months, freq="MS")
        frames.append(pd.DataFrame({"city": f"C{e:02d}", "month": month, "y": y, "volume": volume}))
    return pd.concat(frames, ignore_index=True)


def _slope(frames: list[pd.DataFrame]) -> float:
    slopes = []
    for frame in frames:
        y = frame["y"].to_numpy(dtype=float)
        ok = np.isfinite(y)
        if ok.sum() > 2:
            slopes.append(np.polyfit(np.arange(len(y))[ok], y[ok], 1)[0])
    return float(np.mean(slopes))


def _outside(generated: pd.Series, real: pd.Series) -> float:
    values = generated.dropna().astype(float)
    return float(((values < real.min()) | (values > real.max())).mean()) if len(values) else float("nan")


def run_trend_seed(seed: int, steps: int, capacity: int) -> dict:
    import tensorflow as tf

    from fabrikon import TindrelSynthesizer
    from fabrikon.config import DeepStateConfig

    tf.keras.utils.set_random_seed(seed)
    panel = make_trend_panel(seed)
    config = DeepStateConfig(max_time_steps=60, batch_size=16, seed=seed, capacity=capacity, learning_rate=0.005)
    synth = TindrelSynthesizer(panel, "city", "month", ["y", "volume"], config=config)
    synth.learn(1, steps)
    real = [frame.reset_index(drop=True) for _, frame in panel.groupby("city")]
    generated = [synth.synthesize(len(frame), df_exogenous=frame[["month"]]) for frame in real]
    out = pd.concat(generated, ignore_index=True)
    volume = out["volume"].astype(float)
    return {
        "zeros": float((volume == 0).mean()),
        "missing": float(volume.isna().mean()),
        "missing_train": float(panel["volume"].isna().mean()),
        "outside_volume": _outside(volume, panel["volume"]),
        "outside_y": _outside(out["y"], panel["y"]),
        "slope": _slope(generated),
        "slope_train": _slope(real),
        "y_score": 1.0 - stats.ks_2samp(panel["y"], out["y"].dropna()).statistic,
        "volume_score": 1.0 - stats.ks_2samp(panel["volume"].dropna(), volume.dropna()).statistic,
    }


def run_seed(seed: int, steps: int, capacity: int) -> tuple[dict, dict]:
    import tensorflow as tf

    from fabrikon import TindrelSynthesizer
    from fabrikon.config import DeepStateConfig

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


def _run_side(args: argparse.Namespace) -> dict:
    """Every measure of this process's fabrikon (the checkout, or the worktree when activated), per seed."""
    import tensorflow as tf

    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    results = {}
    for seed in args.seeds:
        ours, independent = run_seed(seed, args.steps, args.capacity)
        results[str(seed)] = {
            "regular": {k: float(v) for k, v in ours.items()},
            "independent": {k: float(v) for k, v in independent.items()},
            "trend": run_trend_seed(seed, args.steps, args.capacity),
        }
    return results


def _side(args: argparse.Namespace, out: str, activate: str | None) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--out", out, "--threads", str(args.threads)]
    command += ["--steps", str(args.steps), "--capacity", str(args.capacity), "--seeds", *map(str, args.seeds)]
    if activate:
        command += ["--activate", activate]
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), TF_CPP_MIN_LOG_LEVEL="2")
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)


def _report(sides: dict[str, dict], seeds: list[int]) -> None:
    names = list(sides)
    for panel, measures in (("regular", TEMPORAL + MARGINAL), ("trend", TREND)):
        print(f"\n{panel} panel")
        print("  %-15s" % "measure" + "".join("%-40s" % name for name in names))
        for measure in measures:
            cells = []
            for name in names:
                values = [sides[name][str(seed)][panel][measure] for seed in seeds]
                per_seed = " ".join("%.3f" % v for v in values)
                cells.append(
                    "%-40s" % f"{per_seed} | med {statistics.median(values):.3f} spr {max(values) - min(values):.3f}"
                )
            print("  %-15s" % measure + "".join(cells))
    first = names[0]
    print("\nregular panel, independent draws per step (the floor to beat)")
    for measure in TEMPORAL + MARGINAL:
        values = [sides[first][str(seed)]["independent"][measure] for seed in seeds]
        print("  %-15s %s | med %.3f" % (measure, " ".join("%.3f" % v for v in values), statistics.median(values)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--steps", type=int, default=1500, help="training steps")
    parser.add_argument("--capacity", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2, help="threads of each side's process")
    parser.add_argument("--baseline", metavar="COMMIT", help="run this commit's code beside the current one")
    parser.add_argument("--worktree", default=None, help="where the baseline's worktree lives (/tmp/...)")
    parser.add_argument("--out", help=argparse.SUPPRESS)
    parser.add_argument("--activate", metavar="WORKTREE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.out:
        if args.activate:
            _baseline.activate(args.activate)
        with open(args.out, "w") as f:
            json.dump(_run_side(args), f)
        return
    sides = {}
    with tempfile.TemporaryDirectory() as tmp:
        sides["current"] = _side(args, os.path.join(tmp, "current.json"), None)
        if args.baseline:
            worktree = _baseline.prepare(args.baseline, args.worktree or f"/tmp/fabrikon-ss-base-{args.baseline}")
            sides[f"baseline {args.baseline}"] = _side(args, os.path.join(tmp, "baseline.json"), worktree)
    print(f"seeds {args.seeds}, {args.steps} training steps, capacity {args.capacity}, {args.threads} threads per side")
    _report(sides, args.seeds)


if __name__ == "__main__":
    main()
