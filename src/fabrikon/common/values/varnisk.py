"""The value layer of a continuous column learned as two components, a low- and a high-frequency one.

The value holds one :class:`ContinuousValue` per component and acts as their sum: its
widths are the sums of theirs, its input embedding and its output slice are the two
parts side by side (low part first), and its loss is the sum of theirs times its own
weight. It expects its input as a sequence of two tensors, the low-frequency component
first.
"""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.util import make_tf_compatible
from fabrikon.common.values.continuous import ContinuousValue
from fabrikon.common.values.value import Value
from fabrikon.config.values import ContinuousConfig, DecomposedContinuousConfig
from fabrikon.util.typecheck import typechecked

__all__ = ["DecomposedContinuousValue"]

#: The configuration of every decomposed value constructed without one. Values copy the
#: numbers they need at construction and never keep the record.
_DEFAULT_CONFIG = DecomposedContinuousConfig()


def _as_tuple(outputs: Any) -> tuple:
    # A part's outputs are one tensor per output column; a lone tensor is one column.
    if hasattr(outputs, "dtype"):
        return (outputs,)
    return tuple(outputs)


def _check_parts(xs: Any) -> None:
    # Slicing a stacked tensor would silently take rows instead of components.
    if not isinstance(xs, (list, tuple)):
        raise TypeError(
            "Argument 'xs' of a decomposed continuous value must be a list or tuple of its two inputs "
            "(low-frequency first), got %.200s" % type(xs).__name__
        )


class DecomposedContinuousValue(Value):
    """A continuous column seen by the network as a low- and a high-frequency component.

    Args:
        name: the column name.
        config: the weights of the sum of the two losses and of each part's loss; the
            module's default record when not given.

    Attributes:
        weight: the configuration's ``continuous_weight``, factor of the sum of the part losses.
        low_freq_value: the low-frequency part, named the column's name followed by "-low-freq".
        high_freq_value: the high-frequency part, named the column's name followed by "-high-freq".
        loss_metric: a Keras ``Mean`` named after the column and "-loss", for the engine to update.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    @typechecked
    def __init__(self, name: str, config: DecomposedContinuousConfig = _DEFAULT_CONFIG) -> None:
        super().__init__(name=name)
        self.weight = config.continuous_weight
        self.low_freq_value = ContinuousValue(
            name=self.name + "-low-freq", config=ContinuousConfig(continuous_weight=config.low_freq_weight)
        )
        self.high_freq_value = ContinuousValue(
            name=self.name + "-high-freq", config=ContinuousConfig(continuous_weight=config.high_freq_weight)
        )
        self.loss_metric = tf.keras.metrics.Mean(name=make_tf_compatible(name + "-loss"))

    def learned_input_size(self) -> int:
        """The sum of the two parts' input widths."""
        return self.low_freq_value.learned_input_size() + self.high_freq_value.learned_input_size()

    def learned_output_size(self) -> int:
        """The sum of the two parts' output widths."""
        return self.low_freq_value.learned_output_size() + self.high_freq_value.learned_output_size()

    @tensorflow_name_scoped
    def unify_inputs(self, xs: Any) -> tf.Tensor:
        """The two parts' embeddings side by side, low part first.

        Args:
            xs: a sequence whose first tensor is the low-frequency input and whose second is
                the high-frequency input; further elements are not read.
        """
        _check_parts(xs)
        low = self.low_freq_value.unify_inputs(xs=xs[0:1])
        high = self.high_freq_value.unify_inputs(xs=xs[1:2])
        return tf.concat(values=[low, high], axis=-1)

    def _split(self, y: Any) -> list[tf.Tensor]:
        return tf.split(
            value=y,
            num_or_size_splits=[self.low_freq_value.learned_output_size(), self.high_freq_value.learned_output_size()],
            axis=-1,
        )

    @tensorflow_name_scoped
    def output_tensors(self, y: Any, **kwargs: Any) -> tuple:
        """The low part's output tensors followed by the high part's, as one tuple.

        Args:
            y: this value's output slice, split at the low part's output width.
            kwargs: passed to both parts unchanged.
        """
        low, high = self._split(y)
        return _as_tuple(self.low_freq_value.output_tensors(y=low, **kwargs)) + _as_tuple(
            self.high_freq_value.output_tensors(y=high, **kwargs)
        )

    @tensorflow_name_scoped
    def pass_x_to_y(self, xs: Any, **kwargs: Any) -> tf.Tensor:
        """The output slice that reproduces the two inputs: the parts' slices side by side."""
        _check_parts(xs)
        low = self.low_freq_value.pass_x_to_y(xs[0:1])
        high = self.high_freq_value.pass_x_to_y(xs[1:2])
        return tf.concat(values=[low, high], axis=-1)

    @tensorflow_name_scoped
    def loss(self, y: Any, xs: Any) -> tf.Tensor:
        """The weight times the sum of the two parts' losses.

        ``y`` is split at the parts' output widths, as in :meth:`output_tensors`.

        Args:
            y: this value's output slice, with two axes (rows, positions) or three.
            xs: the two inputs, low-frequency first.

        Returns:
            The parts' per-row losses summed and weighted.

        Raises:
            NotImplementedError: ``y`` has fewer than two or more than three axes.
        """
        y = tf.convert_to_tensor(y)
        if y.shape.rank is not None and y.shape.rank not in (2, 3):
            raise NotImplementedError
        _check_parts(xs)
        low, high = self._split(y)
        low_loss = self.low_freq_value.loss(y=low, xs=xs[0:1])
        high_loss = self.high_freq_value.loss(y=high, xs=xs[1:2])
        return self.weight * (low_loss + high_loss)

    def get_config(self) -> dict:
        """The name and the three loss weights."""
        config = super().get_config()
        config["config"] = {
            "continuous_weight": self.weight,
            "low_freq_weight": self.low_freq_value.weight,
            "high_freq_weight": self.high_freq_value.weight,
        }
        return config

    @classmethod
    def from_config(cls, d: Any) -> DecomposedContinuousValue:
        """Build a decomposed value from :meth:`get_config`'s result (without "config": the default weights)."""
        d = dict(**d)
        if d.get("config") is not None:
            d["config"] = DecomposedContinuousConfig(**d["config"])
        else:
            d.pop("config", None)
        return cls(**d)

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> DecomposedContinuousValue:
        """Not available: a decomposed value is saved inside a table value only.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            NotImplementedError: always otherwise.
        """
        raise NotImplementedError

    def to_dict(self) -> dict:
        """Not available: a decomposed value is saved inside a table value only.

        Raises:
            NotImplementedError: always.
        """
        raise NotImplementedError
