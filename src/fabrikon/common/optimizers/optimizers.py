"""Tables that map a configured optimizer name to the optimizer the learning engines train with.

:class:`Optimizers` keeps one table of ordinary Keras optimizers and one of the
differentially private optimizers of TensorFlow Privacy. A lookup returns the
class (or, for the private ones, the factory) that the caller constructs with its
own settings; it constructs nothing itself.

TensorFlow Privacy is optional: without it this module loads, the private table
is empty, and asking it for an optimizer raises an error with an installation
hint.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import tensorflow as tf

from fabrikon.util.typecheck import typechecked

try:
    import tensorflow_privacy as tfpr
except ImportError:
    tfpr = None

__all__ = ["Optimizers"]

_NOT_INSTALLED = (
    "tensorflow_privacy is not installed. Please install fabrikon with 'pip install fabrikon[dp]' "
    "to get access to differential privacy features."
)


class _PrivacyNotInstalledError(ValueError, ImportError):
    """TensorFlow Privacy is needed but missing.

    Both a ``ValueError`` and an ``ImportError``, so callers may catch either.
    """


class Optimizers:
    """Namespace of the optimizer tables; not instantiated.

    Attributes:
        optimizers_std: Name -> Keras optimizer class: "adam" (``Adam``) and
            "adadelta" (``Adadelta``). Constructed by the caller with ``name``,
            ``learning_rate`` and ``clipnorm`` among the usual Keras arguments.
        optimizers_privacy: Name -> differentially private optimizer of
            TensorFlow Privacy: "adam", "adagrad" and "sgd"; empty when TensorFlow
            Privacy is missing. Each entry is called like a class with the ordinary
            optimizer arguments plus ``l2_norm_clip``, ``noise_multiplier`` and
            ``num_microbatches``, and gives a Keras optimizer.
    """

    optimizers_std: dict[str, Callable[..., Any]] = {
        "adam": tf.keras.optimizers.Adam,
        "adadelta": tf.keras.optimizers.Adadelta,
    }

    optimizers_privacy: dict[str, Callable[..., Any]] = (
        {
            "adam": tfpr.DPKerasAdamOptimizer,
            "adagrad": tfpr.DPKerasAdagradOptimizer,
            "sgd": tfpr.DPKerasSGDOptimizer,
        }
        if tfpr is not None
        else {}
    )

    @staticmethod
    @typechecked
    def optimizer(name: str) -> Callable[..., Any]:
        """The ordinary optimizer class registered under ``name``.

        Args:
            name: "adam" or "adadelta" (case-sensitive).

        Raises:
            TypeError: ``name`` is not a string.
            ValueError: ``name`` is not in the table; the message lists the names.
        """
        return _lookup(Optimizers.optimizers_std, name, "optimizer")

    @staticmethod
    @typechecked
    def optimizer_privacy(name: str) -> Callable[..., Any]:
        """The differentially private optimizer registered under ``name``.

        Args:
            name: "adam", "adagrad" or "sgd" (case-sensitive).

        Raises:
            TypeError: ``name`` is not a string.
            ValueError: TensorFlow Privacy is not installed (the error is also an
                ``ImportError``), or ``name`` is not in the table; the message lists
                the names.
        """
        if tfpr is None:
            raise _PrivacyNotInstalledError(_NOT_INSTALLED)
        return _lookup(Optimizers.optimizers_privacy, name, "optimizer_privacy")


def _lookup(table: dict[str, Callable[..., Any]], name: str, label: str) -> Callable[..., Any]:
    if name not in table:
        raise ValueError("'{}' must be one of: {}. Not '{}'".format(label, ", ".join(table), name))
    return table[name]
