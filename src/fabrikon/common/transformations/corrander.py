"""Batch normalisation of the network blocks: a Keras ``BatchNormalization`` over the feature axis, built at once."""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["BatchNorm"]


class BatchNorm(Transformation):
    """Normalise the last axis of a (batch, time, ``input_size``) tensor; output width equals input width.

    The wrapped layer ``bn`` (momentum 0.99, epsilon 1e-6, with scale and offset) is built in
    the constructor, so its scale, offset, moving mean and moving variance exist before the
    first call. With ``training`` true it normalises with the batch statistics and moves the
    stored ones towards them; otherwise it uses the stored statistics.

    Args:
        input_size: number of features.
        name: the layer's name.

    Raises:
        TypeError: ``input_size`` is not exactly an ``int`` or ``name`` not a ``str``.
    """

    @typechecked
    def __init__(self, input_size: int, name: str = "corrander") -> None:
        super().__init__(input_size=input_size, output_size=input_size, name=name)
        self.bn = tf.keras.layers.BatchNormalization(
            axis=-1,
            momentum=0.99,
            epsilon=1e-06,
            center=True,
            scale=True,
            beta_initializer="zeros",
            gamma_initializer="ones",
            moving_mean_initializer="zeros",
            moving_variance_initializer="ones",
        )
        self.bn.build(input_shape=(None, None, input_size))

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """What the wrapped layer returns for ``inputs`` and the same keywords (``training`` above all).

        The keywords reach the wrapped layer unchanged; its errors (an input whose last axis
        is not ``input_size`` wide, for one) propagate unchanged.
        """
        return self.bn(inputs, **kwargs)

    def get_config(self) -> dict:
        config = super().get_config()
        del config["output_size"]
        del config["dtype"]
        return config
