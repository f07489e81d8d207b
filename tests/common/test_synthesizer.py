import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon import __version__
from fabrikon.common.ashvelle import SimpleManager
from fabrikon.common.castorel import BinarySerializeException, ModelBinary
from fabrikon.common.synthesizer import GlobalStepCallback, Synthesizer
from fabrikon.metadata import DataFrameMeta
from saved_forms import assert_plain_form


class _Saving(Synthesizer):
    """A synthesizer that adds its own keys to the saved variables and loads itself back."""

    def __init__(self, extra=None):
        super().__init__(name="saving_synthesizer")
        self.extra = {"weights": [np.ones((2, 2), dtype=np.float32)], "version": "0.0"} if extra is None else extra

    def _get_variables(self):
        variables = super()._get_variables()
        variables.update(self.extra)
        return variables

    @classmethod
    def import_model(cls, fp):
        variables = ModelBinary.from_file_or_path(fp).get_model_dict()
        synthesizer = cls(extra={})
        synthesizer._set_variables(variables)
        return synthesizer


def _load(buffer):
    buffer.seek(0)
    return ModelBinary.from_file_or_path(buffer)


def test_new_synthesizer_state():
    synthesizer = Synthesizer(name="s")
    variables = synthesizer._get_variables()
    assert list(variables) == ["name", "global_step"]
    assert variables["name"] == "s"
    assert type(variables["global_step"]) is np.int64 and variables["global_step"] == 0
    assert synthesizer._global_step.dtype == tf.int64 and not synthesizer._global_step.trainable
    assert tf.summary.experimental.get_step() is synthesizer._global_step

    with pytest.raises(AttributeError, match="df_meta is not set"):
        _ = synthesizer.df_meta
    meta = DataFrameMeta("t")
    synthesizer.df_meta = meta
    assert synthesizer.df_meta is meta
    synthesizer.df_meta = None
    with pytest.raises(AttributeError, match="df_meta is not set"):
        _ = synthesizer.df_meta


@pytest.mark.parametrize("name", [None, 1, b"s"])
def test_name_must_be_a_string(name):
    with pytest.raises(TypeError, match="'name'"):
        Synthesizer(name=name)


def test_set_variables_restores_the_step_and_registers_it_again():
    synthesizer = Synthesizer(name="s")
    Synthesizer(name="other")  # takes over the default summary step
    synthesizer._set_variables({"name": "s", "global_step": np.int64(1234)})
    assert synthesizer._global_step.numpy() == 1234
    assert tf.summary.experimental.get_step() is synthesizer._global_step


@pytest.mark.parametrize(
    "variables, error",
    [
        ({"name": "other", "global_step": 5}, AssertionError),
        ({"global_step": 5}, KeyError),
        ({"name": "s"}, KeyError),
        ([("name", "s"), ("global_step", 5)], TypeError),
    ],
)
def test_set_variables_refusals_leave_the_step(variables, error):
    synthesizer = Synthesizer(name="s")
    synthesizer._global_step.assign(7)
    with pytest.raises(error):
        synthesizer._set_variables(variables)
    assert synthesizer._global_step.numpy() == 7


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s._get_values(), NotImplementedError),
        (lambda s: s._get_data_feed_dict(pd.DataFrame()), NotImplementedError),
        (lambda s: s._get_losses(), NotImplementedError),
        (lambda s: s._get_losses({}), NotImplementedError),
        (lambda s: s._get_losses([]), TypeError),
        (lambda s: s.learn(pd.DataFrame(), None), NotImplementedError),
        (lambda s: s.learn(pd.DataFrame(), 10), NotImplementedError),
        (lambda s: s.learn(pd.DataFrame(), 10.0), TypeError),
        (lambda s: s.synthesize(3), NotImplementedError),
        (lambda s: s.synthesize(np.int64(3)), TypeError),
        (lambda s: type(s).import_model(io.BytesIO()), NotImplementedError),
    ],
)
def test_abstract_operations_check_their_arguments_first(call, error):
    with pytest.raises(error):
        call(Synthesizer(name="s"))


@pytest.mark.parametrize("values, ok", [([], True), (None, True), ((), False), ({}, False)])
def test_all_values_must_be_a_list(values, ok):
    class _WithValues(Synthesizer):
        def _get_values(self):
            return values

    synthesizer = _WithValues(name="s")
    if ok:
        assert synthesizer._get_all_values() is values
    else:
        with pytest.raises(TypeError, match="Expected list"):
            synthesizer._get_all_values()


@pytest.mark.parametrize(
    "iteration, fetched, last_line",
    [
        (100, {"loss": 0.5, "kl": 12.0}, "loss=5.00e-01, kl=1.20e+01"),
        (7, {}, ""),
        (1, {"a": 1234.5}, "a=1.23e+03"),
    ],
)
def test_logging(capsys, iteration, fetched, last_line):
    assert Synthesizer._logging(None, iteration, fetched) is False
    assert capsys.readouterr().out == f"\niteration: {iteration}\n{last_line}\n"


@pytest.mark.parametrize(
    "kwargs, author",
    [
        ({}, f"SDK-v{__version__}"),
        ({"author": ""}, ""),
        ({"author": "someone", "description": "a model"}, "someone"),
    ],
)
def test_export_model_writes_the_saved_variables(kwargs, author):
    synthesizer = _Saving()
    synthesizer._global_step.assign(42)
    buffer = io.BytesIO()
    synthesizer.export_model(buffer, title="t", **kwargs)

    binary = _load(buffer)
    assert (binary.title, binary.author, binary.description) == ("t", author, kwargs.get("description"))
    model_dict = binary.get_model_dict()
    assert_plain_form(model_dict)
    assert list(model_dict) == ["name", "global_step", "weights", "version"]
    assert model_dict["version"] == __version__  # the subclass's own "version" is overwritten
    assert model_dict["global_step"] == 42

    restored = _Saving.import_model(io.BytesIO(buffer.getvalue()))
    assert restored._global_step.numpy() == 42


@pytest.mark.parametrize(
    "kwargs",
    [{"title": None}, {"title": b"t"}, {"title": "t", "author": 1}, {"title": "t", "description": ["d"]}],
)
def test_export_model_refuses_wrong_types_before_writing(kwargs):
    buffer = io.BytesIO()
    with pytest.raises(TypeError):
        _Saving().export_model(buffer, **kwargs)
    assert buffer.getvalue() == b""


@pytest.mark.parametrize("value", [pd.Series([1, 2]), np.array([object()]), Synthesizer])
def test_export_model_refuses_state_that_cannot_be_loaded_again(value):
    buffer = io.BytesIO()
    with pytest.raises(BinarySerializeException, match="saving_synthesizer"):
        _Saving(extra={"part": {"inner": value}}).export_model(buffer, title="t")
    assert buffer.getvalue() == b""


def _fit(synthesizer, steps, epochs, steps_per_execution=1, manager=None):
    tf.keras.utils.set_random_seed(0)
    model = tf.keras.Sequential([tf.keras.layers.Dense(1)])
    model.compile(optimizer="sgd", loss="mse", steps_per_execution=steps_per_execution)
    data = tf.data.Dataset.from_tensor_slices((np.ones((4, 2), np.float32), np.ones((4, 1), np.float32)))
    callbacks = [synthesizer._global_step_callback()] + ([manager] if manager else [])
    model.fit(data.batch(2).repeat(), steps_per_epoch=steps, epochs=epochs, callbacks=callbacks, verbose=0)


@pytest.mark.parametrize(
    "steps, epochs, steps_per_execution, expected",
    [(3, 2, 1, 6), (4, 2, 2, 8), (3, 1, 2, 3)],
)
def test_step_counter_advances_with_training_batches(steps, epochs, steps_per_execution, expected):
    synthesizer = Synthesizer(name="s")
    _fit(synthesizer, steps, epochs, steps_per_execution)
    assert synthesizer._global_step.numpy() == expected
    _fit(synthesizer, steps, epochs, steps_per_execution)  # a second run continues counting
    assert synthesizer._global_step.numpy() == 2 * expected


def test_step_counter_stops_with_the_manager():
    synthesizer = Synthesizer(name="s")
    _fit(synthesizer, steps=5, epochs=3, manager=SimpleManager("loss", steps=7, verbose=0))
    assert synthesizer._global_step.numpy() == 7
    assert isinstance(synthesizer._global_step_callback(), GlobalStepCallback)
