"""A small mixed table and a synthesizer trained on it once per session, for the synthesizer and imputer tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules import Association

ROWS = 600
#: Which shades each colour allows; the association rule must keep to these pairs.
SHADES = {"red": ["dark", "light"], "green": ["light"], "blue": ["pale", "dark", "navy"]}


def _scenario_frame(rows: int = ROWS, seed: int = 11) -> pd.DataFrame:
    """Every kind of column the synthesizer must keep: numbers with gaps, text, dates, zones, constants."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(list(SHADES), rows, p=[0.5, 0.3, 0.2])
    shade = [SHADES[c][rng.integers(len(SHADES[c]))] for c in colour]
    count = rng.poisson(20, rows).astype(float)
    count[rng.random(rows) < 0.05] = np.nan
    amount = rng.exponential(1.0, rows) * np.where(colour == "red", 3.0, 1.0)
    words = ["".join(rng.choice(list("bcdfghklmnprstvz"), rng.integers(3, 9))) for _ in range(300)]
    return pd.DataFrame(
        {
            "count": pd.array(np.where(np.isnan(count), None, count), dtype="Int64"),
            "amount": amount,
            "flag": rng.random(rows) < 0.3,
            "colour": colour,
            "shade": shade,
            "word": rng.choice(words, rows),
            "day": (pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 700, rows), unit="D")).strftime(
                "%Y-%m-%d"
            ),
            "stamp": pd.Timestamp("2022-05-01", tz="Europe/Paris")
            + pd.to_timedelta(rng.integers(0, 10**7, rows), unit="s"),
            "const": "same",
        }
    )


@pytest.fixture(scope="session")
def scenario_frame() -> pd.DataFrame:
    return _scenario_frame()


@pytest.fixture(scope="session")
def trained(scenario_frame) -> VastmereSynthesizer:
    """A synthesizer of the scenario table that has learned 200 steps. Tests must not change it."""
    tf.keras.utils.set_random_seed(5)
    df_meta = MetaExtractor.extract(scenario_frame, associations=[Association(associations=["colour", "shade"])])
    synth = VastmereSynthesizer(df_meta, config=VastmereConfig(synthesis_batch_size=1000))
    synth.learn(scenario_frame, num_iterations=200, verbose=0)
    return synth


@pytest.fixture(scope="session")
def allowed_pairs() -> set[tuple[str, str]]:
    """The (colour, shade) pairs of the scenario table."""
    return {(colour, shade) for colour, shades in SHADES.items() for shade in shades}


@pytest.fixture
def tiny_config():
    """Settings with small networks, for tests that train their own synthesizer."""

    def make(**settings) -> VastmereConfig:
        return VastmereConfig(**{"capacity": 16, "latent_size": 4, "num_layers": 1, "batch_size": 32, **settings})

    return make


@pytest.fixture
def tiny_frame() -> pd.DataFrame:
    """200 rows: a categorical column and a number that depends on it."""
    rng = np.random.default_rng(3)
    group = rng.choice(["a", "b", "c"], 200)
    return pd.DataFrame({"group": group, "value": rng.normal(size=200) + (group == "a") * 2.0})
