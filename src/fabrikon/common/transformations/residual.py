"""The residual block: a stack of dense layers plus a shortcut, normalised and activated."""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.transformations.corrander import BatchNorm
from fabrikon.common.transformations.dense import DenseTransformation
from fabrikon.common.transformations.linear import LinearTransformation
from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["ResidualTransformation", "RESIDUAL_ACTIVATIONS"]

#: Activation names the residual block applies after its sum ("softplus" here is not divided
#: by ln 2). Another name is accepted by the constructor and raises ``NotImplementedError``
#: at every call.
RESIDUAL_ACTIVATIONS = ("relu", "leaky_relu", "softplus", "tanh")


class ResidualTransformation(Transformation):
    """Map (batch, time, ``input_size``) to (batch, time, ``output_size``) as act(bn(shortcut + stack)).

    The stack holds ``depth`` dense layers named "Dense_0", "Dense_1", ...: the inner ones map
    ``input_size`` to ``input_size`` with the block's ``corrander`` and ``activation``, the last
    one maps ``input_size`` to ``output_size`` and always uses "relu". The shortcut is the input,
    or its projection by a :class:`LinearTransformation` named "idtransform" when the widths differ.

    Args:
        name: the block's name.
        input_size: width of the input's last axis.
        output_size: width of the output's last axis.
        depth: number of dense layers (one when below 1, the last one).
        corrander: batch normalisation of the sum and inside every dense layer of the stack,
            the last one included. False leaves no normalisation anywhere in the block, which
            differentially private training needs: normalising mixes the rows of a batch.
        activation: one of :data:`RESIDUAL_ACTIVATIONS`.

    Raises:
        TypeError: ``name`` is not a ``str``.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        input_size: Any,
        output_size: Any,
        depth: Any = 2,
        corrander: Any = True,
        activation: Any = "relu",
    ) -> None:
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.depth = depth
        self.corrander = corrander
        self.activation = activation
        self.layers = []
        for n in range(depth - 1):
            self.layers.append(
                DenseTransformation(
                    name="Dense_" + str(n),
                    input_size=input_size,
                    output_size=input_size,
                    corrander=corrander,
                    activation=activation,
                )
            )
        self.layers.append(
            DenseTransformation(
                name="Dense_" + str(depth - 1),
                input_size=input_size,
                output_size=output_size,
                corrander=corrander,
            )
        )
        self.identity_transformation = None
        if input_size != output_size:
            self.identity_transformation = LinearTransformation(
                name="idtransform", input_size=input_size, output_size=output_size
            )
        self.bn = None
        if corrander:
            self.bn = BatchNorm(name="corrander", input_size=output_size)

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Apply the block. Further keywords (``training``) go to the block's normalisation only.

        Raises:
            NotImplementedError: the activation name is not one the block applies.
        """
        x = inputs
        for layer in self.layers:
            x = layer(x)
        shortcut = inputs if self.identity_transformation is None else self.identity_transformation(inputs)
        x = shortcut + x
        if self.bn is not None:
            x = self.bn(x, **kwargs)
        return _activate(x, self.activation)

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list: the stack's variables layer by layer, then the projection's."""
        losses = [loss for layer in self.layers for loss in layer.regularization_losses]
        if self.identity_transformation is not None:
            losses.extend(self.identity_transformation.regularization_losses)
        return losses

    def get_config(self) -> dict:
        config = super().get_config()
        del config["dtype"]
        config.update({"depth": self.depth, "activation": self.activation, "corrander": self.corrander})
        return config


def _activate(x: tf.Tensor, activation: Any) -> tf.Tensor:
    if activation == "relu":
        return tf.nn.relu(features=x)
    if activation == "leaky_relu":
        return tf.nn.leaky_relu(features=x)
    if activation == "softplus":
        return tf.nn.softplus(features=x)
    if activation == "tanh":
        return tf.tanh(x=x)
    raise NotImplementedError
