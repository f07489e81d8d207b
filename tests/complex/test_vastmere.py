"""The single-table synthesizer: the shallow/deep split, learning, batched synthesis, encoding, saving and loading."""

from __future__ import annotations

import io
import pickle
import re
import types
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

import fabrikon.complex.vastmere as vastmere
from fabrikon.common.castorel import BinaryDeserializeException, ModelBinary
from fabrikon.common.transformations import BatchNorm
from fabrikon.complex.vastmere import IncompatibleSynthesizerVersion, VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.config.identity import AddressLabels
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules import Association
from fabrikon.metadata.value.annotations import Person, PersonLabels
from fabrikon.model import ModelBuilderConfig
from fabrikon.model.models import Histogram
from fabrikon.model.models.address import Address
from fabrikon.model.models.deep_categorical import DeepCategorical
from fabrikon.model.models.enumeration import Enumeration
from fabrikon.model.models.string import SequentialFormattedString
from saved_forms import assert_plain_form

# --- the proving scenario -------------------------------------------------------------------


def test_synthesized_table_keeps_columns_types_gaps_rules_and_ranges(trained, scenario_frame, allowed_pairs):
    progress = []
    out = trained.synthesize(2500, progress_callback=progress.append)

    assert progress == [0, 49, 98, 100]
    assert out.index.equals(pd.RangeIndex(2500))
    assert list(out.columns) == list(scenario_frame.columns)
    assert out.dtypes.equals(scenario_frame.dtypes)

    assert abs(out["count"].isna().mean() - scenario_frame["count"].isna().mean()) < 0.04
    assert set(zip(out["colour"], out["shade"])) <= allowed_pairs
    assert set(out["colour"]) == {"red", "green", "blue"}
    # Non-negative stays non-negative, and small genuine values are not clamped away.
    assert (out["amount"] >= 0).all() and (out["amount"].between(0.0, 0.4, inclusive="neither")).mean() > 0.05
    assert (out["const"] == "same").all()
    days = pd.to_datetime(out["day"], format="%Y-%m-%d", errors="coerce")
    assert days.notna().all() and days.between("2020-01-01", "2021-12-31").mean() > 0.8
    assert set(out["word"]) <= set(scenario_frame["word"])

    complete = trained.synthesize(500, produce_nans=False)
    assert complete.notna().all().all()
    assert complete.dtypes.drop("count").equals(scenario_frame.dtypes.drop("count"))


def test_columns_are_split_between_sampled_and_learned_models(trained):
    assert list(trained._df_model_shallow) == ["word"]
    assert list(trained._df_model_deep) == ["count", "amount", "flag", "colour", "shade", "day", "stamp", "const"]
    assert trained._df_model_shallow.meta.name == "shallow_models"
    assert trained._df_model_deep.meta.name == "deep_models"
    for side in (trained._df_model_shallow, trained._df_model_deep):
        assert all(model is trained._df_model[name] for name, model in side.items())
    # The learned categorical columns were told their training shares (no missing value: index 0 never occurs).
    frequencies = trained._engine.df_value["flag"].frequencies.numpy()
    assert frequencies[0] == 0.0 and frequencies.sum() == pytest.approx(1.0)


def test_saved_synthesizer_loads_from_a_byte_stream_and_synthesizes_at_once(trained, scenario_frame, allowed_pairs):
    stream = io.BytesIO()
    trained.export_model(stream)
    stream.seek(0)
    loaded = VastmereSynthesizer.import_model(stream)

    out = loaded.synthesize(300)
    assert list(out.columns) == list(scenario_frame.columns)
    assert out.dtypes.equals(scenario_frame.dtypes)
    assert set(zip(out["colour"], out["shade"])) <= allowed_pairs
    assert int(loaded._global_step.numpy()) == int(trained._global_step.numpy()) == 200
    assert loaded.n_training_epochs is None and loaded.epsilon is None
    # As in a built synthesizer, the sides share the whole table model's column models.
    for side in (loaded._df_model_shallow, loaded._df_model_deep):
        assert all(model is loaded._df_model[name] for name, model in side.items())
    assert loaded._df_transformer.meta is loaded._df_model_deep.meta
    assert isinstance(loaded.config.model_builder_config, ModelBuilderConfig)
    assert loaded.config == trained.config
    # The deterministic reconstruction is the same before and after saving.
    rows = scenario_frame.head(20)
    pd.testing.assert_frame_equal(
        loaded._encode_deterministic(rows)[["colour", "shade", "flag"]],
        trained._encode_deterministic(rows)[["colour", "shade", "flag"]],
    )


# --- construction ---------------------------------------------------------------------------


@pytest.fixture
def split_meta():
    """100 rows (square root 10): text categories at and above the threshold, numbers, ids, a person, an address.

    "ten" and "eleven" are texts, so their models are histograms whatever their number of
    categories (whole numbers with ten distinct values would be modelled as continuous).
    """
    rng = np.random.default_rng(0)
    n = 100
    gender = rng.choice(["F", "M"], n)
    df = pd.DataFrame(
        {
            "id": np.arange(n),
            "x": rng.normal(size=n),
            "ten": [f"t{v}" for v in np.arange(n) % 10],
            "eleven": [f"c{v}" for v in np.arange(n) % 11],
            "wide": [f"w{v}" for v in np.arange(n) % 30],
            "gender": gender,
            "first": np.where(gender == "F", "Ann", "Bob"),
            "city": rng.choice(["Leeds", "York"], n),
            "postcode": rng.choice(["LS1 4AP", "YO1 7HH"], n),
        }
    )
    person = Person("person", labels=PersonLabels(gender="gender", firstname="first"))
    address = Address("address", labels=AddressLabels(city="city", postcode="postcode"))
    return MetaExtractor.extract(df, annotations=[person, address])


def test_split_sends_each_kind_of_model_to_its_side(split_meta):
    synth = VastmereSynthesizer(
        split_meta, config=VastmereConfig(), type_overrides=[DeepCategorical(split_meta["wide"])]
    )
    # The histogram of "ten" has exactly sqrt(100) categories and is learned; that of "eleven" has
    # one more and is sampled.
    assert list(synth._df_model_shallow) == ["id", "eleven", "person", "address"]
    # The evenly spaced id is sampled by its enumeration and learned through the enumeration's density.
    assert list(synth._df_model_deep) == ["id", "x", "ten", "wide", "gender", "postcode"]
    assert synth._df_model_deep["id"] is synth._df_model["id"].density
    assert synth._df_model_shallow.meta.annotations == ["person", "address"]
    assert synth._df_model_deep["gender"] is synth._df_model["person"].hidden_model_gender
    assert synth._df_model_deep["postcode"] is synth._df_model["address"].postcode_model
    assert set(synth._engine.df_value) == {"id", "x", "ten", "wide", "gender", "postcode"}
    assert repr(synth).endswith(f", type_overrides={synth.type_overrides})")
    assert repr(VastmereSynthesizer(split_meta)).endswith(", type_overrides=None)")


def test_construction_refusals(split_meta):
    stranger = types.SimpleNamespace(name="x", meta=split_meta["x"])
    with pytest.raises(TypeError, match="Column 'x' is modelled by SimpleNamespace"):
        VastmereSynthesizer(split_meta, type_overrides=[stranger])
    with pytest.raises(TypeError, match="'type_overrides'"):
        VastmereSynthesizer(split_meta, type_overrides=(Histogram(split_meta["x"]),))
    with pytest.raises(TypeError, match="'config'"):
        VastmereSynthesizer(split_meta, config={"capacity": 8})
    unextracted = MetaExtractor.extract(pd.DataFrame({"x": [1.0, 2.0]}))
    unextracted.num_rows = None
    with pytest.raises(ValueError, match="Argument 'df_meta' must be extracted from a table of at least one row"):
        VastmereSynthesizer(unextracted)


def test_missing_categories_are_learned_through_their_indicator(tiny_frame, tiny_config):
    tf.keras.utils.set_random_seed(2)
    frame = tiny_frame.copy()
    frame.loc[np.random.default_rng(4).random(len(frame)) < 0.25, "group"] = None
    synth = VastmereSynthesizer.from_df(frame, config=tiny_config())
    assert "group_nan" in synth._engine.df_value
    synth.learn(frame, num_iterations=100, verbose=0)
    out = synth.synthesize(2000)
    assert abs(out["group"].isna().mean() - frame["group"].isna().mean()) < 0.1
    assert set(out["group"].dropna()) <= {"a", "b", "c"}
    assert synth.synthesize(300, produce_nans=False)["group"].notna().all()


# --- learning ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "countries, with_postcode",
    [(["DE", "FR", "GB"], False), (["Germany", "France", "United Kingdom"], True)],
    ids=["codes", "names-with-learned-postcodes"],
)
def test_address_countries_keep_their_values_and_shares(tiny_config, countries, with_postcode):
    tf.keras.utils.set_random_seed(5)
    rng = np.random.default_rng(5)
    n = 300
    land = rng.choice(countries, n, p=[0.4, 0.3, 0.3])
    postcodes = {countries[0]: ["10115", "80331"], countries[1]: ["75001", "13001"], countries[2]: ["LS1 4AP"]}
    df = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "city": "Springfield",
            "postcode": [postcodes[c][rng.integers(len(postcodes[c]))] for c in land],
            "country": land,
        }
    )
    labels = AddressLabels(city="city", postcode="postcode" if with_postcode else None, country="country")
    if not with_postcode:
        df = df.drop(columns=["postcode"])
    meta = MetaExtractor.extract(df, annotations=[Address("address", labels=labels)])
    synth = VastmereSynthesizer(meta, config=tiny_config())
    assert ("postcode" in synth._df_model_deep) is with_postcode and "country" not in synth._df_model_deep
    synth.learn(df, num_iterations=50, verbose=0)
    out = synth.synthesize(2000)
    shares = out["country"].value_counts(normalize=True)
    assert set(shares.index) == set(countries)
    for country, share in df["country"].value_counts(normalize=True).items():
        assert abs(shares[country] - share) < 0.05, country
    if with_postcode:
        assert all(postcode in postcodes[country] for postcode, country in zip(out["postcode"], out["country"]))


def test_learning_runs_whole_epochs_and_a_second_call_continues(tiny_frame, tiny_config):
    tf.keras.utils.set_random_seed(1)
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    assert synth.n_training_epochs is None
    callbacks: list = []
    synth.learn(tiny_frame, num_iterations=60, callbacks=callbacks, verbose=0)
    assert synth.n_training_epochs == 2 and int(synth._global_step.numpy()) == 100
    # Rows of one number and three classes crowd each other: the default dropout.
    assert synth._engine.dropout == pytest.approx(0.2)
    assert callbacks == []  # the caller's list is not filled with the synthesizer's callbacks
    before = [w.copy() for w in synth._engine.get_weights()]
    loss_before = synth._get_losses(synth._get_data_feed_dict(synth._df_transformer.transform(tiny_frame)))

    synth.learn(pd.concat([tiny_frame] * 60, ignore_index=True), num_iterations=50, callbacks=callbacks, verbose=0)
    assert synth.n_training_epochs == 3 and int(synth.optimizer.iterations.numpy()) == 150
    assert int(synth._global_step.numpy()) == 150
    assert any(not np.array_equal(a, b) for a, b in zip(before, synth._engine.get_weights()))
    assert {"total_loss", "kl_loss", "group-loss", "value-loss"} <= set(loss_before)
    assert synth._get_losses() == {}


def test_steps_run_in_calls_of_several_unless_the_caller_watches_every_batch(tiny_frame, tiny_config):
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    synth.learn(tiny_frame, num_iterations=100, verbose=0)
    # The optimizer's slots exist before the first step, so the step is traced once.
    assert synth._engine.train_function.experimental_get_tracing_count() == 1
    assert int(synth.optimizer.iterations.numpy()) == int(synth._global_step.numpy()) == 100

    class Batches(tf.keras.callbacks.Callback):
        seen: list = []

        def on_train_batch_end(self, batch, logs=None):
            self.seen.append(batch)

    synth.learn(tiny_frame, num_iterations=50, callbacks=[Batches()], verbose=0)
    assert Batches.seen == list(range(50))
    assert int(synth.optimizer.iterations.numpy()) == int(synth._global_step.numpy()) == 150


@pytest.mark.tf_kernels
@pytest.mark.parametrize("jit_compile", [False, True], ids=["native-kernel", "xla"])
def test_native_kernels_are_used_unless_the_step_is_compiled_with_xla(tiny_frame, tiny_config, jit_compile):
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config(jit_compile=jit_compile))
    synth.learn(tiny_frame, num_iterations=10, verbose=0)
    engine = synth._engine
    assert engine._fused_updates is not jit_compile
    assert all(np.isfinite(w).all() for w in synth._engine.get_weights())
    losses = synth._get_losses(synth._get_data_feed_dict(synth._df_transformer.transform(tiny_frame)))
    assert np.isfinite(losses["total_loss"])


@pytest.mark.tf_kernels
def test_a_step_with_fused_optimizer_updates_equals_one_with_keras_adam(tiny_frame, tiny_config):
    # One step from the same state and draws (over many steps Adam turns the rounding of
    # gradients that are nearly zero into whole steps, so runs drift apart as any two do).
    tf.keras.utils.set_random_seed(4)
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    synth.learn(tiny_frame, num_iterations=3, verbose=0)
    engine, optimizer = synth._engine, synth.optimizer
    assert engine._fused_updates
    batch = dict(next(iter(synth.create_tf_dataset(synth.preprocess_df(tiny_frame)))))
    state = engine.get_weights(), [v.numpy() for v in optimizer.variables]
    results = []
    for fuse in (True, False):
        engine.set_weights(state[0])
        for variable, value in zip(optimizer.variables, state[1]):
            variable.assign(value)
        engine._fused_updates = fuse
        tf.keras.utils.set_random_seed(7)
        tf.function(engine.learn)(batch)
        results.append(engine.get_weights() + [v.numpy() for v in optimizer.variables])
    moved = [not np.array_equal(after, before) for after, before in zip(results[0], state[0] + state[1])]
    assert sum(moved) > len(engine.trainable_weights)  # the weights and the moments moved
    for got, want in zip(*results):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-7)


def test_training_batches_are_full_and_each_pass_holds_every_row_once(tiny_frame, tiny_config):
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    pre = synth.preprocess_df(tiny_frame)
    pre = pre.assign(**{pre.columns[0]: np.arange(len(pre), dtype=pre.dtypes.iloc[0])})  # rows by number
    data = synth.create_tf_dataset(pre)
    batch_size = synth.config.batch_size
    batches = list(data.take(-(-2 * len(pre) // batch_size)))
    assert all(b[name].shape == (batch_size, 1) and b[name].dtype == pre[name].dtype for b in batches for name in pre)
    rows = np.concatenate([b[pre.columns[0]].numpy()[:, 0] for b in batches]).astype(int)
    for first in (0, len(pre)):  # a full shuffle buffer: every pass is a permutation of the rows
        assert sorted(rows[first : first + len(pre)]) == list(range(len(pre)))


def test_unfinished_learning_warning_counts_the_steps_of_each_call(tiny_frame, tiny_config, monkeypatch):
    monkeypatch.setattr(vastmere, "_MAX_EPOCHS", 1)
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    for _ in range(2):
        with pytest.warns(UserWarning, match="Model possibly hasn't finished learning"):
            synth.learn(tiny_frame, verbose=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        synth.learn(tiny_frame, num_iterations=0, verbose=0)


@pytest.mark.parametrize(
    ("rows", "rate"), [(1, 0.4), (1_000, 0.4), (3_162, 0.2), (10_000, 0.0), (10**7, 0.0)], ids=lambda v: str(v)
)
def test_dropout_falls_from_small_tables_to_large_ones(rows, rate):
    assert vastmere.dropout_for_rows(rows) == pytest.approx(rate, abs=1e-4)


@pytest.mark.parametrize(
    ("rows", "crowding", "rate"),
    [(500, 0.0, 0.2), (500, 0.2, 0.2), (500, 0.275, 0.3), (500, 0.35, 0.4), (500, 0.9, 0.4)]
    + [(3_162, 0.0, 0.2), (5_623, 0.0, 0.1), (5_623, 0.35, 0.1), (10**5, 0.0, 0.0)],
    ids=lambda v: str(v),
)
def test_crowded_rows_get_less_of_the_small_tables_dropout(rows, crowding, rate):
    assert vastmere.dropout_for_rows(rows, crowding) == pytest.approx(rate, abs=1e-4)


def test_dropout_rule_refusals():
    for rows, crowding, error in [
        (-1, 1.0, ValueError),
        (10, -0.1, ValueError),
        (10, 1, TypeError),
        (10.0, 1.0, TypeError),
    ]:
        with pytest.raises(error):
            vastmere.dropout_for_rows(rows, crowding)


def _crowding_cases():
    rng = np.random.default_rng(5)
    twins = np.repeat(rng.normal(size=(40, 4)), 3, axis=0) + 0.01 * rng.normal(size=(120, 4))
    return [
        ("twins", twins, 0.0, 0.02),
        ("one column", rng.normal(size=(300, 1)), 0.0, 0.03),
        ("twelve columns", rng.normal(size=(300, 12)), 0.4, 0.7),
        ("all alike", np.ones((6, 3)), 0.0, 0.0),
        ("one row", np.ones((1, 3)), 1.0, 1.0),
        ("no features", np.ones((6, 0)), 1.0, 1.0),
    ]


@pytest.mark.parametrize(
    ("name", "numbers", "low", "high"), _crowding_cases(), ids=lambda v: v if isinstance(v, str) else ""
)
def test_row_crowding(name, numbers, low, high):
    assert low <= vastmere.row_crowding(numbers, np.random.default_rng(0)) <= high


def test_row_crowding_of_a_large_table_measures_a_sample_against_all_rows():
    numbers = np.random.default_rng(6).normal(size=(4_500, 6))
    sampled = vastmere.row_crowding(numbers, np.random.default_rng(0))
    # Nearest neighbours among all 4,500 rows, not among the 2,000 sampled ones.
    exact = vastmere.row_crowding(numbers[:2_000], np.random.default_rng(0))
    assert sampled < exact and sampled == pytest.approx(
        vastmere.row_crowding(numbers, np.random.default_rng(1)), rel=0.05
    )


def test_the_first_learning_run_sets_the_dropout_by_the_rows_and_their_crowding(tiny_config):
    rng = np.random.default_rng(7)

    def spread(rows):
        return pd.DataFrame(rng.normal(size=(rows, 12)), columns=[f"x{i}" for i in range(12)])

    twins = np.repeat(rng.normal(size=50), 4) + 1e-3 * rng.normal(size=200)
    crowded = pd.DataFrame({"x": twins, "y": 1.0 * (np.arange(200) % 2)})
    synth = VastmereSynthesizer.from_df(crowded, config=tiny_config())
    synth.preprocess_df(crowded)
    assert synth._engine.dropout == pytest.approx(0.2)

    synth = VastmereSynthesizer.from_df(spread(200), config=tiny_config())
    synth.learn(spread(200), num_iterations=1, verbose=0)
    assert synth._engine.dropout == pytest.approx(0.4)
    # A run that continues keeps the rate of the first, whatever the rows it learns.
    synth.learn(spread(12_000), num_iterations=1, verbose=0)
    assert synth._engine.dropout == pytest.approx(0.4)


@pytest.mark.parametrize(
    ("iterations", "epochs"), [(0, 0), (1, 1), (50, 1), (99, 2), (100, 2), (101, 3)], ids=lambda v: str(v)
)
def test_iterations_are_rounded_up_to_whole_epochs(iterations, epochs):
    assert VastmereSynthesizer._calculate_epochs_from_iterations(iterations, 50) == epochs


def test_learning_refusals(tiny_frame, tiny_config):
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    for keywords, error, text in [
        ({"num_iterations": 10.0}, TypeError, "'num_iterations'"),
        ({"num_iterations": -1}, ValueError, "'num_iterations' must not be negative, got -1"),
        ({"callbacks": ()}, TypeError, "'callbacks'"),
        ({"verbose": True}, TypeError, "'verbose'"),
        ({"custom_loss_weight": "1"}, TypeError, "'custom_loss_weight'"),
    ]:
        with pytest.raises(error, match=text):
            synth.learn(tiny_frame, **keywords)
    with pytest.raises(TypeError, match="'df_train'"):
        synth.learn(tiny_frame.to_dict(), num_iterations=1)


def test_private_learning_trains_without_batch_normalisation_and_reports_its_epsilon(tiny_frame, tiny_config):
    tf.keras.utils.set_random_seed(2)
    config = tiny_config(solvenny=True, batch_size=16, num_microbatches=4, noise_multiplier=0.5)
    synth = VastmereSynthesizer.from_df(tiny_frame, config=config)
    assert not any(isinstance(layer, BatchNorm) for layer in synth._engine._flatten_layers())
    assert synth.epsilon is None

    synth.learn(tiny_frame, num_iterations=50, verbose=0)
    # Per-row gradients are vectorised over the rows: the engine's arithmetic stays TensorFlow's.
    assert not synth._engine._fused_updates
    first = synth.epsilon
    assert isinstance(first, float) and 0 < first < np.inf
    synth.learn(tiny_frame, num_iterations=50, verbose=0)
    assert synth.epsilon > first  # the budget spent grows over the learning calls

    stream = io.BytesIO()
    synth.export_model(stream)
    stream.seek(0)
    loaded = VastmereSynthesizer.import_model(stream)
    assert loaded.epsilon == synth.epsilon
    assert len(loaded.synthesize(10)) == 10


def test_table_without_learned_columns_is_sampled_without_the_engine(tiny_config):
    df = pd.DataFrame({"id": np.arange(40), "const": ["k"] * 40})
    synth = VastmereSynthesizer.from_df(df, config=tiny_config())
    assert list(synth._df_model_shallow) == ["id"] and list(synth._df_model_deep) == ["const"]
    synth.learn(df, num_iterations=10, verbose=0)
    assert synth.n_training_epochs is None
    progress = []
    out = synth.synthesize(5, progress_callback=progress.append)
    assert progress == [0, 100]
    assert list(out.columns) == ["id", "const"] and (out["const"] == "k").all()
    assert out["id"].is_monotonic_increasing


# --- synthesis ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("batch_size", "num_rows", "calls", "progress"),
    [
        (None, 999, [999], [0, 98, 100]),
        (1000, 999, [999], [0, 98, 100]),
        (1000, 1000, [1000], [0, 98, 100]),
        (1000, 2500, [500, 1000, 1000], [0, 49, 98, 100]),
        (250, 1000, [250, 250, 250, 250], [0, 24, 49, 74, 98, 100]),
        (100, 300, [100, 100, 100], [0, 33, 65, 98, 100]),
    ],
)
def test_engine_generates_a_remainder_then_full_batches(trained, monkeypatch, batch_size, num_rows, calls, progress):
    monkeypatch.setattr(trained.config, "synthesis_batch_size", batch_size)
    engine_synthesize = trained._engine.synthesize
    seen = []

    def counting(n, association_rules=None):
        seen.append(int(n))
        return engine_synthesize(n, association_rules=association_rules)

    monkeypatch.setattr(trained._engine, "synthesize", counting)
    reported = []
    out = trained.synthesize(num_rows, progress_callback=reported.append)
    assert seen == calls and reported == progress
    assert out.index.equals(pd.RangeIndex(num_rows))


@pytest.mark.parametrize(
    ("num_rows", "error", "text", "progress"),
    [
        (0, ValueError, "Given 'num_rows' must be greater than zero, given '0'.", [0]),
        (-5, ValueError, "Given 'num_rows' must be greater than zero, given '-5'.", [0]),
        (True, TypeError, "Argument 'num_rows' has incorrect type (expected int, got bool)", []),
        (np.int64(3), TypeError, "expected int, got int64", []),
        (3.0, TypeError, "expected int, got float", []),
        (10**12, ValueError, "Cannot synthesize 1000000000000 rows: the table would take at least", [0]),
    ],
    ids=["zero", "negative", "bool", "numpy", "float", "beyond memory"],
)
def test_synthesize_refuses_row_counts(trained, num_rows, error, text, progress):
    reported = []
    with pytest.raises(error) as caught:
        trained.synthesize(num_rows, progress_callback=reported.append)
    assert text in str(caught.value)
    assert reported == progress


def test_synthesize_refuses_a_batch_size_below_one(trained, monkeypatch):
    monkeypatch.setattr(trained.config, "synthesis_batch_size", 0)
    expected = "Argument 'synthesis_batch_size' of the configuration must be None or an integer of at least 1, got 0"
    with pytest.raises(ValueError, match=expected):
        trained.synthesize(10)


def test_rules_are_divided_between_the_engine_and_the_sampled_models(trained):
    engine_rule = Association(associations=["colour", "shade"])
    mixed_rule = Association(associations=["flag", "word"])
    empty_rule = Association(associations=[])
    engine_rules, others = trained._split_engine_non_engine_associations([mixed_rule, engine_rule, empty_rule])
    assert engine_rules == [engine_rule, empty_rule] and others == [mixed_rule]
    with pytest.raises(TypeError, match="'association_rules'"):
        trained._split_engine_non_engine_associations((engine_rule,))


def test_rules_on_columns_not_modelled_as_categorical_are_refused(trained, monkeypatch):
    rule = Association(associations=["colour", "amount"])
    monkeypatch.setattr(trained.df_meta, "associations", [rule])
    with pytest.raises(ValueError) as caught:
        trained.synthesize(5)
    message = str(caught.value)
    assert message.startswith(f"Association rule '{rule}' contains a column 'amount' that is modeled as a continuous")
    assert message.endswith("...     type_overrides=[Histogram(df_meta['amount'])]\n... )")

    monkeypatch.setattr(trained.df_meta, "associations", [Association(associations=["colour", "missing"])])
    with pytest.raises(ValueError, match="column 'missing' that is not a column of the table"):
        trained.synthesize(5)


@pytest.fixture(scope="module")
def gapped_kinds() -> pd.DataFrame:
    """100 rows (square root 10): a country and its cities, and columns of every kind missing in French rows only."""
    rng = np.random.default_rng(3)
    n = 100
    country = np.array(["UK", "FR"] * (n // 2))
    gap = (country == "FR") & (np.arange(n) % 4 < 2)

    def holed(values) -> pd.Series:
        column = pd.Series(values, dtype=object)
        column[gap] = None
        return column

    days = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 700, n), unit="D")
    return pd.DataFrame(
        {
            "country": country,
            "city": np.where(country == "UK", rng.choice(["London", "Leeds"], n), rng.choice(["Paris", "Lyon"], n)),
            "number": np.where(gap, np.nan, rng.normal(size=n)),
            "whole": pd.array(np.where(gap, None, rng.integers(0, 1000, n)), dtype="Int64"),
            "few_texts": holed(rng.choice(["a", "b", "c"], n)),
            "day": holed(days.strftime("%Y-%m-%d")),
            "flag": holed(rng.random(n) < 0.3),
            "postcode": holed([f"{a}{b} {c}XY" for a, b, c in zip(rng.choice(list("LMN"), n), range(n), range(n))]),
            "many_texts": holed([f"w{i % 40}" for i in range(n)]),
            "ident": pd.array(np.where(gap, None, np.arange(n)), dtype="Int64"),
            "nothing": [None] * n,
        }
    )


@pytest.mark.parametrize(
    "column, override, refusal",
    [
        # Learned by the network, with a missing-value indicator the rule binds.
        ("number", None, None),
        ("whole", None, None),
        ("few_texts", None, None),
        ("day", None, None),
        ("flag", None, None),
        ("many_texts", DeepCategorical, None),
        # Sampled directly: the network learns nothing of where the column is missing.
        ("postcode", None, "the column is sampled directly by FormattedStringModel, "),
        ("many_texts", None, "the column is sampled directly by Histogram, "),
        ("ident", Enumeration, "the column is sampled directly by Enumeration, "),
        ("postcode", SequentialFormattedString, "the column is sampled directly by SequentialFormattedString, "),
        # Nothing to learn: every value is missing.
        ("nothing", None, "the column holds no value at all. Leave 'nothing' out of nan_associations."),
    ],
)
def test_nan_associations_bind_learned_columns_and_refuse_sampled_ones(
    gapped_kinds, tiny_config, column, override, refusal
):
    df = gapped_kinds[["country", "city", column]]
    rule = Association(associations=["country", "city"], nan_associations=[column])
    df_meta = MetaExtractor.extract(df, associations=[rule])
    overrides = None if override is None else [override(df_meta[column])]
    if refusal is not None:
        with pytest.raises(ValueError) as caught:
            VastmereSynthesizer(df_meta, config=tiny_config(), type_overrides=overrides)
        message = str(caught.value)
        assert message.startswith(
            f"Association rule '{rule}' binds the missing values of column '{column}' (nan_associations), but the "
            f"network does not learn where '{column}' is missing: {refusal}"
        )
        # Only a column sampled for its many categories can be learned instead.
        learnable = column == "many_texts" and override is None
        assert ("type_overrides=[DeepCategorical(df_meta['many_texts'])]" in message) == learnable
        return
    tf.keras.utils.set_random_seed(4)
    synth = VastmereSynthesizer(df_meta, config=tiny_config(), type_overrides=overrides)
    synth.learn(df, num_iterations=1, verbose=0)
    out = synth.synthesize(400)
    # The column is missing in French rows only, as in training.
    assert out[column].isna().any()
    assert out.loc[out[column].isna(), "country"].eq("FR").all()


def test_nan_associations_are_checked_again_before_learning_and_synthesis(trained, scenario_frame, monkeypatch):
    # A rule set after construction ("word" is sampled for its 300 categories).
    rule = Association(associations=["colour", "shade"], nan_associations=["word"])
    monkeypatch.setattr(trained.df_meta, "associations", [rule])
    expected = "binds the missing values of column 'word' (nan_associations), but the network does not learn"
    with pytest.raises(ValueError, match=re.escape(expected)):
        trained.synthesize(5)
    steps = int(trained.optimizer.iterations.numpy())
    with pytest.raises(ValueError, match=re.escape(expected)):
        trained.learn(scenario_frame, num_iterations=1, verbose=0)
    assert int(trained.optimizer.iterations.numpy()) == steps

    monkeypatch.setattr(trained.df_meta, "associations", [Association(["colour"], nan_associations=["ghost"])])
    with pytest.raises(ValueError, match="nan association 'ghost' that is not a column of the table"):
        trained.synthesize(5)


def test_sampled_columns_are_joined_on_fresh_row_labels(trained):
    # Rows of the engine's columns labelled otherwise are still completed row by row, in order.
    engine_rows = trained._encode_deterministic(trained.synthesize(6)).drop(columns=["word"])
    engine_rows.index = [50, 40, 30, 20, 10, 0]
    out = trained._shallow_synthesize(df_fabrikon=engine_rows)
    assert out.index.equals(pd.RangeIndex(6)) and out["word"].notna().all()
    assert out["amount"].tolist() == engine_rows["amount"].tolist()


def _distinct_texts(rng: np.random.Generator, n: int, capitals: bool) -> list[str]:
    """``n`` distinct codes: three capitals ("ALB"), or of mixed forms ("04G", "ALB", "N1") that share no layout."""
    seen: dict[str, None] = {"04G": None, "N1": None} if not capitals else {}
    while len(seen) < n:
        seen.setdefault("".join(rng.choice(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 3)))
    return list(seen)


@pytest.mark.parametrize(
    ("capitals", "num_rows", "repeated"),
    [(False, 30, 0), (False, 60, 20), (True, 60, 0)],
    ids=["fewer-rows", "beyond-the-training-values", "in-their-layout"],
)
def test_texts_that_were_all_distinct_come_back_distinct_while_they_last(capitals, num_rows, repeated):
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"code": _distinct_texts(rng, 40, capitals)})
    synth = VastmereSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, verbose=0)
    assert isinstance(synth._df_model["code"], Histogram) and list(synth._distinct) == ["code"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = synth.synthesize(num_rows)

    codes = out["code"]
    assert codes.nunique() == num_rows - repeated and codes.isin(df["code"]).sum() == min(num_rows, 40) + repeated
    if capitals:
        assert codes.str.fullmatch("[A-Z]{3}").all()
    messages = [w for w in caught if "repeat another value" in str(w.message)]
    assert len(messages) == (1 if repeated else 0)
    if repeated:
        assert str(messages[0].message).startswith(
            f"{repeated} of the {num_rows} generated values of column 'code' repeat another value"
        )
        assert "the 40 training values are all taken and they share no layout" in str(messages[0].message)
        assert messages[0].filename == __file__


def test_a_synthesizer_saved_before_draws_distinct_texts_as_it_did():
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"code": _distinct_texts(rng, 40, capitals=False)})
    synth = VastmereSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, verbose=0)
    variables = synth._get_variables()
    assert variables["distinct_columns"] == ["code"]
    assert VastmereSynthesizer._from_dict(variables).synthesize(40)["code"].is_unique
    del variables["distinct_columns"]
    old = VastmereSynthesizer._from_dict(variables)
    assert old._distinct == {} and not old.synthesize(400)["code"].is_unique


@pytest.fixture(scope="module")
def nearly_distinct():
    """Learned on 1,000 rows of codes sharing no layout: all distinct; with one repeat; all distinct, 5% missing."""
    rng = np.random.default_rng(6)
    codes = _distinct_texts(rng, 3000, capitals=False)
    repeated = codes[1000:2000]
    repeated[999] = repeated[0]
    gaps = pd.Series(codes[2000:], dtype=object)
    gaps[rng.choice(1000, 50, replace=False)] = None
    df = pd.DataFrame({"code": codes[:1000], "repeated": repeated, "gaps": gaps})
    synth = VastmereSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, verbose=0)
    return df, synth


def _seeded_draw(synth: VastmereSynthesizer, num_rows: int) -> pd.DataFrame:
    for model in synth._df_model.values():
        model.set_seed(11)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return synth.synthesize(num_rows)


def _repeats_beyond_training(training: pd.Series, generated: pd.Series) -> dict:
    """The generated values given more often than in training (a value outside it: more often than never)."""
    allowed = training.dropna().value_counts()
    counts = generated.dropna().value_counts()
    return {value: count for value, count in counts.items() if count > allowed.get(value, 0)}


def test_texts_nearly_distinct_come_back_as_often_as_in_training_and_keep_their_missing_share(nearly_distinct):
    df, synth = nearly_distinct
    assert list(synth._distinct) == ["code", "repeated", "gaps"]
    out = _seeded_draw(synth, 800)
    for name in df.columns:
        assert _repeats_beyond_training(df[name], out[name]) == {}, name
    assert out["code"].notna().all() and out["repeated"].notna().all()
    # The missing values are drawn at their training share (5%), the present ones named.
    assert 15 <= int(out["gaps"].isna().sum()) <= 70
    assert out["gaps"].dropna().is_unique


def test_a_synthesizer_saved_with_repeat_counts_draws_the_same_after_loading(nearly_distinct):
    df, synth = nearly_distinct
    variables = synth._get_variables()
    assert_plain_form(variables)
    assert variables["distinct_counts"] == {
        "code": {"repeats": {}, "present_share": 1.0},
        "repeated": {"repeats": {df["repeated"][0]: 2}, "present_share": 1.0},
        "gaps": {"repeats": {}, "present_share": 0.95},
    }
    loaded = VastmereSynthesizer._from_dict(variables)
    pd.testing.assert_frame_equal(_seeded_draw(loaded, 800), _seeded_draw(synth, 800))


def test_a_synthesizer_saved_before_repeat_counts_were_kept_draws_as_it_did(nearly_distinct):
    df, synth = nearly_distinct
    variables = synth._get_variables()
    # Saved then: only the all-distinct columns were listed, without counts.
    del variables["distinct_counts"]
    variables["distinct_columns"] = ["code"]
    old = VastmereSynthesizer._from_dict(variables)
    assert list(old._distinct) == ["code"]
    out = _seeded_draw(old, 800)
    pd.testing.assert_series_equal(out["code"], _seeded_draw(synth, 800)["code"])
    assert out["repeated"].duplicated().mean() > 0.2 and out["gaps"].dropna().duplicated().mean() > 0.2


def _without_grids(form):
    """A saved form with its enumerations' grids left out, as forms saved before grids were kept are."""
    if isinstance(form, dict):
        return {
            key: _without_grids(value)
            for key, value in form.items()
            if not (key == "grid" and form.get("class_name") == "Enumeration")
        }
    if isinstance(form, list):
        return [_without_grids(value) for value in form]
    return form


def test_one_row_per_month_comes_back_month_by_month_also_after_saving(tiny_config):
    """Month ends written as text come back as the training's months in order, in their format, and on past them."""
    months = pd.date_range("1998-11-30", periods=40, freq="ME")
    df = pd.DataFrame({"month": months.strftime("%Y-%m-%d"), "value": np.arange(40) * 1.5})
    synth = VastmereSynthesizer(MetaExtractor.extract(df), config=tiny_config())
    synth.learn(df, num_iterations=2, verbose=0)
    expected = list(pd.date_range("1998-11-30", periods=50, freq="ME").strftime("%Y-%m-%d"))
    out = synth.synthesize(50)["month"]
    assert out.dtype == object and out.tolist() == expected
    stream = io.BytesIO()
    synth.export_model(stream)
    stream.seek(0)
    assert VastmereSynthesizer.import_model(stream).synthesize(50)["month"].tolist() == expected
    # Saved before its enumeration kept the grid: it steps by the column's unit, the shortest month, as it did.
    old = VastmereSynthesizer._from_dict(_without_grids(synth._get_variables()))
    assert old.synthesize(3)["month"].tolist() == ["1998-11-30", "1998-12-28", "1999-01-25"]


# --- encoding ---------------------------------------------------------------------------------


def test_encode_gives_means_then_deviations_for_each_row(trained, scenario_frame):
    rows = scenario_frame.iloc[:3].set_axis([10, 20, 30])
    before = rows.copy()
    codes = trained._encode(rows)
    latent = trained.config.latent_size
    assert list(codes.columns) == [f"m_{i}" for i in range(latent)] + [f"s_{i}" for i in range(latent)]
    assert codes.index.equals(pd.RangeIndex(3))
    assert (codes.filter(like="s_") > 0).all().all()
    pd.testing.assert_frame_equal(rows, before)


def test_deterministic_reconstruction_keeps_labels_and_fills_sampled_gaps_only_when_asked(trained, scenario_frame):
    rows = scenario_frame.iloc[:4][list(reversed(scenario_frame.columns))].set_axis([7, 3, 9, 1]).copy()
    rows.loc[3, "word"] = np.nan
    before = rows.copy()

    filled = trained._encode_deterministic(rows)
    assert list(filled.columns) == list(scenario_frame.columns)
    assert filled.index.tolist() == [7, 3, 9, 1]
    assert filled["word"].notna().all()
    assert filled.loc[[7, 9, 1], "word"].tolist() == rows.loc[[7, 9, 1], "word"].tolist()
    pd.testing.assert_frame_equal(filled.drop(columns="word"), trained._encode_deterministic(rows).drop(columns="word"))

    kept = trained._encode_deterministic(rows, produce_nans=True)
    assert pd.isna(kept.loc[3, "word"])
    pd.testing.assert_frame_equal(rows, before)


# --- saving and loading -------------------------------------------------------------------


def test_model_dict_is_plain_and_in_order(trained):
    variables = trained._get_variables()
    assert_plain_form(variables)
    assert list(variables) == [
        "name",
        "global_step",
        "config",
        "type_overrides",
        "solvenny",
        "privacy_config",
        "epsilon",
        "df_meta",
        "df_model",
        "df_model_shallow",
        "df_model_deep",
        "df_transformer",
        "shallow_dtypes",
        "distinct_columns",
        "distinct_counts",
        "enumerations_in_row_order",
        "engine",
    ]


@pytest.mark.parametrize(
    ("version", "refusal"),
    [
        ("2.8", None),
        ("2.8.0", None),
        ("2.9.0", None),
        ("2.7.9", "Attemped to load model with version: 2.7.9. Required: >= 2.8"),
        ("2.8rc1", "Attemped to load model with version: 2.8rc1. Required: >= 2.8"),
        (None, "Attemped to load model with version: None. Required: >= 2.8"),
        ("2.10", "Attempted to load a model of version 2.10, written by a newer fabrikon than this one"),
        ("99.0", "Attempted to load a model of version 99.0, written by a newer fabrikon"),
        ("latest", "Attempted to load a model whose version 'latest' is no version text"),
    ],
)
def test_versions_older_than_2_8_or_newer_than_the_package_are_refused(version, refusal):
    d = {} if version is None else {"version": version}
    if refusal is None:
        assert VastmereSynthesizer.check_model_dict_compatibility(d) is None
    else:
        with pytest.raises(IncompatibleSynthesizerVersion) as caught:
            VastmereSynthesizer.check_model_dict_compatibility(d)
        assert str(caught.value).startswith(refusal)


def test_damaged_model_files_are_refused_naming_the_file_and_part(tmp_path, split_meta, tiny_config):
    variables = VastmereSynthesizer(split_meta, config=tiny_config())._get_variables()
    variables["version"] = "2.9.0"
    cases = {
        "no engine": ({k: v for k, v in variables.items() if k != "engine"}, "lacks its part 'engine'"),
        "config not a dict": ({**variables, "config": [1]}, "cannot be rebuilt: TypeError"),
        "meta of the wrong kind": ({**variables, "df_meta": "meta"}, "cannot be rebuilt"),
    }
    for label, (d, message) in cases.items():
        path = tmp_path / "damaged.bin"
        with open(path, "wb") as fp:
            ModelBinary.from_model_dict(d).serialize(fp)
        with pytest.raises(BinaryDeserializeException) as caught:
            VastmereSynthesizer.import_model(str(path))
        assert str(caught.value).startswith(f"Cannot load the file {str(path)!r}: "), label
        assert message in str(caught.value), label


def test_loading_fills_optional_entries_and_shares_type_overrides(split_meta, tiny_config):
    override = Histogram(split_meta["x"])
    synth = VastmereSynthesizer(split_meta, config=tiny_config(), type_overrides=[override])
    variables = synth._get_variables()
    assert variables["type_overrides"] == [override.to_dict()]
    loaded = VastmereSynthesizer._from_dict(variables)
    assert loaded.type_overrides[0] is loaded._df_model["x"] is loaded._df_model_shallow["x"]

    for key in ("config", "type_overrides", "solvenny", "privacy_config", "epsilon"):
        del variables[key]
    loaded = VastmereSynthesizer._from_dict(variables)
    assert loaded.config == VastmereConfig() and loaded.type_overrides is None
    assert loaded._solvenny is False and loaded._privacy_config is None and loaded._engine.epsilon is None
    with pytest.raises(KeyError, match="engine"):
        VastmereSynthesizer._from_dict({k: v for k, v in synth._get_variables().items() if k != "engine"})


def test_a_model_file_that_names_code_is_refused_unrun(tmp_path):
    body = {"version": "2.9.0", "name": "synthesizer", "payload": print}
    path = tmp_path / "hostile.bin"
    with open(path, "wb") as fp:
        ModelBinary(body=pickle.dumps(body, protocol=4)).serialize(fp)
    with pytest.raises(BinaryDeserializeException, match="builtins.print"):
        VastmereSynthesizer.import_model(str(path))


# --- construction from a table and diagnostics --------------------------------------------


def test_from_df_and_diagnostics(tiny_frame, tiny_config):
    class Custom(VastmereSynthesizer):
        pass

    synth = Custom.from_df(tiny_frame, config=tiny_config(), model_overrides=[])
    assert type(synth) is Custom and synth.df_meta.num_rows == len(tiny_frame)
    with pytest.raises(TypeError, match="'annotations'"):
        Custom.from_df(tiny_frame, annotations=())

    diagnostics = synth.diagnostics()
    assert list(diagnostics) == ["group", "value"]
    assert all(entry["is_deep"] is True for entry in diagnostics.values())
