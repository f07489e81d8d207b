import importlib.util
import math
import sys
import types

import dp_accounting
import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common import solvenny
from fabrikon.common.optimizers import Optimizers
from fabrikon.common.solvenny import DifferentialPrivacyCallback, get_privacy_budget

NOT_INSTALLED = (
    "tensorflow_privacy is not installed. Please install fabrikon with 'pip install fabrikon[dp]' "
    "to get access to differential privacy features."
)
ORDERS = [1 + x / 10 for x in range(1, 100)] + list(range(12, 512))


def _accountant_epsilon(noise_multiplier, steps, sampling_probability, delta, orders=ORDERS):
    accountant = dp_accounting.rdp.RdpAccountant(orders)
    event = dp_accounting.PoissonSampledDpEvent(sampling_probability, dp_accounting.GaussianDpEvent(noise_multiplier))
    accountant.compose(event, steps)
    return accountant.get_epsilon(delta)


def test_order_list():
    orders = solvenny._RDP_ORDERS
    assert len(orders) == 599 and (orders[0], orders[98], orders[99], orders[-1]) == (1.1, 10.9, 12, 511)
    assert 11 not in orders


@pytest.mark.parametrize(
    "noise_multiplier, steps, batch_size, data_size, delta, sampling_probability, target_delta",
    [
        (1.1, 300, 10, 1000, None, 0.01, 1e-4),
        (1.1, 300, 10, 1000, 0.0, 0.01, 1e-4),
        ("1.1", 40, 10, 1000, 1e-5, 0.01, 1e-5),
        (0.8, 5, 256, 100, None, 1.0, 1e-3),
        (0.8, 7, 100, 100, 1e-3, 1.0, 1e-3),
    ],
)
def test_budget_matches_the_rdp_accountant(
    noise_multiplier, steps, batch_size, data_size, delta, sampling_probability, target_delta
):
    epsilon = get_privacy_budget(noise_multiplier, steps, batch_size, data_size, delta)
    assert type(epsilon) is float
    expected = _accountant_epsilon(float(noise_multiplier), steps, sampling_probability, target_delta)
    assert epsilon == pytest.approx(expected, rel=1e-12)


def test_budget_edges():
    assert get_privacy_budget(1.1, 0, 10, 1000) == 0.0
    assert get_privacy_budget(0, 3, 10, 1000) == np.inf
    assert get_privacy_budget(1.1, 2, 10, 1000) < get_privacy_budget(1.1, 3, 10, 1000)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"steps": 1.0}, TypeError, r"^Argument 'steps' has incorrect type \(expected int, got float\)$"),
        ({"batch_size": "10"}, TypeError, r"^Argument 'batch_size' has incorrect type \(expected int, got str\)$"),
        ({"data_size": np.int64(5)}, TypeError, r"Argument 'data_size' .* got int64\)$"),
        ({"delta": 1}, TypeError, r"^Argument 'delta' has incorrect type \(expected float, got int\)$"),
        ({"noise_multiplier": "much"}, TypeError, r"^Argument 'noise_multiplier' .* got str\)$"),
        ({"noise_multiplier": None}, TypeError, r"^Argument 'noise_multiplier' .* got NoneType\)$"),
        ({"data_size": 0}, ZeroDivisionError, "'data_size'"),
        ({"data_size": -5}, ValueError, "'data_size' must be at least 1, got -5"),
        ({"batch_size": 0}, ValueError, "'batch_size' must be at least 1, got 0"),
        ({"steps": -1}, ValueError, "'steps' must not be negative, got -1"),
        ({"noise_multiplier": -1.0}, ValueError, "'noise_multiplier' must not be negative, got -1.0"),
        ({"noise_multiplier": float("nan")}, ValueError, "'noise_multiplier'"),
        ({"delta": 1.5}, ValueError, r"'delta' must lie between 0 \(exclusive\) and 1 \(exclusive\), got 1.5"),
    ],
)
def test_budget_argument_errors(kwargs, error, message):
    arguments = {"noise_multiplier": 1.1, "steps": 3, "batch_size": 10, "data_size": 1000, "delta": None, **kwargs}
    with pytest.raises(error, match=message):
        get_privacy_budget(**arguments)


def _fake_model():
    return types.SimpleNamespace(stop_training=False)


def test_callback_publishes_epsilon_and_stops_before_exceeding(monkeypatch, capsys):
    spent = {1: 0.1234, 2: 0.5, 3: 1.0, 4: 1.2}
    monkeypatch.setattr(solvenny, "get_privacy_budget", lambda sigma, steps, b, n, d: spent[steps])
    for verbose in (True, False):
        callback = DifferentialPrivacyCallback(1.0, 1.1, None, 10, 1000, verbose=verbose)
        model = _fake_model()
        callback.set_model(model)
        callback.on_train_begin()
        callback.on_train_batch_end(0)
        assert (model.epsilon, model.stop_training) == (0.1234, False)
        callback.on_train_batch_end(1)
        assert (model.epsilon, model.stop_training) == (0.5, False)
        callback.on_train_batch_end(2)  # spent exactly the target: the next step would exceed it
        assert (model.epsilon, model.stop_training, callback.steps) == (1.0, True, 3)
        out = capsys.readouterr().out
        if verbose:
            assert out == (
                "epsilon: 0.123 < 1.000 epsilon: 0.500 < 1.000 "
                "Exceeded differential privacy budget, finishing training. "
            )
        else:
            assert out == ""
        with pytest.raises(ValueError, match="allows no further training step: after 3 steps"):
            callback.on_train_begin()


def test_callback_counts_the_steps_of_each_call(monkeypatch):
    # With several steps per call Keras reports the last batch index of each call.
    monkeypatch.setattr(solvenny, "get_privacy_budget", lambda sigma, steps, b, n, d: steps / 100)
    callback = DifferentialPrivacyCallback(math.inf, 1.1, None, 10, 1000, verbose=False)
    model = _fake_model()
    callback.set_model(model)
    for epoch in range(2):
        callback.on_epoch_begin(epoch)
        callback.on_train_batch_end(9)
        callback.on_train_batch_end(19)
    assert (callback.steps, model.epsilon, model.stop_training) == (40, 0.4, False)


def _dp_fit(callback, steps, data_size=1000, batch_size=10):
    x = np.random.default_rng(0).random((data_size, 2)).astype("float32")
    data = tf.data.Dataset.from_tensor_slices((x, x.sum(axis=1))).shuffle(data_size, seed=0).repeat().batch(batch_size)
    model = tf.keras.Sequential([tf.keras.layers.Dense(1, input_shape=(2,))])
    optimizer = Optimizers.optimizer_privacy("sgd")(
        name="optimizer", learning_rate=0.05, noise_multiplier=1.1, num_microbatches=1, l2_norm_clip=1.0
    )
    model.compile(optimizer=optimizer, loss=tf.keras.losses.MeanSquaredError(reduction=tf.keras.losses.Reduction.NONE))
    model.fit(data, epochs=3, steps_per_epoch=steps // 3, callbacks=[callback], verbose=0)
    return model, int(optimizer.iterations.numpy())


def test_training_run_reports_the_accountants_epsilon_and_stops_at_the_budget():
    callback = DifferentialPrivacyCallback(100.0, 1.1, None, 10, 1000, verbose=False)
    model, iterations = _dp_fit(callback, steps=300)
    assert iterations == callback.steps == 300
    assert model.epsilon == pytest.approx(_accountant_epsilon(1.1, 300, 0.01, 1e-4, orders=None), rel=1e-3)

    budget = (get_privacy_budget(1.1, 150, 10, 1000) + get_privacy_budget(1.1, 151, 10, 1000)) / 2
    callback = DifferentialPrivacyCallback(budget, 1.1, None, 10, 1000, verbose=False)
    model, iterations = _dp_fit(callback, steps=300)
    assert iterations == callback.steps == 150
    assert model.epsilon == get_privacy_budget(1.1, 150, 10, 1000) <= budget
    # The budget is spent: a further run is refused before its first step.
    with pytest.raises(ValueError, match=r"^The differential privacy budget epsilon=.* after 150 steps"):
        model.fit(np.zeros((10, 2)), np.zeros(10), batch_size=10, callbacks=[callback], verbose=0)
    assert int(model.optimizer.iterations.numpy()) == 150


def test_without_tensorflow_privacy(monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow_privacy", None)  # makes the import fail
    spec = importlib.util.spec_from_file_location("solvenny_without_dp", solvenny.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.tfpr is None

    with pytest.raises(ValueError) as info:
        module.get_privacy_budget("not even checked", 1.0, 10, 1000)
    assert str(info.value) == NOT_INSTALLED

    callback = module.DifferentialPrivacyCallback(1.0, 1.1, None, 10, 1000)
    model = types.SimpleNamespace(stop_training=False, epsilon="before")
    callback.set_model(model)
    with pytest.raises(ValueError, match="tensorflow_privacy is not installed"):
        callback.on_train_batch_end(0)
    assert (callback.steps, model.epsilon) == (1, "before")
