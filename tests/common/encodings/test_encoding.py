"""The encoding base: construction, the warm-up factor and the diagonal-normal divergence."""

import math

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.encodings import Encoding


def test_construction_and_config(step):
    encoding = Encoding(4, 2)
    assert (encoding.name, encoding.dtype, encoding.output_size, encoding.encoding_size) == (
        "encoding",
        "float32",
        2,
        2,
    )
    assert encoding.get_config() == {"name": "encoding", "input_size": 4, "encoding_size": 2}
    assert encoding.global_step is step
    # The step is the synthesizer's: never saved with, nor restored into, the layer.
    assert encoding.weights == []


def test_abstract_operations(step):
    encoding = Encoding(4, 2)
    with pytest.raises(NotImplementedError):
        encoding.call(tf.zeros((1, 1, 4)))
    with pytest.raises(NotImplementedError):
        encoding.sample(3)
    assert tf.get_current_name_scope() == ""


@pytest.mark.parametrize(
    "t_start, t_end, checkpoints",
    [
        (0, 500, [(0, 0.0), (250, 0.5), (500, 1.0), (501, 1.0), (10_000, 1.0)]),
        (100, 300, [(50, 0.0), (100, 0.0), (200, 0.5), (300, 1.0)]),
        (100, 100, [(100, 0.0), (101, 1.0)]),
    ],
)
def test_warm_up_follows_the_step(step, t_start, t_end, checkpoints):
    encoding = Encoding(4, 2)
    for t, factor in checkpoints:
        step.assign(t)
        result = encoding.increase_beta_multiplier(t_start, t_end)
        assert result.dtype == tf.float32
        assert float(result) == pytest.approx(factor)


def test_warm_up_needs_a_step():
    previous = tf.summary.experimental.get_step()
    tf.summary.experimental.set_step(None)
    try:
        encoding = Encoding(4, 2, name="kl")
    finally:
        tf.summary.experimental.set_step(previous)
    with pytest.raises(ValueError, match="'kl' was built while no default summary step was set"):
        encoding.increase_beta_multiplier()


def test_warm_up_defaults(step):
    encoding = Encoding(4, 2)
    step.assign(125)
    assert float(encoding.increase_beta_multiplier()) == pytest.approx(0.25)


@pytest.mark.parametrize(
    "mu, stddev, expected",
    [
        ([[0.0, 0.0]], [[1.0, 1.0]], 0.0),
        ([[1.0]], [[1.0]], 0.5),
        ([[0.0]], [[2.0]], 0.5 * (4 - 1 - math.log(4))),
        ([[0.0]], [[0.0]], 0.5 * (-math.log(1e-6) + 1e-6 - 1)),
        ([[0.0]], [[0.0005]], 0.5 * (-math.log(1e-6) + 1e-6 - 1)),
        # two rows: the mean of the per-row sums, not their sum
        ([[1.0, 1.0], [0.0, 0.0]], [[1.0, 1.0], [1.0, 1.0]], 0.5 * (2.0 + 0.0) / 2),
    ],
)
def test_divergence_from_the_standard_normal(mu, stddev, expected):
    value = Encoding.diagonal_normal_kl_divergence(tf.constant(mu), tf.constant(stddev))
    assert value.shape == ()
    assert float(value) == pytest.approx(expected, rel=1e-5, abs=1e-6)


def test_divergence_between_two_normals_matches_numpy():
    rng = np.random.default_rng(0)
    mu_1, mu_2 = rng.normal(size=(2, 3, 4)).astype("float32")
    s_1, s_2 = rng.uniform(0.5, 2.0, size=(2, 3, 4)).astype("float32")
    expected = 0.5 * np.mean(np.sum(np.log(s_2**2 / s_1**2) + ((mu_1 - mu_2) ** 2 + s_1**2 - s_2**2) / s_2**2, axis=-1))
    value = Encoding.diagonal_normal_kl_divergence(mu_1, s_1, mu_2, s_2)
    assert float(value) == pytest.approx(float(expected), rel=1e-5)
