"""Column metas of numeric columns: ``Integer`` for whole numbers and ``Float`` for floating-point numbers.

Both read their column as numbers before they extract or update: a value that cannot
be read as a number, or an infinity, counts as a missing value. ``Integer`` keeps whole numbers exact
(also beyond 2**53 and next to missing values) and counts a value with a fractional
part as missing, with a warning, instead of truncating it.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.base import ColumnConversion, Ring, Scale, ValueMeta
from fabrikon.util.shares import nearly_all_of
from fabrikon.util.typecheck import typechecked

__all__ = ["Integer", "Float", "to_whole_numbers", "written_decimals"]

_INT64_MAX = int(np.iinfo(np.int64).max)
#: Values that need more decimals than this were computed (or carry float noise), not written.
_MAX_DECIMALS = 10


def to_whole_numbers(sr: pd.Series) -> pd.Series:
    """``sr`` read as whole numbers, as a nullable ``Int64`` series with the same index and name.

    Values that cannot be read as numbers, and numbers that are not whole (fractions,
    infinities), become missing values; the latter with a ``RuntimeWarning`` naming the
    column and how many values were affected.

    Raises:
        ValueError: an unsigned column holds values above 2**63 - 1, which cannot be kept exactly.
    """
    numbers = pd.to_numeric(sr, errors="coerce", dtype_backend="numpy_nullable")
    if pd.api.types.is_unsigned_integer_dtype(numbers.dtype) and numbers.max() > _INT64_MAX:
        raise ValueError(
            "Column %.200r holds whole numbers above %d (such as %d), which are learned as 64-bit signed "
            "integers and would not come back exact; describe the column as text (a String meta) or make its "
            "values smaller" % (sr.name, _INT64_MAX, int(numbers.max()))
        )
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


def written_decimals(values: np.ndarray) -> int | None:
    """The decimals (0 for whole numbers) that the finite values of ``values`` are written with.

    A value counts as written with d decimals when rounding it to d decimals changes it by
    no more than the float error of its last digits: 4 units in the last place of the value,
    or of 1 for values below 1. The latter covers parsers that keep a long decimal fraction
    only to about its 16th place: pandas' default CSV parser reads the text
    ``0.12187620099999999`` 7 units in the last place away from 0.121876201. A nonzero
    value never counts as written with decimals that round it to 0.

    The result is the fewest decimals that write nearly all (``NEARLY_ALL``) of the finite
    values other than zero: a few values that need more do not decide how the column is
    written, be they float noise (a latitude passed through float32, "32.99169921875") or
    a handful of longer values (latitudes converted from degrees and minutes among ones
    written with at most 7 decimals; a few halves among whole numbers). Zeros (-0.0 too)
    are written with any decimals, so they do not count: 995 zeros and five values of 0.3
    are written with one decimal. Of fewer than 100 values other than zero, nearly all
    means all of them. 0 when every finite value is zero; None when there is no finite
    value or when not even ten decimals write nearly all of them (numbers that were
    computed rather than written).

    The last place is that of the values' own precision: values of a narrower float dtype
    than float64 (float32, float16) are judged by their own spacing, so a float32 26.4
    (26.399999618530273 as a float64) is written with one decimal. Their allowance is 4
    units in the last place of the value itself: such a value holds the nearest number of
    its precision to the one written, which no parser's error comes close to.
    """
    values = np.asarray(values)
    narrow = values.dtype.kind == "f" and values.dtype.itemsize < 8
    remaining = values.astype(np.float64)
    finite = np.isfinite(remaining)
    if not finite.any():
        return None
    counted = finite & (remaining != 0)
    remaining = remaining[counted]
    if len(remaining) == 0:
        return 0
    # The values that need up to d decimals, while d grows, until nearly all of them do.
    needed = nearly_all_of(len(remaining))
    written_so_far = 0
    with np.errstate(over="ignore", invalid="ignore"):
        if narrow:
            allowance = 4 * np.spacing(np.abs(values[counted])).astype(np.float64)
        else:
            allowance = 4 * np.spacing(np.maximum(np.abs(remaining), 1.0))
        for decimals in range(_MAX_DECIMALS + 1):
            rounded = np.round(remaining, decimals)
            written = (np.abs(rounded - remaining) <= allowance) & (rounded != 0)
            written_so_far += int(written.sum())
            if written_so_far >= needed:
                return decimals
            remaining, allowance = remaining[~written], allowance[~written]
    return None


def _own_numbers(sr: pd.Series) -> np.ndarray:
    """``sr`` read as numbers, in its own float dtype when that is narrower than float64 (missing: nan)."""
    numbers = pd.to_numeric(sr, errors="coerce")
    dtype = np.dtype(getattr(numbers.dtype, "numpy_dtype", numbers.dtype))
    if dtype.kind == "f" and dtype.itemsize < 8:
        return numbers.to_numpy(dtype=dtype, na_value=np.nan)
    return numbers.to_numpy(dtype=np.float64)


class Float(ColumnConversion, Ring[np.float64]):
    """Meta of a column of floating-point numbers.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct values, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring values, if already known.
        decimals: How many decimals the column's numbers are written with (0: whole
            numbers), learned when extracted (``written_decimals``, in the column's own
            precision: a float32 column is judged as float32): the fewest that write
            nearly all of its values other than zero, so a few of them (``FEW``) may
            need more (float noise, a few longer values) and are not counted; None
            when not even ten decimals write nearly all of them, or before
            extraction. Updated with more rows, it becomes the larger of the known and
            the new rows' decimals. Synthetic values are rounded to it.

    Raises:
        TypeError: ``name``, ``nan_freq``, ``num_rows`` or ``decimals`` is not of exactly its built-in type.
    """

    dtype: str = "float64"
    pd_dtype = pd.Float64Dtype()
    _precision = np.float64(0.0)

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[np.float64] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        unit_meta: Float | None = None,
        decimals: int | None = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )
        self.decimals = decimals

    def extract(self, df: pd.DataFrame) -> Float:
        """Extract as a ring from the column read as numbers, and learn its ``decimals``; returns the meta."""
        super().extract(df)
        self.decimals = written_decimals(_own_numbers(df[self.name]))
        return self

    def update_meta(self, df: pd.DataFrame) -> Float:
        """Update as a ring; ``decimals`` becomes the larger of the known and the new rows'; returns the meta."""
        extracted, before = self._nan_freq is not None, self.decimals
        super().update_meta(df)
        if extracted:  # otherwise the rows were extracted from, which learned the decimals
            numbers = _own_numbers(df[self.name])
            if np.isfinite(numbers).any():
                found = written_decimals(numbers)
                self.decimals = None if before is None or found is None else max(before, found)
        return self

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of a ring, plus "decimals" when it is known."""
        d = super().to_dict()
        if self.decimals is not None:
            d.update(decimals=self.decimals)
        return d

    @classmethod
    def _saved_kwargs(cls, d: dict[str, Any]) -> dict[str, Any]:
        kwargs = super()._saved_kwargs(d)
        decimals = d.get("decimals")
        if decimals is not None:
            kwargs["decimals"] = int(decimals)
        return kwargs

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as numbers; values that are not numbers, and infinities, become missing.

        The transformers learn infinities as missing values, so the meta counts them so too
        (with a ``RuntimeWarning`` naming the column and how many there are).
        """
        numbers = pd.to_numeric(df[self.name], errors="coerce")
        if numbers.dtype.kind == "f":
            infinite = np.isinf(numbers.to_numpy())
            if infinite.any():
                warnings.warn(
                    "Column %.200r holds %d infinite values; they count as missing values."
                    % (self.name, int(infinite.sum())),
                    RuntimeWarning,
                    stacklevel=3,
                )
                numbers = numbers.mask(infinite)
        return numbers.to_frame()
