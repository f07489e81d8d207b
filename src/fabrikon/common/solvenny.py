"""The differential-privacy budget of a training run with a differentially private optimizer.

:func:`get_privacy_budget` gives the privacy loss epsilon spent after a number
of training steps of the sampled Gaussian mechanism, from the Renyi differential
privacy (RDP) accountant of dp-accounting, the accountant TensorFlow Privacy
relies on. :class:`DifferentialPrivacyCallback` follows a Keras training run,
publishes the epsilon spent on the model as ``model.epsilon`` and ends the run
before the step that would take it past the target epsilon.

The epsilon is an estimate: the accountant assumes that every batch is a
Poisson sample of the rows with rate batch size / data size, while the input
pipeline draws shuffled batches of fixed size, and callbacks that watch the
(non-private) training loss, such as early stopping, are not accounted for.

TensorFlow Privacy is optional: without it this module loads, and computing a
budget raises an error with an installation hint.
"""

from __future__ import annotations

import functools
import logging
from typing import Any

import numpy as np
import tensorflow as tf

from fabrikon.util.typecheck import argument_type_error, check_scalar, check_type

try:
    import dp_accounting
    import tensorflow_privacy as tfpr
except ImportError:
    tfpr = None

__all__ = ["get_privacy_budget", "DifferentialPrivacyCallback"]

logger = logging.getLogger(__name__)

_NOT_INSTALLED = (
    "tensorflow_privacy is not installed. Please install fabrikon with 'pip install fabrikon[dp]' "
    "to get access to differential privacy features."
)

# RDP orders: 1.1, 1.2, ..., 10.9, then 12, 13, ..., 511.
_RDP_ORDERS: tuple[float, ...] = tuple(x / 10.0 + 1.0 for x in range(1, 100)) + tuple(range(12, 512))


@functools.lru_cache(maxsize=64)
def _rdp_of_one_step(sampling_probability: float, noise_multiplier: float) -> np.ndarray:
    """RDP, per order, of one step of the Poisson-sampled Gaussian mechanism.

    The RDP of ``steps`` steps is ``steps`` times this vector (which is how the
    accountant composes a repeated event), so it is computed once per run rather
    than after every batch.
    """
    accountant = dp_accounting.rdp.RdpAccountant(list(_RDP_ORDERS))
    event = dp_accounting.PoissonSampledDpEvent(sampling_probability, dp_accounting.GaussianDpEvent(noise_multiplier))
    accountant.compose(event)
    rdp = accountant.rdp
    rdp.setflags(write=False)
    return rdp


def get_privacy_budget(
    noise_multiplier: Any, steps: int, batch_size: int, data_size: int, delta: float | None = None
) -> float:
    """The privacy loss epsilon after ``steps`` training steps.

    Args:
        noise_multiplier: Ratio of the standard deviation of the optimizer's
            Gaussian noise to the L2 sensitivity (the clipping norm); anything
            convertible to a float.
        steps: Number of training steps (batches) taken.
        batch_size: Rows per batch.
        data_size: Rows in the whole training data.
        delta: The delta of (epsilon, delta)-differential privacy; None or 0.0
            mean 1 / (10 * data_size).

    Returns:
        Epsilon as a float (0.0 for no steps, infinity without noise).

    Raises:
        ValueError: TensorFlow Privacy is not installed, or an argument is out of
            range (negative steps or noise, a batch size below 1, a delta outside
            [0, 1)).
        TypeError: ``steps``, ``batch_size`` or ``data_size`` is not an int,
            ``delta`` is neither a float nor None, or ``noise_multiplier`` is not
            convertible to a float.
        ZeroDivisionError: ``data_size`` is 0.
    """
    if tfpr is None:
        raise ValueError(_NOT_INSTALLED)
    try:
        sigma = float(noise_multiplier)
    except (TypeError, ValueError):
        raise argument_type_error("noise_multiplier", "float", noise_multiplier) from None
    check_type(steps, "steps", int)
    check_type(batch_size, "batch_size", int)
    check_type(data_size, "data_size", int)
    check_type(delta, "delta", float, optional=True)
    if data_size == 0:
        raise ZeroDivisionError("Argument 'data_size' must be greater than zero, got 0")
    for name, value, low in (("steps", steps, 0), ("batch_size", batch_size, 1), ("data_size", data_size, 1)):
        check_scalar(value, name, min_value=low)
    check_scalar(sigma, "noise_multiplier", min_value=0.0)
    if not delta:
        delta = 1.0 / (10.0 * data_size)
    check_scalar(delta, "delta", min_value=0.0, max_value=1.0, include_min=False, include_max=False)

    if steps == 0:
        return 0.0
    sampling_probability = min(1.0, batch_size / float(data_size))
    rdp = steps * _rdp_of_one_step(sampling_probability, sigma)
    epsilon, _ = dp_accounting.rdp.rdp_privacy_accountant.compute_epsilon(_RDP_ORDERS, rdp, delta)
    return float(epsilon)


class DifferentialPrivacyCallback(tf.keras.callbacks.Callback):
    """Keras callback that follows the privacy budget of a differentially private training run.

    After every batch it computes the epsilon spent so far, sets it on the model
    as ``model.epsilon`` and, when one more step would take epsilon above the
    target, stops the training; the epsilon published is then the one spent,
    at most the target. A run whose first step would already exceed the target
    is refused before any step is taken. The settings must be those of the
    private optimizer and the input pipeline of the run.

    Args:
        epsilon: The target epsilon (kept as ``max_desired_epsilon``).
        noise_multiplier: The optimizer's noise multiplier.
        delta: The target delta, or None (or 0.0) for 1 / (10 * data_size).
        batch_size: Rows per training batch.
        data_size: Rows in the whole training data.
        verbose: Print the epsilon after every batch to standard output.

    The arguments are checked when the budget is first computed, by
    :func:`get_privacy_budget`. ``steps`` counts the batches since construction,
    over every training run of this callback. Where Keras runs several steps per call
    (``steps_per_execution``), the batches are counted from the batch index and the
    budget is checked once per call, so the run can only stop at the end of a call: a
    run with a finite target must run one step per call (the synthesizers do so when
    given callbacks of the caller).
    """

    def __init__(self, epsilon, noise_multiplier, delta, batch_size, data_size, verbose=True):
        super().__init__()
        self.max_desired_epsilon = epsilon
        self.noise_multiplier = noise_multiplier
        self.delta = delta
        self.batch_size = batch_size
        self.data_size = data_size
        self.steps = 0
        self._verbose = verbose
        self._batches_seen = 0

    def _epsilon_after(self, steps: int) -> float:
        return get_privacy_budget(self.noise_multiplier, steps, self.batch_size, self.data_size, self.delta)

    def on_train_begin(self, logs: dict | None = None) -> None:
        """Refuse a run in which not even one more step fits the budget.

        Raises:
            ValueError: The next step would take epsilon above ``max_desired_epsilon``.
        """
        next_epsilon = self._epsilon_after(self.steps + 1)
        if next_epsilon > self.max_desired_epsilon:
            raise ValueError(
                "The differential privacy budget epsilon=%s allows no further training step: after %d steps "
                "the next one would spend epsilon=%.3f." % (self.max_desired_epsilon, self.steps, next_epsilon)
            )

    def on_epoch_begin(self, epoch: int, logs: dict | None = None) -> None:
        self._batches_seen = 0

    def on_train_batch_end(self, batch: int, logs: dict | None = None) -> None:
        """Count the batches, publish the epsilon spent and stop before the budget would be exceeded."""
        # Keras reports the index of the last batch of the call; count the batches since the last report.
        self.steps += max(batch + 1 - self._batches_seen, 0)
        self._batches_seen = batch + 1
        epsilon = self._epsilon_after(self.steps)
        self.model.epsilon = epsilon
        if self._epsilon_after(self.steps + 1) > self.max_desired_epsilon:
            self.model.stop_training = True
            logger.debug("Privacy budget reached after %d steps: epsilon=%s", self.steps, epsilon)
            if self._verbose:
                print("Exceeded differential privacy budget, finishing training. ", end="", flush=True)
        elif self._verbose:
            print(f"epsilon: {epsilon:.3f} < {self.max_desired_epsilon:.3f} ", end="", flush=True)
