"""Batch normalisation of the network blocks: a Keras ``BatchNormalization`` over the feature axis, built at once."""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.transformations import kernels
from fabrikon.common.transformations.transformation import Transformation
from fabrikon.util.typecheck import typechecked

__all__ = ["BatchNorm"]


class BatchNorm(Transformation):
    """Normalise the last axis of a (batch, time, ``input_size``) tensor; output width equals input width.

    The wrapped layer ``bn`` (momentum 0.99, epsilon 1e-6, with scale and offset) is built in
    the constructor, so its scale, offset, moving mean and moving variance exist before the
    first call. With ``training`` true it normalises with the batch statistics and moves the
    stored ones towards them; otherwise it uses the stored statistics.

    In training (``training`` exactly True, the layer trainable) the normalisation and its
    gradient run as one native operation each where the TensorFlow kernels are built
    (:mod:`fabrikon.common.transformations.kernels`), with the wrapped layer's variables
    and update rule; ``native_kernel = False`` keeps TensorFlow's operations (a training
    step compiled with XLA needs them).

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
        self.native_kernel = True

    def call(self, inputs: tf.Tensor, relu: bool = False, **kwargs: Any) -> tf.Tensor:
        """Normalise ``inputs``, then rectify them (``tf.nn.relu``) with ``relu``.

        Every other keyword (``training`` above all) goes to the wrapped layer. The native
        operation rectifies as it normalises, so a layer's rectifier costs no operation of
        its own.
        """
        bn = self.bn
        usable = self.native_kernel and kernels.normalise_batch is not None and inputs.dtype == tf.float32
        if not (usable and kwargs.get("training") is True and bn.trainable and inputs.shape.rank is not None):
            outputs = bn(inputs, **kwargs)
            return tf.nn.relu(outputs) if relu else outputs
        outputs, mean, variance, _ = kernels.normalise_batch(inputs, bn.gamma, bn.beta, epsilon=bn.epsilon, relu=relu)
        # The wrapped layer's update of its moving statistics.
        decay = 1.0 - bn.momentum
        bn.moving_mean.assign_sub((bn.moving_mean - tf.stop_gradient(mean)) * decay)
        bn.moving_variance.assign_sub((bn.moving_variance - tf.stop_gradient(variance)) * decay)
        return outputs

    def get_config(self) -> dict:
        config = super().get_config()
        del config["output_size"]
        del config["dtype"]
        return config
