"""The value layer of a whole table: the columns' value layers, keyed by column name, in a fixed order.

A :class:`DataFrameValue` is a :class:`Value` and a read-only mapping from column name to
value layer. It applies every value operation across its values, in their order: the
columns and the summed widths, the Keras inputs, the input embedding of a dict of input
tensors, the split of a network output into per-column outputs (with association rules
drawing the columns they bind jointly) and into per-column losses, the loss metrics,
and the nested configuration it is saved as.

A container may hold another container: the inner one reads its own columns from the
same input dict, and its outputs and losses are merged into the outer one's.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.values.date import DateValue
from fabrikon.common.values.ombrelle import output_association_tensors
from fabrikon.common.values.value import Value
from fabrikon.util.typecheck import argument_value_error, check_type, typechecked

if TYPE_CHECKING:
    from fabrikon.metadata.rules import Association

__all__ = ["DataFrameValue"]


class DataFrameValue(Value, Mapping):
    """The value layers of a table's columns, as one Keras layer and a read-only mapping.

    Args:
        name: the container's name.
        values: column name -> value layer; each key must be the name of the value stored
            under it. The container keeps its own copy, in this order, which is the order of
            everything it does. The value layers are shared, not copied.

    Attributes:
        identifier_label: the output name under which :meth:`output_tensors` stores a given
            identifier; None (the default) leaves identifiers out.

    Raises:
        TypeError: ``name`` is not exactly a ``str``, ``values`` not exactly a ``dict``, a key
            not exactly a ``str`` or an entry not a :class:`Value`.
        ValueError: a key differs from the name of the value stored under it.
    """

    @typechecked
    def __init__(self, name: str, values: dict) -> None:
        for key, value in values.items():
            check_type(key, "values", str)
            if not isinstance(value, Value):
                raise TypeError(
                    "Argument 'values' must map column names to value layers; the entry %.200r is a %.200s"
                    % (key, type(value).__name__)
                )
            if value.name != key:
                raise argument_value_error(
                    "values",
                    "key every value layer by its name",
                    value,
                    shown="the value named %.200r under %.200r" % (value.name, key),
                )
        copied = dict(values)
        super().__init__(name=name)
        self._values = copied
        self.identifier_label = None

    # Equality, hashing, merging and the text form.

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DataFrameValue):
            return NotImplemented
        return (
            type(self) is type(other)
            and self.name == other.name
            and list(self._values.items()) == list(other._values.items())
        )

    def __hash__(self) -> int:
        return hash(tuple(self._values.values()))

    def __add__(self, other: DataFrameValue) -> DataFrameValue:
        """A new container of this one's name: this one's values, updated by ``other`` 's in its order."""
        merged = dict(self._values)
        merged.update(other._values)
        return DataFrameValue(name=self.name, values=merged)

    def __radd__(self, other: DataFrameValue) -> DataFrameValue:
        merged = dict(self._values)
        merged.update(other._values)
        return DataFrameValue(name=self.name, values=merged)

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}(name={self.name})"

    # The read-only mapping.

    def __getitem__(self, k: str) -> Value:
        check_type(k, "k", str)
        return self._values[k]

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    # Sizes and inputs.

    def columns(self) -> list[str]:
        """Every value's columns, in value order."""
        columns: list[str] = []
        for value in self._values.values():
            columns.extend(value.columns())
        return columns

    def learned_input_size(self) -> int:
        """The sum of the values' input widths (0 without values)."""
        return sum((value.learned_input_size() for value in self._values.values()), 0)

    def learned_output_size(self) -> int:
        """The sum of the values' output widths (0 without values)."""
        return sum((value.learned_output_size() for value in self._values.values()), 0)

    def input_tensors(self) -> dict:
        """The Keras inputs of every value, by input name (a later value wins a shared name)."""
        tensors: dict = {}
        for value in self._values.values():
            tensors.update(value.input_tensors())
        return tensors

    @property
    def metrics(self) -> list[tf.keras.metrics.Metric]:
        """Every value's ``loss_metric``, in value order (a nested container's metrics in its place)."""
        metrics = []
        for value in self._values.values():
            if isinstance(value, DataFrameValue):
                metrics.extend(value.metrics)
            else:
                metrics.append(value.loss_metric)
        return metrics

    @typechecked
    def pass_inputs_to_y(self, inputs: dict) -> tf.Tensor:
        """An output tensor that reproduces ``inputs``: the values' pass-through slices side by side.

        Raises:
            TypeError: ``inputs`` is not exactly a ``dict``.
            KeyError: a value's input is missing.
        """
        pieces = []
        for key, value in self._values.items():
            if isinstance(value, DataFrameValue):
                pieces.append(value.pass_inputs_to_y(inputs))
            else:
                pieces.append(value.pass_x_to_y(inputs[key]))
        return tf.concat(values=pieces, axis=-1)

    @tensorflow_name_scoped
    @typechecked
    def unify_inputs(self, inputs: dict) -> tf.Tensor:
        """The input embedding: the values' embeddings side by side on the last axis, in value order.

        Values of input width 0 contribute nothing and need no entry in ``inputs`` (date values
        are always included). Without any width, the result has no columns: zeros of the shape
        of the first given input of this container's values plus an empty feature axis, or of
        shape (1, 0) when ``inputs`` holds none of them.

        Args:
            inputs: input name -> tensor; a date value also reads its hour, day-of-week, day and
                month inputs under their own names.

        Raises:
            TypeError: ``inputs`` is not exactly a ``dict``.
            KeyError: a needed input is missing.
        """
        if self.learned_input_size() == 0:
            return self._empty_embedding(inputs)
        embeddings = []
        for key, value in self._values.items():
            if isinstance(value, DateValue):
                embeddings.append(
                    value.unify_inputs(
                        x=inputs[key],
                        x_hour=inputs[value.hour.name],
                        x_dow=inputs[value.dow.name],
                        x_day=inputs[value.day.name],
                        x_month=inputs[value.month.name],
                    )
                )
            elif value.learned_input_size() > 0:
                if isinstance(value, DataFrameValue):
                    embeddings.append(value.unify_inputs(inputs))
                else:
                    embeddings.append(value.unify_inputs(xs=inputs[key]))
        return tf.concat(values=embeddings, axis=-1)

    def _empty_embedding(self, inputs: dict) -> tf.Tensor:
        # Shape the empty embedding like the others would be, so that it joins a batch's tensors.
        for key in self._values:
            if key in inputs:
                x = inputs[key]
                if isinstance(x, (list, tuple)):
                    x = x[0]
                shape = tf.shape(tf.convert_to_tensor(x), out_type=tf.int32)
                return tf.zeros(shape=tf.concat([shape, [0]], axis=0), dtype=tf.float32)
        return tf.zeros(shape=(1, 0), dtype=tf.float32)

    # Outputs and losses.

    def _split(self, y: Any) -> dict[str, tf.Tensor]:
        pieces = tf.split(
            value=y,
            num_or_size_splits=[value.learned_output_size() for value in self._values.values()],
            axis=-1,
        )
        return dict(zip(self._values.keys(), pieces))

    def _sampling_pieces(self, pieces: dict[str, tf.Tensor]) -> dict[str, tf.Tensor]:
        # Association rules draw from the same logits as the values themselves would
        # (for a categorical value: scaled by its temperature).
        adjusted = {}
        for key, piece in pieces.items():
            value = self._values[key]
            adjusted[key] = value.sampling_logits(piece) if hasattr(value, "sampling_logits") else piece
        return adjusted

    @tensorflow_name_scoped
    def output_tensors(
        self,
        y: Any,
        identifier: Any = None,
        sample: bool = True,
        association_rules: Sequence[Association] | None = None,
    ) -> dict:
        """Split the network output ``y`` into per-column outputs.

        Args:
            y: the network output; its last axis holds the values' slices side by side.
            identifier: a tensor stored under ``identifier_label`` when that is set.
            sample: passed to the values: draw categories rather than take the most likely ones.
            association_rules: rules whose columns (and missing-value indicators) are drawn
                jointly, always at random, instead of by their values; a later rule overwrites
                an earlier one's entries.

        Returns:
            Output name -> tensor: the rules' columns, then the identifier, then the other
            values' outputs in value order (a nested container's outputs in its place).

        Raises:
            ValueError, KeyError: from the association step (see ``output_association_tensors``).
        """
        if len(self._values) == 0:
            return {}
        pieces = self._split(y)
        result: dict = {}
        if association_rules:
            sampling_pieces = self._sampling_pieces(pieces)
            for rule in association_rules:
                result.update(output_association_tensors(rule, sampling_pieces))
        if identifier is not None and self.identifier_label is not None:
            result[self.identifier_label] = identifier
        for key, piece in pieces.items():
            if key in result:
                continue
            value = self._values[key]
            if isinstance(value, DataFrameValue):
                for name, output in value.output_tensors(piece, sample=sample).items():
                    result.setdefault(name, output)
            else:
                result[key] = value.output_tensors(piece, sample=sample)
        return result

    @tensorflow_name_scoped
    @typechecked
    def loss(self, y: Any, inputs: dict) -> dict:
        """Per-column losses of the network output ``y`` against ``inputs``.

        Returns:
            Each key followed by "-loss" -> that value's loss (per row for categorical values),
            in value order (a nested container's entries in its place).

        Raises:
            TypeError: ``inputs`` is not exactly a ``dict``.
            KeyError: a value's input is missing.
        """
        if len(self._values) == 0:
            return {}
        losses = {}
        for key, piece in self._split(y).items():
            value = self._values[key]
            if isinstance(value, DataFrameValue):
                losses.update(value.loss(y=piece, inputs=inputs))
            else:
                losses[key + "-loss"] = value.loss(y=piece, xs=inputs[key])
        return losses

    def compute_output_signature(self, input_signature: Any) -> tf.TensorSpec:
        """The input embedding's specification: the first input's shape with the embedding width added."""
        first = tf.nest.flatten(input_signature)[0]
        shape = tf.TensorShape(first.shape).concatenate([self.learned_input_size()])
        return tf.TensorSpec(shape=shape, dtype=tf.float32)

    # The saved form.

    def get_config(self) -> dict:
        """``{"name", "values": {key: {"class_name", "config"}}}``, values in order; no weights."""
        config = super().get_config()
        config["values"] = {
            key: {"class_name": value.__class__.__name__, "config": value.get_config()}
            for key, value in self._values.items()
        }
        return config

    @classmethod
    def from_config(cls, d: Any) -> DataFrameValue:
        """Build a container from :meth:`get_config`'s result, each value found by its class name.

        Raises:
            TypeError: ``d`` is not a mapping, or holds entries other than "name" and "values".
            KeyError: "values" is missing.
            UnknownValueClassError: a value's class name names no value class.
        """
        d = dict(**d)
        d["values"] = {key: Value.from_config_and_class(entry) for key, entry in d["values"].items()}
        return DataFrameValue(**d)
