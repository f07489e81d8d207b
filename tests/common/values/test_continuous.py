"""Continuous and date values: widths, inputs, outputs, losses and configurations."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.values import CategoricalValue, ContinuousValue, DateValue, Value
from fabrikon.config import CategoricalConfig, ContinuousConfig
from saved_forms import assert_plain_form


def test_continuous_value():
    value = ContinuousValue("amount", config=ContinuousConfig(continuous_weight=2.0))
    x = tf.constant([[1.0], [2.0], [-1.0]])
    assert (value.learned_input_size(), value.learned_output_size(), value.dtype) == (1, 1, "float32")
    for xs in [x, [x], (x,)]:
        np.testing.assert_array_equal(value.unify_inputs(xs=xs).numpy(), x.numpy()[..., None])
    y = value.pass_x_to_y(x) + tf.constant([[[0.5]], [[0.0]], [[-1.0]]])
    assert y.shape == (3, 1, 1)
    np.testing.assert_array_equal(value.output_tensors(y, sample=False).numpy(), [1.5, 2.0, -2.0])
    np.testing.assert_allclose(value.loss(y=y, xs=[x]).numpy(), [[0.5], [0.0], [2.0]])
    assert value.get_config() == {"name": "amount", "config": {"continuous_weight": 2.0}}
    assert_plain_form(value.to_dict())
    rebuilt = Value.from_dict_and_class(value.to_dict())
    assert type(rebuilt) is ContinuousValue and rebuilt.weight == 2.0
    assert ContinuousValue.from_config({"name": "amount"}).weight == 1.0


def test_date_value_sees_its_parts_and_outputs_its_number():
    value = DateValue(
        "when",
        categorical_config=CategoricalConfig(categorical_weight=0.5),
        continuous_config=ContinuousConfig(continuous_weight=3.0),
    )
    parts = value.child_values
    assert [part.name for part in parts] == ["when_hour", "when_dow", "when_day", "when_month"]
    assert [part.num_categories for part in parts] == [24, 7, 31, 12]
    assert all(isinstance(part, CategoricalValue) for part in parts)
    assert value.learned_input_size() == 1 + 25 + 8 + 32 + 13 and value.learned_output_size() == 1
    assert value.columns() == ["when"]
    inputs = value.input_tensors()
    assert {name: tensor.dtype for name, tensor in inputs.items()} == {
        "when": tf.float32,
        "when_hour": tf.int64,
        "when_dow": tf.int64,
        "when_day": tf.int64,
        "when_month": tf.int64,
    }

    x = tf.constant([[0.3], [-1.0]])
    codes = {name: tf.constant([[1], [0]], dtype=tf.int64) for name in ["hour", "dow", "day", "month"]}
    embedding = value.unify_inputs(x=x, **{"x_" + name: code for name, code in codes.items()})
    assert embedding.shape == (2, 1, value.learned_input_size())
    np.testing.assert_array_equal(embedding.numpy()[..., 0], x.numpy())
    np.testing.assert_array_equal(embedding.numpy()[0, 0, 1:26], value.hour.embeddings_mu.numpy()[1])

    y = tf.constant([[[0.3]], [[0.0]]])
    np.testing.assert_allclose(value.output_tensors(y).numpy(), [0.3, 0.0])
    np.testing.assert_allclose(value.loss(y=y, xs=x).numpy(), [[0.0], [3.0]])
    np.testing.assert_array_equal(value.pass_x_to_y(x).numpy(), x.numpy()[..., None])

    saved = value.to_dict()
    assert_plain_form(saved)
    rebuilt = Value.from_dict_and_class(saved)
    assert type(rebuilt) is DateValue and rebuilt.get_config() == value.get_config()
    assert (rebuilt.hour.weight, rebuilt.date.weight) == (0.5, 3.0)
    np.testing.assert_array_equal(rebuilt.month.embeddings_mu.numpy(), value.month.embeddings_mu.numpy())


@pytest.mark.parametrize("cls", [ContinuousValue, DateValue])
def test_names_are_checked(cls):
    with pytest.raises(TypeError, match="'name' has incorrect type"):
        cls(name=3)
