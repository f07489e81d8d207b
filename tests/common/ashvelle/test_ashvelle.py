import types

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.ashvelle import LearningManager, SimpleManager
from fabrikon.common.ashvelle.ashvelle import C1, C4, RE

FULL, LEFT, RIGHT = "\u2588", "\u2560", "\u2563"


@pytest.mark.parametrize(
    "x, inner",
    [
        (0.5, FULL * 10 + " " + " " * 9),
        (1.0, FULL * 20),
        (0.999, FULL * 19 + "\u2589"),
        (0.0, " " * 20),
        (0.37, FULL * 7 + "\u258d" + " " * 12),
        (1.5, FULL * 30 + " "),  # a second run past its steps overfills the bar
    ],
)
def test_step_bar(x, inner):
    assert SimpleManager("total_loss", steps=1).bar(x, 20) == LEFT + inner + RIGHT


@pytest.mark.parametrize(
    "x, num, inner",
    [
        (0.0, 9, "\u28ef" + " " * 19),
        (0.3, 50, FULL * 6 + "\u28df" + " " * 13),
        (1.0, 0, FULL * 20 + "\u28f7"),
    ],
)
def test_patience_bar(x, num, inner):
    assert LearningManager("total_loss", 0.0, 10).bar(x, 20, num) == LEFT + inner + RIGHT


def test_full_bar():
    manager = LearningManager("total_loss", 0.0, 10)
    assert manager.full_bar(1.0, 20) == LEFT + FULL * 20 + RIGHT
    assert manager.full_bar(0.5, 20) == LEFT + FULL * 10 + " " * 9 + RIGHT


@pytest.mark.parametrize(
    "build, argument, got",
    [
        (lambda: SimpleManager("total_loss", steps=3.0), "steps", "float"),
        (lambda: SimpleManager("total_loss", steps=np.int64(3)), "steps", "int64"),
        (lambda: SimpleManager("total_loss", steps=3, verbose=True), "verbose", "bool"),
        (lambda: LearningManager(["total_loss"], 0.0, 10), "monitor", "list"),
        (lambda: LearningManager("total_loss", 0.0, 10, length=20.0), "length", "float"),
        (lambda: LearningManager("total_loss", 0.0, 10, verbose=None), "verbose", "NoneType"),
        (lambda: SimpleManager("total_loss", steps=3).bar(0.5, 20.0), "length", "float"),
    ],
)
def test_argument_types(build, argument, got):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected \w+, got {got}\)$"):
        build()


def _fake_model():
    return types.SimpleNamespace(stop_training=False)


def test_simple_manager_output(capsys):
    manager = SimpleManager("total_loss", steps=100, verbose=2)
    assert manager.monitor == ["total_loss"]
    manager.model = _fake_model()
    manager.completed_steps = 36  # from an earlier run
    manager.on_epoch_begin(0)
    manager.on_train_batch_end(0, {"total_loss": 1.2345})
    bar = C4 + LEFT + FULL * 7 + "\u258d" + " " * 12 + RIGHT + RE
    assert capsys.readouterr().out == f"\rTraining Step 37 of 100 {bar} total_loss-1.23 "

    pair = SimpleManager(["a", "b"], steps=4, verbose=2)
    pair.model = _fake_model()
    pair.on_train_batch_end(0, {"a": 1, "b": 2.0})
    assert capsys.readouterr().out.endswith(RE + " a-1.00 b-2.00 ")
    # A monitored value missing from the logs is left out rather than ending the run.
    pair.on_train_batch_end(1, {"b": 0.5})
    pair.on_train_batch_end(2, None)
    assert capsys.readouterr().out.endswith(RE + " ")


def test_simple_manager_counts_the_steps_of_each_call():
    # Keras reports the last batch index of each call of several steps; epochs start at 0 again.
    manager = SimpleManager("total_loss", steps=30, verbose=0)
    manager.model = _fake_model()
    for epoch, last_batches in enumerate([(9, 19), (9,)]):
        manager.on_epoch_begin(epoch)
        for batch in last_batches:
            assert not manager.model.stop_training
            manager.on_train_batch_end(batch, {})
    assert (manager.completed_steps, manager.model.stop_training) == (30, True)


def test_learning_manager_output(capsys):
    manager = LearningManager("total_loss", 0.0, 10, verbose=2)
    manager.model = _fake_model()
    manager.wait = 3
    manager.on_train_batch_end(50, {"total_loss": 0.5})
    bar = C1 + LEFT + FULL * 6 + "\u28df" + " " * 13 + RIGHT + RE
    assert capsys.readouterr().out == f"\rTraining {bar} total_loss-0.50 "
    manager.on_train_batch_end(51, {})
    assert capsys.readouterr().out.endswith(RE + " ")

    for wait in (0, 3, 1):
        manager.wait = wait
        manager.on_train_batch_end(0, {"total_loss": 0.5})
    assert manager.longest_wait == 3


class _Scripted(tf.keras.Model):
    """One weight that grows by 1 per batch; its loss (w - target)^2 falls, then rises."""

    def __init__(self, target):
        super().__init__()
        self.target = target
        self.w = tf.Variable(0.0)

    def train_step(self, data):
        self.w.assign_add(1.0)
        return {"total_loss": tf.square(self.w - self.target)}


def _fit(model, callbacks, epochs, steps_per_epoch=2):
    model.compile()
    data = tf.data.Dataset.from_tensors(0.0).repeat()
    model.fit(data, epochs=epochs, steps_per_epoch=steps_per_epoch, callbacks=callbacks, verbose=0)


def test_simple_manager_stops_after_exactly_its_steps(capsys):
    for verbose in (0, 1):
        model, manager = _Scripted(100.0), SimpleManager("total_loss", steps=7, verbose=verbose)
        _fit(model, [manager], epochs=5, steps_per_epoch=3)
        assert manager.completed_steps == 7
        assert float(model.w.numpy()) == 7.0
        out = capsys.readouterr().out
        if verbose:
            assert out.startswith("\rTraining Step 1 of 7 ")
            assert out.endswith(f"\rTraining Step 7 of 7 {C4}{LEFT}{FULL * 20}{RIGHT}{RE} \nDone.\n")
        else:
            assert out == ""


def test_simple_manager_length_checked_at_first_batch():
    model, manager = _Scripted(100.0), SimpleManager("total_loss", steps=3, length=20.0, verbose=0)
    with pytest.raises(TypeError, match="'length'"):
        _fit(model, [manager], epochs=1)


def test_learning_manager_stops_early_and_restores_the_best_weights(capsys):
    # Epoch-end weights 2, 4, 6, 8, 10, ...: the loss is lowest after the third epoch.
    model, manager = _Scripted(6.0), LearningManager("total_loss", min_delta=0.0001, patience=2, verbose=1)
    _fit(model, [manager], epochs=20)
    assert manager.stopped_epoch == 4
    assert float(model.w.numpy()) == 6.0
    assert manager.longest_wait == 2
    out = capsys.readouterr().out
    assert out.endswith(f"\rTraining {C1}{LEFT}{FULL * 20}{RIGHT}{RE} Done.\n")

    # Without an early stop the last weights stay, and the final line is drawn all the same.
    model, manager = _Scripted(100.0), LearningManager("total_loss", min_delta=0.0001, patience=2, verbose=2)
    _fit(model, [manager], epochs=3)
    assert manager.stopped_epoch == 0
    assert float(model.w.numpy()) == 6.0
    assert capsys.readouterr().out.endswith(f"{RE} total_loss-8836.00 Done.\n")

    model, manager = _Scripted(6.0), LearningManager("total_loss", min_delta=0.0001, patience=2, verbose=0)
    _fit(model, [manager], epochs=20)
    assert float(model.w.numpy()) == 6.0
    assert capsys.readouterr().out == ""
