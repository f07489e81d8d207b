"""The native kernels (batch normalisation, matrix product) against TensorFlow's own operations on the same inputs."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import BatchNorm, DenseTransformation, kernels


def test_the_kernels_are_built_and_loaded():
    assert kernels.library_path().is_file()
    assert kernels.normalise_batch is not None and kernels.matrix_product is not None


def test_kernels_built_for_another_tensorflow_are_not_loaded(monkeypatch):
    monkeypatch.setattr(tf, "__version__", "0.0.1")
    assert kernels._load() is None


@pytest.mark.parametrize("needed", [{"avx512f", "fma"}, None], ids=["missing-feature", "not-recorded"])
def test_kernels_built_for_processor_features_this_one_lacks_are_not_loaded(monkeypatch, needed):
    built_for = kernels._needed_cpu_features(kernels.library_path())
    assert built_for is not None and built_for <= kernels._cpu_features()  # the library in use fits this processor
    monkeypatch.setattr(kernels, "_needed_cpu_features", lambda path: needed)
    monkeypatch.setattr(kernels, "_cpu_features", lambda: {"fma", "sse2"})
    assert kernels._load() is None


# (rows, inner, columns): shared among threads in uneven blocks, done by the caller alone,
# one row, no rows, an empty inner axis.
_PRODUCT_SHAPES = [(70, 96, 256), (5, 3, 4), (1, 256, 256), (0, 8, 5), (6, 0, 3)]


@pytest.mark.parametrize("shape", _PRODUCT_SHAPES, ids=["blocks", "small", "one-row", "no-rows", "no-inner"])
@pytest.mark.parametrize("transpose_a, transpose_b", [(False, False), (True, False), (False, True), (True, True)])
@pytest.mark.parametrize("shared", [True, False], ids=["shared", "caller-alone"])
def test_matrix_product_matches_tensorflow(shape, transpose_a, transpose_b, shared):
    rows, inner, columns = shape
    rng = np.random.default_rng(rows + inner + columns)
    a = rng.normal(size=(inner, rows) if transpose_a else (rows, inner)).astype("float32")
    b = rng.normal(size=(columns, inner) if transpose_b else (inner, columns)).astype("float32")
    if a.size:
        a[0, 0] = np.inf  # non-finite values pass through as in tf.matmul
    got = kernels.matrix_product(a, b, transpose_a=transpose_a, transpose_b=transpose_b, shared=shared).numpy()
    want = tf.matmul(a, b, transpose_a=transpose_a, transpose_b=transpose_b).numpy()
    assert got.shape == want.shape == (rows, columns)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("transpose_a, transpose_b", [(False, False), (True, False), (False, True), (True, True)])
def test_matrix_product_gradient_matches_tensorflow(transpose_a, transpose_b):
    rng = np.random.default_rng(3)
    a = tf.constant(rng.normal(size=(48, 40) if transpose_a else (40, 48)), tf.float32)
    b = tf.constant(rng.normal(size=(300, 48) if transpose_b else (48, 300)), tf.float32)
    weights = tf.constant(rng.normal(size=(40, 300)), tf.float32)
    grads = []
    for product in (kernels.matrix_product, tf.matmul):
        with tf.GradientTape() as tape:
            tape.watch([a, b])
            loss = tf.reduce_sum(tf.sin(product(a, b, transpose_a=transpose_a, transpose_b=transpose_b)) * weights)
        grads.append(tape.gradient(loss, [a, b]))
    for got, want in zip(*grads):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want.numpy()).max())


@pytest.mark.parametrize(
    "a_shape, b_shape, message",
    [((4,), (4, 2), "must be matrices"), ((3, 4), (5, 2), "do not multiply")],
    ids=["vector", "inner-length"],
)
def test_matrix_product_refuses_inputs_of_the_wrong_shape(a_shape, b_shape, message):
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError), match=message):
        kernels.matrix_product(tf.zeros(a_shape), tf.zeros(b_shape))


def test_dense_layer_trains_alike_with_and_without_the_product_kernel():
    rng = np.random.default_rng(5)
    x = tf.constant(rng.normal(size=(64, 1, 40)), tf.float32)
    weights = tf.constant(rng.normal(size=(64, 1, 48)), tf.float32)
    layer = DenseTransformation("dense", 40, 48, bias=True, corrander=False, activation="tanh")
    layer.build((None, 1, 40))
    runs = []
    for native, shared_weight_gradient in ((True, False), (True, True), (False, False)):
        layer.native_kernel = native
        layer.shared_weight_gradient = shared_weight_gradient

        @tf.function
        def step(x, training):
            with tf.GradientTape() as tape:
                tape.watch(x)
                loss = tf.reduce_sum(layer(x, training=training) * weights)
            return loss, tape.gradient(loss, [x, layer.weight, layer.bias])

        graphs = {training: step.get_concrete_function(x, training).graph for training in (True, False)}
        runs.append(
            {
                "types": {t: {op.type for op in g.get_operations()} for t, g in graphs.items()},
                "gradient products": sorted(
                    (op.get_attr("transpose_a"), op.get_attr("shared"))
                    for op in graphs[True].get_operations()
                    if op.type == "FabrikonMatrixProduct" and "gradient" in op.name
                ),
                "step": step(x, True),
            }
        )
    kernel, kernel_shared, plain = runs
    # In training only, and only where the layer is allowed to.
    assert "FabrikonMatrixProduct" in kernel["types"][True]
    assert "FabrikonMatrixProduct" not in kernel["types"][False] | plain["types"][True]
    # The input's gradient shared among the threads, the weight's (x transposed by the gradient)
    # by its thread alone unless the layer shares it too.
    assert kernel["gradient products"] == [(False, True), (True, False)]
    assert kernel_shared["gradient products"] == [(False, True), (True, True)]
    for run in (kernel, kernel_shared):
        np.testing.assert_allclose(run["step"][0], plain["step"][0], rtol=1e-5)
        for got, want in zip(run["step"][1], plain["step"][1]):
            np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


def _reference(x, scale, offset, epsilon):
    # In float64, so that the reference's own rounding (x·a - mean·a cancels where a is
    # large, as for a single row) does not count against the kernel.
    x, scale, offset = (tf.cast(t, tf.float64) for t in (x, scale, offset))
    axes = list(range(x.shape.rank - 1))
    mean, variance = tf.nn.moments(x, axes=axes)
    return tf.nn.batch_normalization(x, mean, variance, offset, scale, epsilon), mean, variance


@pytest.mark.parametrize("relu", [False, True], ids=["plain", "rectified"])
@pytest.mark.parametrize(
    "shape, epsilon",
    [((37, 11), 1e-6), ((5, 3, 4), 1e-3), ((1, 4), 1e-6), ((256, 64), 1e-6)],
    ids=["matrix", "three-axes", "one-row", "wide"],
)
def test_normalisation_and_gradient_match_tensorflow(shape, epsilon, relu):
    rng = np.random.default_rng(len(shape) + shape[-1])
    x = tf.constant(rng.normal(3.0, 2.0, shape), tf.float32)
    scale = tf.constant(rng.normal(1.0, 0.5, shape[-1]), tf.float32)
    offset = tf.constant(rng.normal(0.0, 1.0, shape[-1]), tf.float32)
    weights = tf.constant(rng.normal(size=shape), tf.float32)
    with tf.GradientTape(persistent=True) as tape:
        tape.watch([x, scale, offset])
        y, mean, variance, inverse = kernels.normalise_batch(x, scale, offset, epsilon=epsilon, relu=relu)
        expected, expected_mean, expected_variance = _reference(x, scale, offset, epsilon)
        if relu:
            expected = tf.nn.relu(expected)
        # A loss that is not linear in y, so that every term of the gradient counts.
        loss = tf.reduce_sum(tf.sin(y) * weights)
        expected_loss = tf.reduce_sum(tf.sin(expected) * tf.cast(weights, tf.float64))
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(mean, expected_mean, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(variance, expected_variance, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(inverse, 1.0 / np.sqrt(expected_variance.numpy() + epsilon), rtol=1e-5)
    for got, want in zip(tape.gradient(loss, [x, scale, offset]), tape.gradient(expected_loss, [x, scale, offset])):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want.numpy()).max())


@pytest.mark.parametrize(
    "x_shape, scale_size, message",
    [((4,), 4, "at least two axes"), ((3, 4), 5, "input 1 must be a vector of 4 values")],
    ids=["one-axis", "scale-length"],
)
def test_refuses_inputs_of_the_wrong_shape(x_shape, scale_size, message):
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError), match=message):
        kernels.normalise_batch(tf.zeros(x_shape), tf.ones(scale_size), tf.zeros(scale_size), epsilon=1e-6)


@pytest.mark.parametrize("relu", [False, True], ids=["plain", "rectified"])
def test_batch_norm_trains_alike_with_and_without_the_kernel(relu):
    rng = np.random.default_rng(7)
    x = tf.constant(rng.normal(2.0, 3.0, (16, 1, 6)), tf.float32)
    weights = tf.constant(rng.normal(size=(16, 1, 6)), tf.float32)
    runs = []
    for native in (True, False):
        layer = BatchNorm(6)
        layer.native_kernel = native
        layer.bn.gamma.assign(rng.normal(1.0, 0.3, 6).astype("float32") if native else runs[0]["gamma"])

        @tf.function
        def step(x, layer=layer):
            with tf.GradientTape() as tape:
                tape.watch(x)
                loss = tf.reduce_sum(tf.tanh(layer(x, training=True, relu=relu)) * weights)
            return loss, tape.gradient(loss, [x, layer.bn.gamma, layer.bn.beta])

        _, grads = step(x)
        step(x * 2.0 + 1.0)  # the moving statistics move twice
        runs.append(
            {
                "gamma": layer.bn.gamma.numpy(),
                "grads": [g.numpy() for g in grads],
                "moving": (layer.bn.moving_mean.numpy(), layer.bn.moving_variance.numpy()),
                "inference": layer(x, training=False, relu=relu).numpy(),
                "graph": [op.type for op in step.get_concrete_function(x).graph.get_operations()],
            }
        )
    kernel, plain = runs
    assert "FabrikonNormaliseBatch" in kernel["graph"] and "FabrikonNormaliseBatch" not in plain["graph"]
    for got, want in zip(kernel["grads"], plain["grads"]):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
    for got, want in zip(kernel["moving"], plain["moving"]):
        np.testing.assert_allclose(got, want, rtol=1e-5)
    np.testing.assert_allclose(kernel["inference"], plain["inference"], rtol=1e-5, atol=1e-5)


_SEED = tf.constant([12345, -678], tf.int64)


@pytest.mark.parametrize("rate", [0.0, 0.2, 0.7])
def test_dropout_keeps_its_share_and_scales_as_tensorflow_does(rate):
    x = tf.constant(np.random.default_rng(0).normal(size=(256, 257)), tf.float32)
    x = tf.tensor_scatter_nd_update(x, [[0, 0], [0, 1]], [np.nan, np.nan])
    y, keep = kernels.dropout(x, _SEED, rate)
    y, keep, x = y.numpy(), keep.numpy(), x.numpy()
    n = keep.size
    assert abs(keep.mean() - (1 - rate)) < 4 * np.sqrt(rate * (1 - rate) / n) + 1e-12
    np.testing.assert_allclose(y[keep], x[keep] / (1 - rate), rtol=1e-6)
    assert (y[~keep] == 0).all()  # a value not a number is dropped too, as by a selection
    # The two halves of a drawn word decide neighbouring values: independently.
    if rate:
        pairs = keep.ravel()[: n // 2 * 2].reshape(-1, 2).astype(float)
        assert abs(np.corrcoef(pairs.T)[0, 1]) < 0.02
    again, _ = kernels.dropout(x, _SEED, rate)
    np.testing.assert_array_equal(again.numpy(), y)
    if rate:
        other = kernels.dropout(x, tf.constant([12345, -677], tf.int64), rate)[1].numpy()
        assert (other != keep).mean() > 0.2


def test_dropout_gradient_flows_where_values_were_kept():
    x = tf.constant(np.random.default_rng(1).normal(size=(64, 33)), tf.float32)
    weights = tf.constant(np.random.default_rng(2).normal(size=(64, 33)), tf.float32)
    with tf.GradientTape() as tape:
        tape.watch(x)
        y, keep = kernels.dropout(x, _SEED, 0.3)
        loss = tf.reduce_sum(y * weights)
    want = np.where(keep.numpy(), weights.numpy() / np.float32(0.7), 0.0)
    np.testing.assert_allclose(tape.gradient(loss, x).numpy(), want, rtol=1e-6)


def test_standard_normal_draws_follow_the_normal_distribution():
    from scipy import stats

    z = kernels.standard_normal([400, 501], _SEED).numpy()
    assert z.shape == (400, 501) and np.isfinite(z).all()
    flat = z.ravel()
    assert abs(flat.mean()) < 4 / np.sqrt(flat.size) and abs(flat.std() - 1) < 0.01
    assert stats.kstest(flat, "norm").pvalue > 1e-3
    for bound, share in [(1.96, 0.05), (3.0, 0.0027)]:
        assert abs((np.abs(flat) > bound).mean() - share) < 4 * np.sqrt(share / flat.size)
    # Neighbours (the two numbers of a pair, and consecutive pairs) are uncorrelated.
    for lag in (1, 2):
        assert abs(np.corrcoef(flat[:-lag], flat[lag:])[0, 1]) < 0.01
    np.testing.assert_array_equal(kernels.standard_normal([400, 501], _SEED).numpy(), z)
    assert kernels.standard_normal([0, 3], _SEED).shape == (0, 3)
    assert kernels.standard_normal([3], _SEED).shape == (3,)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kernels.dropout(tf.ones((2, 2)), _SEED, 1.0), r"rate must lie in \[0, 1\), got 1"),
        (lambda: kernels.dropout(tf.ones((2, 2)), _SEED, -0.1), r"rate must lie in \[0, 1\)"),
        (lambda: kernels.dropout(tf.ones((2, 2)), tf.constant([1, 2, 3], tf.int64), 0.5), "seed must be a vector"),
        (lambda: kernels.standard_normal([2, -1], _SEED), "negative length"),
    ],
    ids=["rate-one", "rate-negative", "seed-length", "negative-shape"],
)
def test_draws_refuse_arguments_out_of_range(call, message):
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError), match=message):
        call()


def _tracked_reference(quantiles, x, present, levels, step):
    # Each column's present numbers sorted downward, interpolated at every level's
    # position q (m + 1) - 1 counted from the top; fewer than two numbers keep the row.
    result = quantiles.astype(np.float64)
    for c in range(x.shape[0]):
        ordered = np.sort(x[c][present[c] > 0].astype(np.float64))[::-1]
        m = len(ordered)
        if m < 2:
            continue
        position = np.clip(levels * (m + 1) - 1, 0, m - 1)
        below = np.floor(position).astype(int)
        upper, lower = ordered[below], ordered[np.minimum(below + 1, m - 1)]
        result[c] += step * (upper + (position - below) * (lower - upper) - result[c])
    return result


def test_tracked_quantiles_move_toward_each_columns_present_numbers():
    rng = np.random.default_rng(11)
    rows, levels = 40, (1.0 - (np.arange(8) + 0.5) / 8).astype("float32")
    x = rng.normal(0.0, [[1.0], [100.0], [1.0], [1.0], [1.0]], (5, rows)).astype("float32")
    x[4, :20] = 2.5  # ties
    present = np.ones((5, rows), "float32")
    present[1, rng.random(rows) < 0.3] = 0.0  # some missing
    present[2] = 0.0  # none present: kept
    present[3] = 0.0
    present[3, 7] = 1.0  # one present: kept
    start = rng.normal(size=(5, 8)).astype("float32")
    quantiles = tf.Variable(start)

    @tf.function
    def update(step):
        before = quantiles.read_value()  # shares the variable's buffer until the update
        kernels.track_quantiles(quantiles.handle, x, present, levels, step)
        return before

    before = update(tf.constant(0.25))
    np.testing.assert_array_equal(before.numpy(), start)
    expected = _tracked_reference(start, x, present, levels, 0.25)
    np.testing.assert_allclose(quantiles.numpy(), expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(quantiles.numpy()[2:4], start[2:4])


@pytest.mark.parametrize(
    "shapes, message",
    [
        (((2, 8), (2, 5), (2, 4), (8,)), "x must be a matrix .* and present of its shape"),
        (((2, 8), (2, 5), (2, 5), (8, 1)), "levels must be a vector"),
        (((3, 8), (2, 5), (2, 5), (8,)), r"quantiles must be float32 of shape \[2,8\]"),
    ],
    ids=["present-shape", "levels-rank", "quantiles-shape"],
)
def test_tracked_quantiles_refuse_inputs_that_do_not_fit(shapes, message):
    quantiles_shape, x_shape, present_shape, levels_shape = shapes
    quantiles = tf.Variable(tf.zeros(quantiles_shape))
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError), match=message):
        kernels.track_quantiles(
            quantiles.handle, tf.zeros(x_shape), tf.ones(present_shape), tf.zeros(levels_shape), tf.constant(0.5)
        )
    np.testing.assert_array_equal(quantiles.numpy(), np.zeros(quantiles_shape))
