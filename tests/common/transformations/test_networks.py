"""The encoder/decoder networks the single-table synthesizer takes from the registry by name."""

import pytest
import tensorflow as tf

from fabrikon.common.module import module_registry
from fabrikon.common.transformations import MlpNetworkTransformation, ResnetNetworkTransformation


def synthesizer_keywords(name, input_size, capacity=8, num_layers=2, depths=2, activation="relu", corrander=True):
    """The keyword set the synthesizer builds, keywords set to None left out."""
    keywords = {
        "name": name,
        "input_size": input_size,
        "depths": depths,
        "layer_sizes": [capacity] * num_layers if num_layers else None,
        "output_size": None if num_layers else capacity,
        "activation": activation,
        "corrander": corrander,
    }
    return {k: v for k, v in keywords.items() if v is not None}


def test_registered_names():
    assert module_registry["mlp"] is MlpNetworkTransformation
    assert module_registry["resnet"] is ResnetNetworkTransformation


@pytest.mark.parametrize("network", ["mlp", "resnet"])
@pytest.mark.parametrize(
    "settings, widths",
    [
        ({}, [8, 8]),
        ({"num_layers": 0}, [8]),
        ({"num_layers": 3, "capacity": 4, "depths": None, "activation": None, "corrander": None}, [4, 4, 4]),
    ],
)
def test_encoder_and_decoder_from_the_synthesizer_keywords(network, settings, widths):
    cls = module_registry[network]
    encoder = cls(**synthesizer_keywords("encoder", 8, **settings))
    decoder = cls(**synthesizer_keywords("decoder", 3, **settings))
    assert [layer.output_size for layer in encoder.layers] == widths
    assert decoder.input_size == 3 and decoder.output_size == widths[-1]
    assert decoder(tf.random.normal((5, 1, 3)), training=True).shape == (5, 1, widths[-1])
    rebuilt = cls.from_config(decoder.get_config())
    assert [layer.output_size for layer in rebuilt.layers] == widths


@pytest.mark.parametrize("network", ["mlp", "resnet"])
def test_corrander_false_leaves_no_normalisation(network, batch_norm_layers):
    net = module_registry[network](**synthesizer_keywords("encoder", 8, corrander=False))
    assert batch_norm_layers(net) == []
    x = tf.random.normal((4, 1, 8))
    assert bool(tf.reduce_all(net(x, training=True) == net(x, training=False)))


@pytest.mark.parametrize("network", ["mlp", "resnet"])
@pytest.mark.parametrize(
    "keywords, message",
    [
        ({}, "Give 'layer_sizes'"),
        ({"layer_sizes": [4], "output_size": 4}, "not both"),
        ({"layer_sizes": []}, "must not be empty"),
    ],
)
def test_width_must_be_given_once(network, keywords, message):
    with pytest.raises(ValueError, match=message):
        module_registry[network](name="encoder", input_size=4, **keywords)
