"""Keras's Adam applied with one native operation per variable.

Keras writes out a variable's update (its gradient clipped to ``clipnorm``, then Adam's
two moments and the step) as some thirty TensorFlow operations; a training step of the
networks updates dozens of variables while their gradients are still being computed, and
the executor schedules every one of those operations on its own.
:func:`apply_gradients` does what ``optimizer.apply_gradients`` does, with each dense
float32 update as one operation of the native core (``FabrikonApplyAdam``, and
``FabrikonApplyAdamRows`` for the rows of an embedding's gradient): the same arithmetic in
the same order, the gradient's norm summed in another order. The optimizer stays Keras's
own: its slots, step count, settings and saved state are unchanged; a gradient of another
kind takes its own path.

:func:`fused_updates_apply` says whether an optimizer can be updated this way: Keras's
``Adam`` itself (not a subclass, which may change the update), with a fixed learning rate
(a schedule's rate changes with the step, which Keras's own update follows), without
AMSGrad, weight decay, a moving average of the weights, a global clipping norm or clipping
by value, outside a distribution strategy and with the native kernels loaded.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import tensorflow as tf

from fabrikon.common.transformations import kernels

__all__ = ["apply_gradients", "fused_updates_apply"]


def fused_updates_apply(optimizer: Any) -> bool:
    """Whether :func:`apply_gradients` can update for ``optimizer`` (see the module's docstring)."""
    if kernels.apply_adam is None or type(optimizer) is not tf.keras.optimizers.Adam:
        return False
    return not (
        isinstance(optimizer._learning_rate, tf.keras.optimizers.schedules.LearningRateSchedule)
        or optimizer.amsgrad
        or optimizer.use_ema
        or optimizer.weight_decay
        or optimizer.global_clipnorm
        or optimizer.clipvalue
        or optimizer.jit_compile
        or getattr(optimizer, "_mesh", None) is not None
        or getattr(optimizer, "_run_with_dtensor", False)
        or tf.distribute.has_strategy()
    )


def apply_gradients(optimizer: Any, grads_and_vars: Iterable[tuple[Any, Any]]) -> tf.Tensor:
    """``optimizer.apply_gradients(grads_and_vars)`` for an optimizer :func:`fused_updates_apply` accepts.

    Returns the optimizer's step count after the step, as Keras does.

    Raises:
        ValueError: ``optimizer`` is not one that :func:`fused_updates_apply` accepts.
    """
    if not fused_updates_apply(optimizer):
        raise ValueError("optimizer must be a plain Keras Adam with the native kernels loaded, got %r" % (optimizer,))
    pairs = list(grads_and_vars)
    with tf.name_scope(optimizer.name or "optimizer"):
        with tf.init_scope():
            optimizer.build([variable for _, variable in pairs])
        pairs = [(gradient, variable) for gradient, variable in pairs if gradient is not None]
        if not pairs:
            return optimizer.iterations
        fusing = [_fuses(g, v) for g, v in pairs]
        other = [pair for pair, fuses in zip(pairs, fusing) if not fuses]

        # The step size corrected for the moments' bias, as Adam computes it for every variable.
        step = tf.cast(optimizer.iterations + 1, tf.float32)
        beta_1_power = tf.pow(tf.cast(optimizer.beta_1, tf.float32), step)
        beta_2_power = tf.pow(tf.cast(optimizer.beta_2, tf.float32), step)
        learning_rate = tf.cast(optimizer.learning_rate, tf.float32)
        alpha = learning_rate * tf.sqrt(1 - beta_2_power) / (1 - beta_1_power)
        one_minus_beta_1 = tf.constant(1 - optimizer.beta_1, tf.float32)
        one_minus_beta_2 = tf.constant(1 - optimizer.beta_2, tf.float32)
        epsilon = tf.constant(optimizer.epsilon, tf.float32)
        clip_norm = tf.constant(optimizer.clipnorm or 0.0, tf.float32)

        if other:
            grads = optimizer._clip_gradients([g for g, _ in other])
            grads = optimizer._deduplicate_sparse_grad(grads)
            for gradient, (_, variable) in zip(grads, other):
                optimizer._update_step(gradient, variable)
        settings = (alpha, one_minus_beta_1, one_minus_beta_2, epsilon, clip_norm)
        for (gradient, variable), fuses in zip(pairs, fusing):
            if not fuses:
                continue
            index = optimizer._index_dict[optimizer._var_key(variable)]
            handles = (variable.handle, optimizer._momentums[index].handle, optimizer._velocities[index].handle)
            if isinstance(gradient, tf.IndexedSlices):
                kernels.apply_adam_rows(*handles, gradient.values, gradient.indices, *settings)
            else:
                kernels.apply_adam(*handles, gradient, *settings)
        for _, variable in pairs:
            if variable.constraint is not None:
                variable.assign(variable.constraint(variable))
        return optimizer.iterations.assign_add(1)


def _fuses(gradient: Any, variable: Any) -> bool:
    if variable.dtype != tf.float32 or not hasattr(variable, "handle"):
        return False
    if isinstance(gradient, tf.IndexedSlices):
        return gradient.values.dtype == tf.float32 and gradient.indices.dtype in (tf.int32, tf.int64)
    return isinstance(gradient, tf.Tensor) and gradient.dtype == tf.float32
