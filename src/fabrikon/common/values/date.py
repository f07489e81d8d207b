"""The value layer of a date column.

The table's transformer turns a date column into its scaled number (the column itself)
and four categorical columns: the hour (name + "_hour"), the day of the week ("_dow"),
the day of the month ("_day") and the month ("_month"), each coded 1 to n with 0 for a
missing date. The network sees all five: the number as a continuous input and the four
parts through their own embeddings. Its output is the number alone, from which the
transformer rebuilds the date; the loss is the number's.
"""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.values.categorical import CategoricalValue
from fabrikon.common.values.continuous import ContinuousValue
from fabrikon.common.values.value import Value
from fabrikon.config.values import CategoricalConfig, ContinuousConfig
from fabrikon.util.typecheck import typechecked

__all__ = ["DateValue"]


class DateValue(Value):
    """A date: its number as a continuous value, its hour, weekday, day and month as categorical inputs.

    Args:
        name: the date column's name.
        categorical_config: loss settings of the four part values (their losses are not used,
            but their configuration is kept); a new default when not given.
        continuous_config: loss weight of the number; a new default when not given.

    Attributes:
        date: the :class:`ContinuousValue` of the number, named like the column.
        hour, dow, day, month: :class:`CategoricalValue` s named the column's name followed by
            "_hour", "_dow", "_day" and "_month", with 24, 7, 31 and 12 categories.
        loss_metric: the number's loss metric.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        categorical_config: CategoricalConfig | None = None,
        continuous_config: ContinuousConfig | None = None,
    ) -> None:
        super().__init__(name=name)
        categorical_config = categorical_config if categorical_config is not None else CategoricalConfig()
        self.date = ContinuousValue(name=name, config=continuous_config)
        self.hour = CategoricalValue(name=name + "_hour", num_categories=24, config=categorical_config)
        self.dow = CategoricalValue(name=name + "_dow", num_categories=7, config=categorical_config)
        self.day = CategoricalValue(name=name + "_day", num_categories=31, config=categorical_config)
        self.month = CategoricalValue(name=name + "_month", num_categories=12, config=categorical_config)
        self.loss_metric = self.date.loss_metric

    @property
    def child_values(self) -> list[CategoricalValue]:
        """The four part values, in the order hour, day of week, day, month."""
        return [self.hour, self.dow, self.day, self.month]

    def learned_input_size(self) -> int:
        """The number's width plus the four parts' embedding widths."""
        return self.date.learned_input_size() + sum(value.learned_input_size() for value in self.child_values)

    def learned_output_size(self) -> int:
        """The number alone."""
        return self.date.learned_output_size()

    def input_tensors(self) -> dict:
        """Keras inputs of the number and of the four parts, by their names."""
        tensors = self.date.input_tensors()
        for value in self.child_values:
            tensors.update(value.input_tensors())
        return tensors

    @tensorflow_name_scoped
    def unify_inputs(self, x: Any, x_hour: Any, x_dow: Any, x_day: Any, x_month: Any) -> tf.Tensor:
        """The number's input and the four parts' embeddings, side by side on the last axis."""
        return tf.concat(
            values=[
                self.date.unify_inputs(xs=x),
                self.hour.unify_inputs(xs=x_hour),
                self.dow.unify_inputs(xs=x_dow),
                self.day.unify_inputs(xs=x_day),
                self.month.unify_inputs(xs=x_month),
            ],
            axis=-1,
        )

    @tensorflow_name_scoped
    def output_tensors(self, y: Any, **kwargs: Any) -> tf.Tensor:
        """The dates' numbers, one per row."""
        return self.date.output_tensors(y, **kwargs)

    @tensorflow_name_scoped
    def pass_x_to_y(self, xs: Any, **kwargs: Any) -> tf.Tensor:
        """The output slice that reproduces the given numbers."""
        return self.date.pass_x_to_y(xs)

    @tensorflow_name_scoped
    def loss(self, y: Any, xs: Any) -> tf.Tensor:
        """The number's per-row loss."""
        return self.date.loss(y=y, xs=xs)

    def get_config(self) -> dict:
        """The name and both loss settings."""
        config = super().get_config()
        config["categorical_config"] = {"categorical_weight": self.hour.weight, "temperature": self.hour.temperature}
        config["continuous_config"] = {"continuous_weight": self.date.weight}
        return config

    @classmethod
    def from_config(cls, d: Any) -> DateValue:
        """Build a date value from :meth:`get_config`'s result (missing settings give the defaults)."""
        d = dict(**d)
        if d.get("categorical_config") is not None:
            d["categorical_config"] = CategoricalConfig(**d["categorical_config"])
        if d.get("continuous_config") is not None:
            d["continuous_config"] = ContinuousConfig(**d["continuous_config"])
        return cls(**d)
