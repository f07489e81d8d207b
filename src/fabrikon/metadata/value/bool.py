"""Column metas of boolean data: ``Bool`` for true/false values and ``IntegerBool`` for 0/1 whole numbers."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pandas as pd

from fabrikon.metadata.base import ColumnConversion, Ordinal, Ring, ValueMeta
from fabrikon.metadata.value.continuous import to_whole_numbers
from fabrikon.util.typecheck import typechecked

__all__ = ["Bool", "IntegerBool"]


class Bool(Ordinal[np.bool_]):
    """Meta of a column of true and false values; its categories are numpy booleans, False first.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct values, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
    """

    dtype: str = "bool"

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[np.bool_] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
    ) -> None:
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)


class IntegerBool(ColumnConversion, Ring[np.int64]):
    """Meta of a boolean column held as the whole numbers 0 and 1.

    The column is read as whole numbers by ``extract`` and ``update_meta``: values that
    are not numbers count as missing.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct values, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring values, if already known.
    """

    dtype: str = "int64"
    _precision = np.int64(1)

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as whole numbers (``to_whole_numbers``)."""
        return to_whole_numbers(df[self.name]).to_frame()
