"""The decomposed continuous value: parts, widths, the split of its output and loss, and its saved configuration."""

import inspect

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.values import ContinuousValue, DataFrameValue, DecomposedContinuousValue, Value
from fabrikon.config import ContinuousConfig, DecomposedContinuousConfig


class Pair(ContinuousValue):
    """A part with two output positions: the value and a scale, whose loss reads both."""

    def learned_output_size(self):
        return 2

    def output_tensors(self, y, **kwargs):
        return (y[..., 0], y[..., 1])

    def loss(self, y, xs):
        x = tf.cast(xs[0], tf.float32)
        return self.weight * tf.square(y[..., 0] - x) + tf.square(y[..., 1])


def test_parts_and_widths():
    first = DecomposedContinuousValue("p.q")
    assert first.low_freq_value.name == "p.q-low-freq" and first.high_freq_value.name == "p.q-high-freq"
    assert [w.name for w in first.weights] == []
    assert (first.learned_input_size(), first.learned_output_size()) == (2, 2)
    assert str(first) == "decomposedcontinuous_value"
    # Constructed without a configuration, a value uses the module's one default record.
    default = inspect.signature(DecomposedContinuousValue.__init__).parameters["config"].default
    assert isinstance(default, DecomposedContinuousConfig)

    low, high, extra = tf.constant([[1.0], [2.0]]), tf.constant([[0.1], [0.2]]), tf.constant([[9.0], [9.0]])
    embedding = first.unify_inputs(xs=[low, high, extra])
    np.testing.assert_allclose(embedding.numpy(), [[[1.0, 0.1]], [[2.0, 0.2]]])
    np.testing.assert_array_equal(first.pass_x_to_y((low, high)).numpy(), embedding.numpy())
    with pytest.raises(TypeError, match="'xs' of a decomposed continuous value must be a list or tuple"):
        first.unify_inputs(xs=tf.concat([low, high], axis=-1))


def test_output_and_loss_split_by_the_parts_widths():
    config = DecomposedContinuousConfig(continuous_weight=2.0, low_freq_weight=3.0, high_freq_weight=0.5)
    value = DecomposedContinuousValue("p", config=config)
    value.low_freq_value = Pair(name="p-low-freq", config=ContinuousConfig(continuous_weight=3.0))
    assert value.learned_output_size() == 3

    low, high = tf.constant([[1.0], [2.0]]), tf.constant([[0.5], [0.0]])
    y = tf.constant([[[1.5, 1.0, 0.5]], [[2.0, 0.0, 1.0]]])
    outputs = value.output_tensors(y, sample=False)
    assert len(outputs) == 3
    np.testing.assert_array_equal(outputs[1].numpy(), [[1.0], [0.0]])
    np.testing.assert_array_equal(outputs[2].numpy(), [0.5, 1.0])
    # Low part: 3 * (1.5-1)^2 + 1^2 and 0; high part: 0 and 0.5 * (1-0)^2; all times 2.
    np.testing.assert_allclose(value.loss(y=y, xs=[low, high]).numpy(), 2.0 * np.array([[1.75], [0.5]]))
    for rank in [1, 4]:
        with pytest.raises(NotImplementedError):
            value.loss(y=tf.zeros((2,) * (rank - 1) + (3,)), xs=[low, high])


def test_saved_configuration_keeps_the_weights():
    config = DecomposedContinuousConfig(continuous_weight=2.0, low_freq_weight=3.0, high_freq_weight=0.5)
    value = DecomposedContinuousValue("p", config=config)
    assert value.get_config() == {
        "name": "p",
        "config": {"continuous_weight": 2.0, "low_freq_weight": 3.0, "high_freq_weight": 0.5},
    }
    table = DataFrameValue("df", {"p": value})
    rebuilt = DataFrameValue.from_config(table.get_config())["p"]
    assert type(rebuilt) is DecomposedContinuousValue
    assert (rebuilt.weight, rebuilt.low_freq_value.weight, rebuilt.high_freq_value.weight) == (2.0, 3.0, 0.5)
    # A configuration holding the name alone gives the default weights.
    assert Value.from_config_and_class({"class_name": "DecomposedContinuousValue", "config": {"name": "p"}}).weight == 1
    with pytest.raises(NotImplementedError):
        value.to_dict()
    with pytest.raises(NotImplementedError):
        DecomposedContinuousValue.from_dict({"config": {"name": "p"}, "weights": []})
    with pytest.raises(TypeError, match="'d' has incorrect type"):
        DecomposedContinuousValue.from_dict(None)
