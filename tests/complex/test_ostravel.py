"""The regular-series synthesizer: panel preparation, learning, synthesis, saving and loading."""

from __future__ import annotations

import io
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.common.castorel import BinaryDeserializeException, ModelBinary
from fabrikon.common.synthesizer import IncompatibleSynthesizerVersion
from fabrikon.complex.marquessa import gather_panel
from fabrikon.complex.ostravel import TindrelSynthesizer
from fabrikon.config import DeepStateConfig
from fabrikon.metadata.rules.expression import Expression
from fabrikon.metadata.rules.node import Column
from panels import few_entities, regular_panel
from saved_forms import assert_plain_form


def _config(**overrides):
    settings = dict(capacity=16, latent_size=4, id_capacity=16, max_time_steps=10, batch_size=4, seed=0)
    settings.update(overrides)
    return DeepStateConfig(**settings)


def _small(lengths, **kwargs):
    rows = []
    for e, n in enumerate(lengths):
        for t in range(n):
            rows.append({"id": e, "t": t, "x": float(t), "c": "k" if t > 0 else None})
    df = pd.DataFrame(rows)
    kwargs.setdefault("config", _config(max_time_steps=5))
    return df, TindrelSynthesizer(df, "id", "t", event_cols=["x"], const_cols=["c"], **kwargs)


@pytest.fixture(scope="module")
def panel():
    return regular_panel()


@pytest.fixture(scope="module")
def trained(panel):
    tf.keras.utils.set_random_seed(0)
    synth = TindrelSynthesizer(
        panel, "id", "date", ["value", "state"], ["sector"], ["holiday"], config=_config(), random_windows=2
    )
    synth.learn(2, 20)
    return synth


def _exogenous(panel, n=15):
    return panel.loc[panel["id"] == "E000", ["date", "holiday"]].head(n).set_index(np.arange(100, 100 + n))


class TestPreparation:
    def test_entities_cut_and_padded_to_one_window(self):
        _, synth = _small([3, 5, 8])
        prepared = synth.df_processed
        assert len(prepared) == 15 and synth.window_length == 5
        assert prepared.index.names == ["id", "_step"]
        assert prepared.index.get_level_values("_step").tolist() == list(range(5)) * 3
        assert prepared["x"].iloc[:3].tolist() == [0, 1, 2] and prepared["x"].iloc[3:5].isna().all()
        padded = prepared.iloc[3:5]
        assert padded["id"].tolist() == [0, 0] and padded["c"].tolist() == ["k", "k"]
        assert padded["t"].isna().all()
        assert prepared["x"].iloc[10:15].tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
        assert synth._real_rows.tolist() == [True] * 3 + [False] * 2 + [True] * 10

    def test_padded_constants_keep_their_type(self):
        df = pd.DataFrame({"id": [1, 1, 2], "c": [7, 7, 8], "x": [1.0, 2.0, 3.0]})
        panel, real, step = gather_panel(df, "id", [(1, np.array([0, 1])), (2, np.array([2, -1]))], ["c"])
        assert panel["c"].tolist() == [7, 7, 8, 8] and panel["c"].dtype == np.int64
        assert panel["id"].tolist() == [1, 1, 2, 2] and np.isnan(panel["x"].iloc[3])
        assert real.tolist() == [True, True, True, False] and step.tolist() == [0, 1, 0, 1]

    def test_short_entities_give_one_window_length_throughout(self):
        df, synth = _small([3, 4], config=_config(max_time_steps=10))
        assert synth.max_time_steps == 10 and synth.window_length == 4 and len(synth.df_processed) == 8
        synth.learn(1, 2)
        assert synth._engine.bs == 4
        # A second learn continues on the same prepared panel, which learning leaves unchanged.
        before = synth.df_processed.copy()
        synth.learn(1, 1)
        pd.testing.assert_frame_equal(synth.df_processed, before)

    def test_random_windows_reach_the_last_window(self):
        df, synth = _small([6], config=_config(max_time_steps=5), random_windows=40)
        starts = synth.df_processed["x"].to_numpy().reshape(40, 5)[:, 0]
        assert set(starts) == {0.0, 1.0}

    @pytest.mark.parametrize(
        "lengths, max_time_steps, random_windows, message",
        [
            (
                [3, 5, 8],
                5,
                0,
                re.escape(
                    "TindrelSynthesizer learns each entity's first 5 rows (max_time_steps): 3 of 16 rows are left out. "
                    "DeepStateConfig(max_time_steps=8), the longest entity's length, keeps them all; "
                    "TindrelSynthesizer(random_windows=k) learns k windows drawn at random from each entity instead."
                ),
            ),
            ([9, 12, 2], 4, 0, r".* first 4 rows \(max_time_steps\): 13 of 23 rows are left out\. .*=12\), .*"),
            ([12, 3], 5, 1, r".* 1 window of 5 rows .* drawn at random .*: 7 of 15 rows are left out\. .*=12\), [^;]*"),
            ([3, 5], 5, 0, None),  # no entity longer than the window
            ([3, 4], 10, 0, None),
            ([6], 5, 40, None),  # the windows cover every row
        ],
    )
    def test_rows_left_out_by_the_cut_are_told_once(self, lengths, max_time_steps, random_windows, message):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _, synth = _small(lengths, config=_config(max_time_steps=max_time_steps), random_windows=random_windows)
        told = [w for w in caught if "max_time_steps" in str(w.message)]
        assert len(synth.df_processed) == len(lengths) * min(max(lengths), max_time_steps) * max(1, random_windows)
        if message is None:
            assert told == []
        else:
            assert len(told) == 1 and told[0].category is UserWarning
            assert re.fullmatch(message, str(told[0].message))
            assert told[0].filename == __file__  # names the caller, not the package

    def test_without_padding_and_callers_frame_kept(self):
        df, synth = _small([3, 5])
        original = df.copy()
        plain = synth.preprocess_df(df, pad=False)
        assert len(plain) == 8 and plain.index.get_level_values("_step").tolist() == [0, 1, 2, 0, 1, 2, 3, 4]
        pd.testing.assert_frame_equal(df, original)

    def test_groups(self, trained):
        assert list(trained.df_model_id) == ["id"]
        assert list(trained.df_model_const) == ["sector"]
        assert list(trained.df_model_sorrelind) == ["value", "state"]
        assert list(trained.df_model_exog) == ["holiday", "date"]
        assert trained.df_model_sorrelind["value"] is trained.df_model["value"]

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"id_idx": 1}, "id_idx"),
            ({"event_cols": ("x",)}, "event_cols"),
            ({"random_windows": True}, "random_windows"),
            ({"associations": ()}, "associations"),
        ],
    )
    def test_argument_types(self, kwargs, name):
        arguments = {"df": _small([3])[0], "id_idx": "id", "time_idx": "t", **kwargs}
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            TindrelSynthesizer(**arguments)

    def test_unknown_column_and_negative_windows(self):
        df = _small([3])[0]
        with pytest.raises(KeyError, match="event_cols"):
            TindrelSynthesizer(df, "id", "t", event_cols=["nope"])
        with pytest.raises(ValueError, match="random_windows"):
            TindrelSynthesizer(df, "id", "t", event_cols=["x"], random_windows=-1)


class TestLearning:
    def test_windows_and_frequencies(self, trained):
        windows = len(trained.df_processed) // trained.window_length
        assert windows == 40
        frequencies = trained._engine.df_value_sorrelind["state"].frequencies.numpy()
        assert frequencies[0] == 0 and frequencies.sum() == pytest.approx(1.0)

    @pytest.mark.parametrize("epochs", [2.0, True, np.int64(2)])
    def test_epochs_type(self, trained, epochs):
        with pytest.raises(TypeError, match="'epochs'"):
            trained.learn(epochs, 1)

    def test_saved_variables(self, trained):
        variables = trained._get_variables()
        assert_plain_form(variables)
        assert variables["sample_cols"] is None and type(variables["config"]) is dict
        assert type(variables["engine"]["weights"]) is list
        with pytest.raises(TypeError):
            trained._set_variables([("name", "x")])


class TestSynthesis:
    def test_new_entity(self, trained, panel):
        exogenous = _exogenous(panel)
        out = trained.synthesize(15, df_exogenous=exogenous)
        assert out.columns.tolist() == ["date", "value", "state", "sector", "holiday"]
        assert out.index.tolist() == list(range(15))
        assert out["date"].tolist() == exogenous["date"].tolist()
        assert out["sector"].nunique() == 1 and out["sector"].iloc[0] in {"retail", "energy"}
        assert set(out["state"]) <= {"lo", "mid", "hi"} and out["value"].notna().all()

    def test_given_entity_with_warm_up_and_given_values(self, trained, panel):
        history = panel[panel["id"] == "E001"].head(3)
        given = pd.DataFrame({"state": ["hi", None, "lo", None, "hi"]})
        original = given.copy()
        out = trained.synthesize(
            5,
            id="E001",
            df_const=pd.DataFrame({"sector": ["energy"]}),
            df_sorrelind=history,
            df_exogenous=_exogenous(panel, 5),
            df_overwrite=given,
        )
        assert out.columns.tolist() == ["id", "date", "value", "state", "sector", "holiday"]
        assert (out["id"] == "E001").all()
        assert out["state"].iloc[[0, 2, 4]].tolist() == ["hi", "lo", "hi"]
        # Given gaps stay gaps: this synthesizer keeps every given cell.
        assert out["state"].iloc[[1, 3]].isna().all() and out["value"].notna().all()
        pd.testing.assert_frame_equal(given, original)

    def test_rules(self, trained, panel):
        rules = [Expression(Column("double"), "2 * value"), Expression(Column("double"), "double + 1")]
        out = trained.synthesize(3, df_exogenous=_exogenous(panel, 3), expression_rules=rules)
        assert out["double"].to_numpy() == pytest.approx(2 * out["value"].to_numpy() + 1)

    @pytest.mark.parametrize(
        "kwargs, error, match",
        [
            ({"n": np.int64(3)}, TypeError, "'n'"),
            ({"n": True}, TypeError, "'n'"),
            ({"expression_rules": ()}, TypeError, "expression_rules"),
            ({"n": 0}, ValueError, "'n'"),
            ({"df_exogenous": None}, ValueError, "requires the column specified by `time_idx`"),
            ({"id": "E001"}, ValueError, r"supplied with the column names \['sector'\]"),
            ({"n": 50}, ValueError, "df_exogenous"),
            ({"df_sorrelind": pd.DataFrame(columns=["date", "holiday", "value", "state"])}, ValueError, "warm-up"),
            ({"df_exogenous": pd.DataFrame({"date": [0], "holiday": [0]})}, ValueError, "3 steps, got 1 row$"),
            ({"df_overwrite": pd.DataFrame({"state": ["hi"]})}, ValueError, "'df_overwrite' .* 3 steps, got 1 row$"),
            (
                {"id": "E001", "df_const": pd.DataFrame({"region": ["north"]})},
                KeyError,
                re.escape("Argument 'df_const' lacks the column 'sector': it holds the entity's constant columns"),
            ),
        ],
    )
    def test_refused(self, trained, panel, kwargs, error, match):
        arguments = {"n": 3, "df_exogenous": _exogenous(panel)}
        arguments.update(kwargs)
        with pytest.raises(error, match=match):
            trained.synthesize(**arguments)


def test_export_and_import_generate_as_before(trained, panel, tmp_path):
    buffer = io.BytesIO()
    trained.export_model(buffer)
    buffer.seek(0)
    loaded = TindrelSynthesizer.import_model(buffer)
    exogenous = _exogenous(panel, 6)
    runs = []
    # Eagerly, the draws follow the global seed alone (a compiled roll-out keeps the seeds of its tracing).
    tf.config.run_functions_eagerly(True)
    try:
        for synth in (trained, loaded):
            tf.random.set_seed(3)
            runs.append(
                synth.synthesize(6, id="E002", df_const=pd.DataFrame({"sector": ["retail"]}), df_exogenous=exogenous)
            )
    finally:
        tf.config.run_functions_eagerly(False)
    pd.testing.assert_frame_equal(runs[0], runs[1])
    assert loaded.columns.tolist() == trained.columns.tolist()
    # The loaded synthesizer saves again.
    path = tmp_path / "again.bin"
    with open(path, "wb") as f:
        loaded.export_model(f, title="again")
    again = TindrelSynthesizer.import_model(str(path))
    assert again.event_cols == ["value", "state"] and list(again.df_model_sorrelind) == ["value", "state"]
    # A saved model holds no training panel.
    with pytest.raises(ValueError, match="no training panel"):
        again.learn(1, 1)


def test_association_rules_hold_in_generated_series():
    from fabrikon.metadata.rules import Association

    tf.keras.utils.set_random_seed(0)
    panel = regular_panel(12, seed=3)
    panel["kind"] = panel["state"].map({"lo": "small", "mid": "small", "hi": "big"})
    allowed = set(zip(panel["state"], panel["kind"], strict=True))
    rule = Association(associations=["state", "kind"])
    synth = TindrelSynthesizer(
        panel, "id", "date", ["value", "state", "kind"], exog_cols=["holiday"], config=_config(), associations=[rule]
    )
    synth.learn(1, 5)
    out = synth.synthesize(20, df_exogenous=_exogenous(panel, 20))
    assert set(zip(out["state"], out["kind"], strict=True)) <= allowed


def test_a_constant_column_comes_back_on_every_row():
    panel = regular_panel(6, seed=3).assign(sector="retail")
    synth = TindrelSynthesizer(panel, "id", "date", ["value"], ["sector"], ["holiday"], config=_config())
    assert len(synth._engine.df_value_const) == 0
    synth.learn(1, 2)
    assert synth.synthesize(4, df_exogenous=_exogenous(panel, 4))["sector"].tolist() == ["retail"] * 4


def test_damaged_or_newer_files_are_refused_naming_the_file(trained, tmp_path):
    buffer = io.BytesIO()
    trained.export_model(buffer)
    variables = ModelBinary.from_file_or_path(io.BytesIO(buffer.getvalue())).get_model_dict()
    cases = {
        "newer": ({**variables, "version": "99.0"}, IncompatibleSynthesizerVersion, "newer fabrikon"),
        "no clusters": (
            {k: v for k, v in variables.items() if k != "clusters"},
            BinaryDeserializeException,
            "lacks its part 'clusters'",
        ),
    }
    for label, (d, error, message) in cases.items():
        path = tmp_path / f"{label}.bin"
        with open(path, "wb") as fp:
            ModelBinary.from_model_dict(d).serialize(fp)
        with pytest.raises(error, match=message):
            TindrelSynthesizer.import_model(str(path))


@pytest.fixture(scope="module")
def large_minimum():
    """The regular panel with "volume": numbers of a large minimum, about 10% of them missing."""
    panel = regular_panel(16, seed=5)
    rng = np.random.default_rng(5)
    volume = 835_000.0 + np.exp(rng.normal(12.0, 1.0, len(panel)))
    volume[rng.random(len(panel)) < 0.1] = np.nan
    panel["volume"] = volume
    tf.keras.utils.set_random_seed(5)
    synth = TindrelSynthesizer(panel, "id", "date", ["value", "volume"], exog_cols=["holiday"], config=_config())
    synth.learn(1, 10)
    return panel, synth


def test_generated_numbers_stay_within_the_training_range(large_minimum):
    # A barely trained engine spreads its numbers wide; below 0 the scaler's inverse gave an exact 0.
    panel, synth = large_minimum
    out = pd.concat([synth.synthesize(15, False, df_exogenous=_exogenous(panel)) for _ in range(6)])
    volume = out["volume"]
    assert volume.notna().all() and (volume != 0).all()
    assert volume.min() >= panel["volume"].min() and volume.max() <= panel["volume"].max()
    # Folded in, not clipped: the ends are not piled up on.
    assert (volume == panel["volume"].min()).mean() < 0.05


class TestGivenValuesAndConstants:
    def test_a_given_row_of_gaps_stays_missing(self, trained, panel):
        given = pd.DataFrame({"value": [1.5, np.nan, np.nan], "state": ["hi", None, "lo"]})
        out = trained.synthesize(3, df_exogenous=_exogenous(panel, 3), df_overwrite=given)
        assert out["value"].iloc[0] == pytest.approx(1.5, abs=1e-4) and out["state"].iloc[[0, 2]].tolist() == [
            "hi",
            "lo",
        ]
        assert out[["value", "state"]].iloc[1].isna().all() and np.isnan(out["value"].iloc[2])

    @pytest.mark.parametrize("rows", [0, 2])
    def test_df_const_of_other_than_one_row_is_refused(self, trained, panel, rows):
        const = pd.DataFrame({"sector": ["energy", "retail"][:rows]})
        with pytest.raises(ValueError, match=f"Argument 'df_const' must hold the entity's one row, got {rows} rows"):
            trained.synthesize(3, id="E001", df_const=const, df_exogenous=_exogenous(panel, 3))

    def test_an_unknown_given_column_is_named_in_a_warning(self, trained, panel):
        with pytest.warns(UserWarning, match=r"df_overwrite.*\['stat'\]"):
            out = trained.synthesize(
                3, df_exogenous=_exogenous(panel, 3), df_overwrite=pd.DataFrame({"stat": ["hi"] * 3})
            )
        assert out["state"].notna().all()

    def test_a_missing_constant_stays_missing_without_a_warning(self, recwarn):
        panel = regular_panel(8, seed=3)
        panel.loc[panel["id"] < "E004", "sector"] = None
        tf.keras.utils.set_random_seed(3)
        synth = TindrelSynthesizer(panel, "id", "date", ["value"], ["sector"], ["holiday"], config=_config())
        synth.learn(1, 2)
        sectors = [synth.synthesize(4, df_exogenous=_exogenous(panel, 4))["sector"] for _ in range(12)]
        assert any(sector.isna().all() for sector in sectors)
        assert all(sector.nunique(dropna=False) == 1 for sector in sectors)
        assert not [w for w in recwarn if issubclass(w.category, FutureWarning)]


def test_the_default_export_title(trained):
    buffer = io.BytesIO()
    trained.export_model(buffer)
    assert ModelBinary.from_file_or_path(io.BytesIO(buffer.getvalue())).title == "EventSynthesizer"
    with pytest.raises(TypeError, match="'title'"):
        trained.export_model(io.BytesIO(), title=None)


def test_a_given_entity_code_takes_one_noise_value(trained):
    # The entity's code deviates from its encoder's mean along its standard deviations, by one factor.
    engine = trained._engine
    frame = trained.df_transformer_id.transform(pd.DataFrame({"id": ["E001"]}))
    x_id = tf.concat(
        [
            tf.cast(engine.df_value_id.unify_inputs(trained._columns_of(frame)), tf.float32),
            engine.df_value_const.unify_inputs(
                trained._columns_of(trained.df_transformer_const.transform(pd.DataFrame({"sector": ["energy"]})))
            ),
        ],
        axis=-1,
    )
    mu, sigma = engine._gaussian(engine.id_encoder, tf.expand_dims(x_id, axis=1))
    z = trained._entity_code("E001", pd.DataFrame({"sector": ["energy"]}), None)
    ratio = ((z - mu) / sigma).numpy().ravel()
    assert ratio == pytest.approx(np.full_like(ratio, ratio[0]), abs=1e-4)


def test_gaps_come_out_at_their_training_share(large_minimum):
    panel, synth = large_minimum
    real = synth.df_processed["volume"].to_numpy()[synth._real_rows]
    share = np.isnan(real.astype(float)).mean()
    out = pd.concat([synth.synthesize(15, df_exogenous=_exogenous(panel)) for _ in range(24)])
    assert out["volume"].isna().mean() == pytest.approx(share, abs=0.06)
    assert out["value"].notna().all()


@pytest.mark.parametrize(
    "entities, batch_size, random_windows",
    [(e, b, 0) for e in (1, 2, 3) for b in (1, 4, 32)] + [(1, 4, 2), (1, 32, 3)],
)
@pytest.mark.filterwarnings("ignore:TindrelSynthesizer learns")
def test_learns_and_generates_with_batches_larger_than_the_windows(entities, batch_size, random_windows):
    # One entity whose constant holds one value learns neither an id nor a constant input.
    df = few_entities(entities).drop(columns=["time"])
    config = _config(capacity=4, latent_size=2, id_capacity=4, max_time_steps=3, batch_size=batch_size)
    tf.keras.utils.set_random_seed(0)
    synth = TindrelSynthesizer(df, "id", "step", ["x"], ["region"], config=config, random_windows=random_windows)
    synth.learn(1, 1)
    out = synth.synthesize(4, df_exogenous=pd.DataFrame({"step": range(4)}))
    assert out.dtypes.astype(str).to_dict() == {"step": "int64", "x": "float64", "region": "object"}
    assert len(out) == 4 and out["x"].notna().all()
    assert out["region"].isin(["north", "south"]).all() and out["region"].nunique() == 1


def test_integer_columns_come_back_as_integers():
    # Entities of 4 to 6 steps: padding makes the integer event column a float column in the panel.
    rng = np.random.default_rng(0)
    rows = [
        (e, t, [1, 3, 8][e % 3], int(rng.integers(0, 50)), float(rng.normal()))
        for e in range(9)
        for t in range(4 + e % 3)
    ]
    df = pd.DataFrame(rows, columns=["id", "t", "region", "count", "x"])
    tf.keras.utils.set_random_seed(0)
    synth = TindrelSynthesizer(df, "id", "t", ["count", "x"], ["region"], config=_config(max_time_steps=6))
    synth.learn(1, 3)
    out = synth.synthesize(5, df_exogenous=pd.DataFrame({"t": range(5)}))
    assert out.dtypes.astype(str).to_dict() == {"t": "int64", "region": "int64", "count": "int64", "x": "float64"}
    assert out["region"].nunique() == 1 and out["region"].iloc[0] in (1, 3, 8)
    gaps = synth.synthesize(
        4, df_exogenous=pd.DataFrame({"t": range(4)}), df_overwrite=pd.DataFrame({"count": [7, None] * 2})
    )
    assert gaps["count"].dtype == "Int64" and gaps["count"].tolist()[::2] == [7, 7] and gaps["count"].isna().sum() == 2
