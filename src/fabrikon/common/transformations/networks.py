"""The encoder and decoder networks the single-table synthesizer finds by name in the network registry.

The synthesizer builds both networks from one class with the keywords ``name``,
``input_size``, ``depths``, ``layer_sizes`` or ``output_size``, ``activation`` and
``corrander`` (a keyword whose setting is None is left out). The classes here take
exactly those keywords and are registered when this module is imported (importing
``fabrikon.common.transformations`` imports it):

- "mlp": :class:`MlpNetworkTransformation`, a multilayer perceptron;
- "resnet": :class:`ResnetNetworkTransformation`, a residual network.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from fabrikon.common.module import register
from fabrikon.common.transformations.mlp import MlpTransformation
from fabrikon.common.transformations.resnet import ResnetTransformation
from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["MlpNetworkTransformation", "ResnetNetworkTransformation"]


def _layer_sizes(layer_sizes: Sequence[Any] | None, output_size: Any) -> Sequence[Any]:
    if layer_sizes is not None and output_size is not None:
        raise ValueError(
            "Give either 'layer_sizes' or 'output_size', not both (got layer_sizes=%.200r, output_size=%.200r)"
            % (layer_sizes, output_size)
        )
    if layer_sizes is not None:
        if len(layer_sizes) == 0:
            raise argument_value_error("layer_sizes", "not be empty", layer_sizes)
        return layer_sizes
    if output_size is None:
        raise ValueError("Give 'layer_sizes' (the width of every layer) or 'output_size' (one layer of that width)")
    return [output_size]


class _NetworkKeywords:
    """The synthesizer's network keywords: widths from ``layer_sizes`` or ``output_size``, ``depths`` where used."""

    _uses_depths = False

    @typechecked
    def __init__(
        self,
        name: str,
        input_size: Any,
        layer_sizes: Sequence[Any] | None = None,
        output_size: Any = None,
        depths: Any = None,
        activation: Any = "relu",
        corrander: Any = True,
    ) -> None:
        extra = {"depths": depths} if self._uses_depths else {}
        super().__init__(  # type: ignore[call-arg]
            name=name,
            input_size=input_size,
            layer_sizes=_layer_sizes(layer_sizes, output_size),
            corrander=corrander,
            activation=activation,
            **extra,
        )


class MlpNetworkTransformation(_NetworkKeywords, MlpTransformation):
    """A perceptron built from the synthesizer's network keywords; registered as "mlp".

    Args:
        name: the network's name.
        input_size: width of the input's last axis.
        layer_sizes: the width of every layer; or
        output_size: the width of a single layer.
        depths: the synthesizer's residual depth setting; a perceptron has no residual blocks,
            so it does not use it.
        activation: every layer's activation (see :class:`DenseTransformation`).
        corrander: batch normalisation in every layer.

    Raises:
        ValueError: neither or both of ``layer_sizes`` and ``output_size`` are given, or
            ``layer_sizes`` is empty.
    """


class ResnetNetworkTransformation(_NetworkKeywords, ResnetTransformation):
    """A residual network built from the synthesizer's network keywords; registered as "resnet".

    Args:
        name: the network's name.
        input_size: width of the input's last axis.
        layer_sizes: the width of every residual block; or
        output_size: the width of a single block.
        depths: the blocks' depth, one integer or one per block; None means 2.
        activation: the blocks' activation (see :class:`ResidualTransformation`).
        corrander: batch normalisation in the blocks; false leaves none anywhere.

    Raises:
        ValueError: neither or both of ``layer_sizes`` and ``output_size`` are given, or
            ``layer_sizes`` is empty.
    """

    _uses_depths = True


register("mlp", MlpNetworkTransformation)
register("resnet", ResnetNetworkTransformation)
