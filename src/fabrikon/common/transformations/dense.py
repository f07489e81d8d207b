"""The fully connected layer the other network blocks are made of.

One weight matrix is applied at every position of the leading axes (batch and time):
they are folded into one axis for a single matrix product and restored afterwards.
An optional bias (only without normalisation), an optional batch normalisation and
one of five activations follow.
"""

from __future__ import annotations

import math
from typing import Any

import tensorflow as tf

from fabrikon.common.transformations.corrander import BatchNorm
from fabrikon.common.transformations.transformation import Transformation
from fabrikon.common.util import get_initializer
from fabrikon.util.typecheck import typechecked

__all__ = ["DenseTransformation", "DENSE_ACTIVATIONS"]

#: Activation names the dense layer applies. Another name is accepted by the constructor
#: and raises ``NotImplementedError`` at every call.
DENSE_ACTIVATIONS = ("none", "relu", "leaky_relu", "softplus", "tanh")

_LN_2 = math.log(2.0)


class DenseTransformation(Transformation):
    """Map (..., ``input_size``) to (..., ``output_size``): product, bias, normalisation, activation.

    Args:
        name: the layer's name.
        input_size: width of the input's last axis.
        output_size: width of the output's last axis.
        bias: add a bias; used only without batch normalisation.
        corrander: normalise the pre-activation output with a :class:`BatchNorm` named
            "corrander" (the layer then has no bias).
        activation: one of :data:`DENSE_ACTIVATIONS`; "softplus" is divided by ln 2, so a
            pre-activation of 0 gives 1.

    Attributes:
        use_bias: whether the layer holds a bias (``bias and not corrander``).
        corrander: the :class:`BatchNorm` layer, or None.
        weight: the (``input_size``, ``output_size``) weight matrix, Glorot normal.
        bias: the bias variable (zeros), or None.

    Both variables are recorded for regularisation, the weight matrix first.

    Raises:
        TypeError: ``name`` is not a ``str``.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        input_size: Any,
        output_size: Any,
        bias: Any = True,
        corrander: Any = True,
        activation: Any = "relu",
    ) -> None:
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.use_bias = bias and not corrander
        self.activation = activation
        self.corrander = BatchNorm(input_size=output_size) if corrander else None
        self.weight = self.add_projection_weight()
        self.bias = None
        if self.use_bias:
            self.bias = self.add_weight(
                name="bias",
                shape=(output_size,),
                dtype=tf.float32,
                initializer=get_initializer("zeros"),
                trainable=True,
            )
            self.add_regularization_weights(self.bias)

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Apply the layer to ``inputs`` of shape (..., ``input_size``); returns (..., ``output_size``).

        The leading axes come back with the lengths they have at run time, so one layer
        serves batches and sequences of any length. Further keywords (the Keras
        ``training`` flag) go to the batch normalisation and nowhere else, unchanged; the
        normalisation expects (batch, time, features) inputs.

        Raises:
            NotImplementedError: the layer's activation name is not one it applies.
        """
        flat = tf.reshape(inputs, shape=(-1, self.input_size))
        outputs = tf.matmul(a=flat, b=self.weight)
        if self.bias is not None:
            outputs = tf.nn.bias_add(outputs, bias=self.bias)
        leading = tf.shape(inputs)[:-1]
        width = tf.constant([self.output_size], dtype=leading.dtype)
        outputs = tf.reshape(outputs, shape=tf.concat([leading, width], axis=0))
        if inputs.shape.rank is not None:
            outputs.set_shape(inputs.shape[:-1].concatenate([self.output_size]))
        if self.corrander is not None:
            outputs = self.corrander(outputs, **kwargs)
        return _activate(outputs, self.activation)

    def get_config(self) -> dict:
        config = super().get_config()
        config.update({"bias": self.use_bias, "activation": self.activation, "corrander": self.corrander is not None})
        del config["dtype"]
        return config


def _activate(x: tf.Tensor, activation: Any) -> tf.Tensor:
    if activation == "none":
        return x
    if activation == "relu":
        return tf.nn.relu(features=x)
    if activation == "leaky_relu":
        return tf.nn.leaky_relu(features=x)
    if activation == "softplus":
        return tf.nn.softplus(features=x) / _LN_2
    if activation == "tanh":
        return tf.tanh(x=x)
    raise NotImplementedError
