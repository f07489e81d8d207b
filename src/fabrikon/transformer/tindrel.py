"""The difference transform of a long table of entity time series, its inverse and transition-path discovery.

A long table holds several rows per entity (named by an id column), ordered by a time
column. ``TindrelDifferenceTransformer`` prepares such a table for two single-table
synthesizers: at construction it sorts the table, tags every row with its entity's row
count, keeps the one-row entities as they are and turns the rows of every other entity
into first-order differences (continuous columns) and category transitions (every other
column), written as texts a synthesizer learns as categories.

``postprocess_tindrel_difference_method`` turns synthetic difference rows back into whole
sequences: it groups them into entities of the requested lengths, starts every entity from
the mean of the training rows of entities of that length, sums the differences up and
reads the categories back from the transitions. Numbers come back with the decimals they
are written with, and a time column whose training values lie on a grid (whole numbers,
a fixed step, calendar months) stays on it. No training row is copied. The class
methods ending in ``get_valid_path`` chain transition rows of one categorical column into
the longest consistent sequence.

The transformer is a plain class, not a column ``Transformer``: it is built on one table
and keeps its results as attributes; it is never saved.
"""

from __future__ import annotations

import logging
import warnings
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.value.continuous import Float
from fabrikon.transformer.child.dtype import time_resolution
from fabrikon.util.calendar_grid import MONTHLY_GRIDS, calendar_grid, wall_clock
from fabrikon.util.long_tables import without_missing_ids
from fabrikon.util.typecheck import typechecked

__all__ = ["TindrelDifferenceTransformer"]

logger = logging.getLogger(__name__)

#: Column names of the transformer's own work frames.
_NUM_REPETITIONS = "num_repetitions"
_PATH_LENGTH = "path_length"
#: How many of the longest paths the combined search keeps after every round.
_PATHS_KEPT = 10


def _python_scalar(value: Any) -> Any:
    """A numpy scalar as the Python value it holds (so transition texts read "(1, 2)", not numpy reprs)."""
    return value.item() if isinstance(value, np.generic) else value


def _is_continuous(dtype: Any) -> bool:
    """Whether a column of ``dtype`` is differenced as numbers: numbers (not booleans), date-times, durations."""
    if pd.api.types.is_bool_dtype(dtype):
        return False
    return bool(
        pd.api.types.is_numeric_dtype(dtype)
        or pd.api.types.is_datetime64_any_dtype(dtype)
        or pd.api.types.is_timedelta64_dtype(dtype)
    )


def _zero_like(series: pd.Series) -> Any:
    """The zero difference of a difference column (a zero duration for durations)."""
    return pd.Timedelta(0) if pd.api.types.is_timedelta64_dtype(series.dtype) else 0


def _restore_dtype(series: pd.Series, dtype: Any) -> pd.Series:
    """``series`` in the training column's ``dtype`` where that keeps every value; as it is otherwise.

    Whole-number columns come back rounded (nullable when values are missing), booleans as
    booleans, categorical and text dtypes as themselves.
    """
    if series.dtype == dtype:
        return series
    has_missing = bool(series.isna().any())
    if pd.api.types.is_integer_dtype(dtype) and pd.api.types.is_numeric_dtype(series.dtype):
        rounded = series.round()
        if isinstance(dtype, pd.api.extensions.ExtensionDtype):
            return rounded.astype(dtype)
        return rounded.astype("Int64" if has_missing else dtype)
    if pd.api.types.is_bool_dtype(dtype):
        return series.astype("boolean" if has_missing else dtype)
    if isinstance(dtype, pd.CategoricalDtype | pd.StringDtype):
        return series.astype(dtype)
    return series


def _written_decimals(series: pd.Series) -> int | None:
    """The decimals a number column is written with, as the single-table synthesizer finds them (0 for integers).

    None for date-times, durations and numbers that are computed rather than written (``written_decimals``).
    """
    if pd.api.types.is_bool_dtype(series.dtype):
        return None
    if pd.api.types.is_integer_dtype(series.dtype):
        return 0
    if not pd.api.types.is_float_dtype(series.dtype):
        return None
    return Float("values").extract(series.rename("values").to_frame()).decimals


def _number_text(value: float) -> str:
    """A count or length as printed in the search's notes: whole numbers in digits, a missing one as "nan"."""
    return "nan" if pd.isna(value) else str(int(value))


def _longer_paths_note(previous: float, rows: int, new: float, then: str) -> str:
    """The note printed when a doubling round finds no longer paths, ending with what the search does ``then``."""
    return (
        "The previous max path length was "
        + _number_text(previous)
        + " and the last iteration resulted in "
        + str(rows)
        + " rows produced and max path length "
        + _number_text(new)
        + " "
        + then
    )


def _path_lengths(df: pd.DataFrame, index: str) -> pd.Series:
    return df[index].str.len()


def _max_path_length(df: pd.DataFrame, index: str) -> float:
    """The greatest path length of a path table; NaN for a table without rows."""
    if len(df) == 0:
        return float("nan")
    return float(_path_lengths(df, index).max())


#: The kinds of grid counted in calendar months.
_MONTH_KINDS = ("months", "month ends")
_DAY = np.timedelta64(1, "D").astype("timedelta64[ns]")
#: The mean length of a calendar month, to read a generated step of days as months.
_MONTH_NS = 365.2425 / 12 * 86_400 * 10**9
#: Numbers are put on their grid as whole multiples of 10**-decimals only while these stay exact.
_EXACT_FLOAT = 2**53
#: Steps are drawn to the nearest step seen in training while training shows at most this many
#: distinct steps (a regular grid); irregular times keep their generated steps, on the grid's unit.
_MAX_SEEN_STEPS = 20


class _TimeGrid:
    """The grid that the training values of a time column lie on, and the steps seen along it.

    Values are read as whole numbers of the grid's unit: calendar months ("months", when
    every value is the start of a month, a quarter or a year; "month ends", when every
    value is the last day of a month), nanoseconds (other date-times, and durations), or
    10**-decimals (numbers, at the decimals they are written with). The grid is every
    ``step``-th unit from ``phase``; ``steps`` are the distinct positive steps between two
    rows of one entity, in units.
    """

    def __init__(self, kind: str, dtype: Any, scale: int, step: int, phase: int, steps: np.ndarray) -> None:
        self.kind = kind
        self.dtype = dtype
        self.scale = scale
        self.step = step
        self.phase = phase
        self.steps = steps

    @classmethod
    def of(cls, values: pd.Series, entities: pd.Series, decimals: int | None) -> _TimeGrid | None:
        """The grid of ``values`` (rows ordered by time within each entity of ``entities``); None without one.

        A column has no grid when it holds fewer than two distinct values, numbers that are
        not written with a fixed number of decimals (or too large to be counted exactly in
        them), or no two rows of one entity a positive step apart.
        """
        dtype = values.dtype
        present = values.notna().to_numpy()
        if pd.api.types.is_datetime64_any_dtype(dtype):
            calendar = calendar_grid(wall_clock(values)[present])
            if calendar == "month end":
                kind = "month ends"
            elif calendar in MONTHLY_GRIDS:
                kind = "months"
            else:
                # One weekday, or no calendar grid: the grid is one of nanoseconds.
                kind = "datetime"
        elif pd.api.types.is_timedelta64_dtype(dtype):
            kind = "duration"
        else:
            kind = "number"
            finite = pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
            present = np.isfinite(finite)
            if decimals is None or not present.any():
                return None
            if np.abs(finite[present]).max() * 10**decimals >= _EXACT_FLOAT:
                return None
        scale = 10**decimals if kind == "number" and decimals is not None else 1
        grid = cls(kind, dtype, scale, 1, 0, np.empty(0, dtype=np.int64))
        units = grid.units(values)[present]
        if len(units) == 0:
            return None
        offsets = units - units.min()
        step = int(np.gcd.reduce(offsets)) if len(offsets) else 0
        if step == 0:
            return None
        # Steps between neighbouring rows of one entity (rows are sorted by entity, then time), in integers.
        all_units, ids = grid.units(values), entities.to_numpy()
        same = (ids[1:] == ids[:-1]) & present[1:] & present[:-1]
        steps = all_units[1:] - all_units[:-1]
        seen = np.unique(steps[same & (steps > 0)])
        if len(seen) == 0:
            return None
        grid.step, grid.phase, grid.steps = step, int(units.min() % step), seen
        return grid

    def _month_clock(self, values: pd.Series) -> np.ndarray:
        """The wall-clock times of a grid of months; month ends a day later, as the starts of the next months."""
        times = wall_clock(values).to_numpy(dtype="datetime64[ns]")
        return times + _DAY if self.kind == "month ends" else times

    def units(self, values: pd.Series) -> np.ndarray:
        """``values`` as whole grid units (int64); 0 for missing values."""
        missing = values.isna().to_numpy()
        if self.kind in _MONTH_KINDS:
            months = self._month_clock(values).astype("datetime64[M]")
            units = months.astype(np.int64)
        elif self.kind in ("datetime", "duration"):
            series = values.dt.tz_convert("UTC") if isinstance(values.dtype, pd.DatetimeTZDtype) else values
            units = series.to_numpy(dtype="datetime64[ns]" if self.kind == "datetime" else "timedelta64[ns]")
            units = units.astype(np.int64)
        else:
            numbers = pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
            missing = ~np.isfinite(numbers)
            units = np.round(np.where(missing, 0.0, numbers) * self.scale).astype(np.int64)
        return np.where(missing, 0, units)

    def start(self, values: pd.Series) -> tuple[np.ndarray, np.ndarray]:
        """Start values put on the nearest point of the grid: (units, missing)."""
        missing = values.isna().to_numpy()
        if self.kind in ("datetime", "duration"):
            # Whole nanoseconds: exact in integers, where a float would round them.
            units = self.units(values)
            return self.phase + self.step * ((units - self.phase + self.step // 2) // self.step), missing
        if self.kind in _MONTH_KINDS:
            times = self._month_clock(values)
            months = times.astype("datetime64[M]")
            begin, end = months.astype("datetime64[ns]"), (months + 1).astype("datetime64[ns]")
            elapsed = np.where(missing, 0, (times - begin).astype(np.int64))
            length = np.where(missing, 1, (end - begin).astype(np.int64))
            position = self.units(values) + elapsed / length
        else:
            numbers = pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
            position = np.where(missing, 0.0, numbers) * self.scale
        return self.phase + self.step * np.floor((position - self.phase) / self.step + 0.5).astype(np.int64), missing

    def nearest_steps(self, diffs: pd.Series) -> tuple[np.ndarray, np.ndarray]:
        """Generated steps as the nearest step seen in training, in units (never 0): (units, missing).

        Where training shows more than ``_MAX_SEEN_STEPS`` distinct steps (irregular times
        that merely share a unit, such as whole seconds), a step is instead rounded to the
        nearest positive multiple of the grid's step, so that steps are not narrowed to the
        ones training happens to hold.
        """
        missing = diffs.isna().to_numpy()
        if self.kind == "number":
            wanted = pd.to_numeric(diffs, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan) * self.scale
        else:
            nanoseconds = diffs.to_numpy(dtype="timedelta64[ns]").astype(np.int64).astype(np.float64)
            wanted = nanoseconds / _MONTH_NS if self.kind in _MONTH_KINDS else nanoseconds
        wanted = np.nan_to_num(wanted)
        if len(self.steps) > _MAX_SEEN_STEPS:
            multiples = np.maximum(np.floor(wanted / self.step + 0.5), 1).astype(np.int64)
            return multiples * self.step, missing
        seen = self.steps
        above = np.clip(np.searchsorted(seen, wanted), 0, len(seen) - 1)
        below = np.clip(above - 1, 0, len(seen) - 1)
        nearer_below = np.abs(wanted - seen[below]) <= np.abs(seen[above] - wanted)
        return np.where(nearer_below, seen[below], seen[above]), missing

    def values(self, units: np.ndarray, missing: np.ndarray, index: pd.Index) -> pd.Series:
        """Grid units back as values of the column's dtype (missing where ``missing``)."""
        if self.kind == "number":
            numbers = np.where(missing, np.nan, units / self.scale)
            return pd.Series(numbers, index=index)
        if self.kind in _MONTH_KINDS:
            times = units.astype("datetime64[M]").astype("datetime64[ns]")
            if self.kind == "month ends":
                times = times - _DAY
        elif self.kind == "datetime":
            times = units.astype("datetime64[ns]")
        else:
            durations = pd.Series(units.astype("timedelta64[ns]"), index=index)
            return durations.mask(missing).astype(self.dtype)
        series = pd.Series(times, index=index).mask(missing)
        if isinstance(self.dtype, pd.DatetimeTZDtype):
            if self.kind in _MONTH_KINDS:
                series = series.dt.tz_localize(self.dtype.tz, ambiguous="NaT", nonexistent="shift_forward")
            else:
                series = series.dt.tz_localize("UTC").dt.tz_convert(self.dtype.tz)
        return series.astype(self.dtype)


class _SingleTransitions:
    """The starting path table of a search, indexed once for the rounds that join with it."""

    def __init__(self, positions: list[int], by_key: dict[Any, list[int]], rights: list[Any], has_missing: bool):
        self.positions = positions
        self.by_key = by_key
        self.rights = rights
        self.has_missing = has_missing

    @classmethod
    def of(cls, df_start: pd.DataFrame, index: str) -> _SingleTransitions:
        by_key: dict[Any, list[int]] = {}
        for row, key in enumerate(df_start["left"].tolist()):
            by_key.setdefault(key, []).append(row)
        return cls(
            positions=[int(p) for p in df_start[index]],
            by_key=by_key,
            rights=df_start["right"].tolist(),
            has_missing=bool(df_start[["left", "right"]].isna().any().any()),
        )


class TindrelDifferenceTransformer:
    """Splits a long table into one-row entities and difference rows, and rebuilds sequences from synthetic ones.

    All the forward work runs in the constructor; the results are the attributes below.

    Args:
        df: The long table. It is kept as ``df`` (not copied); the columns of
            ``columns_to_cast_to_tindrel_datatypes`` are converted to date-times in it, in place.
        primary_id_column: The entity id column.
        primary_tindrel_column: The time column that orders each entity's rows.
        columns_to_diff: The columns turned into differences (numbers, date-times,
            durations) or transitions (every other column: text, categories, booleans).
        columns_to_cast_to_tindrel_datatypes: Columns converted with ``pd.to_datetime``
            first; None or an empty list for none.

    Attributes:
        category_column: Name of the added row-count column ("NUM_GROUP_ENTRIES", or a
            variant that is not a column of ``df``).
        unique_id_column: Name of the entity-number column of rebuilt sequences ("UNIQUE_ID"
            or a free variant).
        continuous_columns_to_diff / categorical_columns_to_diff: ``columns_to_diff`` split by kind.
        continuous_columns_to_diff_map / categorical_columns_to_diff_map: Each column to the
            name of its difference or transition column (its name followed by "_diff", or a free variant).
        diff_col_names: The difference column names, then the transition column names.
        df_augmented: The rows of the table that have an id, sorted by id and time, with the
            row-count column; rows 0 to n - 1.
        df_1_entry_per_group: The rows of the one-row entities, in the columns of ``df``.
        df_multi_entry_per_group_diff: The difference rows of the other entities: the columns
            not differenced, the row-count column, the difference and transition columns.
        categorical_column_mappings: Per categorical column, a frame of the distinct
            transitions between two rows of one entity: columns <name>_1 (earlier category),
            <name>_2 (later category) and the transition column.
        category_counts: Row count (2 or more) to the number of entities with that many rows.

    Warns:
        UserWarning: rows without an id are left out of the derived tables (their count);
            difference rows are left out for a missing value (their count per column, an
            entity, the row counts left without any row, and the columns not differenced
            whose missing values lie on those rows and go with them).

    Raises:
        TypeError: a name argument is not exactly a str, or a column list not exactly a list.
        AssertionError: a named column is missing from ``df``.
        ValueError: a column of ``columns_to_cast_to_tindrel_datatypes`` cannot be read as dates
            (the columns listed before it are converted already).
    """

    @typechecked
    def __init__(
        self,
        df: pd.DataFrame,
        primary_id_column: str,
        primary_tindrel_column: str,
        columns_to_diff: list[str],
        columns_to_cast_to_tindrel_datatypes: list[str] | None = None,
    ) -> None:
        self.df = df
        self.primary_id_column = primary_id_column
        self.primary_tindrel_column = primary_tindrel_column
        self.columns_to_diff = columns_to_diff
        self.tindrel_columns = columns_to_cast_to_tindrel_datatypes
        self.verify_columns_exist_in_df(self.df, [primary_id_column, primary_tindrel_column, *columns_to_diff])
        if self.tindrel_columns:
            self.verify_columns_exist_in_df(self.df, self.tindrel_columns)
            for column in self.tindrel_columns:
                try:
                    self.convert_columns_to_time_dtype(self.df, [column])
                except (ValueError, TypeError) as error:
                    raise ValueError(
                        f"Column '{column}' (argument 'columns_to_cast_to_tindrel_datatypes') cannot be read as "
                        f"dates: {error}"
                    ) from error
        self.category_column = self.get_safe_column_name(self.df, "NUM_GROUP_ENTRIES")
        self.unique_id_column = self.get_safe_column_name(self.df, "UNIQUE_ID")
        continuous, categorical = self._split_columns_to_diff_into_continuous_and_categorical()
        self.continuous_columns_to_diff = continuous
        self.categorical_columns_to_diff = categorical
        self.continuous_columns_to_diff_map = self._get_safe_col_diff_names(continuous)
        self.categorical_columns_to_diff_map = self._get_safe_col_diff_names(categorical)
        self.diff_col_names = [
            *self.continuous_columns_to_diff_map.values(),
            *self.categorical_columns_to_diff_map.values(),
        ]
        self.df_augmented, group_counts = self._add_groupings_defined_by_number_of_entries()
        self.df_1_entry_per_group, df_multi_entry_per_group = self._split_df_into_single_and_multi_entry_dfs(
            group_counts
        )
        self.df_multi_entry_per_group_diff, self.categorical_column_mappings = self._get_diff(df_multi_entry_per_group)
        self.category_counts = self._get_counts_of_categories()
        # What the rebuilding keeps of the training values: their decimals, and the time column's grid.
        self._decimals = {column: _written_decimals(self.df_augmented[column]) for column in continuous}
        self._time_grid = self._find_time_grid()
        # The columns not differenced that each entity holds one value of: generated entities hold them too.
        self._constant_columns = self._find_constant_columns()

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(primary_id_column={self.primary_id_column!r}, "
            f"primary_tindrel_column={self.primary_tindrel_column!r}, columns_to_diff={self.columns_to_diff!r})"
        )

    # --- class-level helpers ----------------------------------------------------------------

    @classmethod
    @typechecked
    def verify_columns_exist_in_df(cls, df: pd.DataFrame, columns: list[str]) -> None:
        """Raise ``AssertionError`` unless every name in ``columns`` is a column of ``df``."""
        if not set(columns).issubset(set(df.columns)):
            raise AssertionError(
                "One of the columns '"
                + str(set(columns))
                + "' does not exist in the dataframe '"
                + str(df.columns)
                + "'."
            )

    @classmethod
    @typechecked
    def get_safe_column_name(cls, df: pd.DataFrame, desired_column_name: str) -> str:
        """``desired_column_name`` when ``df`` has no such column, else the first free "<name>_1", "<name>_2", ..."""
        if desired_column_name not in df.columns:
            return desired_column_name
        counter = 1
        while f"{desired_column_name}_{counter}" in df.columns:
            counter += 1
        return f"{desired_column_name}_{counter}"

    @classmethod
    @typechecked
    def convert_columns_to_time_dtype(cls, df: pd.DataFrame, tindrel_columns: list[str]) -> pd.DataFrame:
        """Convert each listed column of ``df`` with ``pd.to_datetime``, in place; returns ``df``."""
        for column in tindrel_columns:
            df[column] = pd.to_datetime(df[column])
        return df

    # --- forward pass -------------------------------------------------------------------------

    def _split_columns_to_diff_into_continuous_and_categorical(self) -> tuple[list[str], list[str]]:
        # Numbers, date-times and durations are differenced; everything else (text, categories,
        # booleans, mixed objects) changes by transitions, since a difference means nothing for it.
        continuous = [c for c in self.columns_to_diff if _is_continuous(self.df[c].dtype)]
        categorical = [c for c in self.columns_to_diff if not _is_continuous(self.df[c].dtype)]
        return continuous, categorical

    @typechecked
    def _get_safe_col_diff_names(self, columns_to_diff: list[str]) -> dict[str, str]:
        return {column: self.get_safe_column_name(self.df, column + "_diff") for column in columns_to_diff}

    def _add_groupings_defined_by_number_of_entries(self) -> tuple[pd.DataFrame, pd.DataFrame]:
        # Rows without an id belong to no entity: they are left out of every derived table.
        df = without_missing_ids(self.df, self.primary_id_column, type(self).__name__)
        df_sorted = df.sort_values([self.primary_id_column, self.primary_tindrel_column])
        group_counts = (
            df_sorted.groupby(self.primary_id_column, observed=True).size().to_frame(self.category_column).reset_index()
        )
        df_augmented = df_sorted.merge(group_counts, on=self.primary_id_column, how="left")
        return df_augmented, group_counts

    def _split_df_into_single_and_multi_entry_dfs(
        self, group_counts: pd.DataFrame
    ) -> tuple[pd.DataFrame, pd.DataFrame]:
        single_ids = group_counts.loc[group_counts[self.category_column] == 1, self.primary_id_column]
        is_single = self.df_augmented[self.primary_id_column].isin(single_ids)
        df_single = self.df_augmented[is_single].drop(self.category_column, axis=1)
        df_multi = self.df_augmented[~is_single].copy()
        return df_single, df_multi

    def _get_diff(self, df_multi_entry_per_group: pd.DataFrame) -> tuple[pd.DataFrame, dict[str, pd.DataFrame]]:
        df = df_multi_entry_per_group
        for column, diff_name in self.continuous_columns_to_diff_map.items():
            df[diff_name] = (
                df[[self.primary_id_column, column]].groupby(self.primary_id_column, observed=True)[column].diff()
            )

        mappings: dict[str, pd.DataFrame] = {}
        self._transition_targets: dict[str, dict[str, Any]] = {}
        is_first = df.index.isin(self._get_indexes_of_first_row_of_each_unique_id(df, self.primary_id_column))
        for column, transition_name in self.categorical_columns_to_diff_map.items():
            current = [_python_scalar(v) for v in df[column].astype(object).tolist()]
            # The previous category within the entity: the row above, none on an entity's first row.
            previous = [None if first or i == 0 else current[i - 1] for i, first in enumerate(is_first)]
            texts = [str((p, c)) for p, c in zip(previous, current, strict=True)]
            df[transition_name] = texts
            # The pairs live in their own frame, never as columns of the table, so they cannot
            # overwrite a user column named like them.
            pairs = pd.DataFrame(
                {column + "_1": previous, column + "_2": current, transition_name: texts}, index=df.index, dtype=object
            )
            mappings[column] = pairs.dropna().drop_duplicates()
            # What each transition text stands for now: the category of the row that carries it
            # (first rows included, whose previous category is none).
            targets = pairs.drop_duplicates(subset=[transition_name])
            self._transition_targets[column] = dict(zip(targets[transition_name], targets[column + "_2"], strict=True))
        self._warn_of_missing_differences(df)
        df = df.dropna(subset=self.diff_col_names)
        df = df.drop(self.columns_to_diff, axis=1)
        return df, mappings

    def _warn_of_missing_differences(self, df: pd.DataFrame) -> None:
        """Warn once of the difference rows left out for a missing difference, naming the row counts they empty.

        A continuous column's difference is missing on an entity's first row (expected:
        those rows have nothing to differ from) and on every row whose own or previous
        value is missing; only the latter are reported.
        """
        if not self.continuous_columns_to_diff_map:
            return
        firsts = df.index.isin(self._get_indexes_of_first_row_of_each_unique_id(df, self.primary_id_column))
        missing = df[self.diff_col_names].isna().to_numpy() & ~firsts[:, None]
        dropped = missing.any(axis=1)
        count = int(dropped.sum())
        if count == 0:
            return
        per_column = {
            source: int(missing[:, position].sum())
            for position, source in enumerate([*self.continuous_columns_to_diff_map, *self.categorical_columns_to_diff])
            if missing[:, position].any()
        }
        example = df.loc[dropped, self.primary_id_column].iloc[0]
        kept = df[~(dropped | firsts)]
        emptied = sorted(set(df[self.category_column].unique()) - set(kept[self.category_column].unique()))
        message = (
            "%d of %d difference rows of entities with several rows are left out for a missing value "
            "(difference missing in %s; e.g. entity %.200r of column %.200r): a missing value also removes "
            "the difference of the row after it."
            % (
                count,
                len(df) - int(firsts.sum()),
                ", ".join("%.200r: %d" % item for item in per_column.items()),
                _python_scalar(example),
                self.primary_id_column,
            )
        )
        if emptied:
            message += (
                " No difference row is left of the entities of %s rows: such entities cannot be generated."
                % ", ".join(str(int(k)) for k in emptied)
            )
        others = self._columns_not_differenced()
        gone = df.loc[dropped, others].isna().sum()
        gone = gone[gone > 0]
        if len(gone):
            totals = df[others].isna().sum()
            message += (
                " The missing values of columns not differenced on those rows go with them and are not generated: "
                + ", ".join("%.200r: %d of its %d" % (column, gone[column], totals[column]) for column in gone.index)
                + "."
            )
        warnings.warn(message, UserWarning, stacklevel=4)

    def _columns_not_differenced(self) -> list[Any]:
        """The columns of the table that are neither differenced nor the id column, in the table's order."""
        return [c for c in self.df.columns if c not in self.columns_to_diff and c != self.primary_id_column]

    def _first_row_gaps(self) -> pd.DataFrame:
        """Where the training entities of several rows miss a value on their first row, in columns not differenced.

        One row per such entity, one column per column not differenced that misses a value
        on some first row (none when no continuous column is differenced: first rows are
        then learned as difference rows).
        """
        if not self.continuous_columns_to_diff_map:
            return pd.DataFrame()
        rows = self.df_augmented[self.df_augmented[self.category_column] >= 2]
        firsts = rows.loc[self._get_indexes_of_first_row_of_each_unique_id(rows, self.primary_id_column)]
        gaps = firsts[self._columns_not_differenced()].isna()
        return gaps.loc[:, gaps.any()].reset_index(drop=True)

    def _put_first_row_gaps(self, df_sequences: pd.DataFrame, rng: np.random.Generator) -> pd.DataFrame:
        """``df_sequences`` with missing values on entities' first rows, as training entities' first rows have them.

        Entities' first rows leave the difference rows learned (they have no difference),
        and with them their missing values in columns not differenced. Every rebuilt
        entity's first row takes the gaps of a training entity's first row, drawn with
        ``rng``; a column keeps its share of missing first rows and the gaps they share.
        """
        gaps = self._first_row_gaps()
        if gaps.shape[1] == 0 or len(df_sequences) == 0:
            return df_sequences
        ids = df_sequences[self.unique_id_column].to_numpy()
        firsts = np.flatnonzero(np.r_[True, ids[1:] != ids[:-1]])
        drawn = gaps.iloc[rng.integers(0, len(gaps), len(firsts))].to_numpy()
        df = df_sequences.copy()
        for position, column in enumerate(gaps.columns):
            missing = np.zeros(len(df), dtype=bool)
            missing[firsts] = drawn[:, position]
            df[column] = df[column].mask(missing)
        return df

    def _find_constant_columns(self) -> list[Any]:
        """The columns not differenced whose value is the same on every row of every training entity of several rows.

        Values are compared exactly, a missing value equal to a missing one; the entities
        of one row take no part, nor does the id column. In the table's order.
        """
        rows = self.df_augmented[self.df_augmented[self.category_column] >= 2]
        if len(rows) == 0:
            return []
        constant = []
        for column in self._columns_not_differenced():
            try:
                distinct = rows.groupby(self.primary_id_column, observed=True, sort=False)[column].nunique(dropna=False)
            except TypeError:
                # Values that cannot be hashed (lists, say) are not told equal: the column is not held.
                continue
            if int(distinct.max()) <= 1:
                constant.append(column)
        return constant

    def _hold_constants(self, df_sequences: pd.DataFrame) -> pd.DataFrame:
        """``df_sequences`` with every constant column holding, in each entity, the value of the entity's first row.

        The constant columns are the columns not differenced that hold one value within
        every training entity of several rows; an entity whose first row misses the value
        misses it on every row. Columns keep their dtype. A transformer that holds no record
        of its constant columns (one built before they were recorded) holds none.
        """
        columns = [c for c in getattr(self, "_constant_columns", ()) if c in df_sequences.columns]
        if not columns or len(df_sequences) == 0:
            return df_sequences
        ids = df_sequences[self.unique_id_column].to_numpy()
        firsts = np.flatnonzero(np.r_[True, ids[1:] != ids[:-1]])
        first_of_row = np.repeat(firsts, np.diff(np.r_[firsts, len(ids)]))
        df = df_sequences.copy()
        for column in columns:
            df[column] = df[column].iloc[first_of_row].set_axis(df.index)
        return df

    @typechecked
    def _get_indexes_of_first_row_of_each_unique_id(self, df: pd.DataFrame, id_column_name: str) -> pd.Index:
        """The labels of the first row of every entity of ``df``, ordered by row count."""
        # By position, so that no work column is added that a column of df could already be named.
        firsts = pd.Series(np.arange(len(df))).groupby(df[id_column_name].to_numpy()).first()
        return df.iloc[firsts.to_numpy()].sort_values(self.category_column, kind="stable").index

    def _find_time_grid(self) -> _TimeGrid | None:
        """The grid of the time column over the rows of the entities of several rows, when it is differenced."""
        column = self.primary_tindrel_column
        if column not in self.continuous_columns_to_diff_map:
            return None
        rows = self.df_augmented[self.df_augmented[self.category_column] >= 2]
        return _TimeGrid.of(rows[column], rows[self.primary_id_column], self._decimals.get(column))

    def _get_counts_of_categories(self) -> dict[int, int]:
        counts = (
            self.df_augmented[[self.primary_id_column, self.category_column]]
            .groupby(self.category_column)[self.primary_id_column]
            .nunique()
        )
        result = {int(k): int(v) for k, v in counts.items()}
        result.pop(1, None)
        return result

    # --- rebuilding sequences -------------------------------------------------------------------

    @typechecked
    def postprocess_tindrel_difference_method(
        self, df_synth: pd.DataFrame, desired_category_counts: dict[int, int] | None = None
    ) -> pd.DataFrame:
        """Whole sequences rebuilt from synthetic difference rows.

        Every entity of k rows uses k + 1 consecutive synthetic rows of row count k (the
        first is a start row and is not part of the result). In every continuous column
        the start row's difference is replaced by the start value of the entity's length:
        the mean of that column over all rows of the training entities of k rows (missing
        values skipped; over the rows of all entities of several rows when none of k rows
        has a value). Every result row, the first included, adds its synthetic difference
        to the row before, so the first result row is the start value plus the difference
        of the block's second row and entities of one length start apart. Every row takes
        the category its transition leads to. Number columns are rounded to the decimals
        their training values are written with (whole-number columns come back as whole
        numbers).

        The time column, when it is differenced and its training values (of the entities of
        several rows) lie on a grid, stays on that grid: every step-th whole number, at the
        column's decimals, or nanosecond (date-times, durations) from the training phase,
        or every step-th calendar month when every training value is the first of a month
        at midnight (month starts, quarter starts, year starts) or the last day of a month
        at midnight (month ends), as ``fabrikon.util.calendar_grid`` finds them. The start is
        put on the nearest grid point and each generated step, the first result row's
        included, becomes the nearest positive step seen between two rows of one training
        entity (in calendar months for month starts and ends), so times rise along the
        grid; where training
        shows more than 20 distinct steps (irregular times that only share a unit), a step
        is rounded to the nearest positive multiple of the grid's step instead. Nothing is drawn:
        the same input gives the same result.

        Args:
            df_synth: Synthetic rows in the layout of ``df_multi_entry_per_group_diff``; not changed.
            desired_category_counts: Row count k to the number of entities of k rows wanted;
                None or empty for the training table's ``category_counts``.

        Returns:
            A new frame, rows 0 to n - 1, entities one after the other in ascending row
            count: ``unique_id_column`` (1 to N), the columns of ``df_synth`` that were not
            differenced, the categorical and then the continuous source columns.

        Raises:
            TypeError: ``desired_category_counts`` is neither a dict nor None.
            AssertionError: a column is missing, a requested row count is not among the
                synthetic rows, a count is not positive, or there are too few synthetic rows.
        """
        counts = desired_category_counts or self.category_counts
        counts = {k: counts[k] for k in sorted(counts)}
        self.verify_columns_exist_in_df(df_synth, [self.primary_id_column, *self.diff_col_names])
        self._verify_desired_category_counts_categories_exist_and_numbers_are_valid(df_synth, counts)
        self._verify_there_is_enough_synthetic_data_to_recombine_desired_structures(df_synth, counts)
        df = df_synth.copy()
        num_entities = sum(counts.values())
        df_unique_ids = pd.DataFrame({self.unique_id_column: np.arange(1, num_entities + 1, dtype=np.int64)})
        df = self._construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements(
            df, df_unique_ids, counts
        )
        first_rows_idx = self._get_indexes_of_first_row_of_each_unique_id(df, self.unique_id_column)
        df = self._undiff_categorical_columns(df)
        df = self._undiff_continuous_columns(df, counts, first_rows_idx)
        df = df.drop(first_rows_idx)
        repetitions = self.get_safe_column_name(df_synth, _NUM_REPETITIONS)
        df = df.drop([*self.diff_col_names, self.category_column, repetitions], axis=1)
        df = df.reset_index(drop=True)
        for column in self.columns_to_diff:
            df[column] = _restore_dtype(df[column], self.df_augmented[column].dtype)
            decimals = self._decimals.get(column)
            if decimals is not None and df[column].dtype.kind == "f":
                # The start is a mean, and sums of differences gather float error: numbers come back
                # with the decimals they are written with.
                df[column] = df[column].round(decimals)
        expected = sum(k * c for k, c in counts.items())
        if len(df) != expected:
            raise AssertionError("Expected to have " + str(expected) + " rows but actually have " + str(len(df)))
        return df

    @typechecked
    def _verify_desired_category_counts_categories_exist_and_numbers_are_valid(
        self, df_synth: pd.DataFrame, desired_category_counts: dict[int, int]
    ) -> None:
        present = df_synth[self.category_column].unique()
        present_values = {_python_scalar(v) for v in present if not pd.isna(v)}
        if not all(k in present_values for k in desired_category_counts):
            raise AssertionError(
                "One of the inputted desired categories '"
                + str(desired_category_counts.keys())
                + "' does not exist in thesynthetic dataset's categories '"
                + str(present)
                + "'."
            )
        self._verify_category_counts_are_positive(desired_category_counts)

    @staticmethod
    def _verify_category_counts_are_positive(desired_category_counts: dict[int, int]) -> None:
        if any(count <= 0 for count in desired_category_counts.values()):
            raise AssertionError(
                "Cannot have a negative category count value but one category count value was < 0: '"
                + str(desired_category_counts.values())
                + "'"
            )

    @typechecked
    def _verify_there_is_enough_synthetic_data_to_recombine_desired_structures(
        self, df_synth: pd.DataFrame, desired_category_counts: dict[int, int]
    ) -> None:
        available_counts = df_synth[self.category_column].value_counts().sort_index()
        for k in sorted(desired_category_counts):
            required = desired_category_counts[k] * (k + 1)
            available = int(available_counts.get(k, 0))
            if available < required:
                raise AssertionError(
                    "Require "
                    + str(required)
                    + " synthetic rows to be generated but only "
                    + str(available)
                    + " synthetic records are available. Please synthesize more."
                )

    @typechecked
    def _construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements(
        self, df_synth: pd.DataFrame, df_unique_ids: pd.DataFrame, desired_category_counts: dict[int, int]
    ) -> pd.DataFrame:
        # The work column's name is one df_synth does not hold ("num_repetitions" unless it does).
        repetitions_column = self.get_safe_column_name(df_synth, _NUM_REPETITIONS)
        ks = np.array(sorted(desired_category_counts), dtype=np.int64)
        cs = np.array([desired_category_counts[k] for k in ks], dtype=np.int64)
        # One row per entity holding k + 1, then k + 1 consecutive rows per entity holding k.
        repetitions = np.repeat(ks + 1, cs)
        df_ids = df_unique_ids.join(pd.DataFrame({repetitions_column: repetitions})).dropna()
        df_ids = df_ids.loc[df_ids.index.repeat(df_ids[repetitions_column])]
        df_ids[repetitions_column] = df_ids[repetitions_column] - 1
        df_ids = df_ids.reset_index(drop=True)

        df_sorted = df_synth.sort_values(self.category_column, kind="stable")
        syn_category_counts = df_sorted[self.category_column].value_counts().sort_index()
        unique_id_category_counts = df_ids[repetitions_column].value_counts().sort_index()
        positions = self._get_indexes_to_keep(desired_category_counts, syn_category_counts, unique_id_category_counts)
        chosen = df_sorted.iloc[positions].reset_index(drop=True)
        joined = df_ids.join(chosen)
        if not (joined[self.category_column] == joined[repetitions_column]).all():
            raise AssertionError(
                self.category_column
                + " and "
                + repetitions_column
                + " should match in all cases from a correct join but they do not match"
            )
        return joined

    @classmethod
    @typechecked
    def _get_indexes_to_keep(
        cls,
        desired_category_counts: dict[int, int],
        syn_category_counts: pd.Series,
        unique_id_category_counts: pd.Series,
    ) -> list[int]:
        """Positions, in rows sorted by row count, of the first rows of each requested row count's block."""
        positions: list[int] = []
        for k in sorted(desired_category_counts):
            start = int(syn_category_counts[syn_category_counts.index < k].sum())
            have = int(syn_category_counts.get(k, 0))
            need = int(unique_id_category_counts.get(k, 0))
            if have < need:
                raise AssertionError(
                    "More rows required for num_rows = "
                    + str(k)
                    + " category. Have "
                    + str(have)
                    + " rows but require "
                    + str(need)
                    + " rows."
                )
            positions.extend(range(start, start + need))
        return positions

    def _start_values(self, desired_category_counts: dict[int, int]) -> pd.DataFrame:
        """The start value of every continuous column for each requested row count (rows labelled by row count).

        The mean of the column over every row of the training entities of that many rows,
        missing values skipped; where that is missing (no such entity, or no value), the
        mean over the rows of all entities of several rows. Dates and durations average
        as themselves, rounded to the coarsest unit the column's values are whole in (days
        for dates without a time).
        """
        columns = list(self.continuous_columns_to_diff_map)
        rows = self.df_augmented[[self.category_column, *columns]]
        several = rows[rows[self.category_column] >= 2]
        by_count = several.groupby(self.category_column)[columns].mean()
        overall = several[columns].mean()
        starts = by_count.reindex(list(desired_category_counts))
        for column in columns:
            start = starts[column].fillna(overall[column])
            if pd.api.types.is_datetime64_any_dtype(start.dtype) or pd.api.types.is_timedelta64_dtype(start.dtype):
                # A mean of dates falls at any time of day: kept to the unit the column's values are whole in.
                unit = time_resolution(rows[column])
                start = start.dt.round(unit) if unit is not None else start
            starts[column] = start
        return starts

    def _undiff_categorical_columns(self, df_synth: pd.DataFrame) -> pd.DataFrame:
        """Every row's categories: the category its transition leads to; missing for a transition never seen."""
        df = df_synth
        for column, transition_name in self.categorical_columns_to_diff_map.items():
            targets = self._transition_targets[column]
            df[column] = pd.Series(
                [targets.get(text, np.nan) for text in df[transition_name].tolist()], index=df.index, dtype=object
            )
        return df

    @typechecked
    def _undiff_continuous_columns(
        self,
        df_synth: pd.DataFrame,
        desired_category_counts: dict[int, int],
        first_rows_of_each_person_idx: pd.Index,
    ) -> pd.DataFrame:
        """Every row's values: the start value of its entity's length plus the running sum of its differences.

        The start row's own difference is replaced by the start value, so row j of a block
        holds the start value plus the block's first j differences after the start row: the
        first result row is the start value plus the difference of the block's second row.
        A missing difference leaves its own row missing; the sum goes on past it.
        """
        df = df_synth
        starts = self._start_values(desired_category_counts)
        no_step = df.index.isin(first_rows_of_each_person_idx)
        row_counts = df[self.category_column].to_numpy()
        for column, diff_name in self.continuous_columns_to_diff_map.items():
            start = pd.Series(starts[column].reindex(row_counts).to_numpy(), index=df.index)
            if column == self.primary_tindrel_column and self._time_grid is not None:
                df[column] = self._undiff_on_grid(df, diff_name, start, no_step, self._time_grid)
                continue
            steps = df[diff_name].where(~no_step, _zero_like(df[diff_name]))
            running = steps.groupby(df[self.unique_id_column]).cumsum()
            df[column] = start + running
        return df

    def _undiff_on_grid(
        self, df: pd.DataFrame, diff_name: str, start: pd.Series, no_step: np.ndarray, grid: _TimeGrid
    ) -> pd.Series:
        """The time column on its training grid: the start put on the grid, each step the nearest step seen.

        Steps are whole grid units (calendar months when every training value starts a
        month), never 0, the first result row's step included, so entities' times rise
        along the grid from a start on it.
        """
        points, start_missing = grid.start(start)
        steps, step_missing = grid.nearest_steps(df[diff_name])
        steps = np.where(no_step | step_missing, 0, steps)
        running = pd.Series(steps, index=df.index).groupby(df[self.unique_id_column].to_numpy()).cumsum().to_numpy()
        return grid.values(points + running, start_missing | (step_missing & ~no_step), df.index)

    # --- transition-path discovery ----------------------------------------------------------------

    @classmethod
    @typechecked
    def expand_category_edges_in_df(cls, df: pd.DataFrame, categorical_column_mappings: dict) -> pd.DataFrame:
        """``df`` with the from- and to-category (<name>_1, <name>_2) of every row's transition, rows 0 to n - 1."""
        df_expanded = df.copy()
        for mapping in categorical_column_mappings.values():
            transition_column = mapping.columns[2]
            df_expanded = df_expanded.merge(mapping, on=transition_column, how="left")
        return df_expanded

    @classmethod
    @typechecked
    def create_starting_df_for_path_discovery(
        cls, df_expanded: pd.DataFrame, categorical_column_mappings: dict
    ) -> pd.DataFrame:
        """The starting path table: columns index (the row position), left and right (its categories).

        Rows whose transition is unknown (no categories) are left out: a missing category
        must not chain with another missing one.
        """
        if len(categorical_column_mappings) != 1:
            raise AssertionError(
                "Currently consistent paths created via only 1 category are supported, but multiple categories with "
                "potential paths are present in the current dataset: '" + str(categorical_column_mappings.keys()) + "'."
            )
        column = next(iter(categorical_column_mappings))
        df_start = df_expanded[[column + "_1", column + "_2"]].reset_index()
        label_column = df_start.columns[0]
        df_start = df_start.rename(columns={column + "_1": "left", column + "_2": "right", label_column: "index"})
        df_start = df_start.dropna(subset=["left", "right"])
        df_start["index"] = df_start["index"].astype(np.int64)
        return df_start

    @classmethod
    def make_element_a_list(cls, item: Any) -> list:
        """``item`` itself when it is a list, else a new list holding it."""
        return item if isinstance(item, list) else [item]

    @classmethod
    @typechecked
    def join_df(
        cls, df_l: pd.DataFrame, df_r: pd.DataFrame, left: str = "left", right: str = "right", index: str = "index"
    ) -> pd.DataFrame:
        """Every path of ``df_l`` extended by every path of ``df_r`` that starts where it ends.

        A path without partner at an end gets the marker -1 there; paths that would visit a
        row twice (or hold two markers) are dropped. Positions stay integers.
        """
        df_left = df_l.rename(columns={right: "inner", index: "index_left"})
        df_right = df_r.rename(columns={left: "inner", index: "index_right"})
        df = df_left.merge(df_right, on="inner", how="outer").drop("inner", axis=1)
        for column in ("index_left", "index_right"):
            cells = df[column]
            if pd.api.types.is_numeric_dtype(cells.dtype):
                cells = cells.fillna(-1).astype(np.int64)
            else:
                cells = cells.map(lambda cell: -1 if not isinstance(cell, list) and pd.isna(cell) else cell)
            df[column] = cells.map(cls.make_element_a_list)
        df[index] = [a + b for a, b in zip(df["index_left"], df["index_right"], strict=True)]
        df = df.drop(["index_left", "index_right"], axis=1)
        keep = np.array([len(path) == len(set(path)) for path in df[index]], dtype=bool)
        return df[keep].copy()

    @classmethod
    @typechecked
    def iteratively_discover_paths_linear(
        cls, df: pd.DataFrame, df_start: pd.DataFrame | None = None, max_path_length: int = 10, index: str = "index"
    ) -> pd.DataFrame:
        """Extend every path by the paths of ``df_start`` (``df`` itself when None) round by round, unpruned."""
        if df_start is None:
            df_start = df
        current_max_length: float = 0
        for _ in range(max_path_length):
            df = cls.join_df(df, df_start, index=index)
            new_max_length = _max_path_length(df, index)
            if current_max_length == new_max_length:
                print(
                    "The previous max path length was "
                    + _number_text(current_max_length)
                    + " and this did not change in the last iteration which means we have reached the longest "
                    "length possible so the loop will stop early."
                )
                return df
            current_max_length = new_max_length
        return df

    @classmethod
    @typechecked
    def iteratively_discover_paths_exponential(
        cls, df_start: pd.DataFrame, max_path_order: int = 10, index: str = "index"
    ) -> pd.DataFrame:
        """Join the path table with itself round by round (doubling path lengths), unpruned."""
        df = df_start
        current_max_length: float = 0
        for _ in range(max_path_order):
            df_new = cls.join_df(df, df, index=index)
            df_length = len(df_new)
            new_max_length = _max_path_length(df_new, index)
            if df_length == 0 or new_max_length < current_max_length:
                print(
                    _longer_paths_note(
                        current_max_length, df_length, new_max_length, "so returning the previous iteration instead."
                    )
                )
                return df
            df = df_new
            current_max_length = new_max_length
        return df

    @classmethod
    @typechecked
    def iteratively_discover_paths_combined(
        cls, df_start: pd.DataFrame, max_path_iterations: int = 100, index: str = "index"
    ) -> pd.DataFrame:
        """Double path lengths while that finds longer paths, then extend the longest found one transition a round.

        After every round only the first 10 paths of the greatest length are kept. The
        linear rounds go on from the paths the doubling rounds found (not from single
        transitions again), so the table returned holds the longest paths found.
        """
        df_left = df_start
        df_right = df_start
        current_max_length: float = 0
        switched_to_linear = False
        start = _SingleTransitions.of(df_start, index)
        for round_number in range(max_path_iterations):
            if round_number == 0 or switched_to_linear:
                # Rounds that join with the single transitions: only their first longest paths are kept,
                # so they are found without building the whole join (quadratic in the first round).
                df_new = cls._join_first_longest(df_left, df_start, index, start=start)
            else:
                df_new = cls.join_df(df_left, df_right, index=index)
            df_length = len(df_new)
            new_max_length = _max_path_length(df_new, index)
            if df_length == 0 or not new_max_length > current_max_length:
                if switched_to_linear:
                    print("End of linear run too")
                    return df_left
                print(
                    _longer_paths_note(
                        current_max_length, df_length, new_max_length, "so switching to linear expansion instead."
                    )
                )
                switched_to_linear = True
                df_right = df_start
                # Go on from the longest paths kept so far, one transition at a time. Their markers
                # go first: a path that found no partner in a doubling round may still find one here.
                df_left = cls._without_markers(df_left, df_start, index)
                current_max_length = _max_path_length(df_left, index)
                df_new = cls._join_first_longest(df_left, df_start, index, start=start)
                df_length = len(df_new)
                new_max_length = _max_path_length(df_new, index)
                if df_length == 0 or not new_max_length > current_max_length:
                    print("End of linear run too")
                    return df_left
            lengths = _path_lengths(df_new, index)
            df_new = df_new[lengths == lengths.max()].head(_PATHS_KEPT).copy()
            df_left = df_new
            if not switched_to_linear:
                df_right = df_new
            current_max_length = new_max_length
        return df_left

    @classmethod
    def _join_first_longest(
        cls,
        df_l: pd.DataFrame,
        df_start: pd.DataFrame,
        index: str,
        limit: int = _PATHS_KEPT,
        start: _SingleTransitions | None = None,
    ) -> pd.DataFrame:
        """The first ``limit`` paths of the greatest length of ``join_df(df_l, df_start)``, in its row order.

        ``df_l`` holds paths of one length L (single positions count as 1) and ``df_start``
        the single transitions, none without categories. Every path of that join is L + 1
        long except those that start with a marker before a single transition (two long, and
        so never longer than the paths the caller already has when L is 2 or more), so the
        paths kept are the first of length L + 1 in the join's order: sorted by the linking
        category, then ``df_l``'s rows, then ``df_start``'s. They are produced in that order
        and the search stops after ``limit`` of them. ``start`` is ``df_start`` prepared once
        for every round (prepared here when None).
        """
        if start is None:
            start = _SingleTransitions.of(df_start, index)
        lefts_l = df_l["left"].tolist()
        rights_l = df_l["right"].tolist()
        paths_l = [cls.make_element_a_list(cell) for cell in df_l[index]]
        length = len(paths_l[0]) if paths_l else 1
        if any(len(path) != length for path in paths_l) or start.has_missing:
            joined = cls.join_df(df_l, df_start, index=index)
            lengths = _path_lengths(joined, index)
            return joined[lengths == lengths.max()].head(limit).copy() if len(joined) else joined
        by_key_l: dict[Any, list[int]] = {}
        for row, key in enumerate(rights_l):
            if pd.isna(key):
                # No single transition starts at a missing category: the path gets a second
                # marker (when it ends in one already) or a marker of length L + 1 at its end.
                key = None
            by_key_l.setdefault(key, []).append(row)
        positions, by_key_r, rights_r = start.positions, start.by_key, start.rights
        # The join's order of linking categories, as the data-frame library sorts them; missing last.
        keys = pd.DataFrame({"inner": [k for k in by_key_l if k is not None]}).merge(
            pd.DataFrame({"inner": list(by_key_r)}), on="inner", how="outer"
        )["inner"]
        order = [*keys.tolist(), None] if None in by_key_l else keys.tolist()
        out_left: list[Any] = []
        out_right: list[Any] = []
        out_paths: list[list[int]] = []
        for key in order:
            rows_l: list[Any] = by_key_l.get(key, [])
            rows_r: list[Any] = by_key_r.get(key, []) if key is not None else []
            if rows_l and rows_r:
                pairs = ((row_l, row_r) for row_l in rows_l for row_r in rows_r)
            elif rows_l:
                pairs = ((row_l, None) for row_l in rows_l)
            else:
                pairs = ((None, row_r) for row_r in rows_r)
            for row_l, row_r in pairs:
                path = (paths_l[row_l] if row_l is not None else [-1]) + (
                    [positions[row_r]] if row_r is not None else [-1]
                )
                if len(path) != length + 1 or len(set(path)) != len(path):
                    continue
                out_left.append(lefts_l[row_l] if row_l is not None else np.nan)
                out_right.append(rights_r[row_r] if row_r is not None else np.nan)
                out_paths.append(path)
                if len(out_paths) == limit:
                    return pd.DataFrame({"left": out_left, "right": out_right, index: out_paths})
        return pd.DataFrame({"left": out_left, "right": out_right, index: out_paths})

    @classmethod
    def _without_markers(cls, df_paths: pd.DataFrame, df_start: pd.DataFrame, index: str) -> pd.DataFrame:
        """The paths without their marker, each end's category read back from the starting table."""
        positions = df_start[index].to_numpy()
        lefts = dict(zip(positions, df_start["left"], strict=True))
        rights = dict(zip(positions, df_start["right"], strict=True))
        paths = [[p for p in cls.make_element_a_list(cell) if p != -1] for cell in df_paths[index]]
        paths = [path for path in paths if path]
        return pd.DataFrame(
            {
                "left": [lefts[path[0]] for path in paths],
                "right": [rights[path[-1]] for path in paths],
                index: paths,
            }
        )

    @classmethod
    @typechecked
    def retrieve_longest_path(
        cls, df_original: pd.DataFrame, df_paths: pd.DataFrame, index: str = "index"
    ) -> pd.DataFrame:
        """The rows of ``df_original`` along the first longest path of ``df_paths``, in path order.

        ``df_paths`` gains the column "path_length" and the chosen path list loses its marker.
        """
        if len(df_paths) == 0:
            return df_original.iloc[0:0]
        df_paths[_PATH_LENGTH] = _path_lengths(df_paths, index)
        max_path_index = df_paths[_PATH_LENGTH].idxmax()
        path = df_paths.loc[max_path_index, index]
        if not isinstance(path, list):
            path = [path]
        if -1 in path:
            path.remove(-1)
        return df_original.iloc[[int(position) for position in path]]

    @classmethod
    @typechecked
    def get_valid_path(cls, df: pd.DataFrame, categorical_column_mappings: dict) -> pd.DataFrame:
        """The rows of ``df`` along the longest consistent chain of transitions found, in chain order.

        Each row's to-category is the next row's from-category and no row is used twice.
        Rows whose transition the mapping does not know take no part. Without such a chain
        (no known transition) the result has no rows.

        Args:
            df: Transition rows, usually synthetic difference rows.
            categorical_column_mappings: The transformer's mapping frames; exactly one entry.

        Raises:
            TypeError: ``categorical_column_mappings`` is not exactly a dict.
            AssertionError: it does not hold exactly one entry.
        """
        # Only the transition columns are expanded, so no other column of df can clash with the categories added.
        transition_columns = [mapping.columns[2] for mapping in categorical_column_mappings.values()]
        df_expanded = cls.expand_category_edges_in_df(df[transition_columns], categorical_column_mappings)
        df_start = cls.create_starting_df_for_path_discovery(df_expanded, categorical_column_mappings)
        if len(df_start) == 0:
            return df.iloc[0:0]
        df_paths = cls.iteratively_discover_paths_combined(df_start)
        return cls.retrieve_longest_path(df, df_paths)
