"""Joint sampling under association rules: the draw's distribution, forbidden cells, the helpers and the errors."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.values.ombrelle import (
    output_association_tensors,
    tf_joint_prob_tensor,
    tf_masked_probs,
    unflatten_joint_sample,
)
from fabrikon.metadata.rules import Association


def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def rule(associations, mask, nan_associations=None):
    return Association(
        associations=associations, nan_associations=nan_associations, binding_mask=np.asarray(mask, dtype=np.int32)
    )


@pytest.mark.parametrize(
    "shape, flat, expected",
    [
        ((2, 3), [4, 5, 0], [[1, 1, 0], [1, 2, 0]]),
        ((3, 2), [5, 2], [[2, 1], [1, 0]]),
        ((4,), [3, 0], [[3, 0]]),
    ],
)
def test_unflatten_row_major(shape, flat, expected):
    result = unflatten_joint_sample(tf.constant(flat, dtype=tf.int64), shape)
    assert [r.numpy().tolist() for r in result] == expected
    assert all(r.dtype == tf.int64 for r in result)


def test_unflatten_agrees_with_numpy_and_checks_its_shape():
    shape = (3, 4, 2, 5)
    flat = np.arange(np.prod(shape))
    result = unflatten_joint_sample(tf.constant(flat), shape)
    np.testing.assert_array_equal(np.stack([r.numpy() for r in result]), np.stack(np.unravel_index(flat, shape)))
    with pytest.raises(TypeError, match="'binding_mask_shape' has incorrect type"):
        unflatten_joint_sample(tf.constant(flat), list(shape))


def test_joint_and_masked_probabilities_agree_with_numpy():
    rng = np.random.default_rng(0)
    probs = [softmax(rng.normal(size=(5, k))).astype("float32") for k in (2, 3, 4)]
    for count, subscripts in [(1, "bi->bi"), (2, "bi,bj->bij"), (3, "bi,bj,bk->bijk")]:
        joint = tf_joint_prob_tensor(*[tf.constant(p) for p in probs[:count]])
        np.testing.assert_allclose(joint.numpy(), np.einsum(subscripts, *probs[:count]), rtol=1e-6)
    with pytest.raises(TypeError):
        tf_joint_prob_tensor(probs[0], other=probs[1])
    with pytest.raises(IndexError):
        tf_joint_prob_tensor()

    joint = np.einsum("bi,bj->bij", probs[0], probs[1])
    mask = np.array([[1, 0, 1], [0, 1, 0]])
    expected = joint * mask
    expected /= expected.sum(axis=(1, 2), keepdims=True)
    np.testing.assert_allclose(tf_masked_probs(tf.constant(joint), mask).numpy(), expected, rtol=1e-6)
    with pytest.raises(ValueError, match="Mask shape doesn't match"):
        tf_masked_probs(tf.constant(joint), mask.T)
    with pytest.raises(ValueError, match="allows no combination"):
        tf_masked_probs(tf.constant(joint), np.zeros((2, 3)))


def test_draws_follow_the_renormalised_product_and_skip_forbidden_cells():
    # Column a: 2 categories, column b: 3 categories, indicator of c: present / missing.
    logits_a = np.array([3.0, 0.2, -0.4])
    logits_b = np.array([-1.0, 0.5, 0.0, 1.0])
    logits_c = np.array([0.0, 0.8, -0.3])
    mask = np.zeros((2, 3, 2), dtype=np.int32)
    mask[0, 0, 0] = mask[0, 2, 1] = mask[1, 1, 0] = mask[1, 1, 1] = mask[1, 2, 0] = 1
    n = 40_000
    y_dict = {name: tf.constant(np.tile(x, (n, 1)), dtype=tf.float32) for name, x in [("a", logits_a), ("b", logits_b)]}
    y_dict["c_nan"] = tf.constant(np.tile(logits_c, (n, 1)), dtype=tf.float32)
    y_dict["unused"] = tf.zeros((n, 7))

    result = output_association_tensors(rule(["a", "b"], mask, ["c"]), y_dict)
    assert list(result) == ["a", "b", "c_nan"]
    drawn = np.stack([result[name].numpy() for name in result], axis=1)
    assert drawn.dtype == np.int64 and drawn.shape == (n, 3)
    assert drawn.min() >= 1 and set(np.unique(drawn[:, 2])) <= {1, 2}

    expected = np.einsum("i,j,k->ijk", softmax(logits_a[1:]), softmax(logits_b[1:]), softmax(logits_c[1:])) * mask
    expected /= expected.sum()
    observed = np.zeros(mask.shape)
    np.add.at(observed, tuple((drawn - 1).T), 1.0)
    assert observed[mask == 0].sum() == 0
    np.testing.assert_allclose(observed / n, expected, atol=0.01)

    # The missing-value logit (position 0) plays no part.
    shifted = dict(y_dict, a=y_dict["a"] + tf.constant([50.0, 0.0, 0.0]))
    tf.keras.utils.set_random_seed(3)
    first = output_association_tensors(rule(["a", "b"], mask, ["c"]), y_dict)
    tf.keras.utils.set_random_seed(3)
    second = output_association_tensors(rule(["a", "b"], mask, ["c"]), shifted)
    for name in first:
        np.testing.assert_array_equal(first[name].numpy(), second[name].numpy())


def test_one_column_rule_and_sequence_logits():
    logits = tf.random.normal((4, 6, 5))
    result = output_association_tensors(rule(["a"], [1, 0, 1, 1]), {"a": logits})
    assert result["a"].shape == (24,)
    assert set(result["a"].numpy().tolist()) <= {1, 3, 4}


def test_allowed_cells_of_vanishing_probability_are_still_drawn():
    # Every allowed cell has a probability far below float32's smallest number: only the
    # log-space draw keeps to the allowed cell instead of dividing zero by zero.
    y_dict = {
        "a": tf.constant([[0.0, 0.0, 200.0]] * 50),
        "b": tf.constant([[0.0, 0.0, 200.0]] * 50),
    }
    result = output_association_tensors(rule(["a", "b"], [[1, 0], [0, 0]]), y_dict)
    assert result["a"].numpy().tolist() == [1] * 50 and result["b"].numpy().tolist() == [1] * 50


def test_works_inside_a_graph():
    association = rule(["a", "b"], [[0, 1], [1, 0]])

    @tf.function
    def draw(a, b):
        return output_association_tensors(association, {"a": a, "b": b})

    result = draw(tf.random.normal((100, 3)), tf.random.normal((100, 3)))
    assert set(zip(result["a"].numpy(), result["b"].numpy())) <= {(1, 2), (2, 1)}


@pytest.mark.parametrize(
    "association, y_dict, error, match",
    [
        (rule(["a"], [1, 1]), [("a", tf.zeros((1, 3)))], TypeError, "'y_dict' has incorrect type"),
        (Association(associations=["x", "y"]), {}, ValueError, "without a binding mask"),
        (rule(["a", "x", "y"], np.ones((2, 2, 2))), {"a": tf.zeros((1, 3))}, KeyError, "Column name: x in"),
        (rule(["a"], np.ones((2, 2)), ["c"]), {"a": tf.zeros((1, 3))}, KeyError, "c_nan"),
        (rule(["a"], [1, 1, 1]), {"a": tf.zeros((1, 3))}, ValueError, "Mask shape doesn't match"),
        (rule(["a"], [0, 0]), {"a": tf.zeros((1, 3))}, ValueError, "allows no combination"),
        (
            rule(["a"], [1, 1]),
            {"a": tf.constant([[0.0, 1.0, 0.0], [0.0, np.nan, np.nan]])},
            ValueError,
            r"1 row.*no allowed combination of finite probability.*\(first row: 1\)",
        ),
    ],
)
def test_errors(association, y_dict, error, match):
    with pytest.raises(error, match=match):
        output_association_tensors(association, y_dict)
