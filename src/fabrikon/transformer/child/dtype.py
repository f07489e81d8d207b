"""The dtype of one column: the dtype its meta declares on the way in, the learned dtype on the way back.

``DTypeTransformer`` converts its column to the meta's dtype (the target dtype) before
the column is modelled, and restores the dtype the column had in the learned data (the
original dtype, recorded at fit) on the way back: whole numbers (nullable where
values are missing), booleans, time differences, datetimes with or without a time zone,
dates written as text in their format, text, and pandas categoricals with their declared
categories and order. Readings of numbers, durations and dates coerce: what cannot be
read becomes a missing value.

Dtypes are handled as pandas dtype names ("int64", "Int64", "float64", "bool",
"boolean", "datetime64[ns]", "datetime64[ns, <zone>]", "timedelta64[ns]", "string",
"object", "category", ...).
"""

from __future__ import annotations

import datetime
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
from pandas.api.types import is_float_dtype, is_integer_dtype

from fabrikon.metadata.value.datetime import to_naive_utc
from fabrikon.transformer.base import Transformer
from fabrikon.transformer.child._dates import as_datetimes, format_dates, read_dates, reads_back
from fabrikon.transformer.exceptions import TransformerNotFitError
from fabrikon.util.calendar_grid import CALENDAR_GRIDS, calendar_grid, on_calendar_grid, wall_clock
from fabrikon.util.saved import plain_value
from fabrikon.util.typecheck import argument_value_error, check_scalar, check_type, typechecked

__all__ = ["DTypeTransformer", "check_dtype"]

# Units of time, coarsest first, to which restored dates and durations are rounded.
_TIME_UNITS = ("D", "h", "min", "s", "ms", "us")

# Booleans and their texts; anything else reads as missing.
_BOOL_VALUES = {"True": True, "False": False, True: True, False: False}
_TEXT_DTYPES = ("object", "string")

# Categories a saved form holds exactly, by their exact type (numpy scalars besides).
# Zoned timestamps, periods, intervals and other objects are not kept.
_PLAIN_CATEGORY_TYPES = (
    str,
    bytes,
    int,
    float,
    bool,
    datetime.datetime,
    datetime.date,
    datetime.time,
    datetime.timedelta,
)


def check_dtype(sr: pd.Series, func: Callable[[Any], bool]) -> bool:
    """Whether every non-missing value of ``sr`` satisfies ``func`` and at least one value is not missing."""
    for value in sr:
        missing = pd.api.types.is_scalar(value) and pd.isna(value)
        if not missing and not func(value):
            return False
    return not sr.isna().all()


def _read_bools(sr: pd.Series) -> pd.Series:
    """``sr`` with booleans and the texts "True" and "False" as booleans, everything else missing."""
    values = sr.map(_BOOL_VALUES, na_action="ignore")
    return values.astype("boolean") if values.isna().any() else values.astype("bool")


def time_resolution(sr: pd.Series) -> str | None:
    """The coarsest unit of which every value of a datetime or duration series is a whole multiple.

    None when the values need nanoseconds, or when there are none.
    """
    values = sr.dropna()
    if len(values) == 0:
        return None
    for unit in _TIME_UNITS:
        if (values.dt.floor(unit) == values).all():
            return unit
    return None


def _plain_categories(dtype: pd.CategoricalDtype) -> list[Any] | None:
    """The categories of ``dtype`` in their order as plain values; None when a saved form cannot hold them exactly."""
    values = list(dtype.categories.to_numpy())
    for value in values:
        if isinstance(value, np.generic) and not isinstance(value, np.object_):
            continue
        if type(value) not in _PLAIN_CATEGORY_TYPES:
            return None
    return values


def _categorical_dtype(categories: list[Any], ordered: bool) -> pd.CategoricalDtype:
    """The categorical dtype of ``categories`` (in their order); pandas refuses repeated or missing ones."""
    return pd.CategoricalDtype(pd.Index(categories), ordered=ordered)


def _as_categories(sr: pd.Series, dtype: pd.CategoricalDtype) -> pd.Series:
    """``sr`` as a categorical of ``dtype``; values outside its categories are kept, as categories after them."""
    known = dtype.categories
    present = pd.Index(sr.dropna().unique())
    outside = present[known.get_indexer(present) < 0] if len(present) else present
    if len(outside):
        try:
            outside = outside.sort_values()
        except TypeError:  # values that do not compare: in the order met
            pass
        dtype = pd.CategoricalDtype(known.append(outside), ordered=dtype.ordered)
    return sr.astype(dtype)


def _as_text(sr: pd.Series, dtype: str) -> pd.Series:
    """The non-missing values of ``sr`` as texts (missing values kept), cast to ``dtype``."""
    texts = sr.astype(str).astype(object).where(sr.notna(), np.nan)
    return texts.astype(dtype)


class DTypeTransformer(Transformer):
    """Gives one column the dtype of its meta on the way in and its original dtype on the way back.

    Args:
        name: The column.
        dtype: The target dtype name, taken from the column's meta.
        orig_dtype: The original dtype name; None until the first ``fit`` records it.
        date_format: The format of the column's date texts (for the target "datetime64[ns]").
        decimals: The decimals the column's numbers are written with (0: whole numbers),
            for a numeric target; None leaves restored numbers as the model gives them.
        categories: For the original dtype "category": the categories in their declared
            order; None until ``fit`` records them from a categorical column (without
            them, the column comes back as a categorical of the values it holds).
        ordered: Whether the categories are ordered (with ``categories``).

    Raises:
        TypeError: ``name`` or ``dtype`` is not exactly a ``str``, ``orig_dtype`` or
            ``date_format`` neither a ``str`` nor None, ``decimals`` neither an ``int``
            nor None, ``categories`` neither a ``list`` nor None, or ``ordered`` not a ``bool``.
        ValueError: ``decimals`` is negative, or ``categories`` repeats a value or holds
            a missing one.

    A column of plain objects is recorded as "object" unless its target dtype or its
    values say more (see ``infer_original_dtype``); an object column comes back as an
    object column.

    For the targets "datetime64[ns]" and "timedelta64[ns]", ``fit`` also records the
    resolution of the column (the coarsest unit of time, from days to microseconds, of
    which every value is a multiple); the restored values are rounded to it, so that the
    imprecision of the model's numbers does not show as stray fractions of a second.
    For "datetime64[ns]" it records as well the coarsest calendar grid that every date
    lies on, as its clock shows it (year starts, quarter starts, month starts or ends, one
    weekday: ``fabrikon.util.calendar_grid``), with the earliest and the latest date; the
    restored dates are then put on the nearest point of that grid between those two
    dates, so that month starts stay month starts and Mondays stay Mondays.

    Numbers come back written as the column's were: whole for a whole-number target
    ("int64", whichever dtype the column had, such as float64 beside missing values), and
    rounded to ``decimals`` for a float target that knows them.

    A pandas categorical column is recorded as "category", with its categories (unused
    ones included) and whether they are ordered beside it, and comes back with that very
    dtype: its values are first restored in the categories' own dtype (numbers, booleans,
    dates, text), then cast. A value outside the categories, which only a model that
    makes new values gives, is kept as a further category after them. Categories a saved
    form cannot hold exactly (zoned timestamps, periods, intervals) are not recorded.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        dtype: str,
        orig_dtype: str | None = None,
        date_format: str | None = None,
        decimals: int | None = None,
        categories: list | None = None,
        ordered: bool = False,
    ) -> None:
        super().__init__(name=name)
        if decimals is not None:
            check_scalar(decimals, "decimals", min_value=0)
        check_type(ordered, "ordered", bool)
        if categories is not None:
            try:
                _categorical_dtype(categories, ordered)
            except (ValueError, TypeError) as error:
                raise argument_value_error(
                    "categories", "hold distinct values and no missing one", categories
                ) from error
        self.dtype = dtype
        self.orig_dtype = orig_dtype
        self.date_format = date_format
        self.decimals = decimals
        self.categories = categories
        self.ordered = ordered
        self.resolution: str | None = None
        # The calendar grid of the dates, and the earliest and latest of them (as their clocks show them).
        self.grid: str | None = None
        self.grid_span: tuple[np.datetime64, np.datetime64] | None = None

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name}, dtype={self.dtype})"

    def _fit(self, df: pd.DataFrame) -> None:
        """Record the column's original dtype, a categorical's categories with it (once; a given one is kept)."""
        if self.orig_dtype is None:
            column = df[self.name]
            dtype_name = str(column.dtype)
            self.orig_dtype = self.infer_original_dtype(column) if dtype_name == "object" else dtype_name
            if isinstance(column.dtype, pd.CategoricalDtype):
                self.categories = _plain_categories(column.dtype)
                self.ordered = bool(column.dtype.ordered)
        if self.dtype == "datetime64[ns]":
            dates = read_dates(df[self.name], self.date_format)
            self.resolution = time_resolution(to_naive_utc(dates))
            self._fit_grid(wall_clock(dates))
        elif self.dtype == "timedelta64[ns]":
            self.resolution = time_resolution(pd.to_timedelta(df[self.name], errors="coerce"))

    def _check_ready(self) -> None:
        # An original dtype given to the constructor is all the way back needs.
        if self.orig_dtype is None and not self._fitted:
            raise TransformerNotFitError(f"{self!r} has not been fit.")

    def _fit_grid(self, dates: pd.Series) -> None:
        """Record the calendar grid of ``dates`` (naive) and their span; none without a grid."""
        self.grid = calendar_grid(dates)
        self.grid_span = None
        if self.grid is not None:
            self.grid_span = (dates.min().to_datetime64(), dates.max().to_datetime64())

    def _rounded(self, sr: pd.Series) -> pd.Series:
        return sr.dt.round(self.resolution) if self.resolution is not None else sr

    def _on_grid(self, dates: pd.Series) -> pd.Series:
        """Naive ``dates`` on the nearest point of the recorded calendar grid within the training span."""
        if self.grid is None or self.grid_span is None:
            return dates
        return on_calendar_grid(dates, self.grid, *self.grid_span)

    def infer_original_dtype(self, sr: pd.Series) -> str:
        """The original dtype of an object column: by the target dtype first, then by its values.

        "int64" gives "Int64" with missing values, else "int64"; "float64" gives "float64";
        "bool" gives "boolean" with missing values, else "bool"; then values that are all
        time differences give "timedelta64[ns]", values that are all timestamps
        "datetime64[ns]"; anything else "object".
        """
        if self.dtype == "int64":
            return "Int64" if sr.hasnans else "int64"
        if self.dtype == "float64":
            return "float64"
        if self.dtype == "bool":
            return "boolean" if sr.hasnans else "bool"
        if check_dtype(sr, lambda v: isinstance(v, datetime.timedelta)):
            return "timedelta64[ns]"
        if check_dtype(sr, lambda v: isinstance(v, datetime.datetime)):
            return "datetime64[ns]"
        return "object"

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Convert the column to the target dtype in ``df`` and return ``df``."""
        column = df[self.name]
        dtype = self.dtype
        if is_integer_dtype(dtype) or is_float_dtype(dtype):
            column = pd.to_numeric(column, errors="coerce")
        elif dtype == "timedelta64[ns]":
            durations = pd.to_timedelta(column, errors="coerce")
            nanos = durations.to_numpy().view("int64").astype("float64")
            column = pd.Series(np.where(durations.isna(), np.nan, nanos), index=df.index, dtype="float64")
        elif dtype == "datetime64[ns]":
            column = to_naive_utc(read_dates(column, self.date_format))
        elif dtype == "bool":
            if str(column.dtype) not in ("bool", "boolean"):
                column = _read_bools(column)
            column = column.astype("boolean") if column.hasnans else column.astype("bool")
        elif dtype == "object":
            column = column.astype(object)
        else:
            column = column.astype("string")
        df[self.name] = column
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Restore the original dtype of the column in ``df`` and return ``df``."""
        orig = self.orig_dtype
        if orig is None:
            # Fitted with its flag set directly: there is no original dtype to restore.
            return df
        if orig == "category" and self.categories is not None:
            categorical = _categorical_dtype(self.categories, self.ordered)
            df = self._restore(df, str(categorical.categories.dtype))
            df[self.name] = _as_categories(df[self.name], categorical)
            return df
        return self._restore(df, orig)

    def _restore(self, df: pd.DataFrame, orig: str) -> pd.DataFrame:
        """Give the column of ``df`` the dtype ``orig`` (the original dtype, or a categorical's categories' dtype)."""
        column = df[self.name]
        if is_integer_dtype(orig):
            numbers = pd.to_numeric(column, errors="coerce")
            df[self.name] = numbers.round().astype("Int64" if numbers.hasnans else orig)
        elif is_float_dtype(orig):
            numbers = pd.to_numeric(column, errors="coerce").astype(orig)
            decimals = self._written_decimals()
            df[self.name] = numbers if decimals is None else numbers.round(decimals)
        elif orig.startswith("timedelta64["):
            df[self.name] = self._rounded(pd.to_timedelta(column, errors="coerce")).astype(orig)
        elif orig.startswith("datetime64[") and "," not in orig:
            df = self._inverse_datetime(df)
            df[self.name] = df[self.name].astype(orig)
        elif orig.startswith("datetime64["):
            df = self._inverse_datetime_tz(df)
        elif orig in ("bool", "boolean"):
            df = self._inverse_bool(df)
        else:
            df = self._inverse_string(df, orig)
        return df

    def _written_decimals(self) -> int | None:
        """The decimals restored numbers are rounded to: 0 for a whole-number target, else ``decimals``."""
        if is_integer_dtype(self.dtype):
            return 0
        return self.decimals if is_float_dtype(self.dtype) else None

    @typechecked
    def restores_dates_as_written(self, date_format: str | None) -> bool:
        """Whether restoring the column from datetimes gives what restoring it from their ``date_format`` texts gives.

        So it does when the target is "datetime64[ns]", the column's texts are read in that
        same format and read back as the dates written (``reads_back``), and the original
        dtype is one restored from dates: a datetime, zoned or not, or a text or object
        column whose dates are written again. A step before that writes the texts may
        then hand over the datetimes and spare the reading.
        """
        orig = self.orig_dtype
        if self.dtype != "datetime64[ns]" or orig is None or date_format != self.date_format:
            return False
        if (
            is_integer_dtype(orig)
            or is_float_dtype(orig)
            or orig.startswith("timedelta64[")
            or orig in ("bool", "boolean")
        ):
            return False
        return reads_back(date_format)

    def _inverse_bool(self, df: pd.DataFrame) -> pd.DataFrame:
        """Booleans and the texts "True" and "False" become booleans, anything else missing ("boolean" then)."""
        df[self.name] = _read_bools(df[self.name])
        return df

    def _inverse_datetime(self, df: pd.DataFrame) -> pd.DataFrame:
        """Read the column as naive datetimes: texts in ``date_format`` when there is one, then without a format."""
        column = df[self.name]
        if str(column.dtype) in _TEXT_DTYPES and self.date_format is not None:
            column = to_naive_utc(read_dates(column, self.date_format))
        df[self.name] = self._on_grid(self._rounded(as_datetimes(column)))
        return df

    def _inverse_datetime_tz(self, df: pd.DataFrame) -> pd.DataFrame:
        """Restore the zone of a zoned column: values without a zone are read as UTC, then converted."""
        zone = pd.api.types.pandas_dtype(self.orig_dtype).tz
        column = df[self.name]
        if str(column.dtype) in _TEXT_DTYPES:
            column = read_dates(column, self.date_format)
        column = self._rounded(to_naive_utc(as_datetimes(column)))
        column = column.dt.tz_localize("UTC").dt.tz_convert(zone)
        if self.grid is not None:
            # The grid is one of the zone's clocks: a month start is midnight there (an hour
            # that a clock change repeats is read as the later, standard-time one).
            clock = self._on_grid(column.dt.tz_localize(None))
            standard = np.zeros(len(clock), dtype=bool)
            column = clock.dt.tz_localize(zone, ambiguous=standard, nonexistent="shift_forward")
        df[self.name] = column
        return df

    def _inverse_string(self, df: pd.DataFrame, orig: str | None = None) -> pd.DataFrame:
        """Restore a column of text or objects (as ``orig``, by default the original dtype).

        Dates are written in ``date_format``, durations as text.
        """
        column = df[self.name]
        if orig is None:
            orig = self.orig_dtype
        if self.dtype == "datetime64[ns]":
            if str(column.dtype) in _TEXT_DTYPES:
                column = to_naive_utc(read_dates(column, self.date_format))
            column = self._on_grid(self._rounded(as_datetimes(column)))
            df[self.name] = format_dates(column, self.date_format).astype(orig)
        elif self.dtype == "timedelta64[ns]":
            df[self.name] = _as_text(self._rounded(pd.to_timedelta(column, errors="coerce")), orig)
        else:
            df[self.name] = column.astype(orig)
        return df

    @classmethod
    def from_meta(cls, meta: Any) -> DTypeTransformer:
        """The transformer of the column of ``meta``: its name, dtype, date format (dates) and decimals (numbers)."""
        if meta.dtype == "datetime64[ns]":
            return cls(meta.name, "datetime64[ns]", date_format=getattr(meta, "date_format", None))
        if is_float_dtype(meta.dtype):
            return cls(meta.name, meta.dtype, decimals=getattr(meta, "decimals", None))
        return cls(meta.name, meta.dtype)

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "dtype", "orig_dtype", "date_format", "resolution", "decimals", categories and grid.

        The categories are "categories" (a list in their order, or None) and "ordered" (a bool).
        The grid is "grid" (a name of ``CALENDAR_GRIDS``, or None) and "grid_span" (the
        earliest and the latest date as numpy datetimes, or None). A form without the
        categories or the grid (saved before they were kept) loads without them, and its
        dates come back as they did.
        """
        d = super().to_dict()
        d.update(
            dtype=self.dtype,
            orig_dtype=self.orig_dtype,
            date_format=self.date_format,
            resolution=self.resolution,
            decimals=self.decimals,
            categories=None if self.categories is None else list(self.categories),
            ordered=self.ordered,
            grid=self.grid,
            grid_span=None if self.grid_span is None else [plain_value(date) for date in self.grid_span],
        )
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> DTypeTransformer:
        transformer = cls(
            d["name"],
            d["dtype"],
            orig_dtype=d.get("orig_dtype"),
            date_format=d.get("date_format"),
            decimals=d.get("decimals"),
            categories=d.get("categories"),
            ordered=d.get("ordered", False),
        )
        transformer.resolution = d.get("resolution")
        grid, span = d.get("grid"), d.get("grid_span")
        if grid is not None:
            if grid not in CALENDAR_GRIDS or span is None or len(span) != 2:
                raise ValueError(
                    "Expected a saved dtype transformer's 'grid' to be one of %s with a 'grid_span' of two dates, "
                    "got %.200r and %.200r" % (CALENDAR_GRIDS, grid, span)
                )
            transformer.grid = grid
            transformer.grid_span = (np.datetime64(span[0], "ns"), np.datetime64(span[1], "ns"))
        return transformer
