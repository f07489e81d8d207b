"""Fixtures shared by the tests of the TensorFlow layers: a training step registered as TensorFlow's default."""

import pytest
import tensorflow as tf


@pytest.fixture
def step():
    """An int64 step variable set as the default summary step for the test's duration."""
    previous = tf.summary.experimental.get_step()
    variable = tf.Variable(0, dtype=tf.int64, trainable=False)
    tf.summary.experimental.set_step(variable)
    yield variable
    tf.summary.experimental.set_step(previous)
