"""The event synthesizer: event preparation, synthesis with times and clusters, saving and loading."""

from __future__ import annotations

import io
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.common.castorel import BinaryDeserializeException
from fabrikon.common.generative.mock import MockSynthesizer
from fabrikon.complex.marquessa import StateSpaceSynthesizer
from fabrikon.complex.ostravel import TindrelSynthesizer
from fabrikon.complex.pellucar import EventSynthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import DeepStateConfig, VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from panels import event_log, few_entities
from saved_forms import assert_plain_form


def _config(**overrides):
    settings = dict(capacity=16, latent_size=4, id_capacity=16, max_time_steps=10, batch_size=4, seed=0, codes=4)
    settings.update(overrides)
    return DeepStateConfig(**settings)


def _events(rows, **kwargs):
    df = pd.DataFrame(rows, columns=["user", "time", "kind", "tier"])
    kwargs.setdefault("config", _config(max_time_steps=100))
    return df, EventSynthesizer(df, "user", "time", event_cols=["kind"], const_cols=["tier"], **kwargs)


@pytest.fixture(scope="module")
def log():
    return event_log()


@pytest.fixture(scope="module")
def trained(log):
    tf.keras.utils.set_random_seed(0)
    synth = EventSynthesizer(
        log,
        "user",
        "time",
        event_cols=["action", "merchant", "amount"],
        const_cols=["country"],
        sample_cols=["merchant"],
        config=_config(),
    )
    synth.learn(2, 20)
    return synth


class TestPreparation:
    def test_start_delta_and_padding(self):
        rows = [
            ("b", "2020-01-03", "x", None),
            ("b", "2020-01-01", "y", 5.0),
            ("a", "2020-01-01", "x", 1.0),
            ("a", "2020-01-02", "y", 1.0),
            ("a", "2020-01-04", "x", 1.0),
            (None, "2020-01-09", "x", 1.0),
        ]
        df, synth = _events(rows)
        original = df.copy()
        prepared = synth.df_processed
        assert synth.window_length == 3 and synth.max_time_steps == 100
        assert prepared.index.get_level_values("user").tolist() == ["a"] * 3 + ["b"] * 3
        assert prepared.columns.tolist() == ["user", "kind", "tier", "time_0", "time_diff"]
        assert prepared["time_diff"].tolist()[:3] == [pd.Timedelta(0), pd.Timedelta(days=1), pd.Timedelta(days=2)]
        # Out of time order: a negative delta, and the start is the earliest time.
        assert prepared["time_diff"].iloc[4] == pd.Timedelta(days=-2)
        assert (prepared["time_0"].iloc[3:] == pd.Timestamp("2020-01-01")).all()
        # The padded row: the id, the start and the first known constant; nothing else.
        padded = prepared.iloc[5]
        assert padded["user"] == "b" and padded["tier"] == 5.0 and pd.isna(padded["kind"])
        assert pd.isna(padded["time_diff"])
        assert synth._real_rows.tolist() == [True] * 5 + [False]
        pd.testing.assert_frame_equal(df, original)

    @pytest.mark.parametrize(
        "lengths, max_time_steps, message",
        [
            (
                [2, 4, 6],
                3,
                "EventSynthesizer learns each entity's first 3 events (max_time_steps): 4 of 12 rows are left out. "
                "DeepStateConfig(max_time_steps=6), the longest entity's length, keeps them all.",
            ),
            (
                [5, 1],
                4,
                "EventSynthesizer learns each entity's first 4 events (max_time_steps): 1 of 6 rows are left out. "
                "DeepStateConfig(max_time_steps=5), the longest entity's length, keeps them all.",
            ),
            ([2, 4, 6], 6, None),  # no entity longer than the window
            ([2, 4], 100, None),
        ],
    )
    def test_events_left_out_by_the_cut_are_told_once(self, lengths, max_time_steps, message):
        rows = [
            (f"u{user}", pd.Timestamp("2020-01-01") + pd.Timedelta(hours=event), "x", 1.0)
            for user, n in enumerate(lengths)
            for event in range(n)
        ]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _, synth = _events(rows, config=_config(max_time_steps=max_time_steps))
        told = [w for w in caught if "max_time_steps" in str(w.message)]
        assert len(synth.df_processed) == len(lengths) * min(max(lengths), max_time_steps)
        if message is None:
            assert told == []
        else:
            assert [str(w.message) for w in told] == [message] and told[0].category is UserWarning
            assert told[0].filename == __file__  # names the caller, not the package

    def test_groups_and_sample_column_codes(self, trained):
        assert list(trained.df_model_const) == ["country", "time_0"]
        assert list(trained.df_model_sorrelind) == ["action", "merchant", "amount", "time_diff"]
        assert list(trained.df_model_exog) == []
        codes = trained.df_processed["merchant"].dropna()
        assert set(codes) <= set(trained.clusters["merchant"].catmap)
        assert len(trained.clusters["merchant"].catmap) <= 4

    def test_sample_column_without_features(self):
        rows = [("a", "2020-01-01", "x", "g"), ("a", "2020-01-02", "y", "g")]
        with pytest.raises(ValueError, match="no complete float64 feature"):
            _events(rows, sample_cols=["kind"])


class TestSynthesis:
    def test_times_are_start_plus_deltas_and_samples_are_real(self, trained, log):
        out = trained.synthesize(8)
        assert out.columns.tolist() == ["time", "action", "country", "merchant", "amount"]
        assert len(out) == 8 and out["time"].is_monotonic_increasing and out["time"].notna().all()
        assert set(out["merchant"].dropna()) <= set(log["merchant"])
        assert out["country"].nunique() == 1

    def test_given_entity_and_kept_values(self, trained):
        given = pd.DataFrame({"action": ["buy", None, "view", None]})
        original = given.copy()
        const = pd.DataFrame({"country": ["FR"], "time_0": [pd.Timestamp("2022-03-05")]})
        out = trained.synthesize(4, id="U001", df_const=const, df_overwrite=given, impute=True)
        assert out["user"].eq("U001").all() and out.columns[0] == "user"
        assert out["action"].iloc[[0, 2]].tolist() == ["buy", "view"] and out["action"].notna().all()
        pd.testing.assert_frame_equal(given, original)
        # Without imputing, the given gaps stay gaps; the rest of the series is still generated.
        kept = trained.synthesize(4, df_overwrite=given)
        assert kept["action"].iloc[[0, 2]].tolist() == ["buy", "view"] and kept["action"].iloc[[1, 3]].isna().all()
        assert kept["time"].notna().all() and kept["amount"].notna().any()

    @pytest.mark.parametrize(
        "kwargs, error, match",
        [
            ({"n": np.int64(2)}, TypeError, "'n'"),
            ({"expression_rules": ()}, TypeError, "expression_rules"),
            ({"id": "U001"}, ValueError, r"column names \['country', 'time_0'\]"),
            ({"df_sorrelind": pd.DataFrame()}, ValueError, "df_overwrite"),
            ({"df_exogenous": pd.DataFrame({"x": [1]})}, ValueError, "2 events, got 1 row$"),
            ({"df_overwrite": pd.DataFrame({"action": ["buy"]})}, ValueError, "'df_overwrite' .* got 1 row$"),
            (
                {"id": "U001", "df_const": pd.DataFrame({"country": ["FR"]})},
                KeyError,
                re.escape(
                    "Argument 'df_const' lacks the column 'time_0' (the entity's start: the time of its first event, "
                    "the earliest in column 'time'): it holds the entity's constant columns and start "
                    "['country', 'time_0'] in one row."
                ),
            ),
        ],
    )
    def test_refused(self, trained, kwargs, error, match):
        with pytest.raises(error, match=match):
            trained.synthesize(**{"n": 2, **kwargs})


def test_export_and_import_keep_clusters(trained, log):
    variables = trained._get_variables()
    assert_plain_form(variables)
    buffer = io.BytesIO()
    trained.export_model(buffer)
    buffer.seek(0)
    loaded = EventSynthesizer.import_model(buffer)
    assert loaded.clusters["merchant"].custmap == trained.clusters["merchant"].custmap
    out = loaded.synthesize(6)
    assert set(out["merchant"].dropna()) <= set(log["merchant"]) and out["time"].is_monotonic_increasing
    tf.config.run_functions_eagerly(True)  # eagerly, the draws follow the global seed alone
    try:
        tf.random.set_seed(5)
        before = trained._engine.synthesize(4, trained._engine.sample_id(), None, None, None, None, False, None)
        tf.random.set_seed(5)
        after = loaded._engine.synthesize(4, loaded._engine.sample_id(), None, None, None, None, False, None)
    finally:
        tf.config.run_functions_eagerly(False)
    for name, value in before.items():
        np.testing.assert_allclose(after[name].numpy(), value.numpy(), rtol=1e-5)


@pytest.fixture(scope="module")
def model_files(trained):
    """The saved bytes of an event synthesizer, a single-table synthesizer and a resampling one."""
    df = pd.DataFrame({"a": np.arange(40) % 4, "b": np.linspace(0.0, 1.0, 40)})
    meta = MetaExtractor.extract(df)
    single = VastmereSynthesizer(meta, config=VastmereConfig(capacity=8, latent_size=2, num_layers=1, batch_size=8))
    files = {}
    for kind, synth in (("event", trained), ("single", single), ("mock", MockSynthesizer(meta))):
        buffer = io.BytesIO()
        synth.export_model(buffer, title=kind)
        files[kind] = buffer.getvalue()
    return files


_LOADED_BY_EVENT = "an EventSynthesizer, which EventSynthesizer.import_model loads"
_LOADED_BY_SINGLE = "a VastmereSynthesizer, which VastmereSynthesizer.import_model loads"


@pytest.mark.parametrize(
    ("kind", "loader", "holds"),
    [
        ("event", VastmereSynthesizer, _LOADED_BY_EVENT + ", not VastmereSynthesizer.import_model"),
        ("event", TindrelSynthesizer, _LOADED_BY_EVENT + ", not TindrelSynthesizer.import_model"),
        ("event", StateSpaceSynthesizer, _LOADED_BY_EVENT + ", not StateSpaceSynthesizer.import_model"),
        ("single", EventSynthesizer, _LOADED_BY_SINGLE + ", not EventSynthesizer.import_model"),
        ("single", TindrelSynthesizer, _LOADED_BY_SINGLE + ", not TindrelSynthesizer.import_model"),
        (
            "mock",
            VastmereSynthesizer,
            "a MockSynthesizer, which is not loaded from a file; VastmereSynthesizer.import_model loads a "
            "VastmereSynthesizer",
        ),
        (
            "mock",
            EventSynthesizer,
            "a MockSynthesizer, which is not loaded from a file; EventSynthesizer.import_model loads an "
            "EventSynthesizer",
        ),
    ],
    ids=lambda value: value.__name__ if isinstance(value, type) else value if len(value) < 8 else "",
)
def test_a_file_of_another_synthesizer_says_what_it_holds_and_which_class_loads_it(model_files, kind, loader, holds):
    with pytest.raises(BinaryDeserializeException) as caught:
        loader.import_model(io.BytesIO(model_files[kind]))
    assert str(caught.value) == "Cannot load the given stream: it holds " + holds


def test_a_given_row_of_gaps_is_kept_without_impute(trained):
    given = pd.DataFrame({"action": [None, None, None], "amount": [np.nan, 7.5, np.nan]})
    kept = trained.synthesize(3, df_overwrite=given)
    assert kept["action"].isna().all() and kept["amount"].iloc[[0, 2]].isna().all()
    assert kept["amount"].iloc[1] == pytest.approx(7.5, abs=1e-3)
    imputed = trained.synthesize(3, df_overwrite=given, impute=True)
    assert imputed["action"].notna().all()


@pytest.mark.parametrize("entities, batch_size", [(e, b) for e in (1, 2, 3) for b in (1, 4, 32)])
@pytest.mark.filterwarnings("ignore:EventSynthesizer learns")
def test_learns_and_generates_with_batches_larger_than_the_windows(entities, batch_size):
    # One entity whose constant holds one value learns neither an id nor a constant input.
    df = few_entities(entities).drop(columns=["step"])
    config = _config(capacity=4, latent_size=2, id_capacity=4, max_time_steps=3, batch_size=batch_size)
    tf.keras.utils.set_random_seed(0)
    synth = EventSynthesizer(df, "id", "time", event_cols=["x"], const_cols=["region"], config=config)
    synth.learn(1, 1)
    out = synth.synthesize(4)
    assert out.dtypes.astype(str).to_dict() == {"time": "datetime64[ns]", "x": "float64", "region": "object"}
    assert len(out) == 4 and out["x"].notna().all() and out["time"].is_monotonic_increasing
    assert out["region"].isin(["north", "south"]).all() and out["region"].nunique() == 1


def _visits(start, step, seed=0):
    """Visits of 8 subjects of 3 to 6 visits, the first at ``start(subject)``, each later one ``step()`` after the last:
    an integer "status" (0/1, its first visit always 1), an integer constant "age" and a number "level"."""
    rng = np.random.default_rng(seed)
    rows = []
    for subject in range(8):
        time = start(subject)
        for visit in range(3 + subject % 4):
            status = 1 if visit == 0 else int(rng.integers(0, 2))
            rows.append((subject, time, status, 30 + subject, round(float(rng.normal(5.0, 1.0)), 1)))
            time = time + step(rng)
    return pd.DataFrame(rows, columns=["subject", "time", "status", "age", "level"])


def _learned_visits(df):
    tf.keras.utils.set_random_seed(0)
    config = _config(capacity=8, latent_size=2, id_capacity=8, max_time_steps=6)
    synth = EventSynthesizer(df, "subject", "time", ["status", "level"], ["age"], config=config)
    synth.learn(1, 5)
    return synth


@pytest.mark.parametrize(
    "start, step",
    [
        (lambda s: 0.0, lambda rng: round(float(rng.uniform(0.5, 3.0)), 2)),  # hours since a dose
        (lambda s: pd.Timestamp("2024-01-01"), lambda rng: pd.Timedelta(hours=int(rng.integers(12, 96)))),
        (lambda s: pd.Timestamp("2024-01-01") + pd.Timedelta(days=s), lambda rng: pd.Timedelta(days=1)),
    ],
    ids=["hours-from-0", "one-start-date", "start-dates"],
)
def test_the_first_event_falls_on_the_start(start, step):
    df = _visits(start, step)
    synth = _learned_visits(df)
    starts = set(df.groupby("subject")["time"].min())
    for _ in range(4):
        times = synth.synthesize(5)["time"]
        assert times.iloc[0] in starts and times.is_monotonic_increasing


@pytest.mark.parametrize(
    "start, step, time_dtype",
    [
        (lambda s: round(0.37 * s, 2), lambda rng: round(float(rng.uniform(0.5, 3.0)), 2), "float64"),
        (lambda s: 3 * s, lambda rng: int(rng.integers(1, 30)), "int64"),
    ],
    ids=["times-of-2-decimals", "whole-number-times"],
)
def test_integer_columns_and_number_times_keep_their_form(start, step, time_dtype):
    df = _visits(start, step)
    assert df["time"].dtype == time_dtype
    synth = _learned_visits(df)
    for out in (synth.synthesize(6), synth.synthesize(6, df_overwrite=pd.DataFrame({"status": [1, None] * 3}))):
        assert out["time"].dtype == time_dtype and out["age"].dtype == np.int64
        assert (out["time"] == out["time"].round(2)).all() and out["time"].is_monotonic_increasing
    assert synth.synthesize(6)["status"].dtype == np.int64
    # A missing given value is kept: the integers come back nullable.
    assert out["status"].dtype == "Int64" and out["status"].isna().tolist() == [False, True] * 3
