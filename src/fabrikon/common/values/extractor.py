"""Building a table's value layers from its column models.

The single-table synthesizer hands the table model of its engine's ("deep") columns to
:meth:`ValueExtractor.extract` and receives the :class:`DataFrameValue` its engine learns.
The values follow the columns the table's transformer produces for those models:

- a discrete column model (histograms, the hidden gender, country and postcode models of
  the identity models, ...): a :class:`CategoricalValue` with one category per category of
  the model, read as codes 1 to n with 0 for a missing value; when the column has missing
  values, followed by its missing-value indicator (below), which is what produces them;
- a continuous column model of a date column: a :class:`DateValue` (number, hour, day of
  week, day, month), or a :class:`ContinuousValue` when dates are configured as numbers only;
- any other continuous column model: a :class:`ContinuousValue`;
- after a column that has missing values: a :class:`CategoricalValue` of two
  categories named the column's name followed by "_nan", its missing-value indicator
  (1: present, 2: missing).

Columns the engine does not learn get no value: models that generate their values by
themselves and constant columns (see :mod:`fabrikon.model.kinds`); the transformer drops
those columns too.
"""

from __future__ import annotations

from typing import Any

from fabrikon.common.values.categorical import CategoricalValue
from fabrikon.common.values.continuous import ContinuousValue
from fabrikon.common.values.date import DateValue
from fabrikon.common.values.quilstead import DataFrameValue
from fabrikon.common.values.value import Value
from fabrikon.config.values import ValueFactoryConfig
from fabrikon.metadata.value import DateTime
from fabrikon.model.base import ContinuousModel, DiscreteModel
from fabrikon.model.kinds import is_constant_model, is_self_generating_model
from fabrikon.model.pennigrove import DataFrameModel
from fabrikon.util.typecheck import argument_type_error

__all__ = ["ValueExtractor"]

#: Categories of a missing-value indicator: present (1) and missing (2).
_INDICATOR_CATEGORIES = 2


class ValueExtractor:
    """Turns a table model into the value layers of its columns."""

    @staticmethod
    def extract(df_model: DataFrameModel, config: ValueFactoryConfig | None = None) -> DataFrameValue:
        """The :class:`DataFrameValue` "df_value" of the columns of ``df_model``, in its order.

        Args:
            df_model: the table model; its column models' metas must be extracted.
            config: loss and embedding settings; None takes the defaults.

        Returns:
            The container, empty for an empty table model.

        Raises:
            TypeError: ``df_model`` is not a ``DataFrameModel``, or holds a model that is
                neither continuous nor discrete.
            ModelNotFittedError: a discrete model's categories are not known.
        """
        if not isinstance(df_model, DataFrameModel):
            raise argument_type_error("df_model", "DataFrameModel", df_model)
        config = config if config is not None else ValueFactoryConfig()
        values: dict[str, Value] = {}
        for model in df_model.values():
            if is_self_generating_model(model) or is_constant_model(model):
                continue
            for value in ValueExtractor._values_of(model, config):
                values[value.name] = value
        return DataFrameValue(name="df_value", values=values)

    @staticmethod
    def _values_of(model: Any, config: ValueFactoryConfig) -> list[Value]:
        name = model.name
        if isinstance(model, DiscreteModel):
            # A column without any category (every value missing) still gets one class: it is
            # never learned, and its code comes back from the transformer as a missing value.
            num_categories = max(len(model.categories), 1)
            values = [
                CategoricalValue(
                    name=name,
                    num_categories=num_categories,
                    similarity_based=config.categorical_similarity_based,
                    config=config.categorical_config,
                )
            ]
            return values + ValueExtractor._indicator_of(model, config)
        if isinstance(model, ContinuousModel):
            if isinstance(model.meta, DateTime) and not config.continuous_only_dates:
                values: list[Value] = [
                    DateValue(
                        name=name,
                        categorical_config=config.categorical_config,
                        continuous_config=config.continuous_config,
                    )
                ]
            else:
                values = [ContinuousValue(name=name, config=config.continuous_config)]
            return values + ValueExtractor._indicator_of(model, config)
        raise TypeError(
            "Argument 'df_model' holds the model %.200r of column %.200r, which is neither a continuous nor a "
            "discrete model" % (type(model).__name__, name)
        )

    @staticmethod
    def _indicator_of(model: Any, config: ValueFactoryConfig) -> list[Value]:
        """The missing-value indicator of the model's column, when the column has missing values."""
        if (model.nan_freq or 0.0) <= 0:
            return []
        return [
            CategoricalValue(
                name=model.name + "_nan",
                num_categories=_INDICATOR_CATEGORIES,
                config=config.categorical_config,
            )
        ]
