"""The variational encoding: a Gaussian head over the encoding space and draws from its standard-normal prior."""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.encodings.encoding import Encoding
from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.transformations import GaussianTransformation
from fabrikon.util.typecheck import typechecked

__all__ = ["VariationalEncoding"]


class VariationalEncoding(Encoding):
    """Map an input to the (mean, standard deviation) of a diagonal normal over the encoding space.

    The layer draws nothing from that distribution and adds no loss: the engine draws the
    code and weighs the KL term with ``beta`` (times :meth:`increase_beta_multiplier`).

    Args:
        input_size: width of the input's last axis.
        encoding_size: width of the encoding.
        beta: weight of the KL term, kept for the engine and the configuration.
        name: the layer's name.

    Raises:
        TypeError: a size is not exactly an ``int`` (from the Gaussian head), or ``name`` not a ``str``.
    """

    @typechecked
    def __init__(self, input_size: Any, encoding_size: Any, beta: Any = 1.0, name: str = "variational_encoding"):
        super().__init__(name=name, input_size=input_size, encoding_size=encoding_size)
        self.beta = beta
        self.gaussian = GaussianTransformation(input_size=input_size, output_size=encoding_size)

    def call(self, inputs: tf.Tensor) -> tuple[tf.Tensor, tf.Tensor]:
        """Return (mean, standard deviation), each (..., ``encoding_size``) with the input's leading axes."""
        mean, stddev = self.gaussian(inputs)
        return mean, stddev

    def compute_output_signature(self, input_signature: tf.TensorSpec) -> tuple[tf.TensorSpec, tf.TensorSpec]:
        """The specifications of the (mean, standard deviation) pair for an input specification."""
        shape = tf.TensorShape(input_signature.shape)[:-1].concatenate([self.encoding_size])
        spec = tf.TensorSpec(shape=shape, dtype=tf.float32)
        return spec, spec

    @tensorflow_name_scoped
    def sample(self, n: Any) -> tf.Tensor:
        """Draw ``n`` codes from the standard normal prior: float32 of shape (``n``, ``encoding_size``)."""
        return tf.random.normal(shape=(n, self.encoding_size), mean=0.0, stddev=1.0, dtype=tf.float32)

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list of the Gaussian head's variables to penalise."""
        return list(self.gaussian.regularization_losses)

    def get_config(self) -> dict:
        config = super().get_config()
        config["beta"] = self.beta
        return config
