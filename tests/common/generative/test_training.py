"""A small engine on the engine base, trained, sampled and saved through a synthesizer, end to end."""

import io
import math

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.common.ashvelle import LearningManager, SimpleManager
from fabrikon.common.castorel import ModelBinary
from fabrikon.common.generative.generative import Generative
from fabrikon.common.losses import PellowanLoss
from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.optimizers import Optimizers
from fabrikon.common.synthesizer import Synthesizer
from fabrikon.common.values import CategoricalValue, DataFrameValue, SampledCategoricalValue
from fabrikon.metadata.rules import Association
from saved_forms import assert_plain_form

STEPS_PER_EPOCH = 50

# Allowed (a, b, c missing) combinations, as 0-based indices into the binding mask.
MASK = np.zeros((3, 4, 2), dtype=np.int32)
for a, b, nan in [(0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 2, 1), (2, 3, 0), (2, 0, 1), (0, 3, 1)]:
    MASK[a, b, nan] = 1


class _TableEngine(Generative):
    """Embeds a row's values, maps them through one hidden layer to logits, and learns to reconstruct them."""

    def __init__(self, name, df_value):
        super().__init__(name=name, df_value=df_value)
        self.hidden = tf.keras.layers.Dense(8, activation="relu")
        self.logits = tf.keras.layers.Dense(df_value.learned_output_size())
        self.hidden.build((None, df_value.learned_input_size()))
        self.logits.build((None, 8))
        self.cross_table = PellowanLoss()

    def decode(self, embedding):
        return self.logits(self.hidden(embedding))

    def _by_column(self, y):
        sizes = [value.learned_output_size() for value in self.df_value.values()]
        return dict(zip(self.df_value, tf.split(y, sizes, axis=-1)))

    @tensorflow_name_scoped
    def learn(self, xs):
        with tf.GradientTape() as tape:
            y = self.decode(self.df_value.unify_inputs(xs))
            losses = self.df_value.loss(y, xs)
            losses["cross-table-loss"] = self.cross_table(xs, self._by_column(y), self.df_value)
            total_loss = tf.add_n([tf.reduce_mean(loss) for loss in losses.values()])
        variables = self.get_trainable_variables()
        gradients = tape.gradient(total_loss, variables)
        op = self.optimizer.apply_gradients([(g, v) for g, v in zip(gradients, variables) if g is not None])
        return {"total_loss": total_loss}, op

    def train_step(self, data):
        losses, _ = self.learn(data)
        return losses

    @tensorflow_name_scoped
    def synthesize(self, n, cs, association_rules=None):
        y = self.decode(tf.zeros((n, self.df_value.learned_input_size())))
        return self.df_value.output_tensors(y, association_rules=association_rules)


class _TableSynthesizer(Synthesizer):
    def __init__(self, engine=None):
        super().__init__(name="table_synthesizer")
        self.engine = engine

    def learn(self, df_train, num_iterations, patience=2, verbose=0, recorder=None):
        data = tf.data.Dataset.from_tensor_slices({name: df_train[name].to_numpy(np.int64) for name in df_train})
        data = data.shuffle(len(df_train), seed=1).repeat().batch(16)
        if num_iterations is not None:
            manager = SimpleManager("total_loss", steps=num_iterations, verbose=verbose)
            epochs = math.ceil(num_iterations / STEPS_PER_EPOCH)
        else:
            # No epoch after the first improves by a million: training stops after patience + 1 epochs.
            manager = LearningManager("total_loss", min_delta=1e6, patience=patience, verbose=verbose)
            epochs = 20
        callbacks = ([recorder] if recorder else []) + [manager, self._global_step_callback()]
        self.engine.fit(data, epochs=epochs, steps_per_epoch=STEPS_PER_EPOCH, callbacks=callbacks, verbose=0)
        return manager

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None, association_rules=None):
        outputs = self.engine.synthesize(tf.constant(num_rows), {}, association_rules=association_rules)
        return pd.DataFrame({name: tensor.numpy() for name, tensor in outputs.items()})

    def _get_variables(self):
        variables = super()._get_variables()
        variables["engine"] = self.engine.to_dict()
        return variables

    @classmethod
    def import_model(cls, fp):
        variables = ModelBinary.from_file_or_path(fp).get_model_dict()
        synthesizer = cls(engine=_TableEngine.from_dict(variables["engine"]))
        synthesizer._set_variables(variables)
        return synthesizer


def _frequencies(column, num_categories):
    counts = np.bincount(column, minlength=num_categories + 1).astype(float)
    return (counts / counts.sum()).tolist()


@pytest.fixture(scope="module")
def df_train():
    rng = np.random.default_rng(5)
    cells = np.argwhere(MASK)[rng.integers(0, MASK.sum(), size=400)]
    return pd.DataFrame({"a": cells[:, 0] + 1, "b": cells[:, 1] + 1, "c_nan": cells[:, 2] + 1})


@pytest.fixture(scope="module")
def trained(df_train):
    tf.keras.utils.set_random_seed(11)
    values = {
        "a": SampledCategoricalValue("a", 3, frequencies=_frequencies(df_train["a"], 3)),
        "b": SampledCategoricalValue("b", 4, frequencies=_frequencies(df_train["b"], 4)),
        "c_nan": CategoricalValue("c_nan", 2, frequencies=_frequencies(df_train["c_nan"], 2)),
    }
    engine = _TableEngine("engine", DataFrameValue("table", values))
    engine.compile(optimizer=Optimizers.optimizer("adam")(learning_rate=0.01))
    synthesizer = _TableSynthesizer(engine)

    manager = synthesizer.learn(df_train, num_iterations=60)
    steps = (manager.completed_steps, int(engine.optimizer.iterations.numpy()), int(synthesizer._global_step.numpy()))
    return synthesizer, steps


def test_fixed_step_training_stops_after_exactly_the_asked_steps(trained):
    _, (completed, optimizer_steps, global_step) = trained
    assert completed == optimizer_steps == global_step == 60


def test_early_stopping_restores_the_best_weights(trained, df_train, capsys):
    synthesizer, _ = trained
    engine = synthesizer.engine
    before = int(synthesizer._global_step.numpy())
    epoch_weights = []
    recorder = tf.keras.callbacks.LambdaCallback(
        on_epoch_end=lambda epoch, logs: epoch_weights.append(engine.get_weights())
    )

    synthesizer.learn(df_train, num_iterations=None, patience=2, verbose=1, recorder=recorder)

    assert len(epoch_weights) == 3  # the first epoch and two without improvement, of twenty allowed
    assert synthesizer._global_step.numpy() == before + 3 * STEPS_PER_EPOCH  # a second run continues counting
    for restored, best in zip(engine.get_weights(), epoch_weights[0]):
        np.testing.assert_array_equal(restored, best)
    assert any(not np.array_equal(b, last) for b, last in zip(epoch_weights[0], epoch_weights[-1]))
    assert capsys.readouterr().out.endswith(" Done.\n")


def test_sampling_keeps_to_the_association_rule(trained):
    synthesizer, _ = trained
    rule = Association(associations=["a", "b"], nan_associations=["c"], binding_mask=MASK)
    df = synthesizer.synthesize(10_000, association_rules=[rule])

    cells = df[["a", "b", "c_nan"]].to_numpy() - 1
    assert cells.min() >= 0
    assert MASK[cells[:, 0], cells[:, 1], cells[:, 2]].all()

    # Every row has the same logits here, so the draw follows the product of the columns'
    # sampling distributions over classes 1.., renormalised over the allowed cells.
    engine = synthesizer.engine
    pieces = engine._by_column(engine.decode(tf.zeros((1, engine.df_value.learned_input_size()))))
    marginals = [
        tf.nn.softmax(engine.df_value[name].sampling_logits(pieces[name])[0, 1:]).numpy()
        for name in ("a", "b", "c_nan")
    ]
    expected = np.einsum("i,j,k->ijk", *marginals) * MASK
    expected /= expected.sum()
    observed = np.zeros(MASK.shape)
    np.add.at(observed, tuple(cells.T), 1.0 / len(cells))
    np.testing.assert_allclose(observed, expected, atol=0.02)


def test_export_and_import_give_back_the_same_engine(trained, df_train):
    synthesizer, _ = trained
    buffer = io.BytesIO()
    synthesizer.export_model(buffer, title="table")
    buffer.seek(0)
    assert_plain_form(ModelBinary.from_file_or_path(buffer).get_model_dict())

    buffer.seek(0)
    loaded = _TableSynthesizer.import_model(buffer)
    engine, copy = synthesizer.engine, loaded.engine

    assert loaded._global_step.numpy() == synthesizer._global_step.numpy() > 0
    assert tf.summary.experimental.get_step() is loaded._global_step
    assert [type(value) for value in copy.df_value.values()] == [type(value) for value in engine.df_value.values()]
    assert len(copy.get_weights()) == len(engine.get_weights())
    for mine, theirs in zip(engine.get_weights(), copy.get_weights()):
        np.testing.assert_array_equal(mine, theirs)

    xs = {name: tf.constant(df_train[name].to_numpy(np.int64)[:20]) for name in df_train}
    np.testing.assert_array_equal(engine.df_value["b"].kl_loss(xs["b"]), copy.df_value["b"].kl_loss(xs["b"]))
    embedding = tf.random.normal((20, engine.df_value.learned_input_size()))
    mine = engine.df_value.output_tensors(engine.decode(embedding), sample=False)
    theirs = copy.df_value.output_tensors(copy.decode(embedding), sample=False)
    for name in mine:
        np.testing.assert_array_equal(mine[name], theirs[name])
