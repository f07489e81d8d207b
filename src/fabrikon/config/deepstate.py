"""Configuration record of the state-space (panel time-series) synthesizers and their engine.

:class:`DeepStateConfig` configures the regular-series and event synthesizers of
``fabrikon.complex`` and, handed on whole, their deep state-space engine: the records
given to the model builder, the value extractor and the transformers, the window
length and batching of training, the sizes of the engine's networks and its optimizer.

A record's dict form is :func:`dataclasses.asdict` of it; ``DeepStateConfig(**that_dict)``
gives the record back, nested records included. Importing this module imports neither
TensorFlow nor the model layer.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from fabrikon.config.models import ModelBuilderConfig
from fabrikon.config.synthesizers import _check_int, _check_positive_float, _nested_records_from_dicts
from fabrikon.config.transformers import MetaTransformerConfig
from fabrikon.config.values import ValueFactoryConfig
from fabrikon.util.typecheck import argument_value_error, check_scalar, check_type

__all__ = ["DeepStateConfig"]


@dataclass
class DeepStateConfig:
    """Settings of the state-space synthesizers and their deep state-space engine.

    Attributes:
        batch_size: Training windows per batch.
        max_time_steps: The longest window in steps; entities are cut or padded to it, or to
            the longest entity's length when every entity is shorter.
        constant_fill: Padded rows carry the entity's constant values.
        shuffle: Shuffle the training windows.
        low_memory: The group transformers work with one worker.
        codes: The most k-means clusters per sample column of the event synthesizer.
        seed: Seed of the synthesizer's own random generator (window offsets, cluster
            draws without a seed of their own); None for a fresh one.
        model_builder_config: Settings of the model builder that chooses the column models.
        value_factory_config: Settings of the value extractor that builds the value layers.
        meta_transformer_config: Settings of the transformers of the column groups.
        capacity: Hidden width of the engine's networks; even, as the bidirectional
            inference recurrence gives half of it per direction.
        latent_size: Width of the entity code and of the latent step.
        dropout_rate: Share of the steps of the transition input dropped in training.
        regularization_weight: Factor of the L2 penalty of the weights.
        id_capacity: Hidden width of the entity encoder.
        num_id_layers: Hidden layers of the entity encoder.
        num_time_layers: Hidden layers of the transition and inference heads.
        learning_rate: Step size of the Adam optimizer.
        clipnorm: Gradient-norm clipping of the optimizer.

    Raises:
        TypeError: A field is not of its type (integers and floats exactly, a bool is no
            integer), or a nested record given as a dict holds an unknown key.
        ValueError: A size or count is below its least value, ``capacity`` is odd, the
            dropout rate is outside [0, 1), or a rate, weight or clip is not positive.
    """

    batch_size: int = 32
    max_time_steps: int = 100
    constant_fill: bool = True
    shuffle: bool = True
    low_memory: bool = False
    codes: int = 50
    seed: int | None = None
    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(default_factory=MetaTransformerConfig)
    capacity: int = 64
    latent_size: int = 16
    dropout_rate: float = 0.1
    regularization_weight: float = 1e-4
    id_capacity: int = 64
    num_id_layers: int = 2
    num_time_layers: int = 1
    learning_rate: float = 0.003
    clipnorm: float = 1.0

    def __post_init__(self) -> None:
        _nested_records_from_dicts(self)
        _check_int(self.batch_size, "batch_size", 1)
        _check_int(self.max_time_steps, "max_time_steps", 1)
        check_type(self.constant_fill, "constant_fill", bool)
        check_type(self.shuffle, "shuffle", bool)
        check_type(self.low_memory, "low_memory", bool)
        _check_int(self.codes, "codes", 1)
        _check_int(self.seed, "seed", 0, optional=True)
        _check_int(self.capacity, "capacity", 2)
        if self.capacity % 2 != 0:
            # The bidirectional inference recurrence gives half of the capacity per direction.
            raise argument_value_error("capacity", "be even", self.capacity)
        _check_int(self.latent_size, "latent_size", 1)
        check_type(self.dropout_rate, "dropout_rate", float)
        check_scalar(self.dropout_rate, "dropout_rate", min_value=0.0, max_value=1.0, include_max=False)
        check_type(self.regularization_weight, "regularization_weight", float)
        check_scalar(self.regularization_weight, "regularization_weight", min_value=0.0)
        _check_int(self.id_capacity, "id_capacity", 1)
        _check_int(self.num_id_layers, "num_id_layers", 1)
        _check_int(self.num_time_layers, "num_time_layers", 1)
        _check_positive_float(self.learning_rate, "learning_rate")
        _check_positive_float(self.clipnorm, "clipnorm")
