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

    python benchmarks/bench_tindrel.py
    python benchmarks/bench_tindrel.py --steps 0 --seeds 0 1 2 3 4   # 0: learn until early stopping
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pandas as pd
from scipy import stats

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


def run(seed: int, steps: int | None) -> tuple[dict[str, dict[str, float]], float]:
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
    results = {
        "synthesizer": scores(train, sequence_stats(synthetic, "UNIQUE_ID")),
        "shuffled rows": scores(train, sequence_stats(shuffled_across_entities(df, seed), "id")),
    }
    print(
        f"== seed {seed}: {len(df)} rows, {df['id'].nunique()} entities; learned in {learned:.0f} s, "
        f"synthesized {len(synthetic)} rows in {sampled:.1f} s"
    )
    print(f"  {'training':14s} {medians(train)}")
    print(f"  {'synthesizer':14s} {medians(sequence_stats(synthetic, 'UNIQUE_ID'))}")
    print(f"  {'shuffled rows':14s} {medians(sequence_stats(shuffled_across_entities(df, seed), 'id'))}")
    for name, result in results.items():
        print(f"  {name:14s} " + "  ".join(f"{k} {v:.3f}" for k, v in result.items()))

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
    ratio = search_time / synthesis_time
    print(
        f"  path search on 100,000 rows: {search_time:.2f} s (path of {len(path)} rows); synthesis of "
        f"{len(big)} rows: {synthesis_time:.2f} s; ratio {ratio:.2f}"
    )
    return results, ratio


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=2000, help="training steps per synthesizer; 0: early stopping")
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    args = parser.parse_args()
    all_results = [run(seed, args.steps or None) for seed in args.seeds]
    print(f"== medians over {len(args.seeds)} seeds")
    for name in all_results[0][0]:
        keys = all_results[0][0][name]
        line = "  ".join(f"{k} {statistics.median(r[0][name][k] for r in all_results):.3f}" for k in keys)
        print(f"  {name:14s} {line}")
    print(f"  path search / synthesis time: {statistics.median(r[1] for r in all_results):.2f}")


if __name__ == "__main__":
    main()
