"""A multilayer perceptron: one dense layer per layer size, chained."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import tensorflow as tf

from fabrikon.common.transformations.dense import DenseTransformation
from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["MlpTransformation"]


class MlpTransformation(Transformation):
    """Chain dense layers "layer0", "layer1", ... whose widths are ``layer_sizes``.

    Args:
        name: the stack's name.
        input_size: width of the input's last axis.
        layer_sizes: the output width of each dense layer, in order; not empty. The stack's
            output width is the last one.
        corrander: batch normalisation in every dense layer.
        activation: every dense layer's activation (see :class:`DenseTransformation`).

    Raises:
        IndexError: ``layer_sizes`` is empty.
        TypeError: ``name`` is not a ``str``.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        input_size: Any,
        layer_sizes: Sequence[Any],
        corrander: Any = True,
        activation: Any = "relu",
    ) -> None:
        super().__init__(name=name, input_size=input_size, output_size=layer_sizes[-1])
        self.layers = []
        # Kept as given, outside Keras' attribute tracking, so the configuration stays plain.
        object.__setattr__(self, "layer_sizes", layer_sizes)
        self.corrander = corrander
        self.activation = activation
        previous = self.input_size
        for n, size in enumerate(layer_sizes):
            self.layers.append(
                DenseTransformation(
                    name="layer" + str(n),
                    input_size=previous,
                    output_size=size,
                    corrander=corrander,
                    activation=activation,
                )
            )
            previous = size

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Run the dense layers in order; every further keyword (``training``) goes to each of them."""
        x = inputs
        for layer in self.layers:
            x = layer(inputs=x, **kwargs)
        return x

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list of the dense layers' variables to penalise, layer by layer."""
        return [loss for layer in self.layers for loss in layer.regularization_losses]

    def get_config(self) -> dict:
        config = super().get_config()
        del config["dtype"]
        del config["output_size"]
        config.update({"layer_sizes": self.layer_sizes, "corrander": self.corrander, "activation": self.activation})
        return config
