"""The modulation layer: a scale and an offset computed from a condition."""

import numpy as np
import tensorflow as tf

from fabrikon.common.transformations import ModulationTransformation


def test_structure_and_config():
    layer = ModulationTransformation("mod", 4, 2)
    assert layer.output_size == 4
    for dense, name in [(layer.offset, "offset"), (layer.scale, "scale")]:
        assert (dense.name, dense.input_size, dense.output_size) == (name, 2, 4)
        assert dense.bias is None and dense.corrander is None and dense.activation == "none"
    assert layer.weights[0] is layer.offset.weight
    assert layer.get_config() == {"name": "mod", "input_size": 4, "condition_size": 2}


def test_modulates_each_position_by_its_own_condition():
    layer = ModulationTransformation("mod", 3, 2)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2, 5, 3)).astype("float32")
    c = rng.normal(size=(2, 5, 2)).astype("float32")
    expected = x * (c @ layer.scale.weight.numpy()) + c @ layer.offset.weight.numpy()
    np.testing.assert_allclose(layer(x, c, training=True).numpy(), expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(layer(x, tf.zeros((2, 5, 2))).numpy(), 0.0)
