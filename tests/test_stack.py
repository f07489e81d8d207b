"""The pinned stack works together: Keras 2, TensorFlow Privacy's DP optimizer and the RDP accountant."""

import dp_accounting
import numpy as np
import pandas as pd
import tensorflow as tf
from tensorflow_privacy.privacy.optimizers.dp_optimizer_keras import DPKerasAdamOptimizer

import fabrikon


def test_versions():
    from packaging.version import Version

    assert Version(fabrikon.__version__) >= Version("2.8")
    assert tf.__version__.startswith("2.15.")
    assert np.__version__.startswith("1.26.")
    assert pd.__version__.startswith("2.2.")
    # Keras 2 semantics: tf.keras is the keras 2.15 package, not Keras 3.
    assert tf.keras.optimizers.Adam.__module__.startswith("keras.src.optimizers")
    assert not hasattr(tf.keras, "ops")


def test_dp_training_and_rdp_epsilon():
    tf.keras.utils.set_random_seed(0)
    x = np.random.default_rng(0).random((64, 3)).astype("float32")
    y = x.sum(axis=1, keepdims=True)
    model = tf.keras.Sequential([tf.keras.layers.Dense(4, input_shape=(3,)), tf.keras.layers.Dense(1)])
    optimizer = DPKerasAdamOptimizer(l2_norm_clip=1.0, noise_multiplier=1.1, num_microbatches=4, learning_rate=0.01)
    model.compile(optimizer=optimizer, loss=tf.keras.losses.MeanSquaredError(reduction=tf.keras.losses.Reduction.NONE))
    history = model.fit(x, y, batch_size=8, epochs=2, verbose=0)
    assert np.isfinite(history.history["loss"]).all()
    assert int(optimizer.iterations.numpy()) == 16

    accountant = dp_accounting.rdp.RdpAccountant()
    event = dp_accounting.PoissonSampledDpEvent(8 / 64, dp_accounting.GaussianDpEvent(1.1))
    accountant.compose(dp_accounting.SelfComposedDpEvent(event, 16))
    epsilon = accountant.get_epsilon(1e-5)
    assert 0 < epsilon < 10
