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
        """Normalise ``inputs``; every keyword (``training`` above all) goes to the wrapped layer.

        In training on the CPU the batch is normalised by the fused kernel (one operation,
        and one for its gradient, where the wrapped layer takes some forty for a tensor of
        three axes), with the same arithmetic and the same moves of the stored statistics.
        """
        if (
            kwargs.get("training") is True
            and len(kwargs) == 1
            and self.bn.trainable
            and inputs.dtype == tf.float32
            and not tf.config.list_physical_devices("GPU")  # the GPU kernel needs a larger epsilon
        ):
            return self._normalise_batch(inputs)
        return self.bn(inputs, **kwargs)

    def _normalise_batch(self, inputs: tf.Tensor) -> tf.Tensor:
        bn = self.bn
        # The fused kernel takes images (batch, height, width, channels): every row is one.
        flat = tf.reshape(inputs, shape=(-1, 1, 1, self.input_size))
        outputs, mean, variance, _, _, _ = tf.raw_ops.FusedBatchNormV3(
            x=flat,
            scale=bn.gamma,
            offset=bn.beta,
            mean=tf.zeros((0,), dtype=tf.float32),
            variance=tf.zeros((0,), dtype=tf.float32),
            epsilon=bn.epsilon,
            is_training=True,
        )
        # The kernel's batch variance has Bessel's correction; the stored one moves toward
        # the plain variance that normalised the batch, as the wrapped layer's does.
        rows = flat.shape[0] or tf.cast(tf.shape(flat)[0], tf.float32)
        variance = variance * ((rows - 1.0) / rows)
        decay = tf.constant(1.0 - bn.momentum, dtype=tf.float32)
        for moving, batch in ((bn.moving_mean, mean), (bn.moving_variance, variance)):
            moving.assign_sub((moving - tf.stop_gradient(batch)) * decay)
        shape = inputs.shape.as_list() if inputs.shape.is_fully_defined() else tf.shape(inputs)
        return tf.reshape(outputs, shape=shape)

    def get_config(self) -> dict:
        config = super().get_config()
        del config["output_size"]
        del config["dtype"]
        return config
