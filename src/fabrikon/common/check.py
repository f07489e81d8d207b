"""Column-kind answers for the insight metrics, taken from the column models the synthesizers would choose.

``SDKCheck`` answers the four questions of the ``Check`` interface (continuous,
categorical, ordinal, affine) the way the synthesizers see a column: from the column
model that a given data-frame model holds for it, or else from the model that the
model factory builds for the column alone. Nothing is cached: a caller that asks
many questions about one table should pass the table's ``DataFrameModel``.

Importing this module does not import TensorFlow.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from fabrikon.insight.check import Check
from fabrikon.metadata.base.morlaine import Affine, Ordinal
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.value import DateTime
from fabrikon.model import DataFrameModel
from fabrikon.model.base import ContinuousModel, DiscreteModel
from fabrikon.model.factory import ModelFactory

__all__ = ["SDKCheck"]


class SDKCheck(Check):
    """Answers column-kind questions from the column models of the package's model factory.

    Args:
        df_model: Column models of a table, looked up by column name; None (the default)
            builds the model of each asked column from the column alone.

    Attributes:
        df_model: As given; read on every question, so it may be replaced between questions.
    """

    def __init__(self, df_model: DataFrameModel | None = None) -> None:
        self.df_model = df_model

    def _get_col_model(self, sr: pd.Series) -> Any:
        """The column model of ``sr``: the data-frame model's entry under its name, else one built afresh.

        Args:
            sr: A column: a Series, or anything a Series can be built from (it is then named "col").

        Returns:
            A column model (not fitted when built afresh); only its class and its ``meta`` are used.

        Raises:
            Whatever building the Series, looking it up, extracting its meta or choosing
            its model raises; nothing is caught.
        """
        if not isinstance(sr, pd.Series):
            sr = pd.Series(sr, name="col")
        if self.df_model is not None and sr.name in self.df_model:
            return self.df_model[sr.name]
        df_meta = MetaExtractor.extract(pd.DataFrame(data={sr.name: sr}))
        return ModelFactory()(df_meta)[sr.name]

    def continuous(self, sr: pd.Series) -> bool:
        """True when the column's model is a ``ContinuousModel`` whose meta is not a ``DateTime``."""
        model = self._get_col_model(sr)
        return isinstance(model, ContinuousModel) and not isinstance(model.meta, DateTime)

    def categorical(self, sr: pd.Series) -> bool:
        """True when the column's model is a ``DiscreteModel``."""
        return isinstance(self._get_col_model(sr), DiscreteModel)

    def ordinal(self, sr: pd.Series) -> bool:
        """True when the column's meta is an ``Ordinal`` (its values have an order), whatever its model."""
        return isinstance(self._get_col_model(sr).meta, Ordinal)

    def affine(self, sr: pd.Series) -> bool:
        """True when the column's model is a ``ContinuousModel`` whose meta is an ``Affine`` (with differences)."""
        model = self._get_col_model(sr)
        return isinstance(model, ContinuousModel) and isinstance(model.meta, Affine)
