"""How fast fabrikon learns and synthesizes a table, and how much memory synthesis takes (run on demand).

The transactions table of the fidelity benchmark (50,000 rows, 8 columns) is learned
for a fixed number of training steps and then 1,000,000 rows are synthesized. The
script prints the learning time (fitting the column models and the transformer and
tracing the training step included), the synthesis throughput in rows per second and the peak resident memory
during synthesis above the process's memory before it, with the number of cores.
``--driver`` and ``--set`` work as in ``bench_fidelity.py``.

    python benchmarks/bench_speed.py
    python benchmarks/bench_speed.py --steps 2000 --rows 1000000 --set synthesis_batch_size=None
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np
import psutil

from bench_fidelity import DEFAULT_DRIVER, DRIVERS, TABLES, _config, _settings


class _PeakMemory:
    """Samples the process's resident memory on a thread while the block runs; ``peak`` above the start."""

    def __init__(self, interval: float = 0.01) -> None:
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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", choices=sorted(DRIVERS), default=DEFAULT_DRIVER)
    parser.add_argument("--table", choices=list(TABLES), default="transactions")
    parser.add_argument("--steps", type=int, default=1000, help="training steps")
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows to synthesize")
    parser.add_argument("--set", action="append", default=[], metavar="FIELD=VALUE")
    args = parser.parse_args(argv)
    if args.steps < 1:
        parser.error("--steps must be at least 1")

    import tensorflow as tf

    tf.keras.utils.set_random_seed(0)
    config = _config(_settings(args.set))
    df = TABLES[args.table](np.random.default_rng(0))
    print(f"driver={args.driver} table={args.table} rows={len(df)} columns={df.shape[1]} cores={os.cpu_count()}")
    print(
        f"network={config.network} capacity={config.capacity} layers={config.num_layers} "
        f"latent={config.latent_size} batch_size={config.batch_size} "
        f"synthesis_batch_size={config.synthesis_batch_size}"
    )

    driver = DRIVERS[args.driver](df, config, {})
    start = time.perf_counter()
    driver.learn(args.steps)
    seconds = time.perf_counter() - start
    print(
        f"learn {args.steps} steps: {seconds:.1f} s ({args.steps / seconds:.0f} steps/s, "
        f"{args.steps * config.batch_size / seconds:,.0f} rows/s; preparation and tracing included)"
    )

    driver.synthesize(1000)  # traces the sampling function
    with _PeakMemory() as memory:
        start = time.perf_counter()
        synthetic = driver.synthesize(args.rows)
        seconds = time.perf_counter() - start
    assert len(synthetic) == args.rows
    print(
        f"synthesize {args.rows:,} rows: {seconds:.1f} s, {args.rows / seconds:,.0f} rows/s, "
        f"peak memory +{memory.peak / 2**20:,.0f} MiB (resident before: {memory.start_rss / 2**20:,.0f} MiB)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
