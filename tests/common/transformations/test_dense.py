"""The dense layer: structure, arithmetic against numpy, shapes, and where ``training`` goes."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import BatchNorm, DenseTransformation


@pytest.mark.parametrize(
    "bias, corrander, has_bias, config_bias",
    [(True, True, False, False), (True, False, True, True), (False, False, False, False), (False, True, False, False)],
)
def test_bias_only_without_normalisation(bias, corrander, has_bias, config_bias):
    layer = DenseTransformation("d", 3, 5, bias=bias, corrander=corrander)
    assert (layer.bias is not None) == has_bias
    assert isinstance(layer.corrander, BatchNorm) == corrander
    expected = [layer.weight] + ([layer.bias] if has_bias else [])
    assert [v.name for v in layer.regularization_losses] == [v.name for v in expected]
    config = layer.get_config()
    assert config == {
        "name": "d",
        "input_size": 3,
        "output_size": 5,
        "bias": config_bias,
        "activation": "relu",
        "corrander": corrander,
    }
    if has_bias:
        np.testing.assert_array_equal(layer.bias.numpy(), 0.0)
    if corrander:
        assert (layer.corrander.name, layer.corrander.input_size) == ("corrander", 5)


@pytest.mark.parametrize(
    "activation, reference",
    [
        ("none", lambda z: z),
        ("relu", lambda z: np.maximum(z, 0)),
        ("leaky_relu", lambda z: np.where(z > 0, z, 0.2 * z)),
        ("softplus", lambda z: np.log1p(np.exp(z)) / np.log(2.0)),
        ("tanh", np.tanh),
    ],
)
def test_arithmetic_matches_numpy(activation, reference):
    layer = DenseTransformation("d", 3, 2, corrander=False, activation=activation)
    layer.bias.assign([0.5, -0.25])
    x = np.random.default_rng(0).normal(size=(4, 3, 3)).astype("float32")
    expected = reference(x @ layer.weight.numpy() + layer.bias.numpy())
    np.testing.assert_allclose(layer(x).numpy(), expected, rtol=1e-5, atol=1e-6)


def test_softplus_of_zero_is_one():
    layer = DenseTransformation("d", 2, 3, corrander=False, activation="softplus")
    np.testing.assert_allclose(layer(tf.zeros((1, 1, 2))).numpy(), 1.0, rtol=1e-6)


def test_unknown_activation_fails_at_every_call_only():
    layer = DenseTransformation("d", 2, 2, activation="sigmoid")
    for _ in range(2):
        with pytest.raises(NotImplementedError):
            layer(tf.zeros((1, 1, 2)))


def test_name_must_be_text():
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got NoneType\)"):
        DenseTransformation(None, 2, 2)


@pytest.mark.parametrize("corrander", [True, False])
def test_leading_axes_of_any_length(corrander):
    layer = DenseTransformation("d", 3, 2, corrander=corrander)
    step = tf.function(lambda x: layer(x), input_signature=[tf.TensorSpec([None, None, 3], tf.float32)])
    for batch, time in [(8, 5), (3, 7), (1, 1)]:
        x = tf.random.normal((batch, time, 3))
        assert layer(x).shape == (batch, time, 2)
        np.testing.assert_allclose(step(x).numpy(), layer(x).numpy(), rtol=1e-6)
    assert len(layer.weights) == (5 if corrander else 2)


def test_two_axis_inputs_keep_their_rows():
    # Value layers hand (rows, features) tensors to heads without normalisation.
    layer = DenseTransformation("d", 4, 2, corrander=False, activation="none")
    x = np.random.default_rng(1).normal(size=(6, 4)).astype("float32")
    out = layer(x)
    assert out.shape == (6, 2)
    np.testing.assert_allclose(out.numpy(), x @ layer.weight.numpy(), rtol=1e-5, atol=1e-6)


def test_training_reaches_the_normalisation_only(bn_calls):
    x = tf.random.normal((16, 2, 3))
    plain = DenseTransformation("d", 3, 4, corrander=False, activation="none")
    # The product is tf.matmul's, in training and in inference alike.
    want = tf.reshape(tf.matmul(tf.reshape(x, (-1, 3)), plain.weight), (16, 2, 4)).numpy()
    for training in (True, False):
        np.testing.assert_allclose(plain(x, training=training).numpy(), want, rtol=1e-6, atol=1e-6)

    normalised = DenseTransformation("d", 3, 4)
    train, infer = normalised(x, training=True).numpy(), normalised(x, training=False).numpy()
    assert not np.allclose(train, infer)
    # The caller's keywords reach the normalisation unchanged, and nothing else does.
    assert bn_calls == [("corrander", {"training": True}), ("corrander", {"training": False})]
