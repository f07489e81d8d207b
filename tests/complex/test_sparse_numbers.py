"""A mostly missing number column keeps the spread of its present values, not only its share of gaps."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.factory import MetaExtractor

ROWS = 3000


def _sparse_frame(missing: float, seed: int) -> pd.DataFrame:
    """A category, a full number and a length measured in about ``1 - missing`` of the rows."""
    rng = np.random.default_rng(seed)
    kind = rng.choice(["a", "b", "c"], ROWS)
    length = np.round(rng.normal(180.0, 16.0, ROWS) + np.where(kind == "c", 20.0, 0.0), 1)
    length[rng.random(ROWS) < missing] = np.nan
    return pd.DataFrame({"kind": kind, "weight": np.round(rng.gamma(4.0, 10.0, ROWS), 2), "length": length})


def _top_share(values: pd.Series) -> float:
    return float(values.value_counts(normalize=True).iloc[0])


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("missing", [0.9, 0.99])
def test_present_values_of_a_mostly_missing_number_keep_their_spread(missing, seed, tiny_config):
    # The missing cells reach the engine as a stand-in number beside their indicator; counted
    # as numbers they pulled the present values onto that one number (most of them, at 99%).
    df = _sparse_frame(missing, seed)
    tf.keras.utils.set_random_seed(seed)
    synth = VastmereSynthesizer(MetaExtractor.extract(df), config=tiny_config(batch_size=64))
    synth.learn(df, num_iterations=50, verbose=0)
    out = synth.synthesize(20_000)["length"]

    assert out.isna().mean() == pytest.approx(missing, abs=0.02)
    trained, drawn = df["length"].dropna(), out.dropna()
    assert len(drawn) > 100
    assert 0.6 < drawn.std() / trained.std() < 1.6, (drawn.std(), trained.std())
    assert _top_share(drawn) < _top_share(trained) + 0.15, drawn.value_counts().head(3)
    assert trained.min() <= drawn.min() and drawn.max() <= trained.max()
