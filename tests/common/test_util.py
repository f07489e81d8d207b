"""Names that TensorFlow and Keras accept, and initializers by name."""

import re

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.util import ORTHOGONAL_SMALL_GAIN, get_initializer, make_tf_compatible

# TensorFlow's own rule for a top-level scope name; the slash is left out since it nests scopes.
_TF_SCOPE = re.compile(r"[A-Za-z0-9.][A-Za-z0-9_.\-]*")

AWKWARD = ["age group", "a/b", "a b", "a_b_", "_id", "__", "-x", "", "Größe", "x>y", "a\\b", "tab\there", "é"]


@pytest.mark.parametrize("name", ["age", "mlp-encoder", "age.loss", "Dense_0", "3col", ".hidden", "a_b_"])
def test_acceptable_names_are_kept(name):
    assert make_tf_compatible(name) == name


@pytest.mark.parametrize("name", AWKWARD)
def test_awkward_names_become_acceptable_in_graphs_and_models(name):
    safe = make_tf_compatible(name)
    assert _TF_SCOPE.fullmatch(safe)
    assert make_tf_compatible(safe) == safe

    @tf.function
    def scoped():
        with tf.name_scope(safe):
            return tf.identity(1.0, name="out")

    graph = scoped.get_concrete_function().graph
    assert f"{safe}/out" in [op.name for op in graph.get_operations()]

    inputs = tf.keras.Input(shape=(2,))
    model = tf.keras.Model(inputs, tf.keras.layers.Dense(1, name=safe)(inputs))
    assert model.get_layer(safe) is not None


def test_distinct_names_stay_distinct():
    names = ["a b", "a/b", "a_b", "a-b", "_a_b", "a\\b", "a  b"]
    assert len({make_tf_compatible(n) for n in names}) == len(names)


def test_name_must_be_text():
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        make_tf_compatible(3)


@pytest.mark.parametrize(
    "name, kind",
    [
        ("glorot-normal", tf.keras.initializers.GlorotNormal),
        ("zeros", tf.keras.initializers.Zeros),
        ("orthogonal-small", tf.keras.initializers.Orthogonal),
    ],
)
def test_initializers_by_name(name, kind):
    first, second = get_initializer(name), get_initializer(name)
    assert isinstance(first, kind)
    assert first is not second


def test_orthogonal_small_has_orthogonal_short_columns():
    tf.keras.utils.set_random_seed(0)
    w = get_initializer("orthogonal-small")(shape=(6, 4)).numpy()
    np.testing.assert_allclose(w.T @ w, ORTHOGONAL_SMALL_GAIN**2 * np.eye(4), atol=1e-6)


def test_unknown_initializer_name_is_refused():
    with pytest.raises(
        ValueError, match="'name' must be one of 'glorot-normal', 'zeros', 'orthogonal-small', got 'glorot_normal'"
    ):
        get_initializer("glorot_normal")
