import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.losses import PellowanLoss, pellowan_loss
from fabrikon.common.values import CategoricalValue, ContinuousValue, DataFrameValue, SampledCategoricalValue

BATCH = 6
# Column -> number of classes K (categories + the missing-value class 0).
CLASSES = {"a": 3, "b": 4, "c": 2}


def _softmax(logits):
    e = np.exp(logits - logits.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def _reference(inputs, outputs, pairs):
    """Per row: the mean over pairs of -log(p1[x1] * p2[x2] + 1e-8); 0 where an index is out of range."""
    total = np.zeros(BATCH)
    for first, second in pairs:
        p1 = _softmax(outputs[first].reshape(BATCH, -1).astype(np.float64))
        p2 = _softmax(outputs[second].reshape(BATCH, -1).astype(np.float64))
        for row in range(BATCH):
            x1, x2 = inputs[first].reshape(-1)[row], inputs[second].reshape(-1)[row]
            if 0 <= x1 < p1.shape[1] and 0 <= x2 < p2.shape[1]:
                total[row] -= np.log(p1[row, x1] * p2[row, x2] + 1e-8)
    return total / len(pairs)


@pytest.fixture(scope="module")
def df_value():
    return DataFrameValue(
        "table",
        {
            "a": CategoricalValue("a", CLASSES["a"] - 1),
            "x": ContinuousValue("x"),
            "b": SampledCategoricalValue("b", CLASSES["b"] - 1),
            "c": CategoricalValue("c", CLASSES["c"] - 1),
        },
    )


@pytest.fixture(scope="module")
def batch():
    rng = np.random.default_rng(3)
    inputs = {name: rng.integers(0, k, size=BATCH).astype(np.int64) for name, k in CLASSES.items()}
    inputs["x"] = rng.normal(size=BATCH).astype(np.float32)
    outputs = {name: rng.normal(scale=3.0, size=(BATCH, 1, k)).astype(np.float32) for name, k in CLASSES.items()}
    outputs["x"] = rng.normal(size=(BATCH, 1)).astype(np.float32)
    inputs["a"][0] = CLASSES["a"]  # out of range: no pair with "a" counts in row 0
    outputs["b"][1, 0, :] = [-1e4, 0.0, 0.0, 0.0]  # the observed class 0 of "b" has probability 0 in row 1
    inputs["b"][1] = 0
    return inputs, outputs


@pytest.mark.parametrize(
    "column_pairs, scored",
    [
        (None, [("a", "b"), ("a", "c"), ("b", "c")]),
        ([("b", "a")], [("b", "a")]),
        ([("a", "a"), ("c", "b"), ("c", "b")], [("a", "a"), ("c", "b"), ("c", "b")]),
        ([("a", "x"), ("b", "c"), ("zz", "a"), ["a", "c"]], [("b", "c"), ("a", "c")]),
    ],
)
def test_loss_matches_the_plain_form(df_value, batch, column_pairs, scored):
    inputs, outputs = batch
    expected = _reference(inputs, outputs, scored)
    as_tensors = {key: tf.constant(value) for key, value in inputs.items()}
    for result in (
        pellowan_loss(as_tensors, {k: tf.constant(v) for k, v in outputs.items()}, df_value, column_pairs),
        PellowanLoss(column_pairs)(dict(inputs), dict(outputs), df_value),
    ):
        assert result.dtype == tf.float32 and result.shape == (BATCH,)
        np.testing.assert_allclose(result.numpy(), expected, rtol=1e-5, atol=1e-6)


def test_degenerate_rows(df_value, batch):
    inputs, outputs = batch
    loss = pellowan_loss(inputs, outputs, df_value, [("a", "b")]).numpy()
    assert loss[0] == 0.0  # index of "a" outside its classes
    np.testing.assert_allclose(loss[1], -np.log(1e-8), rtol=1e-4)  # about 18.42, not infinity


@pytest.mark.parametrize("shape", [(BATCH,), (BATCH, 1)])
def test_uniform_logits_and_input_shapes(df_value, shape):
    inputs = {"a": np.ones(shape, np.int64), "b": np.full(shape, 3, np.int64)}
    outputs = {"a": np.zeros((BATCH, 3), np.float32), "b": np.zeros((BATCH, 1, 4), np.float32)}
    loss = pellowan_loss(inputs, outputs, df_value, [("a", "b")])
    np.testing.assert_allclose(loss.numpy(), np.full(BATCH, -np.log(1 / 12 + 1e-8)), rtol=1e-6)


def test_a_batch_of_one_stays_a_vector(df_value):
    inputs = {"a": np.array([[2]]), "b": np.array([[1]])}
    outputs = {"a": np.zeros((1, 1, 3), np.float32), "b": np.zeros((1, 1, 4), np.float32)}
    assert pellowan_loss(inputs, outputs, df_value, [("a", "b")]).shape == (1,)


@pytest.mark.parametrize(
    "values, column_pairs",
    [
        ({"a": CategoricalValue("a", 2), "x": ContinuousValue("x")}, None),
        ({"a": CategoricalValue("a", 2)}, [("a", "a")]),
        ({"a": CategoricalValue("a", 2), "c": CategoricalValue("c", 1)}, []),
        ({"a": CategoricalValue("a", 2), "x": ContinuousValue("x"), "c": CategoricalValue("c", 1)}, [("a", "x")]),
        ({"a": CategoricalValue("a", 2), "c": CategoricalValue("c", 1)}, [("a", "missing")]),
    ],
)
def test_zero_loss_without_pairs(values, column_pairs):
    inputs = {"x": tf.zeros((5, 1)), "a": tf.zeros((5,), tf.int64)}
    loss = pellowan_loss(inputs, {}, DataFrameValue("t", values), column_pairs)
    assert loss.dtype == tf.float32
    np.testing.assert_array_equal(loss.numpy(), np.zeros(5))


def test_loss_in_a_graph_has_gradients(df_value, batch):
    inputs, outputs = batch
    logits = {key: tf.Variable(value) for key, value in outputs.items()}
    loss_fn = PellowanLoss()

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean(loss_fn(dict(inputs), dict(logits), df_value))
        return loss, tape.gradient(loss, [logits["a"], logits["b"], logits["x"]])

    loss, (grad_a, grad_b, grad_x) = step()
    assert np.isfinite(loss.numpy())
    assert np.abs(grad_a.numpy()).sum() > 0 and np.abs(grad_b.numpy()).sum() > 0
    assert grad_x is None  # continuous columns take no part


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda v: pellowan_loss([], {}, v), TypeError),
        (lambda v: pellowan_loss({}, [], v), TypeError),
        (lambda v: pellowan_loss({"a": [0]}, {"a": [[0.0] * 3]}, v, (("a", "b"),)), TypeError),
        (lambda v: PellowanLoss((("a", "b"),)), TypeError),
        (lambda v: PellowanLoss()([], {}, v), TypeError),
        (lambda v: pellowan_loss({"a": [0]}, {}, v, [("a",)]), ValueError),
        (lambda v: pellowan_loss({"a": [0]}, {}, v, [1]), TypeError),
        (lambda v: pellowan_loss({"a": [0]}, {"a": [[0.0] * 3]}, v, [("a", "b")]), KeyError),
        (lambda v: pellowan_loss({}, {}, DataFrameValue("t", {"a": CategoricalValue("a", 2)})), IndexError),
        (lambda v: pellowan_loss({"a": [0]}, {}, None), AttributeError),
    ],
)
def test_refusals(df_value, call, error):
    with pytest.raises(error):
        call(df_value)
