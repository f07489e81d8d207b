"""The residual block: its stack, its shortcut, its arithmetic, and ``corrander`` switching normalisation off."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import LinearTransformation, ResidualTransformation


@pytest.mark.parametrize(
    "input_size, output_size, depth, dense",
    [
        (8, 8, 2, [("Dense_0", 8, 8), ("Dense_1", 8, 8)]),
        (8, 4, 2, [("Dense_0", 8, 8), ("Dense_1", 8, 4)]),
        (8, 4, 3, [("Dense_0", 8, 8), ("Dense_1", 8, 8), ("Dense_2", 8, 4)]),
        (8, 4, 1, [("Dense_0", 8, 4)]),
        (8, 4, 0, [("Dense_-1", 8, 4)]),
    ],
)
def test_stack_and_shortcut(input_size, output_size, depth, dense):
    block = ResidualTransformation("r", input_size, output_size, depth=depth)
    assert [(d.name, d.input_size, d.output_size) for d in block.layers] == dense
    projection = block.identity_transformation
    if input_size == output_size:
        assert projection is None
    else:
        assert isinstance(projection, LinearTransformation)
        assert (projection.name, projection.input_size, projection.output_size) == ("idtransform", 8, 4)
    expected = [v for d in block.layers for v in d.regularization_losses]
    expected += projection.regularization_losses if projection is not None else []
    assert [id(v) for v in block.regularization_losses] == [id(v) for v in expected]
    assert block.regularization_losses is not block.regularization_losses
    assert block.get_config() == {
        "name": "r",
        "input_size": input_size,
        "output_size": output_size,
        "depth": depth,
        "activation": "relu",
        "corrander": True,
    }


def test_without_corrander_no_normalisation_remains(batch_norm_layers):
    block = ResidualTransformation("r", 4, 3, depth=3, corrander=False, activation="tanh")
    assert block.bn is None
    assert batch_norm_layers(block) == []
    assert all(d.corrander is None and d.bias is not None for d in block.layers)
    assert [d.activation for d in block.layers] == ["tanh", "tanh", "relu"]


def test_arithmetic_matches_numpy():
    block = ResidualTransformation("r", 3, 2, depth=2, corrander=False, activation="tanh")
    for d in block.layers:
        d.bias.assign(np.linspace(-0.5, 0.5, d.output_size))
    x = np.random.default_rng(0).normal(size=(4, 2, 3)).astype("float32")
    inner, last = block.layers
    h = np.tanh(x @ inner.weight.numpy() + inner.bias.numpy())
    stack = np.maximum(h @ last.weight.numpy() + last.bias.numpy(), 0)
    expected = np.tanh(x @ block.identity_transformation.weight.numpy() + stack)
    np.testing.assert_allclose(block(x).numpy(), expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "activation, reference",
    [("leaky_relu", lambda z: np.where(z > 0, z, 0.2 * z)), ("softplus", lambda z: np.log1p(np.exp(z)))],
)
def test_block_activation_is_applied_to_the_sum(activation, reference):
    block = ResidualTransformation("r", 2, 2, depth=1, corrander=False, activation=activation)
    x = np.array([[[-1.0, 2.0]]], dtype="float32")
    (last,) = block.layers
    expected = reference(x + np.maximum(x @ last.weight.numpy() + last.bias.numpy(), 0))
    np.testing.assert_allclose(block(x).numpy(), expected, rtol=1e-5)


def test_none_activation_fails_at_call():
    block = ResidualTransformation("r", 3, 3, activation="none")
    with pytest.raises(NotImplementedError):
        block(tf.zeros((2, 1, 3)))


def test_training_reaches_the_normalisation(bn_calls, batch_norm_layers):
    block = ResidualTransformation("r", 3, 3)
    block(tf.random.normal((8, 2, 3)), training=True)
    assert bn_calls and all({**kwargs, "relu": True} == {"training": True, "relu": True} for _, kwargs in bn_calls)
    moving = [bn.moving_mean.numpy() for bn in batch_norm_layers(block)]
    assert all(np.any(m != 0) for m in moving)
