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

Two panels of cities by month come from one generator: each city has a level drawn
log-normally (sd 1.3 around 300,000: city means span two orders of magnitude), a trend,
a yearly cycle and an AR(1) part; "volume" is the level's product, "sales" volume over a
price (at least 6), "region" a constant; 4% of the months are missing and six cities
report late (missing for their first 6 to 23 months). The third ("late") has 30 cities x
36 months, a small engine and 10 x 100 steps; its measures: the generated and the training
share of missing sales and volume, overall and on the first 24 months, and the standard
deviation of the generated city means over the training one (sales, volume), on ten
generated cities per training city. The fourth
("long") has 46 cities x 187 months, the default engine with ``max_time_steps=187`` and
10 x 200 steps; its measures: the standard deviation of the city means generated over
training for sales and volume, on the plain and on the log scale, the smallest and the
largest generated and training city mean, and the mean correlation between two cities'
series (generated, training). Each generates as many cities as it trained on, over the
training months. ``--steps`` given changes every panel's training: the first two train
that many steps, the city panels 10 epochs of a tenth of it.

Every measure is given per seed, with its median and its spread (largest minus smallest)
over the seeds. ``--panels`` limits a run to some of the panels. ``--baseline COMMIT``
runs an earlier commit's code beside the current one in the same run: a git worktree of
the commit (made under /tmp when missing, never committed; ``_baseline.py``) is imported
in place of the editable install in a process of its own; the two sides run one after
the other (at the same time with ``--parallel``), each with ``--threads`` threads, and
are shown side by side.

    python benchmarks/bench_statespace_fidelity.py --baseline a21f274 --steps 500
    python benchmarks/bench_statespace_fidelity.py --seeds 0 --steps 300
    python benchmarks/bench_statespace_fidelity.py --panels late long --baseline d3fc0fa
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
LATE = (
    "missing",
    "missing_train",
    "missing_first24",
    "missing_first24_train",
    "sales_spread",
    "volume_spread",
)
LONG = (
    "sales_spread",
    "volume_spread",
    "sales_log_spread",
    "volume_log_spread",
    "sales_mean_min",
    "sales_mean_max",
    "sales_mean_min_train",
    "sales_mean_max_train",
    "volume_mean_min",
    "volume_mean_max",
    "volume_mean_min_train",
    "volume_mean_max_train",
    "correlation",
    "correlation_train",
)
PANELS = {"regular": TEMPORAL + MARGINAL, "trend": TREND, "late": LATE, "long": LONG}
DEFAULT_BASELINE = "a21f274"
DEFAULT_STEPS = 1500
#: New cities generated per training city on the late panel.
LATE_DRAWS = 10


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


def make_city_panel(seed: int, months: int, cities: int) -> tuple[pd.DataFrame, pd.DatetimeIndex]:
    """Cities by month: levels spread log-normally, trend, yearly cycle, AR(1); 4% gaps and six late reporters."""
    rng = np.random.default_rng(seed)
    grid = pd.date_range("2016-01-01", periods=months, freq="MS")
    t = np.arange(months)
    season = 1 + 0.25 * np.sin(2 * np.pi * (grid.month.to_numpy() - 3) / 12)
    parts = []
    for e in range(cities):
        level = np.exp(rng.normal(np.log(3e5), 1.3))
        ar, eps = np.zeros(months), rng.normal(0, 0.08, months)
        for i in range(1, months):
            ar[i] = 0.7 * ar[i - 1] + eps[i]
        volume = level * (1 + 0.01 * t) * season * np.exp(ar)
        price = rng.uniform(90e3, 250e3) * (1 + 0.004 * t) * np.exp(rng.normal(0, 0.03, months))
        parts.append(
            pd.DataFrame(
                {
                    "city": f"c{e:02d}",
                    "date": grid,
                    "sales": np.maximum(6, np.round(volume / price)),
                    "volume": np.maximum(volume, 1000).round(0),
                    "region": ["N", "S", "E"][e % 3],
                }
            )
        )
    df = pd.concat(parts, ignore_index=True)
    gap = rng.random(len(df)) < 0.04
    step = df.groupby("city").cumcount().to_numpy()
    late = {f"c{e:02d}": int(rng.integers(6, 24)) for e in rng.choice(cities, 6, replace=False)}
    gap |= step < df["city"].map(late).fillna(0).to_numpy()
    df.loc[gap, ["sales", "volume"]] = np.nan
    return df, grid


def _city_means(frames: list[pd.DataFrame], column: str) -> np.ndarray:
    means = np.array([frame[column].astype(float).mean() for frame in frames])
    return means[np.isfinite(means)]


def _mean_correlation(frames: list[pd.DataFrame], column: str) -> float:
    """The mean correlation of two cities' series over the months both hold a value."""
    series = pd.DataFrame({i: frame[column].astype(float).to_numpy() for i, frame in enumerate(frames)})
    matrix = series.corr(min_periods=5).to_numpy()
    return float(np.nanmean(matrix[np.triu_indices(len(frames), 1)]))


def _spread(generated: list[pd.DataFrame], real: list[pd.DataFrame], column: str, log: bool = False) -> float:
    """The standard deviation of the generated city means over that of the training ones."""
    g, r = _city_means(generated, column), _city_means(real, column)
    if log:
        g, r = np.log(g[g > 0]), np.log(r[r > 0])
    return float(np.std(g) / np.std(r))


def _missing(frames: list[pd.DataFrame], head: int | None = None) -> float:
    cells = pd.concat([frame[["sales", "volume"]].iloc[:head] for frame in frames])
    return float(cells.isna().to_numpy().mean())


def _city_run(
    seed: int, months: int, cities: int, config: dict, epochs: int, steps: int, draws: int = 1
) -> tuple[list, list]:
    """The training cities and ``draws`` times as many generated ones, each over the training months."""
    import tensorflow as tf

    from fabrikon import TindrelSynthesizer
    from fabrikon.config import DeepStateConfig

    tf.keras.utils.set_random_seed(seed)
    panel, grid = make_city_panel(seed, months, cities)
    config = DeepStateConfig(max_time_steps=months, seed=seed, **config)
    synth = TindrelSynthesizer(panel, "city", "date", ["sales", "volume"], ["region"], config=config)
    synth.learn(epochs, steps)
    real = [frame.reset_index(drop=True) for _, frame in panel.groupby("city")]
    exogenous = pd.DataFrame({"date": grid})
    generated = [synth.synthesize(months, df_exogenous=exogenous) for _ in range(draws * len(real))]
    return real, generated


def _city_steps(steps: int | None, default: int) -> tuple[int, int]:
    return (10, default) if steps is None else (10, max(1, steps // 10))


def run_late_seed(seed: int, steps: int | None) -> dict:
    small = dict(
        batch_size=16,
        capacity=32,
        latent_size=8,
        id_capacity=32,
        num_id_layers=1,
        num_time_layers=1,
        learning_rate=3e-3,
    )
    # Ten new cities per training city: with thirty, one late reporter more or less moves the share by 1-2 points.
    real, generated = _city_run(seed, 36, 30, small, *_city_steps(steps, 100), draws=LATE_DRAWS)
    return {
        "missing": _missing(generated),
        "missing_train": _missing(real),
        "missing_first24": _missing(generated, 24),
        "missing_first24_train": _missing(real, 24),
        "sales_spread": _spread(generated, real, "sales"),
        "volume_spread": _spread(generated, real, "volume"),
    }


def run_long_seed(seed: int, steps: int | None) -> dict:
    real, generated = _city_run(seed, 187, 46, {}, *_city_steps(steps, 200))
    result = {}
    for column in ("sales", "volume"):
        result[f"{column}_spread"] = _spread(generated, real, column)
        result[f"{column}_log_spread"] = _spread(generated, real, column, log=True)
        for side, frames in (("", generated), ("_train", real)):
            means = _city_means(frames, column)
            result[f"{column}_mean_min{side}"] = float(means.min())
            result[f"{column}_mean_max{side}"] = float(means.max())
    result["correlation"] = _mean_correlation(generated, "volume")
    result["correlation_train"] = _mean_correlation(real, "volume")
    return result


def _run_side(args: argparse.Namespace) -> dict:
    """Every measure of this process's fabrikon (the checkout, or the worktree when activated), per seed."""
    import tensorflow as tf

    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    steps = args.steps if args.steps is not None else DEFAULT_STEPS
    results = {}
    for seed in args.seeds:
        result: dict = {}
        if "regular" in args.panels:
            ours, independent = run_seed(seed, steps, args.capacity)
            result["regular"] = {k: float(v) for k, v in ours.items()}
            result["independent"] = {k: float(v) for k, v in independent.items()}
        if "trend" in args.panels:
            result["trend"] = run_trend_seed(seed, steps, args.capacity)
        if "late" in args.panels:
            result["late"] = run_late_seed(seed, args.steps)
        if "long" in args.panels:
            result["long"] = run_long_seed(seed, args.steps)
        results[str(seed)] = result
    return results


def _start_side(args: argparse.Namespace, out: str, activate: str | None) -> subprocess.Popen:
    command = [sys.executable, os.path.abspath(__file__), "--out", out, "--threads", str(args.threads)]
    command += ["--capacity", str(args.capacity), "--seeds", *map(str, args.seeds), "--panels", *args.panels]
    if args.steps is not None:
        command += ["--steps", str(args.steps)]
    if activate:
        command += ["--activate", activate]
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), TF_CPP_MIN_LOG_LEVEL="2")
    return subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)


def _finish_side(process: subprocess.Popen, out: str) -> dict:
    if process.wait() != 0:
        raise SystemExit(f"a side of the benchmark failed: {process.args}")
    with open(out) as f:
        return json.load(f)


def _format(value: float) -> str:
    return "%.3g" % value if abs(value) >= 1000 else "%.3f" % value


def _report(sides: dict[str, dict], seeds: list[int], panels: list[str]) -> None:
    names = list(sides)
    for panel in panels:
        measures = PANELS[panel]
        print(f"\n{panel} panel")
        print("  %-22s" % "measure" + "".join("%-56s" % name for name in names))
        for measure in measures:
            cells = []
            for name in names:
                values = [sides[name][str(seed)][panel][measure] for seed in seeds]
                per_seed = " ".join(_format(v) for v in values)
                median, spread = statistics.median(values), max(values) - min(values)
                cells.append("%-55s " % f"{per_seed} | med {_format(median)} spr {_format(spread)}")
            print("  %-22s" % measure + "".join(cells))
    if "regular" not in panels:
        return
    first = names[0]
    print("\nregular panel, independent draws per step (the floor to beat)")
    for measure in TEMPORAL + MARGINAL:
        values = [sides[first][str(seed)]["independent"][measure] for seed in seeds]
        print("  %-15s %s | med %.3f" % (measure, " ".join("%.3f" % v for v in values), statistics.median(values)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument(
        "--steps",
        type=int,
        default=None,
        help=f"training steps (default {DEFAULT_STEPS}; the city panels 10 x 100 and 10 x 200)",
    )
    parser.add_argument("--panels", nargs="+", choices=list(PANELS), default=list(PANELS), help="panels to run")
    parser.add_argument("--capacity", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2, help="threads of each side's process")
    parser.add_argument("--parallel", action="store_true", help="run the two sides at the same time")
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
    runs = [("current", None)]
    if args.baseline:
        worktree = _baseline.prepare(args.baseline, args.worktree or f"/tmp/fabrikon-ss-base-{args.baseline}")
        runs.append((f"baseline {args.baseline}", worktree))
    sides = {}
    with tempfile.TemporaryDirectory() as tmp:
        started = []
        for i, (name, activate) in enumerate(runs):
            out = os.path.join(tmp, f"side{i}.json")
            started.append((name, out, _start_side(args, out, activate)))
            if not args.parallel:
                sides[name] = _finish_side(started[-1][2], out)
        for name, out, process in started:
            if name not in sides:
                sides[name] = _finish_side(process, out)
    steps = "default" if args.steps is None else args.steps
    print(f"seeds {args.seeds}, {steps} training steps, capacity {args.capacity}, {args.threads} threads per side")
    _report(sides, args.seeds, args.panels)


if __name__ == "__main__":
    main()
