"""The Keras layer base of every network block: sizes, a safe layer name and the regularised weights.

A ``Transformation`` maps a float tensor whose last axis holds ``input_size`` features
to one whose last axis holds ``output_size`` features. Blocks create all their
variables and sub-layers in their constructors, record the variables that the
engines penalise with :meth:`Transformation.add_regularization_weights`, and save
themselves as ``get_config`` (their constructor's keyword arguments) plus weights.
"""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.util import get_initializer, make_tf_compatible
from fabrikon.util.typecheck import check_type

__all__ = ["Transformation"]


class Transformation(tf.keras.layers.Layer):
    """Base of the network blocks.

    Args:
        name: the block's name. The Keras layer name (``name``, ``_name``) is this text passed
            through :func:`make_tf_compatible`, so any column-derived text works; the
            configuration keeps the text as given.
        input_size: width of the input's last axis.
        output_size: width of the output's last axis.
        dtype: the layer's dtype (float32 when not given).

    Raises:
        TypeError: ``name`` is not a ``str``.
    """

    def __init__(self, name: str, input_size: Any, output_size: Any, dtype: Any = None) -> None:
        check_type(name, "name", str)
        super().__init__(name=make_tf_compatible(name), dtype=dtype)
        self.input_size = input_size
        self.output_size = output_size
        # Plain Python state, kept out of Keras' attribute tracking: the variables are
        # already tracked as weights where they were created.
        object.__setattr__(self, "_given_name", name)
        object.__setattr__(self, "_regularization_weights", [])

    def add_projection_weight(self) -> tf.Variable:
        """Create the (``input_size``, ``output_size``) matrix "weight", Glorot normal, recorded for regularisation."""
        weight = self.add_weight(
            name="weight",
            shape=(self.input_size, self.output_size),
            dtype=tf.float32,
            initializer=get_initializer("glorot-normal"),
            trainable=True,
        )
        return self.add_regularization_weights(weight)

    def add_regularization_weights(self, variable: tf.Variable) -> tf.Variable:
        """Record ``variable`` as one the engine penalises (an L2 penalty); returns it."""
        self._regularization_weights.append(variable)
        return variable

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list of the variables to penalise, in the order they were recorded."""
        return list(self._regularization_weights)

    def get_config(self) -> dict:
        """The base entries "name", "input_size", "output_size" and "dtype"; subclasses adjust them."""
        return {
            "name": self._given_name,
            "input_size": self.input_size,
            "output_size": self.output_size,
            "dtype": self.dtype,
        }
