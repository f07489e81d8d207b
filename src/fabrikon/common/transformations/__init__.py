"""The network blocks the engines are built from: Keras 2 layers on (batch, time, features) float32 tensors.

Importing the package also registers the synthesizer's encoder/decoder networks
("mlp", "resnet") in ``fabrikon.common.module.module_registry``.
"""

from fabrikon.common.transformations.corrander import BatchNorm
from fabrikon.common.transformations.dense import DenseTransformation
from fabrikon.common.transformations.linear import LinearTransformation
from fabrikon.common.transformations.mirelock import GaussianEncoder, GaussianTransformation
from fabrikon.common.transformations.mlp import MlpTransformation
from fabrikon.common.transformations.modulation import ModulationTransformation
from fabrikon.common.transformations.networks import MlpNetworkTransformation, ResnetNetworkTransformation
from fabrikon.common.transformations.residual import ResidualTransformation
from fabrikon.common.transformations.resnet import ResnetTransformation
from fabrikon.common.transformations.transformation import Transformation

__all__ = [
    "Transformation",
    "BatchNorm",
    "DenseTransformation",
    "LinearTransformation",
    "GaussianEncoder",
    "GaussianTransformation",
    "MlpTransformation",
    "ModulationTransformation",
    "MlpNetworkTransformation",
    "ResnetNetworkTransformation",
    "ResidualTransformation",
    "ResnetTransformation",
]
