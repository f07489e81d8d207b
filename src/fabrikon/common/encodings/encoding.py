"""The base of the encoding layers: sizes, the training step, the KL warm-up factor and the diagonal-normal KL."""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.transformations import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["Encoding"]


class Encoding(Transformation):
    """Abstract encoding of an ``input_size`` vector into an ``encoding_size`` code (float32).

    The layer keeps a reference to TensorFlow's default summary step at construction
    (``tf.summary.experimental.get_step()``), which a synthesizer sets to its training step
    counter when it is constructed; :meth:`increase_beta_multiplier` reads it. An encoding
    built while no step is set holds None and cannot compute the warm-up factor.

    Args:
        input_size: width of the input vector.
        encoding_size: width of the encoding.
        name: the layer's name.

    Raises:
        TypeError: ``name`` is not a ``str``.
    """

    @typechecked
    def __init__(self, input_size: Any, encoding_size: Any, name: str = "encoding") -> None:
        super().__init__(name=name, input_size=input_size, output_size=encoding_size, dtype=tf.float32)
        self.input_size = input_size
        self.encoding_size = encoding_size
        # A reference to the synthesizer's step, not a weight of this layer: kept out of
        # Keras' tracking so it is neither saved with nor restored into the layer's weights.
        object.__setattr__(self, "global_step", tf.summary.experimental.get_step())

    @tensorflow_name_scoped
    def call(self, x: Any, condition: Any = ()) -> Any:
        """Encode ``x``; subclasses implement it."""
        raise NotImplementedError

    @tensorflow_name_scoped
    def sample(self, n: Any, condition: Any = (), identifier: Any = None) -> Any:
        """Draw ``n`` codes; subclasses implement it."""
        raise NotImplementedError

    @tf.function
    @tensorflow_name_scoped
    def increase_beta_multiplier(self, t_start: Any = 0, t_end: Any = 500) -> tf.Tensor:
        """Multiply beta by this to obtain a linear increase from zero to beta.

        ``beta * self.increase_beta_multiplier()`` is 0 up to step ``t_start``, rises linearly
        to ``beta`` at step ``t_end`` and stays there. The step is read at every run, so one
        compiled function follows the whole training.

        Args:
            t_start: last step at which the factor is 0.
            t_end: first step at which the factor is 1.

        Returns:
            A float32 scalar in [0, 1].

        Raises:
            ValueError: the encoding was built while no default summary step was set.
        """
        if self.global_step is None:
            raise ValueError(
                "Encoding '%.200s' was built while no default summary step was set "
                "(tf.summary.experimental.set_step); it has no training step to warm up with" % self._name
            )
        t = tf.cast(self.global_step, dtype=tf.float32)
        t_start = tf.cast(t_start, dtype=tf.float32)
        t_end = tf.cast(t_end, dtype=tf.float32)
        return tf.cond(
            t <= t_start,
            lambda: tf.constant(0.0, dtype=tf.float32),
            lambda: tf.cond(
                t <= t_end,
                lambda: (t - t_start) / (t_end - t_start),
                lambda: tf.constant(1.0, dtype=tf.float32),
            ),
        )

    @staticmethod
    def diagonal_normal_kl_divergence(
        mu_1: tf.Tensor, stddev_1: tf.Tensor, mu_2: tf.Tensor | None = None, stddev_2: tf.Tensor | None = None
    ) -> tf.Tensor:
        """KL(N1 || N2) of two diagonal normals, summed over the last axis and averaged over the rest.

        Variances are floored at 1e-6. Without ``mu_2`` and ``stddev_2`` N2 is the standard normal.

        Returns:
            A float32 scalar.
        """
        if mu_2 is None:
            mu_2 = tf.zeros(shape=(1,), dtype=tf.float32)
        if stddev_2 is None:
            stddev_2 = tf.ones(shape=(1,), dtype=tf.float32)
        cov_1 = tf.maximum(tf.square(stddev_1), 1e-06)
        cov_2 = tf.maximum(tf.square(stddev_2), 1e-06)
        terms = tf.math.log(cov_2 / cov_1) + (tf.square(mu_1 - mu_2) + cov_1 - cov_2) / cov_2
        return 0.5 * tf.reduce_mean(tf.reduce_sum(terms, axis=-1))

    def get_config(self) -> dict:
        config = super().get_config()
        del config["dtype"]
        del config["output_size"]
        config["encoding_size"] = self.encoding_size
        return config
