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


@pytest.mark.parametrize("shape", [(64, 1, 5), (3, 4, 5)])
def test_training_gives_what_the_wrapped_layer_gives_with_its_gradients_and_statistics(shape):
    x = tf.constant(np.random.default_rng(0).normal(2.0, 3.0, shape).astype("float32"))
    weights = tf.constant(np.random.default_rng(1).normal(size=shape).astype("float32"))
    results = []
    for own in (True, False):
        layer = BatchNorm(5)
        layer.bn.gamma.assign([0.5, 1.0, 1.5, 2.0, -1.0])
        layer.bn.beta.assign([0.0, 1.0, -1.0, 2.0, 0.5])

        @tf.function
        def step(layer=layer, own=own):
            with tf.GradientTape() as tape:
                tape.watch(x)
                y = layer(x, training=True) if own else layer.bn(x, training=True)
                loss = tf.reduce_sum(y * weights)
            return [y, *tape.gradient(loss, [x, layer.bn.gamma, layer.bn.beta])]

        step()
        results.append(
            [t.numpy() for t in step()] + [v.numpy() for v in (layer.bn.moving_mean, layer.bn.moving_variance)]
        )
    for own, wrapped in zip(*results):
        np.testing.assert_allclose(own, wrapped, rtol=1e-5, atol=2e-5)
