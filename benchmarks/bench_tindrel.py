"""How faithful the difference-based time-series synthesizer is, and what its path search costs (run on demand).

Generated long tables of entities (3,000 entities of 1 to 40 rows, about 25,000 rows):
a categorical state that follows a sticky Markov chain, a value that walks with a drift
set by the state, and dates that advance by irregular steps whose size depends on the
state. ``TindrelDifferenceSynthesizer`` learns each table and generates as many entities
of each length as it has; a baseline shuffles the training rows across entities (the
same lengths, every row moved to a random entity, then ordered by date). Each is scored
against the training table:

- value increments and date gaps within entities: 1 - KS statistic;
- entities' first values (where sequences start): 1 - KS statistic;
- entity lengths: 1 - total variation distance;
- state transitions within entities (previous, current): 1 - total variation distance;
- increments by state: 1 - total variation distance of the (state, increment decile) table,
  which only a table whose increments follow their states keeps.

Medians of the increments, gaps and lengths are printed beside the scores, and every
score's median over the seeds.

The transition-path search (``TindrelDifferenceTransformer.get_valid_path``) loops per row
and per round in Python; it is timed on 100,000 synthetic difference rows against the
synthesis of about 100,000 rows. It would move to the native core only if it took more
than half of that synthesis time.


A second table is a monthly calendar of cities (month starts; half the cities observed for
10 years, the others for 2 to 10): sales and prices that drift upwards and never go
negative, and listings, a count with gaps (missing values), two cities of two months whose
first listing is missing (so no difference row of two-row entities is left). Scored:

- date steps: total variation distance of the step sizes (days) within entities against
  training (target <= 0.05);
- copied starts: share of generated entities of several rows whose first row holds the
  date, sales and price of a training entity's first row (target 0);
- all-missing series: share of entities with a column missing in every row (target: no
  more than in training);
- outside the training range: share of generated sales, prices and listings outside each
  column's training range, and of negative sales (reported: the sums of independent
  differences drift);
- column shapes and pair trends (``bench_fidelity.py``) over sales, prices and listings,
  and the dates' shape apart;
- whether ``synthesize()`` with its defaults works.

Both tables also get column shapes and pair trends over their rows. With ``--baseline
COMMIT`` every figure is measured by this checkout's code and by that commit's (a git
worktree, see ``_baseline.py``) in one run, each side in a process of its own, one after
the other, and printed side by side as medians over the seeds with their range. The path
search is timed on this checkout only, and only with ``--path-search``.

    python benchmarks/bench_tindrel.py --path-search
    python benchmarks/bench_tindrel.py --steps 0 --seeds 0 1 2 3 4   # 0: learn until early stopping
    taskset -c 0,1 python benchmarks/bench_tindrel.py --baseline a21f274 --threads 2
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from typing import Any

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("OMP_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np
import pandas as pd
from scipy import stats

import _baseline  # this folder's runner of an earlier commit, beside the script
from bench_fidelity import column_kinds, column_shapes, pair_trends

STATES = ["calm", "busy", "alert"]
DRIFT = {"calm": 0.5, "busy": 2.0, "alert": -1.5}
GAP_SCALE = {"calm": 5.0, "busy": 2.0, "alert": 1.0}
STAY = 0.85


def make_table(seed: int, entities: int = 3000) -> pd.DataFrame:
    """A long table of entities: id, date, value (drifting walk), state (sticky chain)."""
    rng = np.random.default_rng(seed)
    lengths = np.minimum(rng.geometric(0.12, entities), 40)
    rows = []
    for entity, length in enumerate(lengths):
        state = rng.choice(STATES, p=[0.5, 0.3, 0.2])
        value = rng.normal(50.0, 10.0)
        date = pd.Timestamp("2020-01-01") + pd.Timedelta(days=int(rng.integers(0, 366)))
        for step in range(int(length)):
            if step > 0:
                if rng.random() > STAY:
                    state = rng.choice([s for s in STATES if s != state])
                value += DRIFT[state] + rng.normal(0.0, 1.0)
                date += pd.Timedelta(days=max(1, int(round(rng.gamma(2.0, GAP_SCALE[state])))))
            rows.append((entity, date, value, state))
    return pd.DataFrame(rows, columns=["id", "date", "value", "state"])


def shuffled_across_entities(df: pd.DataFrame, seed: int) -> pd.DataFrame:
    """The training rows moved to random entities of the same lengths, then ordered by date within each."""
    rng = np.random.default_rng(seed)
    ids = df["id"].sort_values().to_numpy()
    moved = df.drop(columns="id").iloc[rng.permutation(len(df))].reset_index(drop=True)
    moved.insert(0, "id", ids)
    return moved.sort_values(["id", "date"], kind="stable").reset_index(drop=True)


def sequence_stats(df: pd.DataFrame, id_column: str) -> dict[str, object]:
    """Within-entity increments, gaps (days), transitions, lengths."""
    df = df.sort_values([id_column, "date"], kind="stable")
    same = df[id_column].to_numpy()[1:] == df[id_column].to_numpy()[:-1]
    value = df["value"].to_numpy(dtype=float)
    days = df["date"].to_numpy().astype("datetime64[D]").astype(np.int64)
    state = df["state"].to_numpy()
    return {
        "increments": (value[1:] - value[:-1])[same],
        "gaps": (days[1:] - days[:-1])[same].astype(float),
        "transitions": pd.Series(list(zip(state[:-1][same], state[1:][same], strict=True))),
        "states": state[1:][same],
        "lengths": df.groupby(id_column).size(),
        "starts": df.groupby(id_column)["value"].first().to_numpy(dtype=float),
    }


def tvd(a: pd.Series, b: pd.Series) -> float:
    pa, pb = a.value_counts(normalize=True), b.value_counts(normalize=True)
    keys = pa.index.union(pb.index)
    return 0.5 * float(np.abs(pa.reindex(keys, fill_value=0) - pb.reindex(keys, fill_value=0)).sum())


def scores(train: dict, other: dict) -> dict[str, float]:
    def ks(key: str) -> float:
        a, b = train[key], other[key]
        a, b = a[~np.isnan(a)], b[~np.isnan(b)]
        return 1.0 - stats.ks_2samp(a, b).statistic

    edges = np.unique(np.quantile(train["increments"], np.linspace(0, 1, 11)[1:-1]))

    def by_state(d: dict) -> pd.Series:
        bins = np.digitize(np.nan_to_num(d["increments"], nan=np.inf), edges)
        return pd.Series([f"{s}|{b}" for s, b in zip(d["states"], bins, strict=True)])

    return {
        "increments": ks("increments"),
        "gaps": ks("gaps"),
        "starts": ks("starts"),
        "lengths": 1.0 - tvd(train["lengths"], other["lengths"]),
        "transitions": 1.0 - tvd(train["transitions"], other["transitions"]),
        "increments_by_state": 1.0 - tvd(by_state(train), by_state(other)),
    }


def medians(d: dict) -> str:
    return (
        f"median increment {np.nanmedian(d['increments']):6.2f}, median gap {np.nanmedian(d['gaps']):5.1f} days, "
        f"median length {float(np.median(d['lengths'])):4.1f}, median first value {np.nanmedian(d['starts']):5.1f}"
    )


def monthly_table(seed: int, cities: int = 40, months: int = 120) -> pd.DataFrame:
    """Cities by month start: sales and price drifting up (never negative), listings with gaps."""
    rng = np.random.default_rng(seed)
    end = pd.Timestamp("2024-12-01")
    frames = []
    lengths = [months] * (cities // 2) + [int(n) for n in rng.integers(24, months, cities - cities // 2)] + [2, 2]
    for city, length in enumerate(lengths):
        dates = pd.date_range(end=end, periods=length, freq="MS")
        sales = np.exp(rng.normal(7.0, 0.4) + np.cumsum(rng.normal(0.006, 0.05, length)))
        price = 150.0 * np.exp(np.cumsum(rng.normal(0.003, 0.02, length)))
        listings = rng.poisson(40.0 + 10.0 * np.sin(2 * np.pi * dates.month.to_numpy() / 12.0)).astype(float)
        listings[rng.random(length) < 0.04] = np.nan
        if length == 2:
            listings[0] = np.nan  # the two-row cities keep no difference row
        frames.append(
            pd.DataFrame({"city": f"c{city:03d}", "date": dates, "sales": sales, "price": price, "listings": listings})
        )
    return pd.concat(frames, ignore_index=True)


MONTHLY_VALUES = ["sales", "price", "listings"]


def monthly_scores(train: pd.DataFrame, synthetic: pd.DataFrame, id_column: str) -> dict[str, float]:
    out: dict[str, float] = {}
    steps = {
        name: df.sort_values([key, "date"]).groupby(key)["date"].diff().dropna().dt.days.value_counts(normalize=True)
        for name, df, key in (("train", train, "city"), ("synth", synthetic, id_column))
    }
    p, q = steps["train"].align(steps["synth"], fill_value=0.0)
    out["date-step TVD"] = 0.5 * float((p - q).abs().sum())

    def firsts(df: pd.DataFrame, key: str) -> pd.DataFrame:
        df = df.sort_values([key, "date"])
        several = df.groupby(key)["date"].transform("size") >= 2
        return df[several].groupby(key)[["date", "sales", "price"]].first()

    real_starts = {(d, round(a, 6), round(b, 6)) for d, a, b in firsts(train, "city").itertuples(index=False)}
    starts = firsts(synthetic, id_column)
    copied = [(d, round(a, 6), round(b, 6)) in real_starts for d, a, b in starts.itertuples(index=False)]
    out["copied starts"] = float(np.mean(copied)) if copied else 0.0

    def all_missing(df: pd.DataFrame, key: str) -> float:
        return float(df.groupby(key)[MONTHLY_VALUES].apply(lambda g: g.isna().all().any()).mean())

    out["all-missing series"] = all_missing(synthetic, id_column)
    out["all-missing series (training)"] = all_missing(train, "city")
    for column in MONTHLY_VALUES:
        values = synthetic[column].dropna()
        low, high = train[column].min(), train[column].max()
        out[f"outside range {column}"] = float(((values < low) | (values > high)).mean())
    out["negative sales"] = float((synthetic["sales"].dropna() < 0).mean())
    kinds = column_kinds(train[MONTHLY_VALUES])
    out["shapes (values)"] = column_shapes(train[MONTHLY_VALUES], synthetic[MONTHLY_VALUES], kinds)
    out["trends (values)"] = pair_trends(train[MONTHLY_VALUES], synthetic[MONTHLY_VALUES], kinds)
    out["date shape"] = column_shapes(train[["date"]], synthetic[["date"]], {"date": "date"})
    return out


def run_monthly(seed: int, steps: int | None) -> tuple[dict[str, float], str]:
    import tensorflow as tf

    from fabrikon.complex.trennick import TindrelDifferenceSynthesizer

    df = monthly_table(seed)
    tf.keras.utils.set_random_seed(seed)
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        synth = TindrelDifferenceSynthesizer.from_df(
            df.copy(), "city", "date", ["date", *MONTHLY_VALUES], num_iterations=steps, verbose=0
        )
    try:
        synthetic = synth.synthesize()
        default = "synthesize() works"
    except Exception as error:  # the outcome is what is reported
        default = f"synthesize() fails: {type(error).__name__}: {str(error)[:120]}"
        transformer = synth.time_diff_transformer
        learned = set(synth.df_multi_row_diff[transformer.category_column].unique().tolist())
        counts = {k: c for k, c in transformer.category_counts.items() if k in learned}
        synthetic = synth.synthesize(multi_row_category_counts=counts)
    return monthly_scores(df, synthetic, "UNIQUE_ID"), default


def run(seed: int, steps: int | None, path_search: bool) -> dict[str, Any]:
    import tensorflow as tf

    from fabrikon.complex.trennick import TindrelDifferenceSynthesizer
    from fabrikon.transformer.tindrel import TindrelDifferenceTransformer

    df = make_table(seed)
    tf.keras.utils.set_random_seed(seed)
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        synth = TindrelDifferenceSynthesizer.from_df(
            df.copy(), "id", "date", ["date", "value", "state"], num_iterations=steps, verbose=0
        )
    learned = time.perf_counter() - started
    started = time.perf_counter()
    synthetic = synth.synthesize()
    sampled = time.perf_counter() - started

    train = sequence_stats(df, "id")
    columns = ["date", "value", "state"]
    kinds = column_kinds(df[columns])
    results = {
        "synthesizer": {
            **scores(train, sequence_stats(synthetic, "UNIQUE_ID")),
            "shapes": column_shapes(df[columns], synthetic[columns], kinds),
            "trends": pair_trends(df[columns], synthetic[columns], kinds),
        },
        "shuffled rows": scores(train, sequence_stats(shuffled_across_entities(df, seed), "id")),
    }
    lines = [
        f"== seed {seed}: {len(df)} rows, {df['id'].nunique()} entities; learned in {learned:.0f} s, "
        f"synthesized {len(synthetic)} rows in {sampled:.1f} s",
        f"  {'training':14s} {medians(train)}",
        f"  {'synthesizer':14s} {medians(sequence_stats(synthetic, 'UNIQUE_ID'))}",
    ]
    monthly, default = run_monthly(seed, steps)
    results["monthly"] = monthly
    lines.append(f"  monthly table: {default}")
    out: dict[str, Any] = {"results": results, "lines": lines, "default": default}
    if not path_search:
        return out

    # The path search on 100,000 difference rows against the synthesis of about 100,000 rows.
    transformer = synth.time_diff_transformer
    factor = 100_000 / len(df)
    counts = {k: max(1, round(c * factor)) for k, c in transformer.category_counts.items()}
    singles = max(1, round(len(transformer.df_1_entry_per_group) * factor))
    started = time.perf_counter()
    big = synth.synthesize(num_rows=singles, multi_row_category_counts=counts)
    synthesis_time = time.perf_counter() - started
    rows = synth.synth_multi_row.synthesize(100_000)
    mappings = {"state": transformer.categorical_column_mappings["state"]}
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        path = TindrelDifferenceTransformer.get_valid_path(rows, mappings)
    search_time = time.perf_counter() - started
    out["ratio"] = search_time / synthesis_time
    lines.append(
        f"  path search on 100,000 rows: {search_time:.2f} s (path of {len(path)} rows); synthesis of "
        f"{len(big)} rows: {synthesis_time:.2f} s; ratio {out['ratio']:.2f}"
    )
    return out


def _side(args: argparse.Namespace) -> int:
    if args.activate:
        _baseline.activate(args.activate)
    import tensorflow as tf

    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(min(args.threads, 2))
    runs = []
    for seed in args.seeds:
        runs.append(run(seed, args.steps or None, args.path_search and not args.activate))
        print("\n".join(runs[-1]["lines"]), file=sys.stderr, flush=True)
    print("RESULTS " + json.dumps(runs))
    return 0


def _run_side(args: argparse.Namespace, worktree: str | None) -> list[dict[str, Any]]:
    command = [sys.executable, os.path.abspath(__file__), "--side", "--threads", str(args.threads)]
    command += ["--steps", str(args.steps), "--seeds", *map(str, args.seeds)]
    command += (["--path-search"] if args.path_search else []) + (["--activate", worktree] if worktree else [])
    print(f"measuring {'the baseline ' + args.baseline if worktree else 'this checkout'} ...", flush=True)
    done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    line = [line for line in done.stdout.splitlines() if line.startswith("RESULTS ")][-1]
    return json.loads(line[len("RESULTS ") :])


def _cell(values: list[float]) -> str:
    return f"{statistics.median(values):.3f} [{min(values):.3f}-{max(values):.3f}]"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=2000, help="training steps per synthesizer; 0: early stopping")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--threads", type=int, default=2, help="TensorFlow threads of each side")
    parser.add_argument("--path-search", action="store_true", help="time the path search (this checkout only)")
    parser.add_argument("--baseline", metavar="COMMIT", help="also measure this commit's code, in the same run")
    parser.add_argument("--worktree", help="where the baseline's worktree is (made when missing; /tmp/...)")
    parser.add_argument("--side", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--activate", metavar="WORKTREE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side:
        sys.exit(_side(args))

    sides = {"this checkout": _run_side(args, None)}
    if args.baseline:
        worktree = _baseline.prepare(args.baseline, args.worktree or f"/tmp/fabrikon-tindrel-{args.baseline}")
        sides[f"baseline {args.baseline}"] = _run_side(args, worktree)
    names = list(sides)
    print(f"\n== medians [range] over seeds {args.seeds}, {args.steps} steps")
    for part in sides[names[0]][0]["results"]:
        print(f"\n{part:<30}" + "".join(f"{name:>26}" for name in names))
        keys = list(dict.fromkeys(k for runs in sides.values() for r in runs for k in r["results"].get(part, {})))
        for key in keys:
            cells = [
                _cell([r["results"][part][key] for r in runs if key in r["results"].get(part, {})])
                if any(key in r["results"].get(part, {}) for r in runs)
                else "-"
                for runs in sides.values()
            ]
            print(f"  {key:<28}" + "".join(f"{cell:>26}" for cell in cells))
    print("\nmonthly table, synthesize() with its defaults:")
    for name, runs in sides.items():
        for seed, r in zip(args.seeds, runs, strict=True):
            print(f"  {name:<22} seed {seed}: {r['default']}")
    ratios = [r["ratio"] for r in sides[names[0]] if "ratio" in r]
    if ratios:
        print(f"\npath search / synthesis time (this checkout): {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
