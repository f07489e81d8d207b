"""Gaussian heads: layers that turn a tensor into the mean and standard deviation of a diagonal Gaussian.

Neither layer draws samples; callers take the (mean, standard deviation) pair and draw
their own noise.
"""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.transformations.dense import DenseTransformation
from fabrikon.common.transformations.mlp import MlpTransformation
from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["GaussianTransformation", "GaussianEncoder"]


class GaussianTransformation(Transformation):
    """Two dense layers on the same input: "mean" (no activation) and "stddev" (softplus / ln 2).

    Both have a bias and no normalisation; the standard deviation is never negative and is 1
    where its pre-activation is 0.

    Args:
        input_size: width of the input's last axis.
        output_size: width of the mean and of the standard deviation.
        name: the layer's name.

    Raises:
        TypeError: a size is not exactly an ``int`` or ``name`` not a ``str``.
    """

    @typechecked
    def __init__(self, input_size: int, output_size: int, name: str = "gaussian-transformation") -> None:
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.mean = DenseTransformation(
            name="mean", input_size=input_size, output_size=output_size, corrander=False, activation="none"
        )
        self.stddev = DenseTransformation(
            name="stddev", input_size=input_size, output_size=output_size, corrander=False, activation="softplus"
        )

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tuple[tf.Tensor, tf.Tensor]:
        """Return (mean, standard deviation) of ``inputs``; keywords go to both dense layers."""
        return self.mean(inputs, **kwargs), self.stddev(inputs, **kwargs)

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list: the mean layer's variables, then the standard-deviation layer's."""
        return [*self.mean.regularization_losses, *self.stddev.regularization_losses]

    def get_config(self) -> dict:
        config = super().get_config()
        del config["dtype"]
        return config


class GaussianEncoder(Transformation):
    """A perceptron "mlp-encoder" of ``num_layers`` hidden layers of width ``capacity``, then a Gaussian head.

    The perceptron has no normalisation and uses "relu"; the head is a
    :class:`GaussianTransformation` from ``capacity`` to ``output_size`` under its default name.

    Args:
        input_size: width of the input's last axis.
        output_size: width of the mean and of the standard deviation.
        capacity: width of the hidden layers.
        num_layers: number of hidden layers, at least 1.
        name: the layer's name.

    Raises:
        TypeError: a size is not exactly an ``int`` or ``name`` not a ``str``.
        IndexError: ``num_layers`` is below 1.
    """

    @typechecked
    def __init__(
        self, input_size: int, output_size: int, capacity: int, num_layers: int, name: str = "gaussian-encoder"
    ) -> None:
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.capacity = capacity
        self.num_layers = num_layers
        self.network = MlpTransformation(
            name="mlp-encoder", input_size=input_size, layer_sizes=[capacity] * num_layers, corrander=False
        )
        self.gaussian = GaussianTransformation(input_size=capacity, output_size=output_size)

    def call(self, inputs: tf.Tensor, **kwargs: Any) -> tuple[tf.Tensor, tf.Tensor]:
        """Return (mean, standard deviation); keywords go to the perceptron and the head."""
        z = self.network(inputs, **kwargs)
        mean, stddev = self.gaussian(z, **kwargs)
        return mean, stddev

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list: the perceptron's variables, then the head's."""
        return [*self.network.regularization_losses, *self.gaussian.regularization_losses]

    def get_config(self) -> dict:
        # The hidden width and depth are part of the configuration, so that from_config
        # rebuilds the same network.
        config = super().get_config()
        del config["dtype"]
        config.update({"capacity": self.capacity, "num_layers": self.num_layers})
        return config
