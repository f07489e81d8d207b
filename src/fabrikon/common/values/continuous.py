"""The value layer of a continuous column.

The table's transformer has already put the column on a numeric, scaled form; the value
passes that number into the network as a one-wide input, reads one output position as
the column's value and scores it with a squared error.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.util import make_tf_compatible
from fabrikon.common.values.value import Value
from fabrikon.config.values import ContinuousConfig
from fabrikon.util.typecheck import typechecked

__all__ = ["ContinuousValue"]


def first_input(xs: Any) -> Any:
    """The tensor of a value with one input, given alone or as a one-element list or tuple."""
    if isinstance(xs, Sequence) and not isinstance(xs, str):
        return xs[0]
    return xs


class ContinuousValue(Value):
    """The value layer of one continuous column: one input position, one output position.

    Args:
        name: the column name.
        config: the loss weight; a new default :class:`ContinuousConfig` when not given.

    Attributes:
        weight: the configuration's ``continuous_weight``, factor of the squared error.
        loss_metric: a Keras ``Mean`` named after the column and "-loss", for the engine to update.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    @typechecked
    def __init__(self, name: str, config: ContinuousConfig | None = None) -> None:
        super().__init__(name=name)
        config = config if config is not None else ContinuousConfig()
        self.weight = config.continuous_weight
        self.loss_metric = tf.keras.metrics.Mean(name=make_tf_compatible(name + "-loss"))

    def learned_input_size(self) -> int:
        """One input position: the number itself."""
        return 1

    def learned_output_size(self) -> int:
        """One output position: the column's value."""
        return 1

    @tensorflow_name_scoped
    def unify_inputs(self, xs: Any) -> tf.Tensor:
        """The numbers as float32 with a feature axis of width 1 added: (B, 1) gives (B, 1, 1).

        Args:
            xs: the column's tensor, alone or as a one-element sequence.
        """
        return tf.expand_dims(tf.cast(first_input(xs), tf.float32), axis=-1)

    @tensorflow_name_scoped
    def output_tensors(self, y: Any, **kwargs: Any) -> tf.Tensor:
        """The column's values, one per row: ``y`` (last axis of width 1) flattened to one dimension."""
        return tf.reshape(y, shape=(-1,))

    @tensorflow_name_scoped
    def pass_x_to_y(self, xs: Any, **kwargs: Any) -> tf.Tensor:
        """The output slice that reproduces the inputs: the numbers with a last axis of width 1."""
        return tf.expand_dims(tf.cast(first_input(xs), tf.float32), axis=-1)

    @tensorflow_name_scoped
    def loss(self, y: Any, xs: Any) -> tf.Tensor:
        """Per-row squared error of ``y`` (last axis of width 1) against the inputs, times the weight.

        Returns:
            Float32 losses of the shape of the inputs (not reduced).
        """
        x = tf.cast(first_input(xs), tf.float32)
        prediction = tf.reshape(y, shape=tf.shape(x))
        return self.weight * tf.square(prediction - x)

    def get_config(self) -> dict:
        """The name and the loss settings."""
        config = super().get_config()
        config["config"] = {"continuous_weight": self.weight}
        return config

    @classmethod
    def from_config(cls, d: Any) -> ContinuousValue:
        """Build a continuous value from :meth:`get_config`'s result (a missing "config" gives the default)."""
        d = dict(**d)
        if d.get("config") is not None:
            d["config"] = ContinuousConfig(**d["config"])
        return cls(**d)
