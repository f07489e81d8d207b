"""The batch-normalisation block."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import BatchNorm


def test_built_at_construction_with_defaults():
    layer = BatchNorm(4)
    assert (layer.name, layer.input_size, layer.output_size) == ("corrander", 4, 4)
    assert [tuple(v.shape) for v in layer.bn.weights] == [(4,)] * 4
    assert layer.get_config() == {"name": "corrander", "input_size": 4}
    assert layer.regularization_losses == []
    assert BatchNorm(4).bn is not layer.bn


@pytest.mark.parametrize("size, kind", [(True, "bool"), (np.int64(4), "int64"), (4.0, "float"), (None, "NoneType")])
def test_input_size_must_be_an_int(size, kind):
    with pytest.raises(TypeError, match=rf"Argument 'input_size' has incorrect type \(expected int, got {kind}\)"):
        BatchNorm(size)


def test_training_switches_between_batch_and_stored_statistics(bn_calls):
    layer = BatchNorm(3)
    x = tf.constant(np.arange(24, dtype="float32").reshape(2, 4, 3))

    inference = layer(x).numpy()
    np.testing.assert_allclose(inference, x.numpy() / np.sqrt(1 + 1e-6), rtol=1e-6)
    np.testing.assert_array_equal(layer.bn.moving_mean.numpy(), 0.0)

    training = layer(x, training=True).numpy()
    mean, var = x.numpy().reshape(-1, 3).mean(0), x.numpy().reshape(-1, 3).var(0)
    np.testing.assert_allclose(training, (x.numpy() - mean) / np.sqrt(var + 1e-6), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(layer.bn.moving_mean.numpy(), 0.01 * mean, rtol=1e-5)
    assert bn_calls[-1] == ("corrander", {"training": True})


@pytest.mark.parametrize("training", [True, False], ids=["training", "inference"])
def test_the_wrapped_layer_is_what_answers(monkeypatch, training):
    # With or without the native kernels: the wrapped layer receives the caller's keywords
    # unchanged, returns the result, and its errors reach the caller unchanged.
    seen = []
    call = tf.keras.layers.BatchNormalization.call

    def recording(self, inputs, *args, **kwargs):
        seen.append(kwargs.get("training", "absent"))
        return call(self, inputs, *args, **kwargs)

    monkeypatch.setattr(tf.keras.layers.BatchNormalization, "call", recording)
    layer = BatchNorm(3)
    kwargs = {"training": training}
    x = tf.constant(np.random.default_rng(2).normal(size=(4, 2, 3)), tf.float32)
    np.testing.assert_allclose(layer(x, **kwargs).numpy(), layer.bn(x, **kwargs).numpy(), rtol=1e-6, atol=1e-6)
    assert seen[0] is training
    with pytest.raises(ValueError, match="of input shape to have value 3, but received input with shape"):
        layer(tf.zeros((4, 2, 5)), **kwargs)
