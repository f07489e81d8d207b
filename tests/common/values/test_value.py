"""The value base: naming, the base operations and the saved form with its rebuild by class name."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.values import (
    CategoricalValue,
    ContinuousValue,
    SampledCategoricalValue,
    UnknownValueClassError,
    Value,
)
from saved_forms import assert_plain_form


class Doubling(Value):
    """A one-wide value without weights."""

    def learned_input_size(self):
        return 1

    def unify_inputs(self, xs):
        return 2.0 * tf.expand_dims(tf.cast(xs, tf.float32), -1)


@pytest.mark.parametrize(
    "name, layer_name",
    [
        ("age", "Value_age"),
        ("a.b.c", "Value_a_b_c"),
        ("1st", "Value_1st"),
    ],
)
def test_plain_name_and_layer_name(name, layer_name):
    value = Value(name)
    assert value.name == name and value.columns() == [name] and value.get_config() == {"name": name}
    assert value._layer_name == layer_name
    assert (value.built, value.dtype, value.regularization_losses) == (False, "float32", [])


@pytest.mark.parametrize("name", ["with space", "a/b", "_hidden", "dé", "a.b/c d"])
def test_any_column_name_works_in_graphs_and_keras(name):
    value = Doubling(name)
    assert value.name == name
    inputs = value.input_tensors()
    assert list(inputs) == [name]
    assert inputs[name].dtype == tf.float32 and inputs[name].shape == (None,)

    @tf.function
    def run(x):
        return value(x)

    np.testing.assert_allclose(run(tf.constant([[1.0], [2.0]])).numpy(), [[[2.0]], [[4.0]]])
    # A Keras model over the value's input.
    model = tf.keras.Model(inputs=inputs, outputs=value(inputs[name]))
    assert model(tf.constant([3.0])).shape == (1, 1)


@pytest.mark.parametrize(
    "value, text",
    [
        (Value("x"), "_value"),
        (CategoricalValue("x", 2), "categorical_value"),
        (ContinuousValue("x"), "continuous_value"),
    ],
)
def test_text_form_of_the_base(value, text):
    assert Value.__str__(value) == text


def test_base_operations():
    value = Value("v")
    assert (value.learned_input_size(), value.learned_output_size()) == (0, 0)
    with pytest.raises(NotImplementedError):
        value(tf.zeros((2, 1)))
    assert value.output_tensors(tf.zeros((2, 3))) == ()
    assert value.output_tensors(tf.zeros((2, 3)), sample=False) == ()
    loss = value.loss(y=tf.zeros((2, 3)), xs=None)
    assert loss.dtype == tf.float32 and loss.shape == () and float(loss) == 0.0

    variable = tf.Variable(1.0)
    assert value.add_regularization_weight(variable) is variable
    first = value.regularization_losses
    first.clear()
    assert value.regularization_losses == [variable]
    assert value.regularization_losses is not value.regularization_losses


@pytest.mark.parametrize(
    "call",
    [
        lambda: Value(None),
        lambda: Value(b"name"),
        lambda: Value.from_dict([]),
        lambda: Value.from_config_and_class({"class_name": "Value", "config": {}}.items()),
        lambda: Value.from_dict_and_class(None),
    ],
)
def test_type_checks(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


def test_saved_form_round_trips_with_and_without_weights(monkeypatch):
    value = SampledCategoricalValue("colour", 3, frequencies=[0.1, 0.2, 0.3, 0.4])
    d = value.to_dict()
    assert list(d) == ["class_name", "config", "weights"] and d["class_name"] == "SampledCategoricalValue"
    assert_plain_form(d)

    rebuilt = Value.from_dict_and_class(d)
    assert type(rebuilt) is SampledCategoricalValue and rebuilt.get_config() == value.get_config()
    for got, expected in zip(rebuilt.get_weights(), value.get_weights()):
        np.testing.assert_array_equal(got, expected)

    # from_dict builds the class it is called on, whatever the saved class name.
    assert type(CategoricalValue.from_dict(d | {"weights": []})) is CategoricalValue

    # Without weights, set_weights is not called.
    calls = []
    monkeypatch.setattr(Value, "set_weights", lambda self, weights: calls.append(weights))
    empty = ContinuousValue("n").to_dict()
    assert empty["weights"] == []
    Value.from_dict_and_class(empty)
    ContinuousValue.from_dict(empty)
    assert calls == []


def test_rebuild_by_class_name_finds_every_value_class_and_only_those():
    config = CategoricalValue("c", 2).get_config()
    # Called on any value class, every value class is found.
    assert type(ContinuousValue.from_config_and_class({"class_name": "CategoricalValue", "config": config})) is (
        CategoricalValue
    )
    for class_name in ["Value", "Histogram", "os.system", "Nope"]:
        with pytest.raises(UnknownValueClassError, match=f"Unknown value class name '{class_name}'") as error:
            Value.from_config_and_class({"class_name": class_name, "config": {"name": "x"}})
        assert isinstance(error.value, AssertionError) and isinstance(error.value, KeyError)
    with pytest.raises(KeyError, match="config"):
        Value.from_dict({"class_name": "Value"})
