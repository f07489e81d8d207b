"""How fast the regular-series synthesizer learns and generates panel series (run on demand).

A panel of 1,000 entities x 100 daily steps (a value with trend, weekly cycle and an
exogenous weekend lift, a three-level Markov state, a constant sector) is learned for a
fixed number of training steps. Generation is then timed three ways, each as generated
steps per second (median of ``--repeats`` runs):

- batched: the engine's compiled roll-out for all 1,000 entities at once;
- per entity: ``TindrelSynthesizer.synthesize`` one entity after the other (compiled
  roll-out, the transforms of the call included), on ``--entities`` entities;
- per entity, eager: the same with the roll-out run eagerly, step by step.

The closing note gives the learning time, the three rates and the ratios of the batched
rate to the others.

    python benchmarks/bench_statespace_speed.py
    python benchmarks/bench_statespace_speed.py --steps 500 --entities 50
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pandas as pd
import tensorflow as tf

from fabrikon import TindrelSynthesizer
from fabrikon.config import DeepStateConfig


def make_panel(entities: int, steps: int, seed: int = 0) -> pd.DataFrame:
    """Daily series of ``entities`` entities, ``steps`` rows each."""
    rng = np.random.default_rng(seed)
    days = pd.Timestamp("2022-01-03") + pd.to_timedelta(np.arange(steps), unit="D")
    weekend = (days.dayofweek >= 5).astype(int)
    t = np.arange(steps)
    frames = []
    for e in range(entities):
        noise = np.zeros(steps)
        state = np.zeros(steps, dtype=int)
        for i in range(1, steps):
            noise[i] = 0.8 * noise[i - 1] + rng.normal(0, 0.3)
            state[i] = rng.integers(3) if rng.random() < 0.1 else state[i - 1]
        frames.append(
            pd.DataFrame(
                {
                    "id": f"E{e:04d}",
                    "date": days,
                    "value": 0.02 * t + np.sin(2 * np.pi * t / 7) + 1.5 * weekend + noise,
                    "state": np.array(["a", "b", "c"])[state],
                    "sector": ["x", "y"][e % 2],
                    "weekend": weekend,
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def _median_rate(run, steps_generated: int, repeats: int) -> float:
    rates = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        rates.append(steps_generated / (time.perf_counter() - start))
    return statistics.median(rates)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entities-total", type=int, default=1000, help="entities of the panel")
    parser.add_argument("--length", type=int, default=100, help="steps per entity")
    parser.add_argument("--steps", type=int, default=200, help="training steps")
    parser.add_argument("--entities", type=int, default=20, help="entities generated one at a time")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    tf.keras.utils.set_random_seed(0)
    panel = make_panel(args.entities_total, args.length)
    config = DeepStateConfig(max_time_steps=args.length, batch_size=32, seed=0)
    start = time.perf_counter()
    synth = TindrelSynthesizer(panel, "id", "date", ["value", "state"], ["sector"], ["weekend"], config=config)
    synth.learn(1, args.steps)
    learn_seconds = time.perf_counter() - start

    n = args.length
    exogenous = panel.loc[panel["id"] == "E0000", ["date", "weekend"]].reset_index(drop=True)
    engine = synth._engine
    x_exog = engine.df_value_exog.unify_inputs(
        {c: v.to_numpy() for c, v in synth.df_transformer_exog.transform(exogenous).items()}
    )

    def batched() -> None:
        engine.synthesize(n, engine.sample_id(bs=args.entities_total), x_exog, None, None, None, False, None)

    def per_entity() -> None:
        for _ in range(args.entities):
            synth.synthesize(n, df_exogenous=exogenous)

    batched()  # traces the roll-out
    per_entity()
    batched_rate = _median_rate(batched, args.entities_total * n, args.repeats)
    per_entity_rate = _median_rate(per_entity, args.entities * n, args.repeats)
    tf.config.run_functions_eagerly(True)
    try:
        eager_rate = _median_rate(per_entity, args.entities * n, 1)
    finally:
        tf.config.run_functions_eagerly(False)

    print(f"cores: {os.cpu_count()}")
    print(f"panel: {args.entities_total} entities x {n} steps; learning ({args.steps} steps): {learn_seconds:.1f} s")
    print(f"batched ({args.entities_total} entities at once): {batched_rate:,.0f} steps/s")
    print(f"one entity at a time, compiled: {per_entity_rate:,.0f} steps/s")
    print(f"one entity at a time, eager: {eager_rate:,.0f} steps/s")
    print(
        f"ratio batched / one at a time: {batched_rate / per_entity_rate:.1f}x (compiled), "
        f"{batched_rate / eager_rate:.1f}x (eager)"
    )


if __name__ == "__main__":
    main()
