"""The learning managers: Keras callbacks that decide when an engine's training ends.

:class:`SimpleManager` stops training after a fixed number of batches.
:class:`LearningManager` is Keras early stopping on one monitored value (silent,
minimising, restoring the best weights). Both redraw a one-line progress bar on
standard output after every batch when their ``verbose`` is above 0, and add the
monitored log values to it above 1.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from numbers import Real
from typing import Any

import tensorflow as tf

from fabrikon.util.colours import C1, C2, C3, C4, C5, RE
from fabrikon.util.typecheck import typechecked

__all__ = ["C1", "C2", "C3", "C4", "C5", "RE", "SimpleManager", "LearningManager"]


_LEFT, _RIGHT = "\u2560", "\u2563"  # ╠ ╣
_FULL = "\u2588"  # █
_EIGHTHS = " \u258f\u258e\u258d\u258c\u258b\u258a\u2589"  # space, then 1/8 to 7/8 blocks
_SPINNER = "\u28f7\u28ef\u28df\u287f\u28bf\u28fb\u28fd\u28fe"


def _write(text: str) -> None:
    print(text, end="", flush=True)


def _value_texts(names: Sequence[str], logs: Mapping[str, Any] | None) -> str:
    """The values part of a bar line, such as " a-1.00 b-2.00", for the names present in ``logs``."""
    logs = logs or {}
    texts = [f"{name}-{logs[name]:.2f}" for name in names if name in logs]
    return " " + " ".join(texts) if texts else ""


class SimpleManager(tf.keras.callbacks.Callback):
    """Stop training after a fixed number of batches, drawing a step bar.

    Args:
        monitor: A log key, or a sequence of log keys, shown after the bar at
            ``verbose`` 2 and above. A single string is stored as a one-element list.
        steps: Number of training batches after which training stops, counted
            over every epoch and every training run of this manager.
        length: Width of the bar in cells (an int, checked when the bar is drawn).
        verbose: 0 or below prints nothing; 1 prints the bar; 2 and above also the
            monitored values.

    Raises:
        TypeError: ``steps`` or ``verbose`` is not an int.
    """

    @typechecked
    def __init__(self, monitor: str | Sequence[str], steps: int, length=20, verbose: int = 1):
        super().__init__()
        self.monitor = [monitor] if isinstance(monitor, str) else monitor
        self._length = length
        self.steps = steps
        self.completed_steps = 0
        self._verbose = verbose
        self._batches_seen = 0

    def on_epoch_begin(self, epoch: int, logs: dict | None = None) -> None:
        self._batches_seen = 0

    def on_train_end(self, logs: dict | None = None) -> None:
        """Close the bar line with "Done." when this manager stopped the training."""
        if self.model.stop_training and self._verbose > 0:
            _write("\nDone.\n")

    def on_train_batch_end(self, batch: int, logs: dict | None = None) -> None:
        """Count the batches, stop training once ``steps`` batches ran, redraw the bar.

        Where Keras runs several steps per call (``steps_per_execution``), the batches of
        the call are counted from the batch index; training then stops at the end of the
        call that reaches ``steps``, exactly at ``steps`` when the calls divide it.
        """
        self.completed_steps += max(batch + 1 - self._batches_seen, 0)
        self._batches_seen = batch + 1
        bar = C4 + self.bar(self.completed_steps / self.steps, self._length) + RE
        if self.completed_steps >= self.steps:
            self.model.stop_training = True
        if self._verbose > 0:
            values = _value_texts(self.monitor, logs) if self._verbose > 1 else ""
            _write(f"\rTraining Step {self.completed_steps} of {self.steps} {bar}{values} ")

    @typechecked
    def bar(self, x: Real, length: int) -> str:
        """The step bar of fill share ``x`` (0 to 1) over ``length`` cells, with an eighth-block tip.

        Raises:
            TypeError: ``length`` is not an int.
        """
        filled = int(x * length)
        tip = "" if filled == length else _EIGHTHS[int((x * length - filled) * 8)]
        return _LEFT + _FULL * filled + tip + " " * (length - filled - 1) + _RIGHT


class LearningManager(tf.keras.callbacks.EarlyStopping):
    """Keras early stopping on one monitored value, drawing a patience bar.

    The early stopping is silent, minimises ``monitor`` and restores the best
    weights when it stops the training. The bar shows how much of the patience the
    longest run of epochs without improvement has used, with a spinner that moves
    one frame per batch.

    Args:
        monitor: The epoch-level log key to minimise, for example "total_loss".
        min_delta: Smallest change that counts as an improvement.
        patience: Epochs without improvement after which training stops.
        length: Width of the bar in cells.
        verbose: 0 or below prints nothing; 1 prints the bar; 2 and above also the
            monitored value.

    Raises:
        TypeError: ``monitor`` is not a string, or ``length`` or ``verbose`` is not
            an int.
    """

    @typechecked
    def __init__(self, monitor: str, min_delta: Real, patience: Real, length: int = 20, verbose: int = 1):
        super().__init__(
            monitor=monitor,
            min_delta=min_delta,
            patience=patience,
            verbose=0,
            mode="min",
            restore_best_weights=True,
        )
        self._length = length
        self._longest_wait = 0
        self._verbose = verbose
        self._monitor = monitor

    @property
    def longest_wait(self) -> int:
        """The largest number of epochs without improvement seen so far (updated on reading)."""
        if self.wait > self._longest_wait:
            self._longest_wait = self.wait
        return self._longest_wait

    def on_train_end(self, logs: dict | None = None) -> None:
        """Finish the early stopping, then draw the full bar followed by " Done."."""
        super().on_train_end(logs=logs)
        bar = C1 + self.full_bar(1.0, self._length) + RE
        if self._verbose > 0:
            values = _value_texts([self._monitor], logs) if self._verbose > 1 else ""
            _write(f"\rTraining {bar}{values} Done.\n")

    def on_train_batch_end(self, batch: int, logs: dict | None = None) -> None:
        """Redraw the patience bar; the spinner frame follows the batch index."""
        bar = C1 + self.bar(self.longest_wait / self.patience, self._length, batch) + RE
        if self._verbose > 0:
            values = _value_texts([self._monitor], logs) if self._verbose > 1 else ""
            _write(f"\rTraining {bar}{values} ")

    @typechecked
    def bar(self, x: Real, length: int, num: int) -> str:
        """The patience bar of fill share ``x`` over ``length`` cells, with spinner frame ``num``."""
        filled = int(x * length)
        return _LEFT + _FULL * filled + _SPINNER[num % 8] + " " * (length - filled - 1) + _RIGHT

    @typechecked
    def full_bar(self, x: Real, length: int) -> str:
        """The bar of fill share ``x`` over ``length`` cells, without a tip."""
        filled = int(x * length)
        return _LEFT + _FULL * filled + " " * (length - filled - 1) + _RIGHT
