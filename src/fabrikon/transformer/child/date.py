"""Transformers of date columns: dates as numbers of days or business days, date parts, and the chain of them.

- ``DateToNumericTransformer``: the days elapsed since a start date (the earliest date
  seen at fit unless one is given), and back to datetimes.
- ``BusDateToNumericTransformer``: business days (Monday to Friday) since the start date,
  plus the elapsed share of the day's working window.
- ``DateCategoricalTransformer``: the hour, day of the week, day of the month and month
  of each date as categorical codes beside the date.
- ``DateTransformer``: the chain a data-frame transformer uses for one date column:
  date parts (optional), the numeric step and a scaling step; its inverse writes the
  dates as text in the column's format.

Texts are read as dates with the column's format; what cannot be read becomes a
missing date, at fit as at transform. Missing dates pass through every step as missing
values.
"""

from __future__ import annotations

import re
from typing import Any, TypeVar

import numpy as np
import pandas as pd

from fabrikon.config.transformers import DateTransformerConfig
from fabrikon.metadata.value.datetime import BusDateTime, get_date_format, to_naive_utc
from fabrikon.transformer.base import SequentialTransformer, Transformer, write_columns
from fabrikon.transformer.child._dates import as_datetimes, format_dates, read_dates
from fabrikon.transformer.child.bramblet import StandardScaler
from fabrikon.transformer.child.categorical import CategoricalTransformer
from fabrikon.transformer.child.dtype import DTypeTransformer
from fabrikon.transformer.child.quantile import QuantileTransformer
from fabrikon.transformer.exceptions import TransformerNotFitError
from fabrikon.util.saved import plain_value
from fabrikon.util.typecheck import typechecked

__all__ = [
    "DateToNumericTransformer",
    "BusDateToNumericTransformer",
    "DateCategoricalTransformer",
    "DateTransformer",
    "DateToNumericType",
]

DateToNumericType = TypeVar("DateToNumericType", bound="DateToNumericTransformer")

_SECONDS_PER_DAY = 86400.0

# The date parts, their column suffixes and their possible values (in code order).
_DATE_PARTS = (
    ("_hour", "hour", range(24)),
    ("_dow", "weekday", range(7)),
    ("_day", "day", range(1, 32)),
    ("_month", "month", range(1, 13)),
)

# The finest unit a format writes, by its directives, finest first.
_FORMAT_RESOLUTIONS = (
    ("us", "fN"),
    ("s", "SsTXc"),
    ("min", "MR"),
    ("h", "HIpPk"),
)
# The unit of a fraction of a second written in 1 to 9 digits.
_FRACTION_UNITS = {1: "100ms", 2: "10ms", 3: "ms", 4: "100us", 5: "10us", 6: "us", 7: "100ns", 8: "10ns", 9: "ns"}


def _holds_dates(sr: pd.Series) -> bool:
    return sr.dtype.kind == "M"


def _as_dates(sr: pd.Series, date_format: str | None) -> pd.Series:
    """``sr`` as naive datetimes (zoned values in UTC); texts read with ``date_format``, coercing."""
    return to_naive_utc(read_dates(sr, date_format))


def _start_timestamp(meta: Any) -> pd.Timestamp | None:
    minimum = meta.min
    return None if minimum is None else pd.Timestamp(minimum)


def _first_business_day(start: pd.Timestamp) -> np.datetime64:
    """The day of ``start``, or the first business day after it when it falls on a weekend."""
    return np.busday_offset(np.datetime64(start.date(), "D"), 0, roll="forward")


def _business_days_between(start_day: np.datetime64, days: np.ndarray) -> np.ndarray:
    """Business days from ``start_day`` (a business day) to each day: the days d with start <= d < day,
    negative (the days with day <= d < start) for days before the start."""
    forward = np.busday_count(start_day, np.maximum(days, start_day))
    backward = np.busday_count(np.minimum(days, start_day), start_day)
    return forward - backward


@typechecked
def format_resolution(date_format: str | None) -> str | None:
    """The finest unit that ``date_format`` writes ("us", "s", "min", "h" or "D"); None without a format.

    A fraction of a second written in a given number of digits ("%3f") writes that
    fraction's unit ("ms" for 3, "10ms" for 2, "100ns" for 7).
    """
    if date_format is None:
        return None
    digits = re.search(r"%([1-9])f", date_format)
    if digits is not None:
        return _FRACTION_UNITS[int(digits.group(1))]
    directives = set(re.findall(r"%[-^:]?([a-zA-Z])", date_format))
    for unit, letters in _FORMAT_RESOLUTIONS:
        if directives & set(letters):
            return unit
    return "D"


class DateToNumericTransformer(Transformer):
    """Dates as the (fractional) number of days since a start date.

    Args:
        name: The date column.
        unit: The unit in which the inverse reads its numbers (a unit of pandas
            ``to_timedelta``; None for nanoseconds).
        start_date: The origin; learned at fit (the earliest date) when None.
        date_format: The format of the column's date texts; learned at fit when None.

    Raises:
        TypeError: ``name`` is not exactly a ``str``, or ``unit`` or ``date_format``
            neither a ``str`` nor None.

    ``transform`` and ``inverse_transform`` change the column in the frame given and
    return that frame; they raise ``TransformerNotFitError`` while there is no start date.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        unit: str | None = "days",
        start_date: pd.Timestamp | None = None,
        date_format: str | None = None,
    ) -> None:
        super().__init__(name)
        self.date_format = date_format
        self.unit = unit
        self.start_date = None if start_date is None else pd.Timestamp(start_date)

    def __repr__(self) -> str:
        return (
            f'{type(self).__name__}(name="{self.name}", date_format="{self.date_format}", unit="{self.unit}", '
            f"start_date={self.start_date})"
        )

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the date format (when None) and the start date (when None)."""
        column = df[self.name]
        if self.date_format is None:
            self.date_format = get_date_format(column)
        if self.start_date is None:
            self.start_date = _as_dates(column, self.date_format).min()

    def _start(self) -> pd.Timestamp:
        if self.start_date is None:
            raise TransformerNotFitError(f"{self!r} has not been fit.")
        return self.start_date

    def _check_ready(self) -> None:
        # A start date given to the constructor is all the transformer needs.
        self._start()

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the dates by the days since the start date (float; missing dates give NaN)."""
        start = self._start()
        dates = _as_dates(df[self.name], self.date_format)
        df[self.name] = (dates - start).dt.total_seconds() / _SECONDS_PER_DAY
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the numbers (read in ``unit``) by the start date plus them (missing numbers give NaT)."""
        start = self._start()
        numbers = pd.to_numeric(df[self.name], errors="coerce").astype("float64")
        df[self.name] = pd.to_timedelta(numbers, unit=self.unit) + start
        return df

    @classmethod
    def from_meta(cls: type[DateToNumericType], meta: Any) -> DateToNumericType:
        """A transformer for a date meta: its ``name``, its ``min`` as start date and its ``date_format``."""
        return cls(meta.name, start_date=_start_timestamp(meta), date_format=getattr(meta, "date_format", None))

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "date_format", "unit" and "start_date" (a numpy datetime64 or None)."""
        d = super().to_dict()
        d.update(
            date_format=self.date_format,
            unit=self.unit,
            start_date=None if self.start_date is None else plain_value(self.start_date),
        )
        return d

    @staticmethod
    def _state_arguments(d: dict[str, Any]) -> dict[str, Any]:
        """The unit, start date and date format of a dict form, as arguments of the constructor."""
        start = d.get("start_date")
        return {
            "unit": d.get("unit"),
            "start_date": None if start is None else pd.Timestamp(start),
            "date_format": d.get("date_format"),
        }

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> DateToNumericTransformer:
        return cls(d["name"], **cls._state_arguments(d))


class BusDateToNumericTransformer(DateToNumericTransformer):
    """Business dates as business days since the start date plus the elapsed share of the working window.

    Args:
        name: The date column.
        unit: Kept for the text form; not used in either direction.
        start_date: The origin; learned at fit (the earliest date) when None.
        hours_min: The hour at which the working window opens.
        hours_max: The hour at which the working window closes.
        date_format: The format of the column's date texts; learned at fit when None.

    Raises:
        TypeError: an argument is not of its exact type (``hours_min`` and ``hours_max``
            must be ``int``; a bool or numpy integer is refused).
        ValueError: the window is empty (``hours_max`` not above ``hours_min``).

    Business days are Monday to Friday, without holidays. The whole part of a number
    counts business days from the start date's day; the fractional part is the share of
    the window elapsed, relative to the start date's own position in its window. A
    start date on a weekend counts from the following Monday. The way back rebuilds
    whole seconds. Missing dates give missing numbers and back.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        unit: str | None = "days",
        start_date: pd.Timestamp | None = None,
        hours_min: int = 0,
        hours_max: int = 24,
        date_format: str | None = None,
    ) -> None:
        if hours_max <= hours_min:
            raise ValueError(
                "The working window must not be empty: 'hours_max' (%d) must be above 'hours_min' (%d)"
                % (hours_max, hours_min)
            )
        super().__init__(name, unit=unit, start_date=start_date)
        self.hours_min = hours_min
        self.hours_max = hours_max
        self.date_format = date_format

    def _window(self) -> tuple[pd.Timestamp, float, float]:
        """The start date, the window length W and the start's offset s0 in its window, in seconds."""
        start = self._start()
        if pd.isna(start):
            # Learned from a column without dates: there is nothing to count from.
            return start, float("nan"), float("nan")
        window = (self.hours_max - self.hours_min) * 3600.0
        offset = 3600.0 * (start.hour - self.hours_min) + 60.0 * start.minute + start.second
        return start, window, offset

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the dates by business days since the start date (float; missing dates give NaN)."""
        start, window, s0 = self._window()
        dates = _as_dates(df[self.name], self.date_format)
        valid = dates.notna().to_numpy() & pd.notna(start)
        values = dates.to_numpy()[valid]
        days = values.astype("M8[D]")
        time_of_day = (values - days.astype(values.dtype)) / np.timedelta64(1, "s")
        fraction = (time_of_day - self.hours_min * 3600.0 - s0) / window
        whole = _business_days_between(_first_business_day(start), days)
        numbers = np.full(len(dates), np.nan)
        numbers[valid] = whole + fraction
        df[self.name] = pd.Series(numbers, index=df.index)
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the numbers by business dates with their time of day (missing numbers give NaT)."""
        start, window, s0 = self._window()
        numbers = pd.to_numeric(df[self.name], errors="coerce").to_numpy(dtype="float64", na_value=np.nan)
        valid = ~np.isnan(numbers) & pd.notna(start)
        # Whole seconds of working time from the opening of the start day's window.
        seconds = np.round((numbers[valid] + s0 / window) * window)
        days = np.floor_divide(seconds, window).astype("int64")
        time_of_day = (seconds - days * window + self.hours_min * 3600.0).astype("int64")
        day = np.busday_offset(_first_business_day(start), days)
        dates = np.full(len(numbers), np.datetime64("NaT"), dtype="M8[ns]")
        dates[valid] = day.astype("M8[ns]") + time_of_day.astype("m8[s]")
        df[self.name] = pd.Series(dates, index=df.index)
        return df

    def to_dict(self) -> dict[str, Any]:
        """The dict form of the days transformer plus "hours_min" and "hours_max"."""
        d = super().to_dict()
        d.update(hours_min=self.hours_min, hours_max=self.hours_max)
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> BusDateToNumericTransformer:
        return cls(d["name"], hours_min=d["hours_min"], hours_max=d["hours_max"], **cls._state_arguments(d))


class DateCategoricalTransformer(Transformer):
    """The hour, day of the week, day of the month and month of a date column as categorical codes.

    Args:
        name: The date column.
        date_format: The format of the column's date texts; learned at fit when None.

    Raises:
        TypeError: ``name`` is not exactly a ``str`` or ``date_format`` neither a ``str`` nor None.

    ``transform`` leaves the date column in the frame, read as datetimes, and adds the
    columns name + "_hour", "_dow" (Monday 0), "_day" and "_month", each encoded by a
    ``CategoricalTransformer`` over all the values the part can take (24 hours, 7 days
    of the week, 31 days, 12 months; a missing date gives code 0). The inverse only
    removes the four columns.
    """

    @typechecked
    def __init__(self, name: str, date_format: str | None = None) -> None:
        super().__init__(name=name)
        self.date_format = date_format
        parts = [CategoricalTransformer(name + suffix, categories=list(values)) for suffix, _, values in _DATE_PARTS]
        self._transformer = SequentialTransformer("date", transformers=parts)

    def __repr__(self) -> str:
        return f'{type(self).__name__}(name="{self.name}", date_format="{self.date_format}")'

    @property
    def part_columns(self) -> list[str]:
        """The names of the four derived columns."""
        return [self.name + suffix for suffix, _, _ in _DATE_PARTS]

    def split_datetime(self, col: pd.Series) -> pd.DataFrame:
        """A new frame, on ``col``'s index, of the four parts of its dates, named after the series."""
        if not _holds_dates(col):
            col = read_dates(col, self.date_format)
        return pd.DataFrame(
            {f"{col.name}{suffix}": getattr(col.dt, accessor) for suffix, accessor, _ in _DATE_PARTS},
            index=col.index,
        )

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the date format (when None) and fit the part encoders."""
        column = df[self.name]
        if self.date_format is None:
            self.date_format = get_date_format(column)
        self._transformer.fit(self.split_datetime(column))

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Read the date column as datetimes in ``df``, add the four encoded parts and return the frame."""
        if not _holds_dates(df[self.name]):
            df[self.name] = read_dates(df[self.name], self.date_format)
        write_columns(df, self.split_datetime(df[self.name]))
        return self._transformer.transform(df)

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Drop the four part columns (those present) from ``df`` and return it."""
        df.drop(columns=self.part_columns, errors="ignore", inplace=True)
        return df

    @property
    def out_columns(self) -> list[str]:
        """The date column followed by its four parts."""
        return [self.name, *self.part_columns]

    @classmethod
    def from_meta(cls, meta: Any) -> DateCategoricalTransformer:
        """A transformer for a date meta: its ``name`` and ``date_format``."""
        return cls(meta.name, getattr(meta, "date_format", None))

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "date_format" and the part encoders' chain."""
        d = super().to_dict()
        d.update(date_format=self.date_format, parts=self._transformer.to_dict())
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> DateCategoricalTransformer:
        transformer = cls(d["name"], d.get("date_format"))
        if d.get("parts") is not None:
            transformer._transformer = SequentialTransformer.from_dict(d["parts"])
        return transformer


class DateTransformer(SequentialTransformer):
    """The chain of one date column: date parts (optional), the numeric step and a scaling step.

    Args:
        name: The date column.
        start_date: The numeric step's start date; learned at fit when None.
        config: The chain's settings; None for the defaults.
        business_dates_only: Count business days (``BusDateToNumericTransformer``) instead of days.
        hours_min: Opening hour of the working window of business dates.
        hours_max: Closing hour of the working window of business dates.
        date_format: The format of the column's date texts; learned at fit when None.

    Raises:
        TypeError: ``name`` is not exactly a ``str``, ``hours_min`` or ``hours_max`` not
            exactly an ``int``, or ``date_format`` neither a ``str`` nor None.
        ValueError: business dates with an empty working window.

    Steps: ``DateCategoricalTransformer`` unless ``continuous_only_dates`` is set; then
    ``DateToNumericTransformer`` (or ``BusDateToNumericTransformer``); then
    ``QuantileTransformer`` when ``quantile`` is set, else ``StandardScaler``. The
    inverse runs the steps backwards and writes the dates as text in the first step's
    format, rounded to the finest unit the format writes (so that a date a hair before
    midnight does not come back as the day before).
    """

    @typechecked
    def __init__(
        self,
        name: str,
        start_date: Any = None,
        config: DateTransformerConfig | None = None,
        business_dates_only: Any = False,
        hours_min: int = 0,
        hours_max: int = 24,
        date_format: str | None = None,
    ) -> None:
        if config is None:
            config = DateTransformerConfig()
        steps: list[Transformer] = []
        if not config.continuous_only_dates:
            steps.append(DateCategoricalTransformer(name=name, date_format=date_format))
        if business_dates_only:
            steps.append(
                BusDateToNumericTransformer(
                    name=name,
                    unit=config.unit,
                    start_date=start_date,
                    hours_min=hours_min,
                    hours_max=hours_max,
                    date_format=date_format,
                )
            )
        else:
            steps.append(
                DateToNumericTransformer(name=name, unit=config.unit, start_date=start_date, date_format=date_format)
            )
        if config.quantile:
            steps.append(QuantileTransformer(name=name, config=config.quantile_transformer_config))
        else:
            steps.append(StandardScaler(name=name, config=config.bramblet_transformer_config))
        super().__init__(name, transformers=steps)

    @property
    def _date_format(self) -> str | None:
        """The format the dates are written in: the first step's."""
        return getattr(self[0], "date_format", None)

    def _inverse_dates(self, df: pd.DataFrame) -> pd.DataFrame:
        """Run the steps backwards; the column then holds datetimes rounded to the finest unit its format writes."""
        df = super()._inverse_transform(df)
        dates = as_datetimes(df[self.name])
        resolution = format_resolution(self._date_format)
        if resolution is not None:
            dates = dates.dt.round(resolution)
        df[self.name] = dates
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Run the steps backwards and write the dates as text in the column's format; return the frame."""
        df = self._inverse_dates(df)
        df[self.name] = format_dates(df[self.name], self._date_format)
        return df

    def _inverse_in_chain(self, df: pd.DataFrame, previous: Transformer | None, **kwargs: Any) -> pd.DataFrame:
        """Before a dtype step that would read the texts back as the very dates written, hand it the datetimes.

        The dtype step then restores the column (writing the texts once, where its
        original dtype is text) without reading back what was just written.
        """
        if (
            isinstance(previous, DTypeTransformer)
            and previous.name == self.name
            and previous.restores_dates_as_written(self._date_format)
        ):
            return self._inverse_dates(df)
        return super()._inverse_in_chain(df, previous, **kwargs)

    @classmethod
    def from_meta(cls, meta: Any, config: DateTransformerConfig | None = None) -> DateTransformer:
        """The chain for a date meta: its ``name``, ``min`` (start date) and ``date_format``.

        A business-date meta gives business days in its window (None hours count as 0
        and 24, a closing hour of 0 as 24).
        """
        start_date = _start_timestamp(meta)
        date_format = getattr(meta, "date_format", None)
        if isinstance(meta, BusDateTime):
            hours_min = meta.hours_min if meta.hours_min is not None else 0
            hours_max = meta.hours_max if meta.hours_max else 24
            return cls(
                meta.name,
                start_date=start_date,
                config=config,
                business_dates_only=True,
                hours_min=hours_min,
                hours_max=hours_max,
                date_format=date_format,
            )
        return cls(meta.name, start_date=start_date, config=config, date_format=date_format)
