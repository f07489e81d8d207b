"""The rows of a single-table synthesizer along its enumerated columns (evenly spaced ids and time axes).

An ``Enumeration`` gives its column's sequence by itself, and the engine learns the same
column through the enumeration's kernel density, together with the other columns. The
generated rows are then put in the order of the learned values of the first enumerated
column, and each enumerated column is given its sequence in that order: row k holds the
k-th value of the sequence, so whatever follows the axis in the other columns (a trend,
a season) follows it in the generated rows too. The learned values keep to the training
range, so a table of more rows than the training table stretches the trend over the
longer axis, one of fewer rows squeezes it into the shorter one.

An enumerated column whose training values did not follow the first one's row order (a
second axis that falls where the first rises, say) is given its sequence by the rank of
its own learned values instead.
"""

from __future__ import annotations

from collections.abc import Collection, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata import DataFrameMeta
from fabrikon.model import DataFrameModel
from fabrikon.model.models.enumeration import Enumeration
from fabrikon.transformer.child._dates import read_dates

__all__ = ["enumerated_columns", "in_row_order", "learned_keys", "order_rows", "place_by_rank", "within_training_axis"]


def enumerated_columns(df_meta: DataFrameMeta, shallow: DataFrameModel, deep: DataFrameModel) -> list[str]:
    """The columns of ``df_meta``, in its order, sampled by an ``Enumeration`` whose density the deep side learns.

    A synthesizer saved before enumerations were learned has none: its deep side lacks them.
    """
    names = []
    for name in [] if df_meta.columns is None else list(df_meta.columns):
        model = shallow[name] if name in shallow else None
        if isinstance(model, Enumeration) and name in deep and deep[name] is not model:
            names.append(name)
    return names


def _order_key(column: pd.Series, meta: Any) -> pd.Series:
    """Values of ``column`` that sort as its values do along their axis (dates written as texts read back)."""
    column = column.reset_index(drop=True)
    if column.dtype.kind in "iufmM" or isinstance(column.dtype, pd.DatetimeTZDtype):
        return column
    date_format = getattr(meta, "date_format", None)
    if getattr(meta, "dtype", None) == "datetime64[ns]":
        return read_dates(column, date_format)
    return pd.to_numeric(column, errors="coerce")


def learned_keys(df: pd.DataFrame, names: Sequence[str], df_meta: DataFrameMeta) -> dict[str, pd.Series]:
    """By enumerated column of ``names`` that ``df`` holds, the learned values to order the rows by."""
    return {name: _order_key(df[name], df_meta[name]) for name in names if name in df.columns}


def _sorted_positions(key: pd.Series) -> np.ndarray:
    """The row positions in the order of ``key``, smallest first, ties in row order, missing values last."""
    return key.reset_index(drop=True).sort_values(kind="stable", na_position="last").index.to_numpy()


def _ranks(key: pd.Series) -> np.ndarray:
    """The rank of every row's value of ``key`` (0 for the smallest; ties in row order, missing values last)."""
    ranks = np.empty(len(key), dtype=np.int64)
    ranks[_sorted_positions(key)] = np.arange(len(key))
    return ranks


def in_row_order(df_train: pd.DataFrame, names: Sequence[str], df_meta: DataFrameMeta) -> list[str]:
    """The enumerated columns of ``names`` whose training values rise with the first one's (the first included).

    Such a column is given its sequence in the row order of the first column's learned
    values, so that two axes that rose together stay aligned; any other by its own.
    """
    if not names:
        return []
    keys = learned_keys(df_train, names, df_meta)
    first = _ranks(keys[names[0]])
    return [names[0], *(name for name in names[1:] if np.array_equal(_ranks(keys[name]), first))]


def _with_values(df: pd.DataFrame, name: str, column: pd.Series, positions: np.ndarray) -> None:
    """Set ``df[name]`` to the values of ``column`` at ``positions``, keeping its dtype."""
    df[name] = pd.Series(column.array.take(positions), index=df.index, name=name)


def order_rows(df: pd.DataFrame, keys: Mapping[str, pd.Series], row_order: Collection[str]) -> pd.DataFrame:
    """``df`` (whose enumerated columns hold their sequences in row order) ordered along its enumerated columns.

    The rows are sorted, stably, by the learned values of the first enumerated column of
    ``keys`` (smallest first) and labelled 0 to n - 1; the columns of ``row_order`` keep
    their sequence in row order, the others are given it by the rank of their own learned values.
    """
    if not keys:
        return df
    names = list(keys)
    sequences = {name: df[name].reset_index(drop=True) for name in names}
    order = _sorted_positions(keys[names[0]])
    df = df.iloc[order].reset_index(drop=True)
    for name in names:
        if name in row_order:
            _with_values(df, name, sequences[name], np.arange(len(df)))
        else:
            _with_values(df, name, sequences[name], _ranks(keys[name].iloc[order]))
    return df


def place_by_rank(df: pd.DataFrame, keys: Mapping[str, pd.Series]) -> pd.DataFrame:
    """``df`` with every enumerated column of ``keys`` given its sequence by the rank of its learned values.

    The sequences are held in row order; the rows keep their places: they stand for points a caller gave.
    """
    for name, key in keys.items():
        _with_values(df, name, df[name].reset_index(drop=True), _ranks(key))
    return df


def within_training_axis(df: pd.DataFrame, names: Sequence[str], df_meta: DataFrameMeta) -> pd.DataFrame:
    """``df`` (a copy when changed) whose enumerated columns of ``names`` are mapped onto their training range.

    A generated table of n rows holds n steps of each axis, while the values learned for
    its rows kept to the training range. Encoding its rows reads where along the axis
    they lie as the learned values said: the generated axis, from its first to its last
    value, is laid linearly over the training one. The training table itself is unchanged.
    """
    changed = {}
    for name in names:
        if name not in df.columns or len(df) < 2:
            continue
        meta = df_meta[name]
        key = _order_key(df[name], meta)
        zone = key.dt.tz if isinstance(key.dtype, pd.DatetimeTZDtype) else None
        if zone is not None:
            key = key.dt.tz_convert("UTC").dt.tz_localize(None)
        low, high = getattr(meta, "min", None), getattr(meta, "max", None)
        if key.dtype.kind not in "iufmM" or low is None or high is None:
            continue
        numbers = key.to_numpy().astype(np.int64 if key.dtype.kind in "mM" else np.float64)
        first, last = np.nanmin(numbers), np.nanmax(numbers)
        if first == last:
            continue
        start = np.asarray(low).astype(numbers.dtype).item() if key.dtype.kind in "mM" else float(low)
        end = np.asarray(high).astype(numbers.dtype).item() if key.dtype.kind in "mM" else float(high)
        placed = start + (numbers.astype(np.float64) - first) * ((end - start) / (last - first))
        if key.dtype.kind in "mM":
            values = pd.Series(placed.round().astype(np.int64).view(key.dtype), index=df.index)
            changed[name] = values if zone is None else values.dt.tz_localize("UTC").dt.tz_convert(zone)
        else:
            changed[name] = pd.Series(placed, index=df.index)
    if not changed:
        return df
    df = df.copy()
    for name, values in changed.items():
        df[name] = values
    return df
