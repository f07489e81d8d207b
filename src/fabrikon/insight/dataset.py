"""Data-set helpers of the insight layer: which columns of a table are categorical and which continuous."""

from __future__ import annotations

from typing import Any

from fabrikon.metadata.cressworth import DataFrameMeta
from fabrikon.model.base import ContinuousModel, DiscreteModel
from fabrikon.model.factory import ModelFactory

__all__ = ["categorical_or_continuous_values"]


def categorical_or_continuous_values(df_meta: DataFrameMeta) -> tuple[list[Any], list[Any]]:
    """Split the column metas of a table into categorical and continuous ones.

    A column is categorical when the model the default ``ModelFactory`` chooses for it is
    discrete (categories, booleans, numbers with few distinct values) and continuous when
    that model is continuous (numbers, dates, durations); other columns (identifiers,
    formatted text, fake identities) are in neither list.

    Args:
        df_meta: The table meta, extracted.

    Returns:
        The categorical column metas and the continuous column metas, each in column order.
    """
    df_model = ModelFactory()(df_meta)
    categorical = [model.meta for model in df_model.values() if isinstance(model, DiscreteModel)]
    continuous = [model.meta for model in df_model.values() if isinstance(model, ContinuousModel)]
    return categorical, continuous
