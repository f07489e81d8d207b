"""A residual network: one residual block per layer size, chained."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import tensorflow as tf

from fabrikon.common.transformations.residual import ResidualTransformation
from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["ResnetTransformation"]


class ResnetTransformation(Transformation):
    """Chain residual blocks "ResidualLayer_0", "ResidualLayer_1", ... whose widths are ``layer_sizes``.

    Args:
        name: the stack's name.
        input_size: width of the input's last axis.
        layer_sizes: the output width of each block, in order; not empty. The stack's output
            width is the last one.
        depths: the blocks' depth: one integer for all, or one entry per block; None means 2.
        corrander: batch normalisation in the blocks (false leaves none anywhere).
        activation: the blocks' activation (see :class:`ResidualTransformation`).

    Raises:
        IndexError: ``layer_sizes`` is empty, or ``depths`` has fewer entries than blocks.
        TypeError: ``name`` is not a ``str``.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        input_size: Any,
        layer_sizes: Sequence[Any],
        depths: Any = 2,
        corrander: Any = True,
        activation: Any = "relu",
    ) -> None:
        super().__init__(name=name, input_size=input_size, output_size=layer_sizes[-1])
        # Kept as given (a list stays a plain list, outside Keras' attribute tracking), so
        # that the configuration holds plain values.
        object.__setattr__(self, "layer_sizes", layer_sizes)
        object.__setattr__(self, "depths", depths)
        self.corrander = corrander
        self.layers = []
        self.activation = activation
        previous = self.input_size
        depth_value = 2 if depths is None else depths
        for n, size in enumerate(layer_sizes):
            depth = depth_value if isinstance(depth_value, int) else depth_value[n]
            self.layers.append(
                ResidualTransformation(
                    name="ResidualLayer_" + str(n),
                    input_size=previous,
                    output_size=size,
                    depth=depth,
                    corrander=corrander,
                    activation=activation,
                )
            )
            previous = size

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Run the blocks in order on ``inputs``; further keywords are not handed on.

        Called through Keras, the ``training`` flag still reaches the blocks' normalisation
        through Keras' call context.
        """
        x = inputs
        for layer in self.layers:
            x = layer(x)
        return x

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list of the blocks' variables to penalise, block by block."""
        return [loss for layer in self.layers for loss in layer.regularization_losses]

    def get_config(self) -> dict:
        config = super().get_config()
        del config["dtype"]
        del config["output_size"]
        config.update(
            {
                "layer_sizes": self.layer_sizes,
                "depths": self.depths,
                "corrander": self.corrander,
                "activation": self.activation,
            }
        )
        return config
