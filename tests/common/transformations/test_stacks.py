"""The ResNet and perceptron stacks: their layers, their errors, their losses and what their calls hand on."""

import pytest
import tensorflow as tf

from fabrikon.common.transformations import DenseTransformation, MlpTransformation, ResnetTransformation


@pytest.mark.parametrize(
    "depths, expected",
    [(3, [3, 3]), ([1, 4], [1, 4]), ([1, 4, 9], [1, 4]), (None, [2, 2]), ((2, 1), [2, 1])],
)
def test_resnet_blocks(depths, expected):
    stack = ResnetTransformation("rn", 10, [32, 16], depths=depths)
    shapes = [(b.name, b.input_size, b.output_size, b.depth) for b in stack.layers]
    assert shapes == [("ResidualLayer_0", 10, 32, expected[0]), ("ResidualLayer_1", 32, 16, expected[1])]
    assert stack.output_size == 16
    assert stack.get_config() == {
        "name": "rn",
        "input_size": 10,
        "layer_sizes": [32, 16],
        "depths": depths,
        "corrander": True,
        "activation": "relu",
    }


def test_resnet_default_depth():
    assert [b.depth for b in ResnetTransformation("rn", 4, [4, 4, 4]).layers] == [2, 2, 2]


def test_mlp_layers():
    stack = MlpTransformation("m", 10, [64, 64, 8], corrander=False, activation="tanh")
    assert [(d.name, d.input_size, d.output_size) for d in stack.layers] == [
        ("layer0", 10, 64),
        ("layer1", 64, 64),
        ("layer2", 64, 8),
    ]
    assert all(d.corrander is None and d.activation == "tanh" and d.bias is not None for d in stack.layers)
    assert stack.output_size == 8
    assert stack.get_config() == {
        "name": "m",
        "input_size": 10,
        "layer_sizes": [64, 64, 8],
        "corrander": False,
        "activation": "tanh",
    }


@pytest.mark.parametrize(
    "build",
    [
        lambda: ResnetTransformation("rn", 4, []),
        lambda: ResnetTransformation("rn", 4, [4, 4], depths=[2]),
        lambda: MlpTransformation("m", 4, []),
    ],
)
def test_missing_sizes_raise_index_error(build):
    with pytest.raises(IndexError):
        build()


@pytest.mark.parametrize(
    "stack", [lambda: ResnetTransformation("rn", 3, [4, 2], depths=1), lambda: MlpTransformation("m", 3, [4, 2])]
)
def test_losses_follow_layer_order(stack):
    stack = stack()
    expected = [id(v) for layer in stack.layers for v in layer.regularization_losses]
    assert [id(v) for v in stack.regularization_losses] == expected
    assert len(expected) >= 2


def test_mlp_hands_keywords_to_every_dense_layer(monkeypatch):
    seen = []
    call = DenseTransformation.call

    def recording(self, inputs, **kwargs):
        seen.append((self.name, kwargs))
        return call(self, inputs, **kwargs)

    monkeypatch.setattr(DenseTransformation, "call", recording)
    MlpTransformation("m", 3, [4, 2])(tf.zeros((2, 1, 3)), training=False)
    assert seen == [("layer0", {"training": False}), ("layer1", {"training": False})]
