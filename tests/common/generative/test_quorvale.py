"""The deep state-space engine (loss, masking, generation, saved form) and the key-value clustering."""

from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.common.generative.quorvale import REAL_STEPS, Cluster, DeepStateSpaceModel
from fabrikon.common.values import CategoricalValue, ContinuousValue, DataFrameValue
from fabrikon.config import DeepStateConfig
from saved_forms import assert_plain_form

B, T = 4, 5


def _group(name, values):
    return DataFrameValue(name=name, values={value.name: value for value in values})


def _engine(exog=True, const=True, **overrides):
    settings = dict(capacity=8, latent_size=4, id_capacity=8, batch_size=B, max_time_steps=T, dropout_rate=0.0)
    settings.update(overrides)
    engine = DeepStateSpaceModel(
        _group("id", [CategoricalValue("id", 3)]),
        _group("const", [CategoricalValue("sector", 2)] if const else []),
        _group("sorrelind", [ContinuousValue("x"), CategoricalValue("cat", 3)]),
        _group("exog", [ContinuousValue("hol")] if exog else []),
        DeepStateConfig(**settings),
    )
    engine.build([B, T, None])
    return engine


def _batch(seed=0):
    rng = np.random.default_rng(seed)
    return {
        "id": tf.constant(rng.integers(1, 4, (B, 1))),
        "sector": tf.constant(rng.integers(1, 3, (B, 1))),
        "x": tf.constant(rng.normal(size=(B, T)).astype(np.float32)),
        "cat": tf.constant(rng.integers(1, 4, (B, T))),
        "hol": tf.constant(rng.integers(0, 2, (B, T)).astype(np.float32)),
    }


@pytest.fixture(scope="module")
def engine():
    tf.keras.utils.set_random_seed(0)
    return _engine()


class TestLoss:
    def test_terms_are_per_window_and_step(self, engine):
        losses = engine.loss_func(_batch())
        assert list(losses)[:3] == ["kl_loss", "id_kl_loss", "regularization_loss"]
        assert set(losses) == {"kl_loss", "id_kl_loss", "regularization_loss", "x-loss", "cat-loss", "sector-loss"}
        for value in losses.values():
            assert value.shape == (B, T)

    def test_padded_steps_stay_out_of_every_data_term(self, engine):
        batch = _batch()
        real = np.ones((B, T), np.float32)
        real[:, 3:] = 0.0
        # Padded cells hold what padding leaves (missing numbers, the missing class): nothing may reach the loss.
        x = batch["x"].numpy()
        x[:, 3:] = np.nan
        batch.update(x=tf.constant(x), cat=tf.constant(np.where(real > 0, batch["cat"].numpy(), 0)))
        batch[REAL_STEPS] = tf.constant(real)
        losses = engine.loss_func(batch)
        for name, value in losses.items():
            value = value.numpy()
            assert np.isfinite(value).all(), name
            if name != "regularization_loss":
                assert (value[:, 3:] == 0).all(), name

    def test_without_const_or_exog_columns(self):
        tf.keras.utils.set_random_seed(1)
        engine = _engine(exog=False, const=False)
        losses = engine.loss_func({k: v for k, v in _batch().items() if k not in ("sector", "hol")})
        assert set(losses) == {"kl_loss", "id_kl_loss", "regularization_loss", "x-loss", "cat-loss"}

    def test_kl_divergence(self):
        kl = DeepStateSpaceModel.diagonal_normal_kl_divergence
        mu, sigma = np.array([[0.3, -1.0]], np.float32), np.array([[0.5, 2.0]], np.float32)
        assert kl(mu, sigma, mu, sigma).numpy() == pytest.approx([0.0], abs=1e-6)
        expected = 0.5 * np.sum(-np.log(sigma**2) + mu**2 + sigma**2 - 1, axis=-1)
        assert kl(mu, sigma, 0.0, 1.0).numpy() == pytest.approx(expected, rel=1e-5)
        # A vanishing standard deviation is floored instead of giving an infinite divergence.
        assert np.isfinite(kl(mu, np.zeros_like(sigma), 0.0, 1.0).numpy()).all()

    def test_training_lowers_the_loss_and_logs_means(self):
        tf.keras.utils.set_random_seed(2)
        engine = _engine()
        engine.compile(engine.optimizer)
        data = {k: v.numpy() for k, v in _batch().items()}
        dataset = tf.data.Dataset.from_tensor_slices(data).repeat().batch(B)
        history = engine.fit(dataset, epochs=4, steps_per_epoch=10, verbose=0).history
        assert np.ndim(history["total_loss"][0]) == 0
        assert history["total_loss"][-1] < history["total_loss"][0]


class TestGeneration:
    @pytest.mark.parametrize("warm_up", [0, 3])
    def test_shapes_and_exogenous_rows_read(self, engine, warm_up):
        n = 4
        x_exog = np.zeros((warm_up + n, 1), np.float32)
        prefix = np.zeros((warm_up, engine.df_value_sorrelind.learned_input_size()), np.float32) if warm_up else None
        z_id = engine.sample_id()

        def run(exog):
            tf.random.set_seed(7)
            return engine.synthesize(n, z_id, exog, prefix, None, None, False, None)

        out = run(x_exog)
        assert {k: tuple(v.shape) for k, v in out.items()} == {"x": (n,), "cat": (n,), "sector": (1,)}
        # Every exogenous row is read, the one after the warm-up included: each changes the series.
        for row in range(warm_up + n):
            changed = x_exog.copy()
            changed[row] = 50.0
            assert not np.allclose(run(changed)["x"].numpy(), out["x"].numpy()), row

    def test_given_values_kept_missing_ones_generated(self, engine):
        n = 5
        width = engine.df_value_sorrelind.learned_output_size()
        given = np.full((n, width), np.nan, np.float32)
        given[:, 0] = [1.0, np.nan, 3.0, np.nan, 5.0]
        mask = np.zeros(width, bool)
        mask[0] = True
        for impute in (False, True):
            out = engine.synthesize(
                n, engine.sample_id(), np.zeros((n, 1), np.float32), None, given, mask, impute, None
            )
            x = out["x"].numpy()
            assert x[[0, 2, 4]] == pytest.approx([1.0, 3.0, 5.0])
            # The values fed back: a missing given cell continues from the generated value.
            assert np.isfinite(x).all()
            z, y = engine.transition_loop(
                n, engine.sample_id(), np.zeros((n, 1), np.float32), x_overwrite=given, mask=mask, impute=impute
            )
            y = y.numpy()[0]
            assert y[[0, 2, 4], 0] == pytest.approx([1.0, 3.0, 5.0])
            # Imputing generates the missing given cells; otherwise the emission keeps them missing.
            assert np.isnan(y[[1, 3], 0]).all() != impute
            assert np.isfinite(y[:, 1:]).all() and np.isfinite(z.numpy()).all()

    @pytest.mark.parametrize(
        "value, drawn, learned",
        [
            # A missing number comes in as 0 in training.
            (ContinuousValue("x"), tf.constant([1.5, -2.0, 0.7]), [1.5, 0.0, 0.0]),
            # A missing category as its missing class 0: a drawn class beside a drawn gap broke runs of gaps off.
            (CategoricalValue("x", 3), tf.constant([3, 1, 2], tf.int64), [3, 0, 0]),
        ],
    )
    def test_a_drawn_gap_is_fed_back_as_the_fill_the_engine_learned(self, value, drawn, learned):
        engine = DeepStateSpaceModel(
            _group("id", [CategoricalValue("id", 3)]),
            _group("const", []),
            _group("sorrelind", [value, CategoricalValue("x_nan", 2)]),
            _group("exog", []),
            DeepStateConfig(capacity=8, latent_size=4, id_capacity=8, batch_size=B, max_time_steps=T),
        )
        engine.build([B, T, None])
        values = {"x": drawn, "x_nan": tf.constant([1, 2, 2], tf.int64)}
        assert engine._as_learned(values)["x"].numpy() == pytest.approx(learned)
        # What the caller gets keeps the drawn values.
        assert values["x"].numpy() == pytest.approx(drawn.numpy())
        # Saved and loaded, the engine feeds gaps back alike; a saved form without the entry (its offsets
        # calibrated on roll-outs that fed a drawn category back as drawn) goes on feeding categories as drawn.
        saved = engine.to_dict()
        assert DeepStateSpaceModel.from_dict(saved)._as_learned(values)["x"].numpy() == pytest.approx(learned)
        del saved["config"]["categorical_gaps_as_learned"]
        earlier = learned if isinstance(value, ContinuousValue) else drawn.numpy()
        assert DeepStateSpaceModel.from_dict(saved)._as_learned(values)["x"].numpy() == pytest.approx(earlier)

    def test_calibration_meets_the_share_of_gaps_that_come_in_runs(self, monkeypatch):
        # Entities whose code makes them report late miss the first half of their steps whatever the
        # logits' shift; the other gaps come one by one. Such a share moves by a fraction of a shift's
        # log ratio, and each late entity is a large part of it: a few windows and two rounds fell short.
        tf.keras.utils.set_random_seed(3)
        engine = DeepStateSpaceModel(
            _group("id", [CategoricalValue("id", 3)]),
            _group("const", []),
            _group("sorrelind", [ContinuousValue("x"), CategoricalValue("x_nan", 2)]),
            _group("exog", []),
            DeepStateConfig(capacity=8, latent_size=4, id_capacity=8, batch_size=B, max_time_steps=12),
        )
        engine.df_value_sorrelind["x_nan"].frequencies.assign([0.0, 0.8, 0.2])
        rng = np.random.default_rng(3)

        def rollout(n, z_id, *args):
            offsets = engine.output_offsets.numpy()[1:]  # the classes of x_nan: missing, present, gap
            single = 1.0 / (1.0 + np.exp(4.5 - (offsets[2] - offsets[1])))
            gaps = rng.random((int(z_id.shape[0]), n)) < single
            gaps[z_id.numpy()[:, 0, 0] > 1.0, : n // 2] = True
            return None, None, {"x": np.zeros(gaps.shape, np.float32), "x_nan": np.where(gaps, 2, 1)}

        monkeypatch.setattr(engine, "_rollout", rollout)
        engine.calibrate(12, None, np.ones((8, 12)))
        _, _, values = engine._rollout(12, engine.sample_id(bs=4000))
        assert (values["x_nan"] == 2).mean() == pytest.approx(0.2, abs=0.025)

    def test_initial_state_from_the_entity_inputs(self, engine):
        batch = _batch()
        states = engine.get_initial_state({"id": batch["id"], "sector": batch["sector"]})
        assert [tuple(state.shape) for state in states] == [(B, engine.capacity)] * 2
        with pytest.raises(TypeError, match="input_dict"):
            engine.get_initial_state([("id", batch["id"])])

    def test_batched_entities(self, engine):
        out = engine.synthesize(3, engine.sample_id(bs=4), np.zeros((3, 1), np.float32), None, None, None, False, [])
        assert out["x"].shape == (12,) and out["sector"].shape == (4,)

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda e: e.synthesize(0, e.sample_id(), None, None, None, None, False, None), ValueError),
            (lambda e: e.synthesize(np.int64(2), e.sample_id(), None, None, None, None, False, None), TypeError),
            (lambda e: e.transition_loop(2, e.sample_id(), association_rules=()), TypeError),
            (lambda e: e.transition_loop(2, e.sample_id(), np.zeros((1, 1), np.float32)), ValueError),
            (lambda e: e.transition_loop(2, e.sample_id(), x_sorrelind=np.zeros((0, 4), np.float32)), ValueError),
            (lambda e: e.sample_id(bs=True), TypeError),
        ],
    )
    def test_refused_calls(self, engine, call, error):
        with pytest.raises(error):
            call(engine)


class TestSavedForm:
    def test_round_trip_restores_every_weight(self, engine):
        saved = engine.to_dict()
        assert_plain_form(saved)
        assert type(saved["weights"]) is list and type(saved["config"]["engine_config"]) is dict
        rebuilt = DeepStateSpaceModel.from_dict(saved)
        for mine, theirs in zip(rebuilt.get_weights(), saved["weights"], strict=True):
            np.testing.assert_array_equal(mine, theirs)
        assert dataclasses.asdict(rebuilt.config) == dataclasses.asdict(engine.config)
        assert list(rebuilt.df_value_sorrelind) == ["x", "cat"]

    def test_weights_saved_by_path_still_load(self, engine):
        # The layout of files written by earlier versions: the weights by their path in the engine.
        saved = engine.to_dict()
        saved["weights"] = {path: weight.numpy() for path, weight in engine.named_weights().items()}
        rebuilt = DeepStateSpaceModel.from_dict(saved)
        for mine, theirs in zip(rebuilt.get_weights(), engine.get_weights(), strict=True):
            np.testing.assert_array_equal(mine, theirs)

    @pytest.mark.parametrize("change", ["drop", "reshape", "extra", "drop by path", "reshape by path"])
    def test_weights_that_do_not_fit_are_refused(self, engine, change):
        saved = engine.to_dict()
        if change.endswith("by path"):
            saved["weights"] = {path: weight.numpy() for path, weight in engine.named_weights().items()}
            key = "transition_rnn/0/kernel"
        else:
            key = 3
        if change.startswith("drop"):
            del saved["weights"][key]
        elif change.startswith("reshape"):
            saved["weights"][key] = np.zeros((1, 1), np.float32)
        else:
            saved["weights"].append(np.zeros(1))
        with pytest.raises(ValueError, match="weight"):
            DeepStateSpaceModel.from_dict(saved)

    def test_from_config_without_record_uses_defaults(self, engine):
        config = engine.get_config()
        assert config["engine_config"] is engine.config
        del config["engine_config"]
        assert DeepStateSpaceModel.from_config(config).capacity == DeepStateConfig().capacity


@pytest.mark.parametrize(
    "settings, error",
    [({"capacity": 7}, ValueError), ({"batch_size": True}, TypeError), ({"dropout_rate": 1.0}, ValueError)],
)
def test_config_refuses(settings, error):
    with pytest.raises(error):
        DeepStateConfig(**settings)


class TestCluster:
    @pytest.fixture
    def frame(self):
        return pd.DataFrame(
            {
                "merchant": ["a", "a", "b", "c", "c", "d", None],
                "amount": [1.0, 1.2, 1.1, 50.0, 52.0, 49.0, 3.0],
            }
        )

    def test_codes_bounded_by_distinct_keys(self, frame):
        cluster = Cluster("merchant", ["merchant", "amount"], codes=50, seed=0).fit(frame)
        assert cluster.features == ["amount"]
        assert sorted(cluster.custmap) == ["a", "b", "c", "d"]
        assert len(cluster.book) <= 4
        # Two codes: the two groups of amounts fall apart.
        two = Cluster("merchant", ["amount"], codes=2, seed=0).fit(frame).custmap
        assert two["a"] == two["b"] != two["c"] == two["d"]

    def test_transform_keeps_the_callers_frame(self, frame):
        cluster = Cluster("merchant", ["amount"], seed=0).fit(frame)
        original = frame.copy()
        coded = cluster.transform(pd.DataFrame({"merchant": ["a", "zzz", None]}))
        assert coded["merchant"].isna().tolist() == [False, True, True]
        pd.testing.assert_frame_equal(frame, original)

    def test_sample_draws_members_and_leaves_the_global_generator_alone(self, frame):
        cluster = Cluster("merchant", ["amount"], codes=2, seed=0).fit(frame)
        code = cluster.custmap["c"]
        before = np.random.get_state()[1].copy()  # noqa: NPY002  (the global generator must stay untouched)
        draws = {cluster.sample(code, seed="user-1") for _ in range(5)}
        np.testing.assert_array_equal(np.random.get_state()[1], before)  # noqa: NPY002
        assert len(draws) == 1 and draws <= {"c", "d"}
        assert cluster.sample(code, seed=-5) in {"c", "d"}
        assert cluster.sample(np.nan) is np.nan and cluster.sample(None) is None

    def test_refit_is_a_no_op_and_saved_form_round_trips(self, frame):
        cluster = Cluster("merchant", ["amount"], seed=0).fit(frame)
        before = dict(cluster.custmap)
        cluster.fit(frame.assign(merchant="x"))
        assert cluster.custmap == before
        saved = cluster.to_dict()
        assert_plain_form(saved)
        rebuilt = Cluster.from_dict(saved)
        assert rebuilt.custmap == before and rebuilt.sample(before["a"], seed=1) == cluster.sample(before["a"], seed=1)

    def test_no_feature_is_refused(self, frame):
        with pytest.raises(ValueError, match="no complete float64 feature"):
            Cluster("merchant", ["merchant"]).fit(frame)
