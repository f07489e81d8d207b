"""Configuration records of the synthesizers and their engines.

:class:`VastmereConfig` configures the single-table synthesizer: the records handed
to the model builder, the value extractor and the table transformer, the shape of
the encoder and decoder networks and of the latent code, the optimizer (ordinary or
differentially private) and the batching of training and synthesis.

A record's dict form is :func:`dataclasses.asdict` of it (nested records become
nested dicts); ``VastmereConfig(**that_dict)`` gives the record back, nested records
included. Importing this module imports neither TensorFlow nor the model layer.
"""

from __future__ import annotations

import dataclasses
import typing
from dataclasses import dataclass, field
from typing import Any

from fabrikon.config.models import ModelBuilderConfig
from fabrikon.config.transformers import MetaTransformerConfig
from fabrikon.config.values import ValueFactoryConfig
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_scalar, check_type

__all__ = ["VastmereConfig"]


def _default_meta_transformer_config() -> MetaTransformerConfig:
    # Quantile scaling keeps skewed, zero-inflated and bounded numbers in shape; on the
    # fidelity benchmark it beat the standard scaler on every table.
    return MetaTransformerConfig(quantile=True)


def _record_from_dict(record_class: type, name: str, value: Any) -> Any:
    """``value`` when it already is a ``record_class``; the record rebuilt from it when it is a dict.

    Nested dicts of fields whose declared type is itself a record class are rebuilt too,
    so the dict form of a record with records inside gives the same record back.

    Raises:
        TypeError: ``value`` is neither a ``record_class`` nor a dict, or the dict holds a
            key that is no field of the record.
    """
    if isinstance(value, record_class):
        return value
    if type(value) is not dict:
        raise argument_type_error(name, record_class.__name__ + " or dict", value)
    hints = typing.get_type_hints(record_class)
    fields = {f.name for f in dataclasses.fields(record_class)}
    unknown = [key for key in value if key not in fields]
    if unknown:
        raise TypeError(
            "Argument '%.200s' holds %s, which %s no field of %s"
            % (
                name,
                ", ".join(repr(key) for key in unknown),
                "is" if len(unknown) == 1 else "are",
                record_class.__name__,
            )
        )
    entries = {}
    for key, entry in value.items():
        hint = hints.get(key)
        if type(entry) is dict and isinstance(hint, type) and dataclasses.is_dataclass(hint):
            entry = _record_from_dict(hint, f"{name}.{key}", entry)
        entries[key] = entry
    return record_class(**entries)


# The nested records of a synthesizer's configuration: field name and record class.
_NESTED_RECORDS: tuple[tuple[str, type], ...] = (
    ("model_builder_config", ModelBuilderConfig),
    ("value_factory_config", ValueFactoryConfig),
    ("meta_transformer_config", MetaTransformerConfig),
)


def _nested_records_from_dicts(config: Any) -> None:
    """Replace each nested record of ``config`` given as a dict by the record it describes."""
    for name, record_class in _NESTED_RECORDS:
        setattr(config, name, _record_from_dict(record_class, name, getattr(config, name)))


def _check_int(value: Any, name: str, low: int, optional: bool = False) -> None:
    check_type(value, name, int, optional=optional)
    if value is not None:
        check_scalar(value, name, min_value=low)


def _check_positive_float(value: Any, name: str) -> None:
    check_type(value, name, float)
    check_scalar(value, name, min_value=0.0, include_min=False)


@dataclass
class VastmereConfig:
    """Settings of the single-table synthesizer and its variational engine.

    The defaults were chosen by measurement on the fidelity benchmark
    (``benchmarks/bench_fidelity.py``).

    Attributes:
        model_builder_config: Settings of the model builder that chooses the column
            models (``fabrikon.config.ModelBuilderConfig``).
        value_factory_config: Settings of the value extractor that builds the
            engine's value layers.
        meta_transformer_config: Settings of the transformer of the engine's columns;
            by default numbers and dates are scaled through their quantiles.
        network: Name, in the network registry, of the class of the encoder and the
            decoder ("mlp" or "resnet").
        capacity: Width of the networks' layers.
        residual_depths: Dense layers per residual block of a "resnet" network (one
            integer, one per block, or None for the network's default).
        num_layers: Number of layers (or residual blocks) of each network; 0 gives
            one layer of width ``capacity``.
        activation: Activation of the networks' layers.
        corrander: Batch normalisation inside the networks. Differentially private
            training needs it off: normalising mixes the rows of a batch.
        latent_size: Width of the latent code.
        optimizer: Name of the optimizer ("adam", "adadelta"; with ``solvenny``:
            "adam", "adagrad", "sgd").
        learning_rate: The optimizer's learning rate.
        clip_gradients: Gradient-norm clip of the ordinary optimizer.
        solvenny: Train with differential privacy (a private optimizer).
        noise_multiplier: Noise of the private optimizer, relative to ``l2_norm_clip``.
        num_microbatches: Microbatches per batch of the private optimizer; None gives
            one per row. With ``solvenny`` it must divide ``batch_size``.
        l2_norm_clip: Per-microbatch gradient-norm clip of the private optimizer.
        jit_compile: Compile the engine's training step with XLA.
        buffer_size: Upper bound of the training data's shuffle buffer; None means
            the number of rows.
        batch_size: Rows per training batch.
        synthesis_batch_size: Rows per engine call when synthesizing; None makes one
            call for all rows.

    Raises:
        TypeError: A field is not of its type (integers and floats exactly, a bool is
            no integer), or a nested record given as a dict holds an unknown key.
        ValueError: A size or count is below 1 (``num_layers`` below 0), a learning
            rate or clip is not positive, the noise is negative, or with ``solvenny``
            ``num_microbatches`` does not divide ``batch_size``.
    """

    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(default_factory=_default_meta_transformer_config)
    network: str = "mlp"
    capacity: int = 256
    residual_depths: int | list[int] | None = 2
    num_layers: int = 2
    activation: str = "relu"
    corrander: bool = True
    latent_size: int = 32
    optimizer: str = "adam"
    learning_rate: float = 0.003
    clip_gradients: float = 1.0
    solvenny: bool = False
    noise_multiplier: float = 1.0
    num_microbatches: int | None = None
    l2_norm_clip: float = 1.0
    jit_compile: bool = False
    buffer_size: int | None = 100_000
    batch_size: int = 256
    synthesis_batch_size: int | None = 100_000

    def __post_init__(self) -> None:
        _nested_records_from_dicts(self)
        check_type(self.network, "network", str)
        _check_int(self.capacity, "capacity", 1)
        if self.residual_depths is not None and type(self.residual_depths) is not int:
            if type(self.residual_depths) is not list or any(type(d) is not int for d in self.residual_depths):
                raise argument_type_error("residual_depths", "int, list of int or None", self.residual_depths)
        _check_int(self.num_layers, "num_layers", 0)
        check_type(self.activation, "activation", str)
        check_type(self.corrander, "corrander", bool)
        _check_int(self.latent_size, "latent_size", 1)
        check_type(self.optimizer, "optimizer", str)
        _check_positive_float(self.learning_rate, "learning_rate")
        _check_positive_float(self.clip_gradients, "clip_gradients")
        check_type(self.solvenny, "solvenny", bool)
        check_type(self.noise_multiplier, "noise_multiplier", float)
        check_scalar(self.noise_multiplier, "noise_multiplier", min_value=0.0)
        _check_int(self.num_microbatches, "num_microbatches", 1, optional=True)
        _check_positive_float(self.l2_norm_clip, "l2_norm_clip")
        check_type(self.jit_compile, "jit_compile", bool)
        _check_int(self.buffer_size, "buffer_size", 1, optional=True)
        _check_int(self.batch_size, "batch_size", 1)
        _check_int(self.synthesis_batch_size, "synthesis_batch_size", 1, optional=True)
        if self.solvenny and self.num_microbatches is not None and self.batch_size % self.num_microbatches != 0:
            raise argument_value_error(
                "num_microbatches", "divide 'batch_size' (%d)" % self.batch_size, self.num_microbatches
            )
