"""Fixtures of the network-block tests: fixed seeds and a probe of what reaches the normalisation."""

import pytest
import tensorflow as tf

from fabrikon.common.transformations import BatchNorm


@pytest.fixture(autouse=True)
def seeded():
    tf.keras.utils.set_random_seed(7)


@pytest.fixture
def bn_calls(monkeypatch):
    """Record the keywords every BatchNorm call receives, as (layer name, keywords)."""
    calls = []
    call = BatchNorm.call

    def recording(self, inputs, **kwargs):
        calls.append((self.name, dict(kwargs)))
        return call(self, inputs, **kwargs)

    monkeypatch.setattr(BatchNorm, "call", recording)
    return calls


@pytest.fixture
def batch_norm_layers():
    """A function listing every Keras batch-normalisation layer inside a layer."""

    def find(layer):
        return [m for m in layer.submodules if isinstance(m, tf.keras.layers.BatchNormalization)]

    return find
