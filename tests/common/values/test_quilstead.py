"""The table value container: mapping, merging, inputs, outputs, losses, nesting and the saved configuration."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.values import (
    CategoricalValue,
    ContinuousValue,
    DataFrameValue,
    DateValue,
    UnknownValueClassError,
    Value,
)
from fabrikon.metadata.rules import Association
from saved_forms import assert_plain_form


def table(name="df", **values):
    return DataFrameValue(name, dict(values))


@pytest.fixture
def values():
    return {
        "colour": CategoricalValue("colour", 3),
        "size": ContinuousValue("size"),
        "kind": CategoricalValue("kind", 2, embedding_size=0),
    }


def test_empty_container():
    empty = DataFrameValue("df", {})
    assert (len(empty), empty.columns(), empty.input_tensors(), empty.metrics) == (0, [], {}, [])
    assert (empty.learned_input_size(), empty.learned_output_size()) == (0, 0)
    for inputs in [{}, {"other": tf.ones((5, 1))}]:
        embedding = empty.unify_inputs(inputs)
        assert embedding.shape == (1, 0) and embedding.dtype == tf.float32
    assert empty.output_tensors(tf.zeros((3, 0))) == {} and empty.loss(y=tf.zeros((3, 0)), inputs={}) == {}
    assert empty.get_config() == {"name": "df", "values": {}}
    assert repr(empty) == "DataFrameValue(name=df)"


def test_read_only_mapping(values):
    given = dict(values)
    container = DataFrameValue("df", given)
    given["other"] = ContinuousValue("other")
    assert list(container) == ["colour", "size", "kind"] and len(container) == 3
    assert container["size"] is values["size"] and list(container.values()) == list(values.values())
    assert "colour" in container and "other" not in container and container.get("other") is None
    assert container.columns() == ["colour", "size", "kind"]
    assert (container.learned_input_size(), container.learned_output_size()) == (4 + 1 + 0, 4 + 1 + 3)
    assert list(container.input_tensors()) == ["colour", "size", "kind"]
    assert container.metrics == [value.loss_metric for value in values.values()]
    # The values' weights are the container's (the embedding tables and frequencies of both categoricals).
    expected = {id(w) for value in values.values() for w in value.weights}
    assert len(container.weights) == 4 and {id(w) for w in container.weights} == expected
    with pytest.raises(KeyError):
        container["other"]
    with pytest.raises(TypeError, match="'k' has incorrect type"):
        container[1]
    with pytest.raises(TypeError):
        1 in container  # noqa: B015


@pytest.mark.parametrize(
    "name, given, error, match",
    [
        (None, {}, TypeError, "'name' has incorrect type"),
        ("df", [], TypeError, "'values' has incorrect type"),
        ("df", {1: ContinuousValue("1")}, TypeError, "'values' has incorrect type"),
        ("df", {"a": "not a value"}, TypeError, "the entry 'a' is a str"),
        ("df", {"a": ContinuousValue("b")}, ValueError, "the value named 'b' under 'a'"),
    ],
)
def test_construction_refusals(name, given, error, match):
    with pytest.raises(error, match=match):
        DataFrameValue(name, given)


def test_merging_equality_and_hash(values):
    left = table("left", colour=values["colour"], size=values["size"])
    replacement = ContinuousValue("colour")
    right = table("right", kind=values["kind"], colour=replacement)
    merged = left + right
    assert merged.name == "left" and list(merged) == ["colour", "size", "kind"]
    assert merged["colour"] is replacement and merged["size"] is values["size"]
    assert list(left) == ["colour", "size"] and left["colour"] is values["colour"]
    assert sum([right], left) == merged
    with pytest.raises(AttributeError):
        sum([left, right])

    same = table("left", colour=values["colour"], size=values["size"])
    assert left == same and hash(left) == hash(same) and len({left, same}) == 1
    assert left != table("other", colour=values["colour"], size=values["size"])
    assert left != table("left", size=values["size"], colour=values["colour"])
    assert left != 5 and left != "left"


def test_unify_inputs_in_order_with_dates_and_empty_values(values):
    date = DateValue("when")
    container = table(kind=values["kind"], size=values["size"], when=date, colour=values["colour"])
    inputs = {
        "size": tf.constant([[1.5], [2.5]]),
        "when": tf.constant([[0.1], [0.2]]),
        "when_hour": tf.constant([[1], [2]], dtype=tf.int64),
        "when_dow": tf.constant([[1], [2]], dtype=tf.int64),
        "when_day": tf.constant([[1], [2]], dtype=tf.int64),
        "when_month": tf.constant([[1], [2]], dtype=tf.int64),
        "colour": tf.constant([[3], [0]], dtype=tf.int64),
    }
    embedding = container.unify_inputs(inputs)
    widths = [1, date.learned_input_size(), 4]
    assert embedding.shape == (2, 1, sum(widths)) == (2, 1, container.learned_input_size())
    np.testing.assert_array_equal(embedding.numpy()[:, 0, 0], [1.5, 2.5])
    np.testing.assert_array_equal(embedding.numpy()[0, 0, -4:], values["colour"].embeddings_mu.numpy()[3])
    with pytest.raises(KeyError, match="when_month"):
        container.unify_inputs({key: x for key, x in inputs.items() if key != "when_month"})
    with pytest.raises(TypeError, match="'inputs' has incorrect type"):
        container.unify_inputs(list(inputs.items()))

    # Values without input width need no input; with none at all the embedding has no columns,
    # shaped like the given inputs so that it still joins their batch.
    no_width = table(kind=values["kind"])
    assert no_width.unify_inputs({}).shape == (1, 0)
    assert no_width.unify_inputs({"kind": tf.zeros((7, 3), dtype=tf.int64)}).shape == (7, 3, 0)


def test_outputs_losses_and_pass_through(values):
    container = DataFrameValue("df", values)
    inputs = {
        "colour": tf.constant([[1], [3], [0]], dtype=tf.int64),
        "size": tf.constant([[0.5], [1.0], [2.0]]),
        "kind": tf.constant([[2], [1], [1]], dtype=tf.int64),
    }
    y = container.pass_inputs_to_y(inputs)
    assert y.shape == (3, 1, container.learned_output_size())
    outputs = container.output_tensors(y, sample=False)
    assert list(outputs) == ["colour", "size", "kind"]
    assert outputs["colour"].numpy().tolist() == [1, 3, 1] and outputs["kind"].numpy().tolist() == [2, 1, 1]
    np.testing.assert_array_equal(outputs["size"].numpy(), [0.5, 1.0, 2.0])

    losses = container.loss(y=y, inputs=inputs)
    assert list(losses) == ["colour-loss", "size-loss", "kind-loss"]
    for name, loss in losses.items():
        np.testing.assert_allclose(loss.numpy(), 0.0, atol=1e-6, err_msg=name)
    with pytest.raises(KeyError, match="size"):
        container.loss(y=y, inputs={"colour": inputs["colour"], "kind": inputs["kind"]})
    with pytest.raises(tf.errors.InvalidArgumentError):
        container.output_tensors(tf.zeros((3, 5)))


def test_association_rules_take_over_their_columns(values, monkeypatch):
    a, b, c = CategoricalValue("a", 2), CategoricalValue("b", 3), CategoricalValue("c", 2)
    container = table(c=c, a=a, b=b)
    asked = []

    def recording(value):
        original = value.output_tensors

        def output_tensors(y, **kwargs):
            asked.append(value.name)
            return original(y, **kwargs)

        return output_tensors

    for value in (a, b, c):
        monkeypatch.setattr(value, "output_tensors", recording(value))
    mask = np.array([[0, 0, 1], [1, 0, 0]], dtype=np.int32)
    rule = Association(associations=["a", "b"], binding_mask=mask)
    outputs = container.output_tensors(tf.random.normal((500, 1, 10)), sample=False, association_rules=[rule])
    assert list(outputs) == ["a", "b", "c"] and asked == ["c"]
    assert set(zip(outputs["a"].numpy(), outputs["b"].numpy())) == {(1, 3), (2, 1)}
    # An identifier is stored only under a set label, after the rules' entries.
    assert "id" not in container.output_tensors(tf.zeros((2, 10)), identifier=tf.constant([7, 8]))
    container.identifier_label = "id"
    outputs = container.output_tensors(tf.zeros((2, 10)), identifier=tf.constant([7, 8]), association_rules=[rule])
    assert list(outputs) == ["a", "b", "id", "c"]


def test_configuration_round_trip_with_nesting(values):
    inner = table("inner", size=values["size"], kind=values["kind"])
    outer = table("outer", colour=values["colour"], inner=inner, when=DateValue("when"))
    config = outer.get_config()
    assert list(config) == ["name", "values"] and list(config["values"]) == ["colour", "inner", "when"]
    assert config["values"]["inner"] == {"class_name": "DataFrameValue", "config": inner.get_config()}
    saved = outer.to_dict()
    assert_plain_form(saved)

    rebuilt = Value.from_dict_and_class(saved)
    assert type(rebuilt) is DataFrameValue and rebuilt.get_config() == config
    assert [type(value) for value in rebuilt.values()] == [CategoricalValue, DataFrameValue, DateValue]
    for got, expected in zip(rebuilt.get_weights(), outer.get_weights()):
        np.testing.assert_array_equal(got, expected)
    assert type(DateValue.from_config_and_class(saved)) is DataFrameValue

    broken = dict(config, values={"x": {"class_name": "Histogram", "config": {"name": "x"}}})
    with pytest.raises(UnknownValueClassError, match="'Histogram'"):
        DataFrameValue.from_config(broken)
    for bad, error in [(None, TypeError), ({"name": "df"}, KeyError), (dict(config, extra=1), TypeError)]:
        with pytest.raises(error):
            DataFrameValue.from_config(bad)


def test_nested_container_takes_part_in_every_operation(values):
    inner = table("inner", size=values["size"], kind=values["kind"])
    outer = table("outer", colour=values["colour"], inner=inner)
    inputs = {
        "colour": tf.constant([[2], [1]], dtype=tf.int64),
        "size": tf.constant([[0.5], [1.0]]),
        "kind": tf.constant([[1], [2]], dtype=tf.int64),
    }
    assert outer.columns() == ["colour", "size", "kind"] and list(outer.input_tensors()) == list(inputs)
    assert outer.metrics == [values[name].loss_metric for name in ["colour", "size", "kind"]]
    assert outer.unify_inputs(inputs).shape == (2, 1, 5)
    y = outer.pass_inputs_to_y(inputs)
    outputs = outer.output_tensors(y, sample=False)
    assert list(outputs) == ["colour", "size", "kind"] and outputs["kind"].numpy().tolist() == [1, 2]
    assert list(outer.loss(y=y, inputs=inputs)) == ["colour-loss", "size-loss", "kind-loss"]


@pytest.mark.parametrize("name", ["col with space", "a/b", "_x"])
def test_odd_column_names_work_in_graphs(name):
    container = table(**{name: CategoricalValue(name, 2)})
    inputs = {name: tf.constant([[1], [2]], dtype=tf.int64)}

    @tf.function
    def run(inputs):
        y = container.pass_inputs_to_y(inputs)
        return container(inputs), container.output_tensors(y), container.loss(y=y, inputs=inputs)

    embedding, outputs, losses = run(inputs)
    assert embedding.shape == (2, 1, 3) and outputs[name].numpy().tolist() == [1, 2]
    assert list(losses) == [name + "-loss"]
