"""The variational encoding."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.encodings import VariationalEncoding
from saved_forms import assert_plain_form


def test_defaults_and_config(step):
    encoding = VariationalEncoding(4, 2)
    assert (encoding.name, encoding.beta, encoding.gaussian.name) == (
        "variational_encoding",
        1.0,
        "gaussian-transformation",
    )
    config = encoding.get_config()
    assert config == {"name": "variational_encoding", "input_size": 4, "encoding_size": 2, "beta": 1.0}
    assert_plain_form(config)
    assert [id(v) for v in encoding.trainable_weights] == [id(v) for v in encoding.gaussian.trainable_weights]


def test_call_returns_the_gaussian_parameters_whatever_beta(step):
    x = tf.random.normal((3, 5, 4))
    weak, strong = VariationalEncoding(4, 2, beta=0.1), VariationalEncoding(4, 2, beta=10.0)
    strong.set_weights(weak.get_weights())
    mean, stddev = weak(x)
    assert mean.shape == stddev.shape == (3, 5, 2)
    assert mean.dtype == stddev.dtype == tf.float32
    assert np.all(stddev.numpy() >= 0)
    for a, b in zip((mean, stddev), strong(x)):
        np.testing.assert_array_equal(a.numpy(), b.numpy())


@pytest.mark.parametrize("n", [5, 0])
def test_prior_samples(step, n):
    encoding = VariationalEncoding(4, 3)
    first, second = encoding.sample(n), encoding.sample(n)
    assert first.shape == (n, 3) and first.dtype == tf.float32
    if n:
        assert not np.array_equal(first.numpy(), second.numpy())


def test_prior_samples_are_standard_normal(step):
    draws = VariationalEncoding(4, 2).sample(4000).numpy()
    np.testing.assert_allclose(draws.mean(axis=0), 0.0, atol=0.1)
    np.testing.assert_allclose(draws.std(axis=0), 1.0, atol=0.1)


def test_output_signature_describes_the_pair(step):
    encoding = VariationalEncoding(4, 2)
    for spec_in, shape in [(tf.TensorSpec((None, 4)), (None, 2)), (tf.TensorSpec((None, None, 4)), (None, None, 2))]:
        specs = encoding.compute_output_signature(spec_in)
        assert [(tuple(s.shape), s.dtype) for s in specs] == [(shape, tf.float32)] * 2


def test_regularization_losses_are_a_fresh_list(step):
    encoding = VariationalEncoding(4, 2)
    losses = encoding.regularization_losses
    assert [id(v) for v in losses] == [id(v) for v in encoding.gaussian.regularization_losses]
    losses.clear()
    assert len(encoding.regularization_losses) == 4


def test_sizes_are_checked_by_the_gaussian_head(step):
    with pytest.raises(TypeError, match=r"Argument 'output_size' has incorrect type \(expected int, got int64\)"):
        VariationalEncoding(4, np.int64(2))


def test_rebuilt_from_config_and_weights(step):
    encoding = VariationalEncoding(4, 2, beta=0.5, name="latent code")
    rebuilt = VariationalEncoding.from_config(encoding.get_config())
    rebuilt.set_weights(encoding.get_weights())
    x = tf.random.normal((2, 3, 4))
    for a, b in zip(encoding(x), rebuilt(x)):
        np.testing.assert_array_equal(a.numpy(), b.numpy())
    assert rebuilt.beta == 0.5 and rebuilt.global_step is step
