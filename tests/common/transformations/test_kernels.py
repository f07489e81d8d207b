"""The native batch-normalisation kernel against TensorFlow's own operations on the same inputs."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import BatchNorm, kernels


def test_the_kernels_are_built_and_loaded():
    assert kernels.library_path().is_file()
    assert kernels.normalise_batch is not None


def test_kernels_built_for_another_tensorflow_are_not_loaded(monkeypatch):
    monkeypatch.setattr(tf, "__version__", "0.0.1")
    assert kernels._load() is None


def _reference(x, scale, offset, epsilon):
    axes = list(range(x.shape.rank - 1))
    mean, variance = tf.nn.moments(x, axes=axes)
    return tf.nn.batch_normalization(x, mean, variance, offset, scale, epsilon), mean, variance


@pytest.mark.parametrize(
    "shape, epsilon",
    [((37, 11), 1e-6), ((5, 3, 4), 1e-3), ((1, 4), 1e-6), ((256, 64), 1e-6)],
    ids=["matrix", "three-axes", "one-row", "wide"],
)
def test_normalisation_and_gradient_match_tensorflow(shape, epsilon):
    rng = np.random.default_rng(len(shape) + shape[-1])
    x = tf.constant(rng.normal(3.0, 2.0, shape), tf.float32)
    scale = tf.constant(rng.normal(1.0, 0.5, shape[-1]), tf.float32)
    offset = tf.constant(rng.normal(0.0, 1.0, shape[-1]), tf.float32)
    weights = tf.constant(rng.normal(size=shape), tf.float32)
    with tf.GradientTape(persistent=True) as tape:
        tape.watch([x, scale, offset])
        y, mean, variance, inverse = kernels.normalise_batch(x, scale, offset, epsilon=epsilon)
        expected, expected_mean, expected_variance = _reference(x, scale, offset, epsilon)
        # A loss that is not linear in y, so that every term of the gradient counts.
        loss = tf.reduce_sum(tf.sin(y) * weights)
        expected_loss = tf.reduce_sum(tf.sin(expected) * weights)
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(mean, expected_mean, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(variance, expected_variance, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(inverse, 1.0 / np.sqrt(expected_variance.numpy() + epsilon), rtol=1e-5)
    for got, want in zip(tape.gradient(loss, [x, scale, offset]), tape.gradient(expected_loss, [x, scale, offset])):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want.numpy()).max())


@pytest.mark.parametrize(
    "x_shape, scale_size, message",
    [((4,), 4, "at least two axes"), ((3, 4), 5, "input 1 must be a vector of 4 values")],
    ids=["one-axis", "scale-length"],
)
def test_refuses_inputs_of_the_wrong_shape(x_shape, scale_size, message):
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError), match=message):
        kernels.normalise_batch(tf.zeros(x_shape), tf.ones(scale_size), tf.zeros(scale_size), epsilon=1e-6)


def test_batch_norm_trains_alike_with_and_without_the_kernel():
    rng = np.random.default_rng(7)
    x = tf.constant(rng.normal(2.0, 3.0, (16, 1, 6)), tf.float32)
    weights = tf.constant(rng.normal(size=(16, 1, 6)), tf.float32)
    runs = []
    for native in (True, False):
        layer = BatchNorm(6)
        layer.native_kernel = native
        layer.bn.gamma.assign(rng.normal(1.0, 0.3, 6).astype("float32") if native else runs[0]["gamma"])

        @tf.function
        def step(x, layer=layer):
            with tf.GradientTape() as tape:
                tape.watch(x)
                loss = tf.reduce_sum(tf.tanh(layer(x, training=True)) * weights)
            return loss, tape.gradient(loss, [x, layer.bn.gamma, layer.bn.beta])

        _, grads = step(x)
        step(x * 2.0 + 1.0)  # the moving statistics move twice
        runs.append(
            {
                "gamma": layer.bn.gamma.numpy(),
                "grads": [g.numpy() for g in grads],
                "moving": (layer.bn.moving_mean.numpy(), layer.bn.moving_variance.numpy()),
                "inference": layer(x, training=False).numpy(),
                "graph": [op.type for op in step.get_concrete_function(x).graph.get_operations()],
            }
        )
    kernel, plain = runs
    assert "FabrikonNormaliseBatch" in kernel["graph"] and "FabrikonNormaliseBatch" not in plain["graph"]
    for got, want in zip(kernel["grads"], plain["grads"]):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
    for got, want in zip(kernel["moving"], plain["moving"]):
        np.testing.assert_allclose(got, want, rtol=1e-5)
    np.testing.assert_allclose(kernel["inference"], plain["inference"], rtol=1e-5, atol=1e-5)
