"""Trained on realistic panels, the time-series synthesizers keep the temporal structure of the data.

Regular series: 200 entities of unequal lengths; 50 generated entities keep the mean
lag-1 autocorrelation of the value (within 0.15) and the state's stickiness (the mean
of the transition matrix's diagonal within 0.25), far from what independent draws give
(no autocorrelation, a stickiness near 1/3).
Events: the generated gaps between a user's events follow the training gaps (two-sample
Kolmogorov-Smirnov statistic below 0.3) and times never run backwards.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from scipy import stats

from fabrikon import EventSynthesizer, TindrelSynthesizer
from fabrikon.config import DeepStateConfig
from panels import STATES, event_log, regular_panel

CONFIG = dict(capacity=16, latent_size=4, id_capacity=16, batch_size=32, seed=0, learning_rate=0.01)


def _lag1(values: np.ndarray) -> float:
    return float(np.corrcoef(values[:-1], values[1:])[0, 1])


def _stickiness(frames: list[pd.DataFrame]) -> float:
    counts = np.zeros((3, 3))
    for frame in frames:
        codes = frame["state"].map({state: i for i, state in enumerate(STATES)}).to_numpy()
        np.add.at(counts, (codes[:-1], codes[1:]), 1)
    return float(np.mean(np.diag(counts / counts.sum(axis=1, keepdims=True))))


def test_regular_series_keep_autocorrelation_and_transitions():
    tf.keras.utils.set_random_seed(0)
    panel = regular_panel(entities=200, min_len=15, max_len=30, seed=1)
    config = DeepStateConfig(max_time_steps=30, **{**CONFIG, "capacity": 32, "latent_size": 8, "dropout_rate": 0.0})
    synth = TindrelSynthesizer(panel, "id", "date", ["value", "state"], ["sector"], ["holiday"], config=config)
    synth.learn(1, 300)
    real = [frame for _, frame in panel.groupby("id")]
    generated = [synth.synthesize(len(frame), df_exogenous=frame[["date", "holiday"]]) for frame in real[:50]]
    real_lag1 = np.mean([_lag1(frame["value"].to_numpy()) for frame in real])
    generated_lag1 = np.mean([_lag1(frame["value"].to_numpy()) for frame in generated])
    assert generated_lag1 == pytest.approx(real_lag1, abs=0.15)
    assert _stickiness(generated) == pytest.approx(_stickiness(real), abs=0.25)
    assert _stickiness(generated) > 0.6 and generated_lag1 > 0.2


def test_event_gaps_follow_training():
    tf.keras.utils.set_random_seed(0)
    log = event_log(users=150, min_len=3, max_len=15, seed=2)
    synth = EventSynthesizer(
        log, "user", "time", ["action"], ["country"], config=DeepStateConfig(max_time_steps=15, **CONFIG)
    )
    synth.learn(2, 100)
    real_gaps = log.groupby("user")["time"].diff().dropna().dt.total_seconds() / 86400
    generated = [synth.synthesize(10) for _ in range(30)]
    assert all(frame["time"].is_monotonic_increasing for frame in generated)
    generated_gaps = pd.concat([frame["time"].diff().dropna() for frame in generated]).dt.total_seconds() / 86400
    assert stats.ks_2samp(real_gaps, generated_gaps).statistic < 0.3
