"""Every block saves as a plain configuration plus weights and comes back giving the same outputs."""

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import (
    BatchNorm,
    DenseTransformation,
    GaussianEncoder,
    GaussianTransformation,
    LinearTransformation,
    MlpNetworkTransformation,
    MlpTransformation,
    ModulationTransformation,
    ResidualTransformation,
    ResnetNetworkTransformation,
    ResnetTransformation,
)
from saved_forms import assert_plain_form

BLOCKS = {
    "batch-norm": lambda: BatchNorm(4, name="age group"),
    "dense": lambda: DenseTransformation("a/b", 4, 3, activation="leaky_relu"),
    "dense-bias": lambda: DenseTransformation("_x", 4, 3, corrander=False, activation="softplus"),
    "linear": lambda: LinearTransformation("idtransform", 4, 2),
    "residual": lambda: ResidualTransformation("r", 4, 3, depth=3, activation="tanh"),
    "resnet": lambda: ResnetTransformation("id emission", 4, [5, 3], depths=[1, 2]),
    "resnet-no-bn": lambda: ResnetTransformation("rn", 4, (3, 3), depths=None, corrander=False),
    "mlp": lambda: MlpTransformation("m", 4, [6, 2]),
    "gaussian": lambda: GaussianTransformation(4, 2),
    "gaussian-encoder": lambda: GaussianEncoder(4, 2, 6, 2),
    "mlp-network": lambda: MlpNetworkTransformation(name="encoder", input_size=4, output_size=5, depths=2),
    "resnet-network": lambda: ResnetNetworkTransformation(name="decoder", input_size=4, layer_sizes=[4, 4]),
}


def outputs(layer, x, **kwargs):
    return [t.numpy() for t in tf.nest.flatten(layer(x, **kwargs))]


@pytest.mark.parametrize("kind", list(BLOCKS))
def test_rebuilt_from_config_and_weights(kind):
    layer = BLOCKS[kind]()
    x = tf.random.normal((6, 3, 4))
    layer(x, training=True)  # moves the normalisation statistics away from their start
    config = layer.get_config()
    assert_plain_form(config)
    assert "dtype" not in config

    rebuilt = type(layer).from_config(config)
    assert rebuilt.name == layer.name
    assert [w.shape for w in rebuilt.weights] == [w.shape for w in layer.weights]
    rebuilt.set_weights(layer.get_weights())
    for a, b in zip(outputs(layer, x, training=False), outputs(rebuilt, x, training=False)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", list(BLOCKS))
def test_batch_and_time_lengths_vary(kind):
    layer = BLOCKS[kind]()
    width = [t.shape[-1] for t in tf.nest.flatten(layer(tf.zeros((1, 1, 4))))]
    step = tf.function(lambda x: layer(x, training=True), input_signature=[tf.TensorSpec([None, None, 4])])
    for batch, time in [(5, 2), (3, 7), (2, 1)]:
        assert [t.shape for t in tf.nest.flatten(step(tf.random.normal((batch, time, 4))))] == [
            (batch, time, w) for w in width
        ]


def test_modulation_rebuilt_from_config_and_weights():
    layer = ModulationTransformation("mod", 3, 2)
    config = layer.get_config()
    assert_plain_form(config)
    rebuilt = ModulationTransformation.from_config(config)
    rebuilt.set_weights(layer.get_weights())
    x, c = tf.random.normal((2, 4, 3)), tf.random.normal((2, 4, 2))
    np.testing.assert_array_equal(layer(x, c).numpy(), rebuilt(x, c).numpy())


def test_blocks_with_awkward_names_train_in_a_keras_model():
    inputs = tf.keras.Input(shape=(None, 4))
    hidden = MlpTransformation("my net/1", 4, [6])(inputs)
    hidden = ResidualTransformation("_res block", 6, 6)(hidden)
    outputs_ = DenseTransformation("out put", 6, 1, corrander=False, activation="none")(hidden)
    model = tf.keras.Model(inputs, outputs_)
    model.compile(optimizer=tf.keras.optimizers.SGD(0.01), loss="mse")
    x = np.random.default_rng(0).normal(size=(16, 2, 4)).astype("float32")
    history = model.fit(x, x[..., :1], epochs=1, batch_size=8, verbose=0)
    assert np.isfinite(history.history["loss"][0])
