"""Filling chosen cells of a table with values that a trained single-table synthesizer reconstructs.

``DataImputer`` wraps a trained ``VastmereSynthesizer``. The cells to fill are given by a
mask (``impute_mask``), or are the table's missing values (``impute_nans``), or the values
of numeric columns outside a percentile band (``impute_outliers``; only columns that the
reconstruction rebuilds, not the synthesizer's shallow side). Every row that holds
such a cell goes once through the synthesizer's deterministic reconstruction, and only the
chosen cells take the reconstructed values: every other cell keeps its value. Unless asked
to work in place, the imputer works on a deep copy and leaves the caller's frame untouched.
"""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_result, check_scalar, typechecked

if TYPE_CHECKING:
    from fabrikon.common.values import Value
    from fabrikon.complex.vastmere import VastmereSynthesizer

__all__ = ["DataImputer"]

logger = logging.getLogger(__name__)


def _report(progress_callback: Callable[[int], None] | None, value: int) -> None:
    if progress_callback is not None:
        progress_callback(value)


def _aligned_mask(df: pd.DataFrame, mask: pd.DataFrame) -> np.ndarray:
    """The mask as a boolean array in the frame's row and column order.

    Raises:
        ValueError: the mask's size, shape, column labels or row labels differ from the frame's.
    """
    if df.size != mask.size:
        raise ValueError(
            f"Given dataframe and mask must have same size, given df.size={df.size} and mask.size={mask.size}"
        )
    if df.shape != mask.shape:
        raise ValueError(
            f"Given dataframe and mask must have same shape, given df.shape={df.shape} and mask.shape={mask.shape}"
        )
    if not mask.columns.equals(df.columns):
        if not (df.columns.is_unique and mask.columns.is_unique and set(mask.columns) == set(df.columns)):
            raise ValueError(
                "Given mask must have the column labels of the dataframe, given df.columns=%.200s and "
                "mask.columns=%.200s" % (list(df.columns), list(mask.columns))
            )
        mask = mask.loc[:, df.columns]
    if not mask.index.equals(df.index):
        if not (df.index.is_unique and mask.index.is_unique and set(mask.index) == set(df.index)):
            raise ValueError(
                "Given mask must have the row labels of the dataframe, given df.index=%.200s and mask.index=%.200s"
                % (list(df.index), list(mask.index))
            )
        mask = mask.loc[df.index]
    values = mask.to_numpy()
    if values.dtype != bool:
        values = pd.DataFrame(values).fillna(False).to_numpy().astype(bool)
    return values


def _as_column_dtype(values: pd.Series, column: pd.Series) -> pd.Series:
    """Reconstructed values in the dtype of the column they go into, where that loses nothing."""
    if values.dtype == column.dtype:
        return values
    if pd.api.types.is_integer_dtype(column.dtype) and pd.api.types.is_float_dtype(values.dtype):
        # An integer column stays integer: whole numbers go in as they are, others rounded.
        if values.notna().all():
            return values.round().astype(column.dtype)
    return values


class DataImputer:
    """Fills masked cells, missing values or outliers of a table from a trained ``VastmereSynthesizer``.

    Args:
        synthesizer: The trained synthesizer of the table, held by reference.

    Attributes:
        synthesizer: The wrapped synthesizer.
    """

    def __init__(self, synthesizer: VastmereSynthesizer) -> None:
        self.synthesizer = synthesizer
        self._global_step = synthesizer._global_step

    def __repr__(self) -> str:
        return f"DataImputer(synthesizer={self.synthesizer})"

    @typechecked
    def learn(
        self,
        df_train: pd.DataFrame,
        num_iterations: int | None,
        callbacks: list | None = None,
        verbose: int = 1,
    ) -> None:
        """Train the wrapped synthesizer on ``df_train`` (see ``VastmereSynthesizer.learn``); a further call continues.

        Raises:
            TypeError: ``num_iterations`` is missing or neither an int nor None, ``callbacks`` is
                neither a list nor None, or ``verbose`` is not an int.
        """
        self.synthesizer.learn(num_iterations=num_iterations, df_train=df_train, callbacks=callbacks, verbose=verbose)
        return None

    fit = learn

    def _get_values(self) -> list[Value]:
        """The synthesizer's value layers.

        Raises:
            TypeError: the synthesizer returns neither a list nor None.
            NotImplementedError: the synthesizer does not offer its value layers.
        """
        values = self.synthesizer._get_values()
        check_result(values, list)
        return values

    @typechecked
    def _get_losses(self, data: dict | None = None) -> dict:
        """The synthesizer's losses on ``data`` (a feed dict), or its stored losses without data."""
        return self.synthesizer._get_losses(data)

    def impute_mask(
        self,
        df: pd.DataFrame,
        mask: pd.DataFrame,
        produce_nans: bool = True,
        inplace: bool = False,
        progress_callback: Callable[[int], None] | None = None,
    ) -> pd.DataFrame:
        """Fill the cells of ``df`` where ``mask`` is true with the synthesizer's reconstruction of their rows.

        Args:
            df: The table, in the raw column form of the table the synthesizer learned.
            mask: Truth values with the shape and the row and column labels of ``df``
                (possibly in another order); true marks a cell to fill.
            produce_nans: Let the reconstruction produce missing values (a filled cell may
                then be missing).
            inplace: Fill ``df`` itself rather than a deep copy of it.
            progress_callback: Called with 60 after the reconstruction, then after each
                column, up to 100; with 100 alone when no cell is to be filled.

        Returns:
            The filled frame: a new one, or ``df`` itself with ``inplace``.

        Raises:
            ValueError: ``df`` lacks a column of the learned table or holds one it did not
                have, or ``mask`` differs from ``df`` in size, shape or labels; nothing is changed.
        """
        self._check_columns(df)
        cells = _aligned_mask(df, mask)
        work = df if inplace else df.copy(deep=True)
        chosen = np.flatnonzero(cells.sum(axis=1) > 0)
        if len(chosen) == 0:
            _report(progress_callback, 100)
            return work
        reconstructed = self.synthesizer._encode_deterministic(work.iloc[chosen], produce_nans=produce_nans)
        _report(progress_callback, 60)
        # Row position in the frame -> row position in the reconstruction (rows not chosen are never read).
        source = np.zeros(len(work), dtype=np.int64)
        source[chosen] = np.arange(len(chosen))
        num_columns = work.shape[1]
        for k, column in enumerate(work.columns, start=1):
            fill = cells[:, k - 1]
            if fill.any():
                current = work.iloc[:, k - 1]
                values = reconstructed[column].iloc[source].set_axis(work.index)
                # Only the asked cells change; the column is replaced whole, so no dtype is forced on a cell.
                work.isetitem(k - 1, current.where(~fill, _as_column_dtype(values, current)))
            _report(progress_callback, 60 + (k * 40) // num_columns)
        return work

    def _rebuilt_columns(self) -> set:
        """The columns whose values the reconstruction rebuilds: those the deep side's transformer reads.

        The others, the shallow side's, come back from the reconstruction as they were given;
        so do enumerated columns (evenly spaced ids and time axes), which the engine reads as well.
        """
        enumerated = set(self.synthesizer._enumerated_columns())
        return set(self.synthesizer._df_transformer.in_columns) - enumerated

    def _check_columns(self, df: pd.DataFrame) -> None:
        """Refuse a frame whose columns are not those of the table the synthesizer learned (in any order)."""
        columns = self.synthesizer.df_meta.columns
        expected = [] if columns is None else list(columns)
        lacking = [name for name in expected if name not in df.columns]
        extra = [name for name in df.columns if name not in expected]
        if lacking or extra:
            problems = []
            if lacking:
                problems.append("lacks %.200r" % (lacking,))
            if extra:
                problems.append("holds %.200r besides them" % (extra,))
            raise argument_value_error(
                "df",
                "hold the columns of the table the synthesizer learned, %.300r" % (expected,),
                shown="a frame that " + " and ".join(problems),
            )

    def impute_nans(
        self,
        df: pd.DataFrame,
        inplace: bool = False,
        progress_callback: Callable[[int], None] | None = None,
    ) -> pd.DataFrame:
        """Fill the missing values of ``df`` (reconstructed without missing values).

        Args:
            df: The table, in the raw column form of the table the synthesizer learned.
            inplace: Fill ``df`` itself rather than a deep copy of it.
            progress_callback: Called with 0 first, then as ``impute_mask`` reports.

        Returns:
            The filled frame: a new one, or ``df`` itself with ``inplace``.
        """
        _report(progress_callback, 0)
        work = df if inplace else df.copy(deep=True)
        mask = work.isna()
        if mask.to_numpy().sum() == 0:
            logger.warning("Given df doesn't contain NaNs. Returning it as it is.")
            return work
        self.impute_mask(work, mask, produce_nans=False, inplace=True, progress_callback=progress_callback)
        return work

    def impute_outliers(
        self,
        df: pd.DataFrame,
        outliers_percentile: float = 0.05,
        inplace: bool = False,
        progress_callback: Callable[[int], None] | None = None,
    ) -> pd.DataFrame:
        """Replace the values of numeric columns outside a percentile band by reconstructed ones.

        The band leaves half of ``outliers_percentile`` at each end (0.05: the 2.5th to the
        97.5th percentile of the column's present values). Signed integer and floating-point
        columns that the reconstruction rebuilds are looked at; integer columns stay
        integer. The columns of the synthesizer's shallow side (evenly spaced ids, codes of
        many categories and other columns it samples directly) are left as they are: the
        reconstruction takes their values from the rows given, so an outlier there could
        only be clipped, turning ids and codes into values they are not.

        Args:
            df: The table, in the raw column form of the table the synthesizer learned.
            outliers_percentile: The share of values outside the band, from 0 to 1.
            inplace: Work on ``df`` itself rather than a deep copy of it.
            progress_callback: Called with 0 first, then as ``impute_mask`` reports.

        Returns:
            The frame with its outliers replaced: a new one, or ``df`` itself with ``inplace``.

        Raises:
            TypeError: ``outliers_percentile`` is not a real number.
            ValueError: ``outliers_percentile`` is not between 0 and 1.
        """
        if isinstance(outliers_percentile, bool) or not isinstance(outliers_percentile, int | float):
            raise argument_type_error("outliers_percentile", "float", outliers_percentile)
        check_scalar(outliers_percentile, "outliers_percentile", min_value=0.0, max_value=1.0)
        _report(progress_callback, 0)
        work = df if inplace else df.copy(deep=True)
        mask = pd.DataFrame(False, index=work.index, columns=work.columns)
        lower = float(outliers_percentile) * 100.0 * 0.5
        upper = 100.0 - lower
        rebuilt = self._rebuilt_columns()
        for position in range(work.shape[1]):
            series = work.iloc[:, position]
            if series.dtype.kind not in "fi" or work.columns[position] not in rebuilt:
                continue
            numbers = series.to_numpy(dtype=np.float64, na_value=np.nan)
            if np.isnan(numbers).all():
                continue
            low, high = np.nanpercentile(numbers, [lower, upper])
            outside = (numbers > high) | (numbers < low)
            if not outside.any():
                continue
            mask.iloc[:, position] = outside
            if series.dtype.kind == "i":
                # Bounds inside the band, so that an integer column stays integer.
                low, high = np.ceil(low), np.floor(high)
            clipped = series.clip(lower=low, upper=high)
            work.isetitem(position, clipped.astype(series.dtype) if clipped.dtype != series.dtype else clipped)
        self.impute_mask(work, mask, produce_nans=False, inplace=True, progress_callback=progress_callback)
        return work
