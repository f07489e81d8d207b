import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.generative.generative import Generative
from fabrikon.common.values import CategoricalValue, ContinuousValue, DataFrameValue, SampledCategoricalValue
from saved_forms import assert_plain_form


def _df_value():
    return DataFrameValue(
        "table",
        {
            "a": SampledCategoricalValue("a", 3, frequencies=[0.0, 0.5, 0.3, 0.2]),
            "b": CategoricalValue("b", 2, similarity_based=True),
            "x": ContinuousValue("x"),
        },
    )


class _Lazy(Generative):
    """An engine whose dense layer creates its variables on the first call."""

    def __init__(self, name, df_value):
        super().__init__(name=name, df_value=df_value)
        self.dense = tf.keras.layers.Dense(2)

    def call(self, inputs):
        return self.dense(inputs)


class _Eager(Generative):
    """An engine whose layers all exist after construction."""

    def __init__(self, name, df_value):
        super().__init__(name=name, df_value=df_value)
        self.dense = tf.keras.layers.Dense(3)
        self.dense.build((None, df_value.learned_input_size()))


def test_trainable_variables_are_listed_once_the_engine_is_built():
    engine = _Lazy("lazy", _df_value())
    assert engine._trainable_variables is None
    before = engine.get_trainable_variables()
    assert len(before) == len(engine.df_value.trainable_variables)

    engine(tf.zeros((1, 4)))  # the dense layer creates its kernel and bias now
    listed = engine.get_trainable_variables()
    assert len(listed) == len(before) + 2
    assert any(variable is engine.dense.kernel for variable in listed)
    assert engine.get_trainable_variables() is listed


def test_saved_form_round_trip():
    engine = _Eager("engine", _df_value())
    engine.dense.kernel.assign(tf.random.normal(engine.dense.kernel.shape))
    saved = engine.to_dict()
    assert_plain_form(saved)
    assert list(saved) == ["config", "weights"]
    assert list(saved["config"]) == ["name", "df_value"]
    assert saved["config"]["name"] == "engine"
    assert saved["config"]["df_value"] == engine.df_value.get_config()
    value_weights = engine.df_value.get_weights()
    assert len(saved["weights"]) == len(value_weights) + 2

    loaded = _Eager.from_dict(saved)
    assert type(loaded) is _Eager and loaded.name == "engine"
    assert [type(v) for v in loaded.df_value.values()] == [SampledCategoricalValue, CategoricalValue, ContinuousValue]
    assert loaded.df_value["a"].get_config() == engine.df_value["a"].get_config()
    for mine, theirs in zip(saved["weights"], loaded.get_weights()):
        np.testing.assert_array_equal(mine, theirs)

    base = Generative.from_dict(Generative("base", _df_value()).to_dict())
    assert type(base) is Generative and base.name == "base"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: Generative(None, _df_value()), TypeError),
        (lambda: Generative(b"g", _df_value()), TypeError),
        (lambda: Generative("g", _df_value()).learn({}), NotImplementedError),
        (lambda: Generative("g", _df_value()).learn([]), TypeError),
        (lambda: Generative("g", _df_value()).synthesize(tf.constant(3), {"a": tf.zeros(3)}), NotImplementedError),
        (lambda: Generative("g", _df_value()).synthesize(tf.constant(3), None), TypeError),
        (lambda: Generative.from_dict([]), TypeError),
        (lambda: Generative.from_dict({"config": {"name": "g"}, "weights": []}), KeyError),
        (lambda: Generative.from_dict({"config": Generative("g", _df_value()).get_config()}), KeyError),
        (lambda: _Eager.from_dict(Generative("g", _df_value()).to_dict()), ValueError),
    ],
)
def test_refusals(call, error):
    with pytest.raises(error):
        call()
