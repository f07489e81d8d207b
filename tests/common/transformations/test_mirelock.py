"""The Gaussian head and the Gaussian encoder."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import DenseTransformation, GaussianEncoder, GaussianTransformation


def test_gaussian_head_structure_and_zero_input():
    head = GaussianTransformation(3, 2)
    assert (head.name, head.mean.name, head.stddev.name) == ("gaussian-transformation", "mean", "stddev")
    assert (head.mean.activation, head.stddev.activation) == ("none", "softplus")
    assert head.mean.corrander is None and head.stddev.corrander is None
    assert head.weights[0] is head.mean.weight
    mean, stddev = head(tf.zeros((2, 4, 3)))
    np.testing.assert_allclose(mean.numpy(), 0.0)
    np.testing.assert_allclose(stddev.numpy(), 1.0, rtol=1e-6)
    assert head.get_config() == {"name": "gaussian-transformation", "input_size": 3, "output_size": 2}
    expected = [*head.mean.regularization_losses, *head.stddev.regularization_losses]
    assert [id(v) for v in head.regularization_losses] == [id(v) for v in expected]


def test_gaussian_head_on_rows_without_time_axis():
    # Category embeddings reach the head as (rows, width).
    mean, stddev = GaussianTransformation(4, 4)(tf.random.normal((5, 4)))
    assert mean.shape == stddev.shape == (5, 4)
    assert np.all(stddev.numpy() >= 0)


def test_encoder_structure():
    encoder = GaussianEncoder(4, 2, 8, 3, name="emission")
    assert encoder.name == "emission"
    network = encoder.network
    assert (network.name, network.layer_sizes, network.corrander) == ("mlp-encoder", [8] * 3, False)
    assert (encoder.gaussian.name, encoder.gaussian.input_size, encoder.gaussian.output_size) == (
        "gaussian-transformation",
        8,
        2,
    )
    expected = [*encoder.network.regularization_losses, *encoder.gaussian.regularization_losses]
    assert [id(v) for v in encoder.regularization_losses] == [id(v) for v in expected]
    mean, stddev = encoder(tf.random.normal((3, 5, 4)))
    assert mean.shape == stddev.shape == (3, 5, 2)


def test_encoder_config_rebuilds_the_same_network():
    encoder = GaussianEncoder(4, 2, 8, 3)
    config = encoder.get_config()
    assert config == {"name": "gaussian-encoder", "input_size": 4, "output_size": 2, "capacity": 8, "num_layers": 3}
    rebuilt = GaussianEncoder.from_config(config)
    rebuilt.set_weights(encoder.get_weights())
    x = tf.random.normal((2, 3, 4))
    for a, b in zip(encoder(x), rebuilt(x)):
        np.testing.assert_array_equal(a.numpy(), b.numpy())


@pytest.mark.parametrize(
    "build, argument, kind",
    [
        (lambda: GaussianTransformation(True, 2), "input_size", "bool"),
        (lambda: GaussianTransformation(3, np.int64(2)), "output_size", "int64"),
        (lambda: GaussianTransformation(3, 2, name=None), "name", "NoneType"),
        (lambda: GaussianEncoder(4, 2, 8.0, 1), "capacity", "float"),
        (lambda: GaussianEncoder(4, 2, 8, np.int32(1)), "num_layers", "int32"),
    ],
)
def test_sizes_and_names_are_checked(build, argument, kind):
    with pytest.raises(TypeError, match=rf"Argument '{argument}' has incorrect type \(expected \w+, got {kind}\)"):
        build()


@pytest.mark.parametrize("num_layers", [0, -1])
def test_encoder_needs_a_layer(num_layers):
    with pytest.raises(IndexError):
        GaussianEncoder(4, 2, 8, num_layers)


def test_call_keywords_reach_every_dense_layer(monkeypatch):
    seen = []
    call = DenseTransformation.call

    def recording(self, inputs, **kwargs):
        seen.append((self.name, kwargs))
        return call(self, inputs, **kwargs)

    monkeypatch.setattr(DenseTransformation, "call", recording)
    GaussianEncoder(3, 2, 4, 1)(tf.zeros((1, 1, 3)), training=True)
    assert seen == [("layer0", {"training": True}), ("mean", {"training": True}), ("stddev", {"training": True})]
