"""Binning helpers of the sanitizer: bin widths learned from an original table, and binned tables.

The sanitizer (``fabrikon.privacy.sanitizer``) compares synthetic rows with original
rows after binning both alike: the values of a continuous column fall into bins of a
width learned from the original (``compute_bin_width``), and the values of every other
column are compared as categories. ``bin_df`` gives the binned form of a table as
hashable values; ``bin_codes`` gives the same comparison as integer codes shared by a
synthetic and an original table, the input of the native membership test.

Missing values are one value of their own in every column (``MISSING_BIN`` in
``bin_df``'s output, a code of their own in ``bin_codes``), so two rows that are both
missing in a column agree in it. Categories are compared in one canonical text form,
so the same category read as a number in one table and as text in the other is still
one category: integral numbers (booleans included) as their whole number ("1" for 1,
1.0, True and "1"), other numbers as Python writes floats, everything else as its text.

Importing this module does not import TensorFlow.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.util.typecheck import argument_type_error, check_type

__all__ = ["MISSING_BIN", "compute_bin_width", "bin_df", "bin_codes"]

# Share of the values below the lower and above the upper bound of the range that
# compute_bin_width splits into bins: outliers do not widen the bins.
_OUTLIER_SHARE = 0.01


class _MissingBin:
    """The bin of a missing value: equal to itself only, hashable, one object per process."""

    _instance: _MissingBin | None = None

    def __new__(cls) -> _MissingBin:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "MISSING_BIN"

    def __reduce__(self) -> str:
        return "MISSING_BIN"


MISSING_BIN = _MissingBin()
"""The value ``bin_df`` puts where a value is missing (NaN, None, NaT, ``pd.NA``)."""


def _is_numeric_like(dtype: Any) -> bool:
    """Whether a column of ``dtype`` holds numbers, date-times or durations (booleans are categories)."""
    return dtype.kind in "iufmM"


def _numeric_values(sr: pd.Series) -> np.ndarray:
    """The column as float64: numbers as they are, date-times and durations in nanoseconds; NaN where missing.

    Raises:
        ValueError: the column holds values that are no numbers (naming the column).
    """
    kind = sr.dtype.kind
    if kind in "mM":
        index = pd.DatetimeIndex(sr) if kind == "M" else pd.TimedeltaIndex(sr)
        values = index.as_unit("ns").asi8.astype(np.float64)
        values[np.asarray(index.isna())] = np.nan
        return values
    try:
        as_numbers = pd.to_numeric(sr)
    except (ValueError, TypeError) as error:
        raise ValueError(
            "Column %.200r is binned as numbers, but holds values that are not numbers (dtype %s): %s"
            % (sr.name, sr.dtype, error)
        ) from error
    return np.asarray(as_numbers.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)


def _category_text(value: object) -> str:
    """The canonical text of one category."""
    if isinstance(value, bool | np.bool_):
        return "1" if value else "0"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        return str(int(number)) if number.is_integer() else repr(number)
    return str(value)


def _check_width(name: str, width: object) -> float | None:
    """A bin width of ``distances`` as a float, or None for a categorical column."""
    if width is None:
        return None
    if isinstance(width, bool) or not isinstance(width, numbers.Real) or not (math.isfinite(width) and width > 0):
        raise ValueError(
            "The bin width of column %.200r in 'distances' must be a finite number > 0 or None, got %.200r"
            % (name, width)
        )
    return float(width)


def _bins(sr: pd.Series, width: float | None) -> np.ndarray:
    """One column's bins: with a width float64 bin numbers (NaN where missing), else canonical texts (None there)."""
    if width is not None:
        # Adding 0.0 turns -0.0 into 0.0, so equal bins are equal floats.
        return np.floor(_numeric_values(sr) / width) + 0.0
    codes, texts = _category_codes(sr)
    return np.append(texts, None)[codes]


def _category_codes(sr: pd.Series) -> tuple[np.ndarray, np.ndarray]:
    """Codes of a column's categories (-1 where missing) and the canonical text of each code.

    Different values may share a text; the texts are made once per distinct value.
    """
    codes, uniques = pd.factorize(sr, use_na_sentinel=True)
    texts = np.empty(len(uniques), dtype=object)
    texts[:] = [_category_text(v) for v in np.asarray(uniques, dtype=object)]
    return codes, texts


def _check_frame(df: object, name: str) -> None:
    if not isinstance(df, pd.DataFrame):
        raise argument_type_error(name, "DataFrame", df)


def compute_bin_width(
    df_orig: pd.DataFrame, df_meta: Any, df_model: Any, distance_step: float
) -> dict[str, float | None]:
    """The bin width of every column that takes part in comparing synthetic with original rows.

    The columns are those of ``df_orig`` that the synthesizer produces (the columns of
    ``df_meta``), in ``df_orig``'s order. A column whose model in ``df_model`` is a
    ``ContinuousModel`` and whose values in ``df_orig`` are numbers, date-times or
    durations gets a width: the range between its 1st and 99th percentiles (its whole
    range where those coincide) split into ``1 / distance_step`` bins; date-times and
    durations are measured in nanoseconds. Every other column, and a continuous column
    without two distinct values, gets None: its values are compared as categories.

    Args:
        df_orig: The original table.
        df_meta: The synthesizer's table meta (its ``columns`` are the columns it produces).
        df_model: The synthesizer's ``DataFrameModel``, looked up by column name.
        distance_step: The width of a bin as a share of the column's range, in (0, 1).

    Returns:
        A new plain dict from column name to bin width (a float) or None.

    Raises:
        TypeError: ``df_orig`` is not a DataFrame or ``distance_step`` not exactly a float.
        ValueError: ``distance_step`` is not in (0, 1).
    """
    from fabrikon.model.base import ContinuousModel

    _check_frame(df_orig, "df_orig")
    check_type(distance_step, "distance_step", float)
    step = distance_step
    if not 0 < step < 1:
        raise ValueError("Argument 'distance_step' must lie strictly between 0 and 1, got %r" % (distance_step,))
    produced = getattr(df_meta, "columns", None)
    produced = set(df_orig.columns) if produced is None else set(produced)
    distances: dict[str, float | None] = {}
    for name in df_orig.columns:
        if name not in produced:
            continue
        model = df_model[name] if name in df_model else None
        width = None
        if isinstance(model, ContinuousModel) and _is_numeric_like(df_orig[name].dtype):
            values = _numeric_values(df_orig[name])
            values = values[np.isfinite(values)]
            if values.size > 0:
                low, high = np.quantile(values, [_OUTLIER_SHARE, 1 - _OUTLIER_SHARE])
                if not high > low:
                    low, high = values.min(), values.max()
                if high > low:
                    width = float((high - low) * step)
        distances[name] = width
    return distances


def bin_df(df: pd.DataFrame, distances: dict, df_meta: Any = None) -> pd.DataFrame:
    """A new frame with the columns of ``distances`` binned; ``df`` is not changed.

    A column with a width gets the number of its bin, ``floor(value / width)`` as a
    float (date-times and durations in nanoseconds); a column with None gets the
    canonical text of its category (see the module's documentation). A missing value
    becomes ``MISSING_BIN`` in either kind of column. So two cells of a column are equal
    exactly when their values fall into the same bin, or are the same category, or are
    both missing. Other columns are copied unchanged; rows and index are kept.

    Args:
        df: The table.
        distances: Column name to bin width (a number > 0) or None, as ``compute_bin_width`` gives.
        df_meta: The table's meta, or None; binning follows the columns' dtypes, so it is not needed.

    Raises:
        TypeError: ``df`` is not a DataFrame or ``distances`` not exactly a dict.
        KeyError: a column of ``distances`` is missing from ``df``.
        ValueError: a width is not a finite number > 0 or None, or a column with a width
            holds values that are not numbers.
    """
    _check_frame(df, "df")
    check_type(distances, "distances", dict)
    out = df.copy()
    for name, width in distances.items():
        bins = _bins(df[name], _check_width(name, width))
        hashable = bins.astype(object)
        hashable[pd.isna(bins)] = MISSING_BIN
        out[name] = pd.Series(hashable, index=df.index, dtype=object)
    return out


def bin_codes(df_synth: pd.DataFrame, df_orig: pd.DataFrame, distances: dict) -> tuple[np.ndarray, np.ndarray]:
    """The bins of both tables as integer codes shared between them, one column per column of ``distances``.

    Two cells of a column get the same code exactly when ``bin_df`` gives them equal
    values (a missing value has a code of its own), whichever table they are in.

    Returns:
        (synthetic codes, original codes): C-contiguous int64 arrays of shape
        (rows, number of columns of ``distances``), codes >= 0.

    Raises:
        TypeError, KeyError, ValueError: as ``bin_df``.
    """
    _check_frame(df_synth, "df_synth")
    _check_frame(df_orig, "df_orig")
    check_type(distances, "distances", dict)
    n_synth, n_total = len(df_synth), len(df_synth) + len(df_orig)
    codes = np.empty((n_total, len(distances)), dtype=np.int64)
    for j, (name, width) in enumerate(distances.items()):
        checked = _check_width(name, width)
        if checked is None:
            # Each table's categories are coded apart, then only their texts are matched.
            synth_codes, synth_texts = _category_codes(df_synth[name])
            orig_codes, orig_texts = _category_codes(df_orig[name])
            joint, uniques = pd.factorize(np.concatenate([synth_texts, orig_texts]))
            lookup = np.append(joint, len(uniques))  # code -1 (missing) finds the last entry
            codes[:n_synth, j] = lookup[np.where(synth_codes < 0, len(joint), synth_codes)]
            codes[n_synth:, j] = lookup[np.where(orig_codes < 0, len(joint), orig_codes + len(synth_texts))]
            continue
        both = np.concatenate([_bins(df_synth[name], checked), _bins(df_orig[name], checked)])
        column, uniques = pd.factorize(both, use_na_sentinel=True)
        column[column < 0] = len(uniques)
        codes[:, j] = column
    return np.ascontiguousarray(codes[:n_synth]), np.ascontiguousarray(codes[n_synth:])
