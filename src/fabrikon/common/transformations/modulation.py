"""Conditioning of one tensor on another: a feature-wise scale and offset computed from a condition."""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.transformations.dense import DenseTransformation
from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["ModulationTransformation"]


class ModulationTransformation(Transformation):
    """Return ``inputs * scale(condition) + offset(condition)``; the output width is ``input_size``.

    "offset" and "scale" are linear maps of the condition (one weight matrix each; no bias,
    normalisation or activation), so a zero condition gives a zero output.

    Args:
        name: the layer's name.
        input_size: width of the input's last axis (and of the output's).
        condition_size: width of the condition's last axis.

    Raises:
        TypeError: ``name`` is not a ``str``.
    """

    @typechecked
    def __init__(self, name: str, input_size: Any, condition_size: Any) -> None:
        super().__init__(name=name, input_size=input_size, output_size=input_size)
        self.condition_size = condition_size
        self.offset = self._condition_map("offset")
        self.scale = self._condition_map("scale")

    def _condition_map(self, name: str) -> DenseTransformation:
        """A linear map of the condition to the input's width: no bias, normalisation or activation."""
        return DenseTransformation(
            name=name,
            input_size=self.condition_size,
            output_size=self.input_size,
            bias=False,
            corrander=False,
            activation="none",
        )

    @tensorflow_name_scoped
    def call(self, inputs: tf.Tensor, condition: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Modulate ``inputs`` by ``condition`` (same leading axes); further keywords are not used."""
        offset = self.offset(inputs=condition)
        scale = self.scale(inputs=condition)
        return inputs * scale + offset

    def get_config(self) -> dict:
        config = super().get_config()
        del config["dtype"]
        del config["output_size"]
        config["condition_size"] = self.condition_size
        return config
