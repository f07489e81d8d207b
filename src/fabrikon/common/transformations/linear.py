"""A plain linear projection between two widths: the shortcut of a residual block whose widths differ."""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["LinearTransformation"]


class LinearTransformation(Transformation):
    """Multiply the last axis by one weight matrix: (..., ``input_size``) -> (..., ``output_size``).

    No bias, no normalisation, no activation. The weight matrix ("weight", Glorot normal)
    is recorded for regularisation.

    Args:
        name: the layer's name.
        input_size: width of the input's last axis.
        output_size: width of the output's last axis.

    Raises:
        TypeError: ``name`` is not a ``str``.
    """

    @typechecked
    def __init__(self, name: str, input_size: Any, output_size: Any) -> None:
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.weight = self.add_projection_weight()

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Project ``inputs``; the leading axes are kept. Further keywords are not used."""
        return tf.tensordot(inputs, self.weight, axes=1)

    def get_config(self) -> dict:
        config = super().get_config()
        del config["dtype"]
        return config
