"""Column metas of numeric columns: ``Integer`` for whole numbers and ``Float`` for floating-point numbers.

Both read their column as numbers before they extract or update: a value that cannot
be read as a number counts as a missing value. ``Integer`` keeps whole numbers exact
(also beyond 2**53 and next to missing values) and counts a value with a fractional
part as missing, with a warning, instead of truncating it.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from fabrikon.metadata.base import ColumnConversion, Ring, Scale

__all__ = ["Integer", "Float", "to_whole_numbers"]


def to_whole_numbers(sr: pd.Series) -> pd.Series:
    """``sr`` read as whole numbers, as a nullable ``Int64`` series with the same index and name.

    Values that cannot be read as numbers, and numbers that are not whole (fractions,
    infinities), become missing values; the latter with a ``RuntimeWarning`` naming the
    column and how many values were affected.
    """
    numbers = pd.to_numeric(sr, errors="coerce", dtype_backend="numpy_nullable")
    if pd.api.types.is_bool_dtype(numbers.dtype):
        numbers = numbers.astype("Int64")
    if pd.api.types.is_float_dtype(numbers.dtype):
        values = numbers.to_numpy(dtype="float64", na_value=np.nan)
        with np.errstate(invalid="ignore"):
            not_whole = ~np.isnan(values) & ~(np.isfinite(values) & (np.floor(values) == values))
        if not_whole.any():
            warnings.warn(
                "Column %.200r holds %d values that are not whole numbers; they count as missing values."
                % (sr.name, int(not_whole.sum())),
                RuntimeWarning,
                stacklevel=3,
            )
            values = np.where(not_whole, np.nan, values)
        numbers = pd.Series(pd.array(values, dtype="Float64"), index=sr.index, name=sr.name).astype("Int64")
    return numbers


class Integer(ColumnConversion, Scale[np.int64]):
    """Meta of a column of whole numbers.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct values, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring values, if already known.

    Raises:
        TypeError: ``name``, ``nan_freq`` or ``num_rows`` is not of exactly its built-in type.
    """

    dtype: str = "int64"
    pd_dtype = pd.Int64Dtype()
    _precision = np.int64(1)

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as whole numbers (``to_whole_numbers``)."""
        return to_whole_numbers(df[self.name]).to_frame()


class Float(ColumnConversion, Ring[np.float64]):
    """Meta of a column of floating-point numbers.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct values, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring values, if already known.

    Raises:
        TypeError: ``name``, ``nan_freq`` or ``num_rows`` is not of exactly its built-in type.
    """

    dtype: str = "float64"
    pd_dtype = pd.Float64Dtype()
    _precision = np.float64(0.0)

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as numbers; values that are not numbers become missing."""
        return pd.to_numeric(df[self.name], errors="coerce").to_frame()
