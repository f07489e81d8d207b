"""Choosing the transformers of a table: ``TransformerFactory`` builds a ``DataFrameTransformer`` from a table model.

The column layout it produces is the one the value layers of the model expect (see
``TransformerFactory``): a categorical column becomes one int64 column of codes, a
continuous column one float32 column plus, where it has missing values, an int64
indicator column, and a date column in addition its four date-part code columns.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from pandas.api.types import is_float_dtype, is_integer_dtype

from fabrikon.config.transformers import MetaTransformerConfig
from fabrikon.model.kinds import is_constant_model, is_self_generating_model
from fabrikon.model.kinds import model_categories as _categories
from fabrikon.transformer.base import SequentialTransformer, Transformer
from fabrikon.transformer.child.bramblet import StandardScaler
from fabrikon.transformer.child.categorical import CategoricalTransformer
from fabrikon.transformer.child.date import DateTransformer
from fabrikon.transformer.child.dtype import DTypeTransformer
from fabrikon.transformer.child.gender import GenderTransformer
from fabrikon.transformer.child.nan import NanTransformer
from fabrikon.transformer.child.quantile import QuantileTransformer
from fabrikon.transformer.child.skelmond import DropColumnTransformer, DropConstantColumnTransformer
from fabrikon.transformer.tressaly import DataFrameTransformer
from fabrikon.util.typecheck import typechecked

__all__ = ["TransformerFactory", "is_constant_model", "is_self_generating_model"]

# Scaled numbers of a missing value: the middle of the scale. The indicator keeps the place.
_FILL_VALUE = 0.0


class TransformerFactory:
    """Builds the transformer of a table from its table model, one child per column.

    Args:
        config: The transformer settings; None for the defaults.

    The child of each column model, by the first rule that applies:

    1. A model that makes its values by itself (``Enumeration``: evenly spaced
       identifiers or times; ``FormattedStringModel``: texts of a pattern): the column is
       dropped (``DropColumnTransformer``); it is not learned and does not come back. (A
       synthesizer learns an enumerated column through the enumeration's kernel density,
       a continuous model of rule 4 or 5.)
    2. A constant column (one value and no missing value, or no value at all): dropped and
       restored with its value (or all missing) on the way back
       (``DropConstantColumnTransformer``; the column comes back as the last column).
    3. A discrete model (histograms; for a gender model the keys "F", "M", "NB", "A"):
       the column becomes int64 codes 1 to K in the order of the model's categories, 0
       for a missing value or a value outside them: a chain of ``DTypeTransformer`` (or,
       for a gender model, ``GenderTransformer``) and ``CategoricalTransformer``. The
       dtype step gives the column its original dtype back.
    4. A continuous model of a date column (meta dtype "datetime64[ns]"): a chain of
       ``DTypeTransformer`` (texts read in the meta's date format, zones to UTC) and
       ``DateTransformer`` (the date parts name + "_hour", "_dow", "_day", "_month" unless
       ``continuous_only_dates``; the number of days or business days; the scaler). On
       the way back the dates are written in their format and the original dtype (text,
       naive or zoned datetimes) is restored.
    5. A continuous model of numbers or durations (integer, float or "timedelta64[ns]"
       dtype): a chain of ``DTypeTransformer`` (durations as nanoseconds) and the scaler
       (``QuantileTransformer`` when ``quantile`` is set, else ``StandardScaler``).
    6. Rules 4 and 5 add, when the column has missing values (the model's ``nan_freq``
       above 0), a ``NanTransformer`` as the chain's last step: the indicator
       name + "_nan" (1 present, 2 missing), with the missing numbers set to 0 (the middle
       of the scale) so that the model receives numbers only.
    7. Rule 3 adds, when the column has missing values, a ``NanTransformer`` just before
       the codes: the same indicator, which the value layers sample and which puts the
       missing values back (a categorical value never samples the missing code 0).

    Any other model (a continuous model of another dtype, or a model that is neither
    continuous nor discrete) is refused with ``TypeError`` naming the column.
    """

    def __init__(self, config: MetaTransformerConfig | None = None) -> None:
        self.config = config if config is not None else MetaTransformerConfig()

    def create_transformers(self, df_model: object) -> DataFrameTransformer:
        """The ``DataFrameTransformer`` of the table model ``df_model``, over its meta, one child per column model.

        Raises:
            TypeError: a column model is of a kind the factory has no transformer for.
        """
        children = [self._column_transformer(name, model) for name, model in df_model.items()]  # type: ignore[attr-defined]
        return DataFrameTransformer(df_model.meta, name="df", transformers=children)  # type: ignore[attr-defined]

    @typechecked
    def _column_transformer(self, name: str, model: object) -> Transformer:
        from fabrikon.model.base import ContinuousModel, DiscreteModel

        if is_self_generating_model(model):
            return DropColumnTransformer(name)
        if not isinstance(model, DiscreteModel | ContinuousModel):
            raise TypeError(
                "TransformerFactory has no transformer for column %.200r: its model %.200s is neither "
                "a continuous nor a discrete model" % (name, type(model).__name__)
            )
        if is_constant_model(model):
            categories = _categories(model)
            constant = categories[0] if categories else np.nan
            return DropConstantColumnTransformer(name, constant_value=constant)
        meta = model.meta
        if isinstance(model, DiscreteModel):
            first = GenderTransformer.from_meta(model) if model.holds_gender_keys else DTypeTransformer.from_meta(meta)
            encoder = CategoricalTransformer(name, categories=_coded_categories(meta, model.categories))
            steps = [first, encoder]
            if (model.nan_freq or 0.0) > 0.0:
                # The indicator sees the missing values before the codes hide them (as code 0).
                steps.insert(1, NanTransformer(name))
            return SequentialTransformer(name, transformers=steps)
        dtype = meta.dtype
        steps: list[Transformer] = [DTypeTransformer.from_meta(meta)]
        if dtype == "datetime64[ns]":
            steps.append(DateTransformer.from_meta(meta, config=self.config))
        elif is_integer_dtype(dtype) or is_float_dtype(dtype) or dtype == "timedelta64[ns]":
            steps.append(self._scaler(name))
        else:
            raise TypeError(
                "TransformerFactory has no transformer for column %.200r: a continuous model of dtype %.200r"
                % (name, dtype)
            )
        if (model.nan_freq or 0.0) > 0.0:
            steps.append(NanTransformer(name, fill_value=_FILL_VALUE))
        return SequentialTransformer(name, transformers=steps)

    def _scaler(self, name: str) -> Transformer:
        if self.config.quantile:
            return QuantileTransformer(name=name, config=self.config.quantile_transformer_config)
        return StandardScaler(name, config=self.config.bramblet_transformer_config)


def _coded_categories(meta: object, categories: object) -> list:
    """A discrete model's categories in the form its dtype step hands to the codes.

    Durations reach the codes as nanoseconds (floats), so their categories must be
    nanoseconds too, or no value would be found among them.
    """
    values = list(categories)  # type: ignore[call-overload]
    if getattr(meta, "dtype", None) == "timedelta64[ns]":
        durations = pd.to_timedelta(pd.Series(values, dtype=object), errors="coerce")
        nanos = durations.to_numpy().view("int64").astype("float64")
        return [np.nan if missing else float(n) for n, missing in zip(nanos, durations.isna(), strict=True)]
    return values
