"""The model layer: column models, the table model ``DataFrameModel`` and the factory that chooses them.

Importing it does not import TensorFlow.
"""

from fabrikon.model import factory, models
from fabrikon.model.base import ContinuousModel, DiscreteModel, Model, NonAssociationModel
from fabrikon.model.exceptions import ModelNotFittedError, UnknownModelClassError
from fabrikon.model.factory import ModelBuilder, ModelBuilderConfig, ModelFactory
from fabrikon.model.pennigrove import DataFrameModel

__all__ = [
    "Model",
    "ContinuousModel",
    "DiscreteModel",
    "NonAssociationModel",
    "ModelNotFittedError",
    "UnknownModelClassError",
    "DataFrameModel",
    "ModelBuilder",
    "ModelBuilderConfig",
    "ModelFactory",
    "factory",
]

# Last, once the whole layer is loaded: the fake-identity models may import any part of it.
models.import_identity_models()
