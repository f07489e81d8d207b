"""A small variational model made of the registry's networks and the variational encoding learns."""

import numpy as np
import pytest
import tensorflow as tf

import fabrikon.common.transformations  # noqa: F401  (registers the networks)
from fabrikon.common.encodings import VariationalEncoding
from fabrikon.common.module import module_registry
from fabrikon.common.transformations import DenseTransformation


@pytest.mark.parametrize("network, corrander", [("mlp", True), ("resnet", False)])
def test_variational_model_learns(step, network, corrander):
    rng = np.random.default_rng(0)
    latent = rng.normal(size=(128, 1, 1)).astype("float32")
    data = np.concatenate([latent, 2 * latent, -latent, latent + 1], axis=-1)
    data += 0.05 * rng.normal(size=data.shape).astype("float32")

    keywords = {"layer_sizes": [8, 8], "depths": 1, "activation": "relu", "corrander": corrander}
    encoder = module_registry[network](name="encoder", input_size=4, **keywords)
    encoding = VariationalEncoding(8, 2, beta=0.5)
    decoder = module_registry[network](name="decoder", input_size=2, **keywords)
    head = DenseTransformation("head", 8, 4, corrander=False, activation="none")
    layers = [encoder, encoding, decoder, head]
    optimizer = tf.keras.optimizers.Adam(0.02)

    @tf.function
    def train_step(x):
        with tf.GradientTape() as tape:
            mean, stddev = encoding(encoder(x, training=True))
            z = mean + stddev * tf.random.normal(tf.shape(mean))
            reconstruction = tf.reduce_mean(tf.reduce_sum(tf.square(head(decoder(z, training=True)) - x), -1))
            kl = encoding.diagonal_normal_kl_divergence(mean, stddev)
            loss = reconstruction + encoding.beta * encoding.increase_beta_multiplier(0, 50) * kl
        variables = [v for layer in layers for v in layer.trainable_variables]
        optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
        step.assign_add(1)
        return reconstruction

    batches = tf.data.Dataset.from_tensor_slices(data).shuffle(128, seed=0).batch(32).repeat()
    losses = [float(train_step(batch)) for batch, _ in zip(batches, range(80))]
    assert np.mean(losses[-10:]) < 0.5 * np.mean(losses[:10])
    assert float(encoding.increase_beta_multiplier(0, 50)) == 1.0
