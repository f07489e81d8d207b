"""How fast fabrikon describes, learns and synthesizes a mixed table, beside an earlier commit, in one run (on demand).

The table (``speed_table.table``: 50,000 rows of numbers, categories of 5, 20 and 300
values, a bool, a date in text, a datetime, a formatted id "AB-123456" and a person of
first name, last name, gender and e-mail) is measured twice, by this checkout and by a
git worktree of an earlier commit (``--baseline``, made under ``--worktree`` when
missing; see ``_baseline.py``), each in a process of its own, one after the other:

- ``MetaExtractor.extract`` of the table (median of 3);
- learning steps per second at batch 256 (the training runs of ``fit_engine`` after a
  warm-up: median of 3 runs of ``--steps`` steps; differentially private: one run of 50),
  in ``--rounds`` rounds of a process per side, the sides' order alternating from round
  to round, so that the machine's slower and faster spells fall on both;
- the final "total_loss" after ``--steps`` steps from seeds 0, 1 and 2 (on 5,000 rows);
- synthesis of ``--rows`` rows (default 10^6) in rows per second, and the peak resident
  memory above the process's memory before it;
- the person model alone (100,000 rows, median of 3) and the formatted id model alone
  (200,000 rows, median of 3), in rows per second.

Each figure is printed beside the earlier commit's with their ratio. Timings on a shared
machine are noisy: the figures are medians, and a ratio is the one to quote; for learning,
each round's ratio is printed too, and the median of the rounds' ratios. ``--only
steps`` measures learning alone (steps per second, private steps per second and the
final losses); ``--threads N`` bounds TensorFlow's thread pools of both sides to N.

``--kernels`` measures this checkout alone, each native TensorFlow kernel on and off: at 2
and at 4 threads, in ``--rounds`` rounds, a process per variant (every kernel on, each
kernel off in turn, every kernel off) in an order that alternates from round to round, the
learning steps per second and the process's CPU milliseconds per step; the table gives the
medians over the rounds and, per kernel, the steps per CPU-second with it against without.

    python benchmarks/bench_speed.py                       # against the commit before the speed work
    python benchmarks/bench_speed.py --baseline HEAD~3 --rows 200000
    python benchmarks/bench_speed.py --profile             # also a profile of this checkout's synthesis
    python benchmarks/bench_speed.py --only steps --threads 4 --rounds 5
    python benchmarks/bench_speed.py --kernels --rounds 5
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import warnings
from typing import Any

from _timing import median_seconds

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# The commit this file's speed work started from.
DEFAULT_BASELINE = "fbdab47"
DEFAULT_WORKTREE = "/tmp/fabrikon-base"
PERSON_ROWS = 100_000
FORMATTED_ROWS = 200_000
LOSS_ROWS = 5_000


class _PeakMemory:
    """Samples the process's resident memory on a thread while the block runs; ``peak`` above the start."""

    def __init__(self, interval: float = 0.01) -> None:
        import psutil

        self._process = psutil.Process()
        self._interval = interval
        self._stop = threading.Event()
        self.start_rss = 0
        self.peak_rss = 0

    def _sample(self) -> None:
        while not self._stop.is_set():
            self.peak_rss = max(self.peak_rss, self._process.memory_info().rss)
            time.sleep(self._interval)

    def __enter__(self) -> _PeakMemory:
        self.start_rss = self.peak_rss = self._process.memory_info().rss
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()
        self.peak_rss = max(self.peak_rss, self._process.memory_info().rss)

    @property
    def peak(self) -> int:
        return self.peak_rss - self.start_rss


def _annotations() -> list:
    from fabrikon.metadata.value import Person, PersonLabels

    labels = PersonLabels(firstname="first_name", lastname="last_name", gender="gender", email="email")
    return [Person("person", labels=labels)]


def _steps_per_second(synth: Any, df: Any, steps: int, repeats: int = 3, cpu: list | None = None) -> float:
    """Training steps per second of ``fit_engine`` on the prepared table, after a warm-up (median of runs).

    With ``cpu`` a list, the process's CPU milliseconds per step of each run are appended to it.
    """
    pre = synth.preprocess_df(df)
    data = synth.create_tf_dataset(pre)
    epochs = max(1, steps // 50)
    synth.fit_engine(data, epochs=1, verbose=0)  # traces the step

    def run() -> None:
        start = time.process_time()
        synth.fit_engine(data, epochs=epochs, verbose=0)
        if cpu is not None:
            cpu.append((time.process_time() - start) * 1000 / (epochs * 50))

    seconds = median_seconds(run, repeats)
    return epochs * 50 / seconds


# The native TensorFlow kernels by the names of their bindings, as ``--kernels`` turns them off.
KERNELS = {
    "adam": ("apply_adam", "apply_adam_rows"),
}


def _kernel_rates(args: argparse.Namespace) -> dict[str, Any]:
    """Steps per second and CPU ms per step of this checkout with the kernels of ``args.off`` turned off."""
    import numpy as np
    import tensorflow as tf

    import speed_table
    from fabrikon.common.transformations import kernels
    from fabrikon.complex.vastmere import VastmereSynthesizer
    from fabrikon.config import VastmereConfig

    warnings.simplefilter("ignore")
    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    for kernel in args.off.split(",") if args.off else []:
        for name in KERNELS[kernel]:
            setattr(kernels, name, None)
    df = speed_table.table(np.random.default_rng(0))
    tf.keras.utils.set_random_seed(0)
    synth = VastmereSynthesizer.from_df(df, config=VastmereConfig(), annotations=_annotations())
    cpu: list = []
    rate = _steps_per_second(synth, df, args.steps, cpu=cpu)
    return {"steps_per_s": rate, "cpu_ms_per_step": statistics.median(cpu)}


def _kernels_table(args: argparse.Namespace) -> int:
    """Each kernel on and off at 2 and 4 threads, variants alternating over the rounds (see the docstring)."""
    # Every kernel on, each off in turn and, where there are several, every one off.
    variants = list(dict.fromkeys(["", *KERNELS, ",".join(KERNELS)]))
    names = {"": "every kernel on", ",".join(KERNELS): "every kernel off"}
    print(f"cores={os.cpu_count()} rounds={args.rounds} steps={args.steps}", flush=True)
    for threads in (2, 4):
        figures: dict[str, list] = {variant: [] for variant in variants}
        for round_ in range(args.rounds):
            order = variants if round_ % 2 == 0 else variants[::-1]
            for variant in order:
                command = [sys.executable, os.path.abspath(__file__), "--side", "after", "--kernel-rates"]
                command += ["--threads", str(threads), "--steps", str(args.steps), "--off", variant]
                done = subprocess.run(command, check=True, capture_output=True, text=True)
                line = [line for line in done.stdout.splitlines() if line.startswith("RESULTS ")][-1]
                figures[variant].append(json.loads(line[len("RESULTS ") :]))
                print(
                    f"  threads={threads} round {round_ + 1} {names.get(variant, variant + ' off')}: "
                    f"{figures[variant][-1]}",
                    flush=True,
                )
        medians = {
            variant: (
                statistics.median(f["steps_per_s"] for f in runs),
                statistics.median(f["cpu_ms_per_step"] for f in runs),
            )
            for variant, runs in figures.items()
        }
        print(f"\n{threads} threads, medians of {args.rounds} rounds")
        print(f"{'':<20} {'steps/s':>9} {'CPU ms/step':>12} {'steps/CPU-s':>12}")
        for variant, (rate, cpu) in medians.items():
            print(f"{names.get(variant, variant + ' off'):<20} {rate:>9.1f} {cpu:>12.1f} {1000 / cpu:>12.1f}")
        on_rate, on_cpu = medians[""]
        for kernel in KERNELS:
            off_rate, off_cpu = medians[kernel]
            print(
                f"{kernel:<10} with / without: steps/s {on_rate / off_rate:.2f}x, "
                f"steps per CPU-second {off_cpu / on_cpu:.2f}x"
            )
        if len(KERNELS) > 1:
            off_rate, off_cpu = medians[",".join(KERNELS)]
            print(
                f"all kernels with / without: steps/s {on_rate / off_rate:.2f}x, "
                f"steps per CPU-second {off_cpu / on_cpu:.2f}x"
            )
    return 0


def _learning(args: argparse.Namespace, df: Any, results: dict[str, Any]) -> Any:
    """Fill in the learning figures; returns the synthesizer whose steps were timed."""
    import tensorflow as tf

    from fabrikon.complex.vastmere import VastmereSynthesizer
    from fabrikon.config import VastmereConfig

    tf.keras.utils.set_random_seed(0)
    synth = VastmereSynthesizer.from_df(df, config=VastmereConfig(), annotations=_annotations())
    results["steps_per_s"] = _steps_per_second(synth, df, args.steps)
    if args.rate:
        return synth

    private = VastmereConfig(solvenny=True, noise_multiplier=1.0, l2_norm_clip=1.0)
    dp_synth = VastmereSynthesizer.from_df(df, config=private, annotations=_annotations())
    results["dp_steps_per_s"] = _steps_per_second(dp_synth, df, 50, repeats=1)  # about a second per step

    losses = []
    held = df.sample(LOSS_ROWS, random_state=0)
    for seed in range(3):
        tf.keras.utils.set_random_seed(seed)
        seeded = VastmereSynthesizer.from_df(df, config=VastmereConfig(), annotations=_annotations())
        seeded.learn(df, num_iterations=args.steps, verbose=0)
        feed = seeded._get_data_feed_dict(seeded._df_transformer.transform(held))
        losses.append(float(seeded._get_losses(feed)["total_loss"]))
    results["total_loss"] = losses
    return synth


def measure(args: argparse.Namespace) -> dict[str, Any]:
    """Every figure of this process's fabrikon (the checkout, or the worktree when activated)."""
    import numpy as np
    import tensorflow as tf

    import speed_table
    from fabrikon.metadata import MetaExtractor
    from fabrikon.metadata.value import FormattedString
    from fabrikon.model import DataFrameModel
    from fabrikon.model.models import FormattedStringModel

    warnings.simplefilter("ignore")
    if args.threads is not None:
        tf.config.threading.set_intra_op_parallelism_threads(args.threads)
        tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    results: dict[str, Any] = {}
    df = speed_table.table(np.random.default_rng(0))
    if args.only == "steps" or args.rate:
        _learning(args, df, results)
        return results

    MetaExtractor.extract(df.head(200), annotations=_annotations())
    results["extract_s"] = median_seconds(lambda: MetaExtractor.extract(df, annotations=_annotations()), 3)

    synth = _learning(args, df, results)

    synth.learn(df, num_iterations=50, verbose=0)
    synth.synthesize(1000)  # traces the sampling function
    with _PeakMemory() as memory:
        seconds = median_seconds(lambda: synth.synthesize(args.rows), 1)
    results["synth_rows_per_s"] = args.rows / seconds
    results["synth_peak_mib"] = memory.peak / 2**20
    if args.profile:
        import cProfile
        import io
        import pstats

        profiler = cProfile.Profile()
        profiler.enable()
        synth.synthesize(args.rows)
        profiler.disable()
        out = io.StringIO()
        stats = pstats.Stats(profiler, stream=out)
        stats.sort_stats("tottime").print_stats(15)
        results["profile"] = out.getvalue()

    person_columns = list(speed_table.PERSON_COLUMNS)
    person_meta = MetaExtractor.extract(df[person_columns], annotations=_annotations())
    person = DataFrameModel(person_meta).fit(df[person_columns])["person"]
    person.set_seed(0)
    person.sample(1000)
    results["person_rows_per_s"] = PERSON_ROWS / median_seconds(lambda: person.sample(PERSON_ROWS), 3)

    pattern = MetaExtractor.extract(df[["account_id"]])["account_id"].pattern
    formatted = FormattedStringModel(FormattedString("account_id", pattern=pattern, nan_freq=0.0))
    formatted.set_seed(0)
    results["formatted_rows_per_s"] = FORMATTED_ROWS / median_seconds(lambda: formatted.sample(FORMATTED_ROWS), 3)
    return results


def _side(args: argparse.Namespace) -> int:
    if args.side == "before":
        import _baseline

        _baseline.activate(args.worktree)
    results = _kernel_rates(args) if args.kernel_rates else measure(args)
    print("RESULTS " + json.dumps(results))
    return 0


def _run_side(side: str, args: argparse.Namespace, rate: bool = False) -> dict[str, Any]:
    command = [sys.executable, os.path.abspath(__file__), "--side", side, "--worktree", args.worktree]
    command += ["--rows", str(args.rows), "--steps", str(args.steps)] + (["--profile"] if args.profile else [])
    command += ["--only", args.only] + (["--threads", str(args.threads)] if args.threads is not None else [])
    command += ["--rate"] if rate else []
    print(f"measuring {side}{' (learning steps)' if rate else ''} ...", flush=True)
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    line = [line for line in done.stdout.splitlines() if line.startswith("RESULTS ")][-1]
    return json.loads(line[len("RESULTS ") :])


def _row(label: str, before: float, after: float, unit: str, higher_is_better: bool = True) -> str:
    ratio = after / before if higher_is_better else before / after
    return f"{label:<42} {before:>12,.2f} {after:>12,.2f}  {unit:<8} {ratio:>7.2f}x"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", default=DEFAULT_BASELINE, help="the earlier commit to compare with")
    parser.add_argument("--worktree", default=DEFAULT_WORKTREE, help="where its worktree is (made when missing)")
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows to synthesize")
    parser.add_argument("--steps", type=int, default=500, help="training steps per timed run and per seed")
    parser.add_argument("--profile", action="store_true", help="print a profile of this checkout's synthesis")
    parser.add_argument("--only", choices=["all", "steps"], default="all", help="measure everything or learning only")
    parser.add_argument("--threads", type=int, help="TensorFlow's intra- and inter-op threads (default: its own)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the learning steps' timing (default 3)")
    parser.add_argument("--side", choices=["before", "after"], help=argparse.SUPPRESS)
    parser.add_argument("--rate", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--kernels", action="store_true", help="each TensorFlow kernel on and off, this checkout")
    parser.add_argument("--kernel-rates", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--off", default="", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds < 1:
        parser.error(f"--rounds must be at least 1, got {args.rounds}")
    if args.side is not None:
        return _side(args)
    if args.kernels:
        return _kernels_table(args)

    import _baseline

    _baseline.prepare(args.baseline, args.worktree)
    print(f"cores={os.cpu_count()} baseline={args.baseline} (worktree {args.worktree}) rows={args.rows:,}")
    before = _run_side("before", args)
    after = _run_side("after", args)
    rounds = [(before["steps_per_s"], after["steps_per_s"])]
    for round_ in range(1, args.rounds):
        # The sides' order alternates, so that neither always runs first.
        sides = ("after", "before") if round_ % 2 else ("before", "after")
        rates = {side: _run_side(side, args, rate=True)["steps_per_s"] for side in sides}
        rounds.append((rates["before"], rates["after"]))
    print(f"\n{'':<42} {'before':>12} {'after':>12}  {'unit':<8} {'ratio':>8}")
    if args.only == "all":
        print(_row("MetaExtractor.extract (50,000 rows)", before["extract_s"], after["extract_s"], "s", False))
    steps_before = statistics.median(rate for rate, _ in rounds)
    steps_after = statistics.median(rate for _, rate in rounds)
    print(_row("learning, batch 256", steps_before, steps_after, "steps/s"))
    if len(rounds) > 1:
        ratios = [after_rate / before_rate for before_rate, after_rate in rounds]
        each = ", ".join(f"{b:.1f} -> {a:.1f} ({r:.2f}x)" for (b, a), r in zip(rounds, ratios))
        print(f"  {len(rounds)} rounds: {each}; median of the rounds' ratios {statistics.median(ratios):.2f}x")
    print(_row("learning, differentially private", before["dp_steps_per_s"], after["dp_steps_per_s"], "steps/s"))
    if args.only == "all":
        _print_synthesis(args, before, after)
    for side, results in (("before", before), ("after", after)):
        losses = results["total_loss"]
        spread = max(losses) - min(losses)
        print(f"final total_loss {side:<6} seeds 0-2: {', '.join(f'{x:.3f}' for x in losses)} (spread {spread:.3f})")
    if args.profile and args.only == "all":
        print("\nprofile of this checkout's synthesis, by own time:\n" + after["profile"])
    return 0


def _print_synthesis(args: argparse.Namespace, before: dict[str, Any], after: dict[str, Any]) -> None:
    label = f"synthesis of {args.rows:,} rows"
    print(_row(label, before["synth_rows_per_s"], after["synth_rows_per_s"], "rows/s"))
    peak = "peak memory of the synthesis"
    print(_row(peak, before["synth_peak_mib"], after["synth_peak_mib"], "MiB", False))
    print(_row("person model (100,000 rows)", before["person_rows_per_s"], after["person_rows_per_s"], "rows/s"))
    label = "formatted id model (200,000 rows)"
    print(_row(label, before["formatted_rows_per_s"], after["formatted_rows_per_s"], "rows/s"))


if __name__ == "__main__":
    sys.exit(main())
