"""Categorical values: sizes, the weighted cross-entropy, outputs and sampling, the sampled variant and saved forms."""

import math

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.values import CategoricalValue, SampledCategoricalValue, Value, compute_embedding_size
from fabrikon.common.values.categorical import draw_classes
from fabrikon.config import CategoricalConfig
from saved_forms import assert_plain_form


def reference_loss(y, xs, frequencies, weight=1.0, temperature=1.0):
    """The loss in plain numpy: weight * cross-entropy(softmax(y / T)) / sqrt(max(freq, 1e-6)), 0 for class 0."""
    scaled = y / temperature
    log_softmax = scaled - scaled.max(-1, keepdims=True)
    log_softmax -= np.log(np.exp(log_softmax).sum(-1, keepdims=True))
    cross_entropy = -np.take_along_axis(log_softmax, xs[..., None], axis=-1)[..., 0]
    class_weights = 1.0 / np.sqrt(np.maximum(np.asarray(frequencies)[xs], 1e-6))
    return weight * cross_entropy * (xs != 0) * class_weights


@pytest.mark.parametrize(
    "num_categories, similarity_based, expected",
    [(0, True, 0), (1, True, 1), (2, True, 2), (3, True, 2), (4, True, 3), (7, True, 4), (10, True, 4)]
    + [(20, True, 6), (100, True, 9), (1000, True, 13), (0, False, 0), (-3, False, -3), (10, False, 10)],
)
def test_compute_embedding_size(num_categories, similarity_based, expected):
    assert compute_embedding_size(num_categories, similarity_based=similarity_based) == expected


def test_compute_embedding_size_refusals():
    with pytest.raises(TypeError, match="'num_categories' has incorrect type"):
        compute_embedding_size(True)
    with pytest.raises(ValueError):
        compute_embedding_size(-1, similarity_based=True)


@pytest.mark.parametrize(
    "cls, num_categories, kwargs, embedding_size, initialization",
    [
        (CategoricalValue, 10, {}, 11, "orthogonal-small"),
        (CategoricalValue, 10, {"similarity_based": True}, 4, "glorot-normal"),
        (CategoricalValue, 1, {"similarity_based": True}, 2, "glorot-normal"),
        (CategoricalValue, 1000, {"similarity_based": True}, 13, "glorot-normal"),
        (CategoricalValue, 10, {"embedding_size": 0}, 0, "orthogonal-small"),
        (SampledCategoricalValue, 5, {}, 6, "orthogonal-small"),
        (SampledCategoricalValue, 5, {"similarity_based": True}, 3, "glorot-normal"),
        (SampledCategoricalValue, 5, {"embedding_size": 2}, 2, "orthogonal-small"),
    ],
)
def test_sizes_and_weights(cls, num_categories, kwargs, embedding_size, initialization):
    value = cls("colour", num_categories, **kwargs)
    assert (value.embedding_size, value.embedding_initialization) == (embedding_size, initialization)
    assert value.learned_input_size() == embedding_size
    assert value.learned_output_size() == value.num_categories_with_nan == num_categories + 1
    assert value.dtype == "int64" and value.input_tensors()["colour"].dtype == tf.int64
    assert value.embeddings_mu.shape == (num_categories + 1, embedding_size)
    np.testing.assert_array_equal(value.frequencies.numpy(), np.ones(num_categories + 1))
    assert not value.frequencies.trainable
    if cls is SampledCategoricalValue:
        assert value.embeddings_sigma.shape == value.embeddings_mu.shape
        # The embedding table first, then the Gaussian's variables; embeddings_sigma is not regularised.
        gaussian = value.gaussian.regularization_losses
        assert value.regularization_losses == [value.embeddings_mu, *gaussian] and len(gaussian) == 4
    else:
        assert value.regularization_losses == [value.embeddings_mu]


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"name": None, "num_categories": 3}, TypeError, "'name' has incorrect type"),
        ({"name": "c", "num_categories": True}, TypeError, "'num_categories' has incorrect type"),
        ({"name": "c", "num_categories": np.int64(3)}, TypeError, "'num_categories' has incorrect type"),
        ({"name": "c", "num_categories": 3, "embedding_size": 2.0}, TypeError, "'embedding_size' has incorrect"),
        ({"name": "c", "num_categories": 2, "frequencies": (0.2, 0.3, 0.5)}, TypeError, "'frequencies' has"),
        ({"name": "c", "num_categories": 2, "frequencies": np.ones(3)}, TypeError, "'frequencies' has"),
        ({"name": "c", "num_categories": 0}, ValueError, "'num_categories' of categorical value 'c' must be at"),
        ({"name": "c", "num_categories": 2, "frequencies": [0.5, 0.5]}, ValueError, "must hold 3 numbers"),
        (
            {"name": "c", "num_categories": 2, "config": CategoricalConfig(temperature=0.0)},
            ValueError,
            "temperature of categorical value 'c' must be positive",
        ),
    ],
)
@pytest.mark.parametrize("cls", [CategoricalValue, SampledCategoricalValue])
def test_constructor_refusals(cls, kwargs, error, match):
    with pytest.raises(error, match=match):
        cls(**kwargs)


@pytest.mark.parametrize(
    "frequencies, config",
    [
        (None, CategoricalConfig()),
        ([0.1, 0.6, 0.3, 0.0], CategoricalConfig()),
        ([0.0, 0.5, 0.25, 0.25], CategoricalConfig(categorical_weight=2.5, temperature=0.5)),
    ],
)
def test_loss_matches_the_plain_form(frequencies, config):
    rng = np.random.default_rng(0)
    value = CategoricalValue("c", 3, frequencies=frequencies, config=config)
    y = rng.normal(size=(6, 1, 4)).astype("float32") * 3
    xs = np.array([[0], [1], [2], [3], [3], [2]])
    loss = value.loss(y=tf.constant(y), xs=tf.constant(xs))
    assert loss.shape == (6, 1) and loss.dtype == tf.float32
    expected = reference_loss(y, xs, frequencies or [1.0] * 4, config.categorical_weight, config.temperature)
    np.testing.assert_allclose(loss.numpy(), expected, rtol=1e-5)
    # Missing rows weigh nothing whatever their logits; a class of frequency 0 weighs 1000.
    assert loss.numpy()[0, 0] == 0.0
    if frequencies and frequencies[3] == 0.0:
        uniform = value.loss(y=tf.zeros((1, 4)), xs=tf.constant([3]))
        assert float(uniform[0]) == pytest.approx(1000.0 * math.log(4), rel=1e-5)


def test_outputs_never_produce_the_missing_class():
    value = CategoricalValue("c", 3)
    y = tf.constant([[9.0, 1.0, 2.0, 0.0], [9.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 5.0]])
    assert value.output_tensors(y, sample=False).numpy().tolist() == [2, 1, 3]
    # Passing inputs through gives them back; index 0 comes back as the first category.
    xs = tf.constant([[1], [2], [3], [0]], dtype=tf.int64)
    through = value.pass_x_to_y(xs)
    assert through.shape == (4, 1, 4) and through.dtype == tf.float32
    assert value.output_tensors(through, sample=False).numpy().tolist() == [1, 2, 3, 1]
    sampled = value.output_tensors(through, sample=True, unused_option=1).numpy()
    assert sampled.dtype == np.int64 and sampled[:3].tolist() == [1, 2, 3] and sampled[3] in (1, 2, 3)
    # Three axes of logits give one class per row and step.
    assert value.output_tensors(tf.random.normal((5, 2, 4))).shape == (10,)


@pytest.mark.parametrize(
    "shares, frequencies, temperature",
    [
        ([0.5, 0.3, 0.2], None, 1.0),
        ([0.5, 0.3, 0.2], None, 2.0),
        ([0.7, 0.25, 0.05], [0.2, 0.56, 0.2, 0.04], 1.0),
        ([0.7, 0.25, 0.05], [0.2, 0.56, 0.2, 0.04], 0.5),
    ],
)
def test_sampled_shares_follow_what_the_loss_fits(shares, frequencies, temperature):
    """Logits at the loss's optimum for the shares q are T * log(q * w); sampling must give back q."""
    value = CategoricalValue("c", 3, frequencies=frequencies, config=CategoricalConfig(temperature=temperature))
    class_weights = 1.0 / np.sqrt(np.maximum(np.asarray(frequencies or [1.0] * 4)[1:], 1e-6))
    optimum = np.log(np.asarray(shares) * class_weights)
    logits = np.concatenate([[-30.0], temperature * optimum]).astype("float32")
    # The optimum minimises the expected loss over the classes.
    probe = np.tile(logits, (3, 1))
    gradient = tf.constant(probe)
    with tf.GradientTape() as tape:
        tape.watch(gradient)
        expected_loss = tf.reduce_sum(value.loss(y=gradient, xs=tf.constant([1, 2, 3])) * shares)
    np.testing.assert_allclose(tape.gradient(expected_loss, gradient).numpy()[:, 1:].sum(0), 0.0, atol=1e-5)

    drawn = value.output_tensors(tf.constant(np.tile(logits, (20_000, 1)))).numpy()
    observed = np.bincount(drawn, minlength=4)[1:] / len(drawn)
    np.testing.assert_allclose(observed, shares, atol=0.015)


def _row_logits(rows, classes, seed):
    logits = 2.0 * np.random.default_rng(seed).normal(size=(rows, classes))
    if classes > 2:
        logits[::3, 1] = -np.inf  # a class some rows never take
        logits[1::5] = np.where(np.arange(classes) == classes - 1, 0.0, -np.inf)  # rows certain of the last class
    return logits.astype("float32")


def _softmax(logits):
    exp = np.exp(logits - logits.max(axis=1, keepdims=True))
    return exp / exp.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("classes", [2, 3, 7, 16])
def test_drawn_classes_follow_every_rows_probabilities(classes):
    """Over many draws each row's class shares are its softmax probabilities, as for independent draws."""
    logits = _row_logits(150, classes, seed=classes)
    probabilities = _softmax(logits)
    draw = tf.function(draw_classes)
    tf.random.set_seed(0)
    draws = 1_500
    counts = np.zeros_like(probabilities)
    for _ in range(draws):
        counts[np.arange(len(logits)), draw(logits).numpy()] += 1
    assert counts[probabilities == 0].sum() == 0
    assert (counts[probabilities == 1] == draws).all()
    # Standardised errors of every row and class: mean square near 1, none far out.
    spread = np.sqrt(probabilities * (1 - probabilities) / draws)
    errors = ((counts / draws - probabilities) / np.where(spread > 0, spread, 1.0))[probabilities > 0.01]
    assert np.mean(errors**2) == pytest.approx(1.0, abs=0.3)
    assert np.abs(errors).max() < 5.0


@pytest.mark.parametrize("classes", [2, 5, 10])
def test_class_counts_stay_close_to_the_sums_of_probabilities(classes):
    """The counts of every class vary far less than those of independent draws; two classes: within one row."""
    logits = _row_logits(2_000, classes, seed=1)
    expected = _softmax(logits).sum(axis=0)
    tf.random.set_seed(1)
    draw = tf.function(draw_classes)
    largest = [np.abs(np.bincount(draw(logits).numpy(), minlength=classes) - expected).max() for _ in range(40)]
    independent = [
        np.abs(np.bincount(tf.random.categorical(logits, 1)[:, 0].numpy(), minlength=classes) - expected).max()
        for _ in range(40)
    ]
    if classes == 2:
        assert max(largest) <= 1.0
    assert np.median(largest) < 0.8 * np.median(independent), (np.median(largest), np.median(independent))


def test_identical_rows_give_counts_within_a_row_per_halving():
    logits = np.tile(np.log([0.05, 0.15, 0.3, 0.1, 0.4]).astype("float32"), (1_001, 1))
    tf.random.set_seed(2)
    for _ in range(20):
        counts = np.bincount(draw_classes(logits).numpy(), minlength=5)
        assert np.abs(counts - 1_001 * np.array([0.05, 0.15, 0.3, 0.1, 0.4])).max() <= 3.0


@pytest.mark.parametrize("rows, classes", [(0, 4), (1, 4), (3, 1), (5, 2)])
def test_draw_classes_edges(rows, classes):
    drawn = tf.function(draw_classes)(tf.zeros((rows, classes))).numpy()
    assert drawn.dtype == np.int64 and drawn.shape == (rows,) and ((drawn >= 0) & (drawn < classes)).all()


@pytest.mark.parametrize("bad", [np.nan, -np.inf])
def test_a_row_without_probabilities_does_not_upset_the_others(bad):
    logits = np.zeros((201, 2), dtype="float32")
    logits[100] = bad
    tf.random.set_seed(3)
    for _ in range(10):
        drawn = tf.function(draw_classes)(logits).numpy()
        others = np.delete(drawn, 100)
        assert abs(int((others == 0).sum()) - 100) <= 1


def test_config_round_trips_for_both_classes():
    for cls in [CategoricalValue, SampledCategoricalValue]:
        config = CategoricalConfig(categorical_weight=0.5, temperature=2.0)
        value = cls("colour", 4, similarity_based=True, frequencies=[0.0, 0.4, 0.3, 0.2, 0.1], config=config)
        value.frequencies.assign([0.1, 0.3, 0.3, 0.2, 0.1])
        saved = value.get_config()
        assert saved == {
            "name": "colour",
            "num_categories": 4,
            "similarity_based": True,
            "embedding_size": 3,
            "frequencies": pytest.approx([0.1, 0.3, 0.3, 0.2, 0.1]),
            "config": {"categorical_weight": 0.5, "temperature": 2.0},
        }
        assert_plain_form(value.to_dict())
        rebuilt = cls.from_config(saved)
        assert type(rebuilt) is cls and rebuilt.get_config() == saved
        assert (rebuilt.weight, rebuilt.temperature) == (0.5, 2.0)
    for broken, error in [(None, TypeError), ({"name": "c", "num_categories": 2}, KeyError)]:
        with pytest.raises(error):
            CategoricalValue.from_config(broken)
    with pytest.raises(TypeError):
        CategoricalValue.from_config({"name": "c", "num_categories": 2, "config": None})


@pytest.mark.parametrize(
    "value, text",
    [
        (CategoricalValue("c", 10), "categorical_value10-11"),
        (CategoricalValue("c", 10, similarity_based=True), "categorical_value10-4-similarity"),
        (SampledCategoricalValue("c", 5), "sampledcategorical_value5-6"),
    ],
)
def test_text_form(value, text):
    assert str(value) == text


def test_sampled_input_is_a_fresh_draw():
    value = SampledCategoricalValue("c", 5)
    xs = tf.constant([[1], [2], [0]], dtype=tf.int64)
    first, second = value(xs), value(xs)
    assert first.shape == second.shape == (3, 1, value.learned_input_size())
    assert not np.allclose(first.numpy(), second.numpy())


def reference_kl(mu, sigma, xs):
    cov = np.maximum(sigma**2, 1e-6)
    rows = (-np.log(cov) + mu**2 + cov - 1.0).sum(-1)
    return (xs != 0) * 0.5 * rows.mean()


def test_kl_term_matches_the_plain_form():
    value = SampledCategoricalValue("c", 3, embedding_size=4)
    xs = tf.constant([0, 1, 2, 3, 3], dtype=tf.int64)
    mu, sigma = value.gaussian(tf.nn.embedding_lookup(value.embeddings_mu, xs))
    kl = value.kl_loss(xs)
    np.testing.assert_allclose(kl.numpy(), reference_kl(mu.numpy(), sigma.numpy(), xs.numpy()), rtol=1e-5)
    # Rows of class 0 enter the batch mean but carry 0 themselves.
    assert kl.numpy()[0] == 0.0 and len(set(kl.numpy()[1:].tolist())) == 1
    y = tf.random.normal((5, 4))
    np.testing.assert_allclose(
        value.loss(y=y, xs=xs).numpy(), (CategoricalValue.loss(value, y=y, xs=xs) + kl).numpy(), rtol=1e-6
    )
    # All-missing batches cost nothing.
    zeros = tf.zeros((4,), dtype=tf.int64)
    assert value.loss(y=tf.random.normal((4, 4)), xs=zeros).numpy().tolist() == [0.0] * 4


def test_kl_term_edges():
    value = SampledCategoricalValue("c", 2, embedding_size=3)
    xs = tf.constant([1, 2], dtype=tf.int64)
    # mean 0 and standard deviation 1 everywhere: the standard normal itself.
    value.gaussian.set_weights([np.zeros((3, 3)), np.zeros(3), np.zeros((3, 3)), np.zeros(3)])
    np.testing.assert_allclose(value.kl_loss(xs).numpy(), [0.0, 0.0], atol=1e-6)
    # Standard deviations below 0.001 count as 0.001.
    floors = []
    for bias in [-8.0, -9.0]:  # softplus(b) / ln 2 of about 5e-4 and 2e-4
        value.gaussian.stddev.bias.assign(np.full(3, bias, dtype="float32"))
        floors.append(value.kl_loss(xs).numpy())
    np.testing.assert_allclose(floors[0], floors[1])
    np.testing.assert_allclose(floors[0], reference_kl(np.zeros(3), np.full(3, 0.001), np.array([1, 2])), rtol=1e-5)


def test_sampled_value_reloads_with_the_same_kl():
    value = SampledCategoricalValue("c", 4, frequencies=[0.1, 0.2, 0.3, 0.2, 0.2])
    xs = tf.constant([1, 2, 3, 4, 0], dtype=tf.int64)
    rebuilt = Value.from_dict_and_class(value.to_dict())
    assert type(rebuilt) is SampledCategoricalValue
    np.testing.assert_array_equal(rebuilt.kl_loss(xs).numpy(), value.kl_loss(xs).numpy())
    np.testing.assert_array_equal(rebuilt.frequencies.numpy(), value.frequencies.numpy())
