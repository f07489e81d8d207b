"""A new synthesizer's fixed cost: learn 50 steps and synthesize 100 rows on a small table, beside an earlier commit.

A small table (300 rows: two numbers and two categories) is learned for 50 steps by a
new ``VastmereSynthesizer`` and 100 rows are synthesized from it; almost all of that
time is the building of TensorFlow's graphs (the training step's and synthesis's), not
the steps. It is measured by this checkout and by a git worktree of an earlier commit
(``--baseline``, made under ``--worktree`` when missing; see ``_baseline.py``), each in a
fresh process of its own, in ``--rounds`` rounds whose sides' order alternates. Each
process times, in seconds:

- the first synthesizer of the process: ``learn`` (50 steps) and the first ``synthesize(100)``,
  as a user's first model in a notebook pays them;
- a second and a third synthesizer on other tables of the same shape in the same process,
  as a test suite or a loop over tables pays them (what the process has compiled once is
  not compiled again).

The figures are medians over the rounds, printed beside the earlier commit's with their
ratio (before / after: above 1 is faster). ``--threads N`` bounds TensorFlow's thread
pools of both sides to N.

    python benchmarks/bench_fixed_cost.py                       # against the commit before the graph work
    python benchmarks/bench_fixed_cost.py --baseline HEAD~1 --rounds 7 --threads 2
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# The commit before the training step and synthesis were compiled without AutoGraph.
DEFAULT_BASELINE = "61bbc27"
DEFAULT_WORKTREE = "/tmp/fabrikon-base"
ROWS = 300
STEPS = 50
SYNTHESIZED = 100


def _table(seed: int) -> Any:
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    x = rng.normal(size=ROWS)
    return pd.DataFrame(
        {
            "x": x,
            "y": np.round(2.0 * x + rng.normal(size=ROWS), 2),
            "c": rng.choice(list("abcde"), ROWS),
            "d": rng.choice(["p", "q", "r"], ROWS),
        }
    )


def measure(args: argparse.Namespace) -> dict[str, Any]:
    """The timings of this process's fabrikon (the checkout, or the worktree when activated)."""
    import tensorflow as tf

    from fabrikon.complex.vastmere import VastmereSynthesizer
    from fabrikon.config import VastmereConfig

    warnings.simplefilter("ignore")
    if args.threads is not None:
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
        tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    results: dict[str, Any] = {"learn": [], "synthesize": []}
    for seed in range(3):
        df = _table(seed)
        tf.keras.utils.set_random_seed(seed)
        synth = VastmereSynthesizer.from_df(df, config=VastmereConfig())
        start = time.perf_counter()
        synth.learn(df, num_iterations=STEPS, verbose=0)
        results["learn"].append(time.perf_counter() - start)
        start = time.perf_counter()
        synth.synthesize(SYNTHESIZED)
        results["synthesize"].append(time.perf_counter() - start)
    return results


def _side(args: argparse.Namespace) -> int:
    if args.side == "before":
        import _baseline

        _baseline.activate(args.worktree)
    print("RESULTS " + json.dumps(measure(args)), flush=True)
    return 0


def _run_side(side: str, args: argparse.Namespace) -> dict[str, Any]:
    command = [sys.executable, os.path.abspath(__file__), "--side", side, "--worktree", args.worktree]
    if args.threads is not None:
        command += ["--threads", str(args.threads)]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    line = [line for line in done.stdout.splitlines() if line.startswith("RESULTS ")][-1]
    return json.loads(line[len("RESULTS ") :])


def _row(label: str, before: list[float], after: list[float]) -> str:
    b, a = statistics.median(before), statistics.median(after)
    return f"{label:<52} {b:>9.2f} {a:>9.2f}  s  {b / a:>6.2f}x"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default=DEFAULT_BASELINE, help="the earlier commit to compare with")
    parser.add_argument("--worktree", default=DEFAULT_WORKTREE, help="where its worktree is (made when missing)")
    parser.add_argument("--rounds", type=int, default=5, help="processes per side (default 5)")
    parser.add_argument("--threads", type=int, help="TensorFlow's intra- and inter-op threads (default: its own)")
    parser.add_argument("--side", choices=["before", "after"], help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds < 1:
        parser.error(f"--rounds must be at least 1, got {args.rounds}")
    if args.side is not None:
        return _side(args)

    import _baseline

    _baseline.prepare(args.baseline, args.worktree)
    print(f"cores={os.cpu_count()} baseline={args.baseline} (worktree {args.worktree}) rounds={args.rounds}")
    runs: dict[str, list[dict[str, Any]]] = {"before": [], "after": []}
    for round_ in range(args.rounds):
        # The sides' order alternates, so that neither always runs first.
        for side in ("after", "before") if round_ % 2 else ("before", "after"):
            runs[side].append(_run_side(side, args))
            first = runs[side][-1]
            print(f"  round {round_ + 1} {side:<6} learn {first['learn']} synthesize {first['synthesize']}", flush=True)

    def figures(side: str, key: str, which: slice) -> list[float]:
        return [sum(run[key][which]) / len(run[key][which]) for run in runs[side]]

    print(f"\n{'medians over the rounds':<52} {'before':>9} {'after':>9}     {'ratio':>7}")
    for label, which in (("first synthesizer of a process", slice(0, 1)), ("later synthesizers (mean)", slice(1, 3))):
        for key, what in (("learn", f"learn {STEPS} steps"), ("synthesize", f"first synthesize({SYNTHESIZED})")):
            print(_row(f"{label}: {what}", figures("before", key, which), figures("after", key, which)))
        both = {
            side: [a + b for a, b in zip(figures(side, "learn", which), figures(side, "synthesize", which))]
            for side in ("before", "after")
        }
        print(_row(f"{label}: both", both["before"], both["after"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
