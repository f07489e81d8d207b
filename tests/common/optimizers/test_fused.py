"""Adam's updates as one native operation per variable, against Keras's own Adam on the same steps."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.optimizers import fused
from fabrikon.common.transformations import kernels

pytestmark = pytest.mark.tf_kernels


def _variables(seed):
    rng = np.random.default_rng(seed)
    return [
        tf.Variable(rng.normal(size=(6, 5)).astype("float32"), name="weight"),
        tf.Variable(rng.normal(size=(5,)).astype("float32"), name="bias"),
        tf.Variable(rng.normal(size=(7, 3)).astype("float32"), name="embedding"),
    ]


def _loss(variables, x, step):
    weight, bias, embedding = variables
    rows = tf.gather(embedding, [0, 2, 2, 6])  # a sparse gradient, with a repeated row
    return tf.reduce_sum(tf.sin(tf.matmul(x, weight) + bias) ** 2) * (1.0 + step) + tf.reduce_sum(rows**3)


def _train(apply, optimizer, steps):
    variables = _variables(0)

    @tf.function
    def step(x, k):
        with tf.GradientTape() as tape:
            loss = _loss(variables, x, k)
        apply(optimizer, list(zip(tape.gradient(loss, variables), variables)))

    for k in range(steps):
        x = np.random.default_rng(100 + k).normal(size=(4, 6)).astype("float32")
        step(tf.constant(x), tf.constant(float(k)))
    index = [optimizer._index_dict[optimizer._var_key(v)] for v in variables]
    moments = [(optimizer._momentums[i].numpy(), optimizer._velocities[i].numpy()) for i in index]
    return [v.numpy() for v in variables], moments, int(optimizer.iterations.numpy())


# No clipping, a norm every gradient is clipped to, one only the large gradients exceed.
@pytest.mark.parametrize("clipnorm", [None, 0.05, 3.0], ids=["unclipped", "clipped", "partly-clipped"])
def test_updates_match_keras_adam(clipnorm):
    def keras_apply(optimizer, pairs):
        optimizer.apply_gradients(pairs)

    settings = dict(learning_rate=0.01, clipnorm=clipnorm)
    want = _train(keras_apply, tf.keras.optimizers.Adam(**settings), 5)
    got = _train(fused.apply_gradients, tf.keras.optimizers.Adam(**settings), 5)
    assert got[2] == want[2] == 5
    for got_variable, want_variable in zip(got[0], want[0]):
        np.testing.assert_allclose(got_variable, want_variable, rtol=1e-5, atol=1e-6)
    for (got_m, got_v), (want_m, want_v) in zip(got[1], want[1]):
        np.testing.assert_allclose(got_m, want_m, rtol=1e-5, atol=1e-7)
        np.testing.assert_allclose(got_v, want_v, rtol=1e-5, atol=1e-9)


def test_a_value_read_before_the_update_keeps_the_old_values():
    variable = tf.Variable(np.arange(6, dtype="float32").reshape(2, 3))
    optimizer = tf.keras.optimizers.Adam(learning_rate=0.5)

    @tf.function
    def step():
        before = variable.read_value()  # shares the variable's buffer until the update
        fused.apply_gradients(optimizer, [(tf.ones((2, 3)), variable)])
        return before, variable.read_value()

    before, after = step()
    np.testing.assert_array_equal(before.numpy(), np.arange(6).reshape(2, 3))
    np.testing.assert_allclose(after.numpy(), np.arange(6).reshape(2, 3) - 0.5, rtol=1e-5)


def test_a_gradient_that_is_not_a_number_spreads_as_in_keras():
    results = []
    for apply in (lambda o, p: o.apply_gradients(p), fused.apply_gradients):
        variable = tf.Variable([1.0, 2.0, 3.0])
        apply(tf.keras.optimizers.Adam(clipnorm=1.0), [(tf.constant([0.5, np.nan, 0.5]), variable)])
        results.append(variable.numpy())
    assert np.isnan(results[0]).all() and np.isnan(results[1]).all()


def test_variables_without_gradients_are_left_alone():
    variables = [tf.Variable([1.0, 2.0]), tf.Variable([3.0])]
    optimizer = tf.keras.optimizers.Adam(learning_rate=0.1)
    fused.apply_gradients(optimizer, [(tf.constant([1.0, -1.0]), variables[0]), (None, variables[1])])
    np.testing.assert_allclose(variables[0].numpy(), [0.9, 2.1], rtol=1e-5)
    assert variables[1].numpy() == [3.0] and int(optimizer.iterations.numpy()) == 1


class _OwnAdam(tf.keras.optimizers.Adam):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda: tf.keras.optimizers.Adam(amsgrad=True),
        lambda: tf.keras.optimizers.Adam(weight_decay=0.01),
        lambda: tf.keras.optimizers.Adam(global_clipnorm=1.0),
        lambda: tf.keras.optimizers.Adam(clipvalue=1.0),
        lambda: tf.keras.optimizers.Adam(use_ema=True),
        lambda: tf.keras.optimizers.Adadelta(),
        lambda: _OwnAdam(),
        lambda: tf.keras.optimizers.Adam(tf.keras.optimizers.schedules.ExponentialDecay(0.1, 1, 0.5)),
    ],
    ids=["amsgrad", "weight-decay", "global-clipnorm", "clipvalue", "ema", "adadelta", "subclass", "schedule"],
)
def test_optimizers_the_fused_update_does_not_cover_are_refused(make):
    optimizer = make()
    assert not fused.fused_updates_apply(optimizer)
    with pytest.raises(ValueError, match="plain Keras Adam"):
        fused.apply_gradients(optimizer, [(tf.ones(2), tf.Variable([1.0, 2.0]))])


def test_without_the_kernels_adam_is_not_fused(monkeypatch):
    assert fused.fused_updates_apply(tf.keras.optimizers.Adam(clipnorm=1.0))
    monkeypatch.setattr(kernels, "apply_adam", None)
    assert not fused.fused_updates_apply(tf.keras.optimizers.Adam(clipnorm=1.0))


@pytest.mark.parametrize(
    "variable, gradient, message",
    [
        (np.zeros((2, 3), "float32"), np.zeros((3, 2), "float32"), r"shape \[2,3\], the gradient \[3,2\]"),
        (np.zeros(3, "float64"), np.zeros(3, "float32"), "must be float32, got double"),
    ],
    ids=["shape", "dtype"],
)
def test_the_kernel_refuses_a_gradient_that_does_not_fit(variable, gradient, message):
    x, m, v = (tf.Variable(variable) for _ in range(3))
    scalar = tf.constant(0.1)
    with pytest.raises(tf.errors.InvalidArgumentError, match=message):
        kernels.apply_adam(x.handle, m.handle, v.handle, gradient, scalar, scalar, scalar, scalar, scalar)


@pytest.mark.parametrize(
    "values, rows, message",
    [
        (np.ones((2, 3), "float32"), [0, 4], "row 4 at position 1 is not a row of the variable's 4"),
        (np.ones((2, 3), "float32"), [0, -1], "row -1 at position 1"),
        (np.ones((2, 2), "float32"), [0, 1], r"the values have shape \[2,2\], the variable \[4,3\]"),
        (np.ones((3, 3), "float32"), [0, 1], "one per row of rows"),
    ],
    ids=["row-past-the-end", "negative-row", "width", "count"],
)
def test_the_rows_kernel_refuses_rows_that_do_not_fit(values, rows, message):
    x, m, v = (tf.Variable(np.zeros((4, 3), "float32")) for _ in range(3))
    scalar = tf.constant(0.1)
    with pytest.raises(tf.errors.InvalidArgumentError, match=message):
        kernels.apply_adam_rows(x.handle, m.handle, v.handle, values, tf.constant(rows, tf.int64), *[scalar] * 5)
    np.testing.assert_array_equal(x.numpy(), 0)  # nothing written


def test_the_kernel_refuses_one_variable_as_its_own_moment():
    x = tf.Variable([1.0, 2.0])
    scalar = tf.constant(0.1)
    with pytest.raises(tf.errors.InvalidArgumentError, match="three variables"):
        kernels.apply_adam(x.handle, x.handle, tf.Variable([0.0, 0.0]).handle, [1.0, 1.0], *[scalar] * 5)
