"""Missing-value indicator: lets the model learn where a column has missing values.

``NanTransformer`` turns the infinities of its column into missing values and adds the
indicator column "<name>_nan" (int64: 1 where the value is present, 2 where it is
missing); its inverse puts missing values where the indicator says so and removes
the indicator.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from fabrikon.transformer.base import Transformer, write_columns
from fabrikon.util.typecheck import typechecked

__all__ = ["NanTransformer"]


class NanTransformer(Transformer):
    """Missing-value indicator of one column.

    Args:
        name: The value column.
        fill_value: When given, ``transform`` also writes this number into the value
            column where a value is missing, so that the model receives numbers only (the
            indicator keeps the places); None leaves the missing values in the column.

    Raises:
        TypeError: ``name`` is not exactly a ``str`` or ``fill_value`` neither a ``float`` nor None.
    """

    # Nothing is learned: both directions work on any frame.
    usable_without_fit = True

    @typechecked
    def __init__(self, name: str, fill_value: float | None = None) -> None:
        super().__init__(name)
        self.fill_value = fill_value

    def __repr__(self) -> str:
        return f'{type(self).__name__}(name="{self.name}")'

    @property
    def indicator(self) -> str:
        """The name of the indicator column."""
        return f"{self.name}_nan"

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column's infinities by missing values and add (or replace) the indicator.

        With a ``fill_value`` the missing values of the column are then replaced by it.

        Changes ``df`` in place and returns it. Raises ``KeyError`` when the column is absent.
        """
        column = df[self.name]
        missing = np.float32(None) if column.dtype == "float32" else np.nan
        column = column.replace([np.inf, -np.inf], missing)
        missing_rows = column.isna()
        if self.fill_value is not None:
            column = column.fillna(self.fill_value)
        df[self.name] = column
        write_columns(df, (missing_rows.astype("int64") + 1).to_frame(self.indicator))
        return df

    def _inverse_transform(self, df: pd.DataFrame, produce_nans: bool = True, **kwargs: Any) -> pd.DataFrame:
        """Put missing values where the indicator differs from 1 (when ``produce_nans``) and drop the indicator.

        Changes ``df`` in place and returns it. Raises ``KeyError`` when the indicator (or,
        with ``produce_nans``, the value column) is absent; nothing is changed then.
        """
        flags = (df[self.indicator] - 1).astype(bool)
        if produce_nans:
            df[self.name] = df[self.name].where(~flags, np.nan)
        df.drop(columns=[self.indicator], inplace=True)
        return df

    @property
    def out_columns(self) -> list[str]:
        """The value column and its indicator."""
        return [self.name, self.indicator]

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "fill_value"."""
        d = super().to_dict()
        d["fill_value"] = self.fill_value
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> NanTransformer:
        return cls(d["name"], fill_value=d.get("fill_value"))

    @classmethod
    def from_meta(cls, meta: Any) -> NanTransformer:
        """An indicator for the column of ``meta`` (only its ``name`` is read)."""
        return cls(meta.name)
