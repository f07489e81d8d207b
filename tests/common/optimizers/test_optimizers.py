import importlib.util
import sys

import numpy as np
import pytest
import tensorflow as tf
import tensorflow_privacy

from fabrikon.common.optimizers import Optimizers
from fabrikon.common.optimizers import optimizers as optimizers_module

NOT_INSTALLED = (
    "tensorflow_privacy is not installed. Please install fabrikon with 'pip install fabrikon[dp]' "
    "to get access to differential privacy features."
)


def test_tables():
    assert list(Optimizers.optimizers_std) == ["adam", "adadelta"]
    assert Optimizers.optimizer("adam") is tf.keras.optimizers.Adam
    assert Optimizers.optimizer(name="adadelta") is tf.keras.optimizers.Adadelta
    assert list(Optimizers.optimizers_privacy) == ["adam", "adagrad", "sgd"]
    assert Optimizers.optimizer_privacy("adam") is tensorflow_privacy.DPKerasAdamOptimizer
    assert Optimizers.optimizer_privacy("adagrad") is tensorflow_privacy.DPKerasAdagradOptimizer
    assert Optimizers.optimizer_privacy(name="sgd") is tensorflow_privacy.DPKerasSGDOptimizer


@pytest.mark.parametrize(
    "lookup, name, message",
    [
        (Optimizers.optimizer, "sgd", "'optimizer' must be one of: adam, adadelta. Not 'sgd'"),
        (Optimizers.optimizer, "Adam", "'optimizer' must be one of: adam, adadelta. Not 'Adam'"),
        (Optimizers.optimizer, "", "'optimizer' must be one of: adam, adadelta. Not ''"),
        (
            Optimizers.optimizer_privacy,
            "adadelta",
            "'optimizer_privacy' must be one of: adam, adagrad, sgd. Not 'adadelta'",
        ),
    ],
)
def test_unknown_names_are_refused_with_the_accepted_names(lookup, name, message):
    with pytest.raises(ValueError) as info:
        lookup(name)
    assert str(info.value) == message


@pytest.mark.parametrize("lookup", [Optimizers.optimizer, Optimizers.optimizer_privacy])
@pytest.mark.parametrize("name, got", [(None, "NoneType"), (b"adam", "bytes"), (1, "int")])
def test_name_must_be_a_string(lookup, name, got):
    with pytest.raises(TypeError, match=rf"^Argument 'name' has incorrect type \(expected str, got {got}\)$"):
        lookup(name)


def test_optimizers_train_as_their_callers_build_them():
    x = np.random.default_rng(0).random((16, 2)).astype("float32")
    y = x.sum(axis=1, keepdims=True)
    built = [
        Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.01, clipnorm=1.0),
        Optimizers.optimizer("adadelta")(name="optimizer", learning_rate=0.01, clipnorm=1.0),
    ] + [
        Optimizers.optimizer_privacy(name)(
            name="optimizer", learning_rate=0.01, noise_multiplier=1.1, num_microbatches=4, l2_norm_clip=1.0
        )
        for name in Optimizers.optimizers_privacy
    ]
    for optimizer in built:
        model = tf.keras.Sequential([tf.keras.layers.Dense(1, input_shape=(2,))])
        loss = tf.keras.losses.MeanSquaredError(reduction=tf.keras.losses.Reduction.NONE)
        model.compile(optimizer=optimizer, loss=loss)
        model.fit(x, y, batch_size=8, epochs=1, verbose=0)
        assert int(optimizer.iterations.numpy()) == 2

    # The state-space engine steps its own loop through ``minimize`` with a tape.
    adam = Optimizers.optimizer("adam")(learning_rate=0.1, clipnorm=1.0)
    weight = tf.Variable(1.0)
    with tf.GradientTape() as tape:
        loss = weight * weight
    adam.minimize(loss, [weight], tape=tape)
    assert float(weight.numpy()) < 1.0


def test_without_tensorflow_privacy(monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow_privacy", None)  # makes the import fail
    spec = importlib.util.spec_from_file_location("optimizers_without_dp", optimizers_module.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

    assert module.tfpr is None
    assert module.Optimizers.optimizers_privacy == {}
    assert module.Optimizers.optimizer("adam") is tf.keras.optimizers.Adam
    for name in ("adam", "unknown"):
        with pytest.raises(ValueError) as info:
            module.Optimizers.optimizer_privacy(name)
        assert str(info.value) == NOT_INSTALLED
        assert isinstance(info.value, ImportError)
