"""The variational engine on a tiny table: training, sampling, encoding, rules, custom and private losses, saving."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest
import tensorflow as tf

import fabrikon.common.transformations  # noqa: F401  (fills the network registry)
from fabrikon.common.generative.vastmere import UnknownNetworkClassError, VastmereEngine
from fabrikon.common.module import module_registry
from fabrikon.common.optimizers import Optimizers
from fabrikon.common.solvenny import DifferentialPrivacyCallback
from fabrikon.common.values import CategoricalValue, ContinuousValue, DataFrameValue
from fabrikon.config import MetaTransformerConfig, ValueFactoryConfig, VastmereConfig
from fabrikon.metadata.rules import Association
from saved_forms import assert_plain_form

ROWS = 512
LATENT = 4
NAMES = ["a", "x", "x_nan", "b"]


def _table(seed: int = 3) -> dict[str, np.ndarray]:
    """a in 1..3; b (1..2) follows a; x follows a, missing in about 10% of the rows."""
    rng = np.random.default_rng(seed)
    a = rng.integers(1, 4, ROWS)
    b = np.where(rng.random(ROWS) < 0.9, np.where(a < 3, 1, 2), 3 - np.where(a < 3, 1, 2))
    x = (rng.normal(size=ROWS) + a - 2).astype(np.float32)
    missing = rng.random(ROWS) < 0.1
    x[missing] = np.nan
    return {"a": a.astype(np.int64), "x": x, "x_nan": np.where(missing, 2, 1).astype(np.int64), "b": b.astype(np.int64)}


def _shares(column: np.ndarray, num_categories: int) -> list[float]:
    counts = np.bincount(column, minlength=num_categories + 1).astype(float)
    return (counts / counts.sum()).tolist()


def _engine(table: dict[str, np.ndarray], corrander: bool = True, **keywords) -> VastmereEngine:
    values = {
        "a": CategoricalValue("a", 3, frequencies=_shares(table["a"], 3)),
        "x": ContinuousValue("x"),
        "x_nan": CategoricalValue("x_nan", 2, frequencies=_shares(table["x_nan"], 2)),
        "b": CategoricalValue("b", 2, frequencies=_shares(table["b"], 2)),
    }
    network = {"name": "encoder", "input_size": 16, "layer_sizes": [16, 16], "corrander": corrander}
    encoder = module_registry["mlp"](**network)
    network.update(name="decoder", input_size=LATENT)
    decoder = module_registry["mlp"](**network)
    return VastmereEngine(
        name="vae", df_value=DataFrameValue("df_value", values), encoder=encoder, decoder=decoder, **keywords
    )


def _dataset(table: dict[str, np.ndarray], batch_size: int) -> tf.data.Dataset:
    # The synthesizer's pipeline: every column of a batch has the shape (batch, 1).
    return tf.data.Dataset.from_tensor_slices(table).shuffle(ROWS, seed=1).repeat().batch(1).batch(batch_size)


def _feed(table: dict[str, np.ndarray], rows: int) -> dict[str, tf.Tensor]:
    return {name: tf.constant(column[:rows, None]) for name, column in table.items()}


@pytest.fixture(scope="module")
def table():
    return _table()


@pytest.fixture(scope="module")
def trained(table):
    tf.keras.utils.set_random_seed(7)
    engine = _engine(table, kl_warmup_steps=20)
    engine.compile(optimizer=Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.01, clipnorm=1.0))
    history = engine.fit(_dataset(table, 64), steps_per_epoch=10, epochs=6, verbose=0)
    return engine, history.history


def test_training_lowers_the_loss_and_counts_its_steps(trained):
    engine, history = trained
    assert history["total_loss"][-1] < 0.8 * history["total_loss"][0]
    # The table has missing numbers, yet every figure stays finite.
    for name in ["total_loss", "reconstruction_loss", "kl_loss", "regularization_loss", "x-loss", "b-loss"]:
        assert np.isfinite(history[name]).all(), name
    assert int(engine.training_steps.numpy()) == int(engine.optimizer.iterations.numpy()) == 60


@pytest.mark.parametrize("n", [0, 1, 7, 300])
def test_synthesize_gives_the_same_keys_on_every_call_with_n_values_each(trained, n):
    engine, _ = trained
    for rules in (None, []):
        sample = engine.synthesize(tf.constant(n, dtype=tf.int64), association_rules=rules)
        assert list(sample) == NAMES
        assert all(tuple(tensor.shape) == (n,) for tensor in sample.values())
        assert set(sample["a"].numpy()) <= {1, 2, 3}
        assert set(sample["b"].numpy()) <= {1, 2}


def test_sampled_numbers_and_classes_keep_the_shape_of_the_data(trained, table):
    # The decoder gives a number's expected value; the spread around it comes from the
    # learned noise scale, and synthesis maps the draws to the quantiles of the training
    # numbers (draws between the learned codes are pulled toward the middle) and the
    # classes to the training rows' shares.
    engine, _ = trained
    tf.keras.utils.set_random_seed(2)
    sample = engine.synthesize(tf.constant(4000, dtype=tf.int64))
    sampled = sample["x"].numpy()[sample["x_nan"].numpy() == 1]
    assert 0.9 < sampled.std() / np.nanstd(table["x"]) < 1.1
    assert abs(sampled.mean() - np.nanmean(table["x"])) < 0.1 * np.nanstd(table["x"])
    levels = [0.1, 0.25, 0.5, 0.75, 0.9]
    gaps = np.quantile(sampled, levels) - np.nanquantile(table["x"], levels)
    assert np.abs(gaps).max() < 0.1 * np.nanstd(table["x"])
    for name, classes in (("a", 3), ("x_nan", 2), ("b", 2)):
        shares = np.bincount(sample[name].numpy(), minlength=classes + 1)[1:] / 4000
        np.testing.assert_allclose(shares, _shares(table[name], classes)[1:], atol=0.03, err_msg=name)
    assert not engine.calibration_due.numpy()


def test_synthesize_refuses_a_negative_count_and_rules_that_are_not_a_list(trained):
    engine, _ = trained
    with pytest.raises(ValueError, match="Argument 'n' must not be negative, got -1"):
        engine.synthesize(tf.constant(-1, dtype=tf.int64))
    with pytest.raises(TypeError, match="association_rules"):
        engine.synthesize(tf.constant(3, dtype=tf.int64), association_rules=())


def test_encode_decode_and_deterministic_call(trained, table):
    engine, _ = trained
    feed = _feed(table, 5)
    means, stddevs = engine.encode(xs=feed)
    assert tuple(means.shape) == tuple(stddevs.shape) == (5, 1, LATENT)
    assert np.all(stddevs.numpy() >= 0)

    decoded = engine.decode(means)
    assert list(decoded) == NAMES and all(tuple(t.shape) == (5,) for t in decoded.values())

    first, second = engine(feed, deterministic=True), engine(feed, deterministic=True)
    assert list(first) == NAMES
    for name in NAMES:
        assert tuple(first[name].shape) == (5,)
        np.testing.assert_array_equal(first[name].numpy(), second[name].numpy())

    with pytest.raises(ValueError, match=r"\(rows, 1, 4\)"):
        engine.decode(tf.zeros((5, LATENT)))


def test_association_rules_are_never_violated(trained):
    engine, _ = trained
    # Allowed (a, b): (1, 2), (2, 1), (3, 1): each row of the rule's mask is a's class, each column b's.
    mask = np.array([[0, 1], [1, 0], [1, 0]], dtype=np.int32)
    rule = Association(associations=["a", "b"], binding_mask=mask)
    tf.keras.utils.set_random_seed(1)
    free = engine.synthesize(tf.constant(2000, dtype=tf.int64))
    bound = engine.synthesize(tf.constant(2000, dtype=tf.int64), association_rules=[rule])
    assert list(bound) == NAMES

    def allowed(sample):
        return mask[sample["a"].numpy() - 1, sample["b"].numpy() - 1].astype(bool)

    assert not allowed(free).all()  # the learned table does break the rule without it
    assert allowed(bound).all()


def test_rows_with_a_missing_number_add_nothing_to_its_loss(table):
    tf.keras.utils.set_random_seed(2)
    engine = _engine(table, kl_warmup_steps=0)
    feed = _feed(table, 8)
    feed["x"] = tf.fill(tf.shape(feed["x"]), np.float32(np.nan))
    losses = engine.ml_full.compute_loss(feed)
    assert float(losses["x-loss"]) == 0.0
    assert float(losses["a-loss"]) > 0.0


def test_the_first_batch_sets_each_columns_tracked_quantiles_from_its_present_numbers():
    # Two numeric columns of different scales, one with missing numbers: each row of the
    # tracked quantiles is its own column's, from the numbers present in the batch.
    from fabrikon.common.generative.vastmere import _QUANTILE_LEVELS

    rng = np.random.default_rng(5)
    small = rng.normal(size=ROWS).astype(np.float32)
    large = (1000.0 + 50.0 * rng.exponential(size=ROWS)).astype(np.float32)
    large[rng.random(ROWS) < 0.2] = np.nan
    values = {"small": ContinuousValue("small"), "large": ContinuousValue("large")}
    network = {"name": "encoder", "input_size": 16, "layer_sizes": [16], "corrander": False}
    encoder = module_registry["mlp"](**network)
    network.update(name="decoder", input_size=LATENT)
    engine = VastmereEngine(
        name="vae",
        df_value=DataFrameValue("df_value", values),
        encoder=encoder,
        decoder=module_registry["mlp"](**network),
    )
    xs, masks = engine._clean_inputs({"small": tf.constant(small[:, None]), "large": tf.constant(large[:, None])})
    engine._track_data(xs, masks)
    tracked = engine.data_quantiles.numpy()
    for row, column in zip(tracked, [{"small": small, "large": large}[key] for key in engine._scaled_keys]):
        present = column[np.isfinite(column)]
        expected = np.quantile(present.astype(np.float64), _QUANTILE_LEVELS, method="weibull")
        np.testing.assert_allclose(row, expected, rtol=1e-5)


@pytest.mark.parametrize(("steps", "share"), [(0, 0.0), (5, 0.25), (20, 1.0), (45, 1.0)])
def test_the_kl_weight_rises_linearly_to_beta_over_the_warm_up_steps(table, steps, share):
    engine = _engine(table, beta=0.5, kl_warmup_steps=20)
    engine.training_steps.assign(steps)
    assert float(engine._kl_weight()) == pytest.approx(0.5 * share)
    assert float(_engine(table, beta=0.5, kl_warmup_steps=0)._kl_weight()) == 0.5


def test_custom_loss_is_added_with_its_weight_and_steers_training(table):
    tf.keras.utils.set_random_seed(5)
    engine = _engine(table, kl_warmup_steps=0)
    seen = {}

    def constant_loss(input_dict, output_dict, df_value):
        seen.update(inputs=sorted(input_dict), outputs={k: tuple(v.shape) for k, v in output_dict.items()})
        return 3.0 * tf.ones_like(tf.cast(input_dict["a"][:, 0], tf.float32))

    engine.set_custom_loss(constant_loss, 2.0)
    losses = engine.ml_full.compute_loss(_feed(table, 8))
    assert seen == {
        "inputs": sorted(NAMES),
        "outputs": {"a": (8, 1, 4), "x": (8, 1, 1), "x_nan": (8, 1, 3), "b": (8, 1, 3)},
    }
    assert float(losses["custom_loss"]) == pytest.approx(3.0)
    parts = losses["reconstruction_loss"] + engine.beta * losses["kl_loss"] + losses["regularization_loss"]
    assert float(losses["total_loss"]) == pytest.approx(float(parts) + 6.0, rel=1e-5)
    assert float(losses["reconstruction_loss"]) == pytest.approx(
        sum(float(losses[name + "-loss"]) for name in NAMES), rel=1e-5
    )

    # A loss on the probability of b's first category drives it out of the samples,
    # although b is 1 in about 60% of the rows.
    def against_b1(input_dict, output_dict, df_value):
        return tf.nn.softmax(output_dict["b"][:, 0, :], axis=-1)[:, 1]

    engine.set_custom_loss(against_b1, 20.0)
    engine.compile(optimizer=Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.01))
    logs = engine.fit(_dataset(table, 64), steps_per_epoch=40, epochs=1, verbose=0).history
    assert "custom_loss" in logs
    share = float(np.mean(engine.synthesize(tf.constant(1000, dtype=tf.int64))["b"].numpy() == 1))
    assert np.mean(table["b"] == 1) > 0.5 and share < 0.25

    engine.set_custom_loss(None, 1.0)
    assert "custom_loss" not in engine.ml_full.compute_loss(_feed(table, 8))


def test_saved_form_rebuilds_an_engine_with_identical_deterministic_outputs(trained, table):
    engine, _ = trained
    engine._calibrate()  # the maps, measured at the first synthesis (whichever test comes first)
    saved = engine.to_dict()
    assert_plain_form(saved)
    loaded = VastmereEngine.from_dict(saved)

    feed = _feed(table, 32)
    for name, tensor in engine(feed, deterministic=True).items():
        np.testing.assert_array_equal(loaded(feed, deterministic=True)[name].numpy(), tensor.numpy())
    np.testing.assert_array_equal(loaded.encode(xs=feed)[0].numpy(), engine.encode(xs=feed)[0].numpy())
    np.testing.assert_array_equal(loaded.df_value["b"].frequencies.numpy(), engine.df_value["b"].frequencies.numpy())
    assert int(loaded.training_steps.numpy()) == 60 and loaded.epsilon is None

    # The synthesis maps are saved: the loaded engine draws the same numbers from the same outputs.
    drawn = engine._compiled_decode()(engine.encode(xs=feed)[0])
    np.testing.assert_array_equal(loaded._calibrated(drawn).numpy(), engine._calibrated(drawn).numpy())
    assert np.any(engine.output_bias.numpy() != 0.0)

    # A file of the version before the tails were measured: the map's slopes past the outer
    # knots are those of its outer pieces, as it drew with; no distance past them measured.
    tails = [i for i, v in enumerate(engine.weights) if v is engine.data_tail_excess or v is engine.output_tail_slopes]
    without_tails = [w for i, w in enumerate(saved["weights"]) if i not in tails]
    untailed = VastmereEngine.from_dict(dict(saved, weights=without_tails))
    assert np.all(untailed.data_tail_excess.numpy() == -1.0)
    drawn_knots, data_knots = engine.drawn_quantiles.numpy(), engine.output_quantiles.numpy()
    outer = [
        (data_knots[:, 1] - data_knots[:, 0]) / (drawn_knots[:, 1] - drawn_knots[:, 0]),
        (data_knots[:, -1] - data_knots[:, -2]) / (drawn_knots[:, -1] - drawn_knots[:, -2]),
    ]
    np.testing.assert_allclose(untailed.output_tail_slopes.numpy(), np.stack(outer, axis=1), rtol=1e-5)

    # Files of earlier versions still, without the per-row gain of the noise scales too (it
    # loads as 0): one with the maps as now, one saved before the engine kept any map (the
    # maps load as the identity), one of the version with an affine map per number (mean,
    # variance, shift, gain and the flag: it loads with that map).
    gain = next(i for i, v in enumerate(engine.weights) if v is engine.output_log_scale_gain)
    learned = [np.full_like(w, 0.01) if i == gain else w for i, w in enumerate(saved["weights"])]
    without_gain = [w for i, w in enumerate(learned) if i != gain and i not in tails]
    loaded = VastmereEngine.from_dict(dict(saved, weights=without_gain))
    assert not np.any(loaded.output_log_scale_gain.numpy())
    np.testing.assert_array_equal(loaded._calibrated(drawn).numpy(), untailed._calibrated(drawn).numpy())
    earlier = [v for i, v in enumerate(engine.weights) if i != gain and i not in tails]
    names = ["data_quantiles", "drawn_quantiles", "output_quantiles", "data_class_shares", "output_bias"]
    maps = [i for i, v in enumerate(earlier) if any(v is getattr(engine, name) for name in names)]
    first, due = maps[0], maps[-1] + 1
    assert maps == list(range(first, first + 5)) and earlier[due] is engine.calibration_due
    before = without_gain[:first] + without_gain[due + 1 :]
    affine = without_gain[:first] + [[0.1], [2.0], [0.5], [3.0], False] + without_gain[due + 1 :]
    for weights, shift, gain in ((before, 0.0, 1.0), (affine, 0.5, 3.0)):
        loaded = VastmereEngine.from_dict(dict(saved, weights=weights))
        np.testing.assert_array_equal(
            loaded(feed, deterministic=True)["x"].numpy(), engine(feed, deterministic=True)["x"].numpy()
        )
        x = tf.reshape(drawn, (32, -1)).numpy()[:, 4]  # x's output: after a's four logits
        mapped = tf.reshape(loaded._calibrated(drawn), (32, -1)).numpy()
        np.testing.assert_allclose(mapped[:, 4], shift + gain * x, rtol=1e-5, atol=1e-5)
        np.testing.assert_array_equal(
            np.delete(mapped, 4, axis=1), np.delete(tf.reshape(drawn, (32, -1)).numpy(), 4, axis=1)
        )
        assert not loaded.calibration_due.numpy()
    # One saved before units were dropped in training goes on learning without.
    assert loaded.dropout == engine.dropout > 0
    old = dict(saved, config={k: v for k, v in saved["config"].items() if k != "dropout"})
    assert VastmereEngine.from_dict(old).dropout == 0.0
    # Weights of no layout known (a file cut short): refused, not read into the wrong variables.
    for cut in (3, 4):
        with pytest.raises(ValueError, match="weight"):
            VastmereEngine.from_dict(dict(saved, weights=saved["weights"][:-cut]))

    saved["config"]["decoder"]["class_name"] = "os.system"
    with pytest.raises(UnknownNetworkClassError, match="os.system"):
        VastmereEngine.from_dict(saved)


@pytest.mark.parametrize(
    ("dropout", "error", "text"),
    [
        (1.0, ValueError, "'dropout' must lie between 0 and 1 \\(exclusive\\), got 1.0"),
        (-0.1, ValueError, "'dropout' must lie between 0 and 1"),
        (0, TypeError, "'dropout' has incorrect type \\(expected float, got int\\)"),
    ],
)
def test_dropout_is_a_share_below_one(table, dropout, error, text):
    with pytest.raises(error, match=text):
        _engine(table, dropout=dropout)


def test_dropout_acts_in_training_only(table):
    engine = _engine(table, dropout=0.5)
    z = tf.random.normal((64, 1, LATENT))
    first, second = (engine._decode_logits(z, training=True).numpy() for _ in range(2))
    assert not np.allclose(first, second)
    np.testing.assert_array_equal(
        engine._decode_logits(z, training=False).numpy(), engine._decode_logits(z, training=False).numpy()
    )
    feed = _feed(table, 64)
    means = [engine._encode(engine._clean_inputs(feed)[0], training=True)[0].numpy() for _ in range(2)]
    assert not np.allclose(*means)


@pytest.mark.parametrize("num_microbatches", [None, 8])
def test_private_optimizer_trains_on_per_row_losses(table, num_microbatches):
    tf.keras.utils.set_random_seed(3)
    engine = _engine(table, corrander=False, kl_warmup_steps=0)
    optimizer = Optimizers.optimizer_privacy("adam")(
        name="optimizer", learning_rate=0.01, noise_multiplier=0.3, num_microbatches=num_microbatches, l2_norm_clip=1.0
    )
    engine.compile(optimizer=optimizer)
    budget = DifferentialPrivacyCallback(
        epsilon=1e6, noise_multiplier=0.3, delta=None, batch_size=32, data_size=ROWS, verbose=False
    )
    # The private optimizer splits the loss it is given into microbatches of rows: a
    # reduced (scalar) loss cannot be split into 8 and would fail here.
    history = engine.fit(_dataset(table, 32), steps_per_epoch=15, epochs=2, callbacks=[budget], verbose=0).history
    assert history["total_loss"][-1] < history["total_loss"][0]
    assert isinstance(engine.epsilon, float) and engine.epsilon > 0
    # Figures of privately learned rows are not released: synthesis maps nothing.
    engine.synthesize(tf.constant(5, dtype=tf.int64))
    np.testing.assert_array_equal(engine.output_quantiles.numpy(), engine.drawn_quantiles.numpy())
    assert not engine.output_bias.numpy().any() and not engine.data_class_shares.numpy().any()
    assert not engine.calibration_due.numpy()


def test_private_optimizer_is_refused_with_batch_normalising_networks(table):
    engine = _engine(table, corrander=True)
    optimizer = Optimizers.optimizer_privacy("sgd")(
        name="optimizer", learning_rate=0.01, noise_multiplier=1.0, num_microbatches=None, l2_norm_clip=1.0
    )
    with pytest.raises(ValueError, match="without batch normalisation"):
        engine.compile(optimizer=optimizer)


# The configuration record.


def test_config_defaults_name_a_registered_network_and_round_trip_through_their_dict_form():
    assert VastmereConfig().network in module_registry
    config = VastmereConfig(
        meta_transformer_config=MetaTransformerConfig(quantile=True),
        value_factory_config=ValueFactoryConfig(temperature=0.5),
        latent_size=8,
    )
    config.meta_transformer_config.quantile_transformer_config.n_quantiles = 50
    rebuilt = VastmereConfig(**dataclasses.asdict(config))
    assert rebuilt == config
    assert isinstance(rebuilt.meta_transformer_config, MetaTransformerConfig)
    assert rebuilt.meta_transformer_config.quantile_transformer_config.n_quantiles == 50
    assert type(rebuilt.model_builder_config).__name__ == "ModelBuilderConfig"
    assert VastmereConfig(**{}) == VastmereConfig()


@pytest.mark.parametrize(
    ("settings", "error", "text"),
    [
        ({"synthesis_batch_size": 0}, ValueError, "'synthesis_batch_size' must be at least 1, got 0"),
        ({"batch_size": 0}, ValueError, "'batch_size' must be at least 1"),
        ({"capacity": True}, TypeError, "'capacity' has incorrect type \\(expected int, got bool\\)"),
        ({"learning_rate": 0.0}, ValueError, "'learning_rate' must be greater than zero"),
        ({"solvenny": True, "batch_size": 100, "num_microbatches": 8}, ValueError, "'num_microbatches' must divide"),
        ({"meta_transformer_config": {"quantiles": 3}}, TypeError, "'quantiles'.*MetaTransformerConfig"),
        ({"value_factory_config": "fast"}, TypeError, "'value_factory_config' has incorrect type"),
    ],
)
def test_config_refuses_settings_it_cannot_run_with(settings, error, text):
    with pytest.raises(error, match=text):
        VastmereConfig(**settings)


@pytest.mark.parametrize("dropout", [0.0, 0.2])
def test_rows_get_their_own_noise_scale_where_no_units_are_dropped(dropout):
    # x lies tightly around its group's middle for a = 1 and 2, loosely for a = 3: one scale
    # for the column would draw the tight groups as loosely as the loose one. Where units
    # are dropped (smaller tables) every row keeps the column's scale.
    rng = np.random.default_rng(5)
    table = _table(5)
    a = table["a"]
    table["x"] = np.where(a == 3, 1.0 + rng.normal(0.0, 1.0, ROWS), a - 2.0 + rng.normal(0.0, 0.05, ROWS))
    table["x"] = table["x"].astype(np.float32)
    table["x_nan"] = np.ones(ROWS, dtype=np.int64)
    tf.keras.utils.set_random_seed(5)
    engine = _engine(table, kl_warmup_steps=20, dropout=dropout)
    engine.compile(optimizer=Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.01, clipnorm=1.0))
    engine.fit(_dataset(table, 64), steps_per_epoch=50, epochs=4, verbose=0)

    codes = engine.encode(xs=_feed(table, ROWS))[0]
    scales = np.exp(tf.reshape(engine._decode(codes, training=False)[1], (-1,)).numpy())
    if dropout == 0.0:
        assert np.median(scales[a == 3]) > 2.0 * np.median(scales[a < 3])  # one scale for all: equal
    else:
        assert not np.any(engine.output_log_scale_gain.numpy())
        np.testing.assert_allclose(scales, scales[0], rtol=1e-6)


def test_draws_past_the_outer_quantiles_lie_as_far_out_as_the_training_numbers():
    # A column with heavy tails (Student's t, three degrees of freedom): past the map's outer
    # knots (1.6% and 98.4%) the draws go on straight, with slopes that take them as far
    # past the knots, on average, as the training numbers lie past the same quantiles.
    rows = 4096
    rng = np.random.default_rng(11)
    table = {"x": rng.standard_t(3, rows).astype(np.float32)}
    network = {"name": "encoder", "input_size": 16, "layer_sizes": [16], "corrander": False}
    encoder = module_registry["mlp"](**network)
    network.update(name="decoder", input_size=LATENT)
    engine = VastmereEngine(
        name="vae",
        df_value=DataFrameValue("df_value", {"x": ContinuousValue("x")}),
        encoder=encoder,
        decoder=module_registry["mlp"](**network),
    )
    tf.keras.utils.set_random_seed(11)
    engine.compile(optimizer=Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.01))
    dataset = tf.data.Dataset.from_tensor_slices(table).shuffle(rows, seed=1).repeat().batch(1).batch(256)
    engine.fit(dataset, steps_per_epoch=50, epochs=4, verbose=0)

    drawn = engine.synthesize(tf.constant(50_000, dtype=tf.int64))["x"].numpy()
    low, high = np.quantile(table["x"], [1 / 64, 63 / 64])
    for name, past in (("below", lambda v: np.maximum(low - v, 0.0)), ("above", lambda v: np.maximum(v - high, 0.0))):
        assert np.mean(past(drawn)) == pytest.approx(np.mean(past(table["x"])), rel=0.2), name
