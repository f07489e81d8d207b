"""Column metas of dates, times and durations, and the date helpers ``get_date_format`` and ``to_naive_utc``.

``DateTime`` describes a column of points in time: dates written as text (with the
format they are written in), naive datetimes, and datetimes with a time zone (held as
naive UTC). Its unit meta is a ``TimeDelta``, the meta of a column of durations.
"""

from __future__ import annotations

import re
import warnings
from collections.abc import Sequence
from typing import Any, Self

import numpy as np
import pandas as pd
from pandas.tseries.api import guess_datetime_format

from fabrikon.metadata.base import Affine, ColumnConversion, Scale, ValueMeta
from fabrikon.util.typecheck import typechecked

__all__ = [
    "DateTime",
    "BusDateTime",
    "TimeDelta",
    "get_date_format",
    "parse_date_texts",
    "parse_datetimes",
    "to_naive_utc",
]

# Formats tried after pandas' guesses, day-first and month-first forms both present.
_CANDIDATE_FORMATS = (
    "%Y-%m-%d",
    "%Y-%m-%d %H:%M:%S",
    "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M:%S.%f",
    "%Y-%m-%dT%H:%M:%S.%f",
    "%Y-%m-%d %H:%M",
    "%Y-%m-%dT%H:%M:%S%z",
    "%Y/%m/%d",
    "%d/%m/%Y",
    "%m/%d/%Y",
    "%d-%m-%Y",
    "%m-%d-%Y",
    "%d.%m.%Y",
    "%d/%m/%Y %H:%M",
    "%m/%d/%Y %H:%M",
    "%d/%m/%Y %H:%M:%S",
    "%m/%d/%Y %H:%M:%S",
    "%d %b %Y",
    "%d %B %Y",
    "%b %d, %Y",
    "%B %d, %Y",
    "%d/%m/%y",
    "%m/%d/%y",
)
_SAMPLE = 20
# Distinct texts a format is probed on before it is tried on all of them.
_PROBE = 200


@typechecked
def parse_date_texts(sr: pd.Series, date_format: str | None) -> pd.Series:
    """``sr`` read as datetimes under ``date_format``; unreadable texts become missing values.

    Values in several time zones (or offsets) are read as UTC rather than lost.
    """
    utc = date_format is not None and "%z" in date_format
    parsed = pd.to_datetime(sr, format=date_format, errors="coerce", utc=utc)
    if date_format is None and parsed.isna().sum() > sr.isna().sum():
        as_utc = pd.to_datetime(sr, format=date_format, errors="coerce", utc=True)
        if as_utc.isna().sum() < parsed.isna().sum():
            return as_utc
    return parsed


def get_date_format(sr: pd.Series) -> str | None:
    """The format under which the non-missing texts of ``sr`` read as dates, or None.

    The formats pandas guesses from a few values are tried first (month first, then
    day first), then a list of common formats; the first under which all texts parse is
    returned, else the one under which most parse. None is returned when the series
    holds something other than texts or no text reads as a date under any of them
    (pandas' ``to_datetime`` then infers the format itself).
    """
    values = sr.dropna()
    if len(values) == 0 or not all(isinstance(v, str) for v in values):
        return None
    texts = values.astype(str).str.strip()
    formats = _formats_to_try(texts)
    date_format = _format_of_all(texts, formats)
    if date_format is not None:
        return date_format
    best, best_count = None, 0
    for date_format in formats:
        count = int(parse_date_texts(texts, date_format).notna().sum())
        if count == len(texts):
            return date_format
        if count > best_count:
            best, best_count = date_format, count
    return best


def _formats_to_try(texts: pd.Series) -> list[str]:
    """The formats pandas guesses from the first texts (month first, then day first), then the common ones."""
    guesses: list[str] = []
    with warnings.catch_warnings():
        # pandas warns when a guess contradicts the day-first flag; both orders are tried anyway.
        warnings.simplefilter("ignore", UserWarning)
        for text in texts.iloc[:_SAMPLE].drop_duplicates():
            for dayfirst in (False, True):
                guess = guess_datetime_format(text, dayfirst=dayfirst)
                if guess is not None and guess not in guesses:
                    guesses.append(guess)
    return [*guesses, *(f for f in _CANDIDATE_FORMATS if f not in guesses)]


def _format_of_all(texts: pd.Series, formats: list[str]) -> str | None:
    """The first of ``formats`` under which every one of ``texts`` parses, or None.

    Each distinct text is read once. A format is first probed on a spread sample of
    them and confirmed on all only when the whole sample parses: a format that fails
    on part of the texts fails on all of them, so the answer is that of trying every
    format on every text.
    """
    distinct = pd.Series(pd.unique(texts.to_numpy(dtype=object)), dtype=object)
    probe = distinct.iloc[:: max(1, len(distinct) // _PROBE)]
    for date_format in formats:
        if parse_date_texts(probe, date_format).notna().all() and parse_date_texts(distinct, date_format).notna().all():
            return date_format
    return None


@typechecked
def parse_datetimes(sr: pd.Series, date_format: str | None) -> pd.Series:
    """``sr`` as naive UTC datetimes: texts read under ``date_format``, unreadable ones missing."""
    if not pd.api.types.is_datetime64_any_dtype(sr.dtype):
        sr = parse_date_texts(sr, date_format)
    return to_naive_utc(sr)


def to_naive_utc(sr: pd.Series) -> pd.Series:
    """``sr`` with time-zone-aware datetimes converted to UTC and their zone removed.

    A series without a time zone is returned unchanged (the same object).
    """
    if isinstance(sr.dtype, pd.DatetimeTZDtype):
        return sr.dt.tz_convert("UTC").dt.tz_localize(None)
    return sr


def looks_like_dates(sr: pd.Series) -> str | None:
    """The date format of a text column whose every text is a date (with a year and a month), else None.

    Texts made of digits alone (codes, numbers) are not taken for dates.
    """
    # Each distinct text is looked at once: every test below is over all texts or any.
    values = pd.Series(pd.unique(sr.dropna().to_numpy(dtype=object)), dtype=object)
    if len(values) == 0 or not all(isinstance(v, str) for v in values):
        return None
    if values.str.fullmatch(r"\s*[+-]?\d+(\.\d*)?\s*").any():
        return None
    # Every text must read as a date: only a format that reads them all is of interest, and
    # get_date_format gives the first such format.
    texts = values.astype(str).str.strip()
    # Guessed from the first rows, as get_date_format guesses.
    first_rows = sr.dropna().iloc[:_SAMPLE].astype(str).str.strip()
    date_format = _format_of_all(texts, _formats_to_try(first_rows))
    if date_format is None or not re.search("%[Yy]", date_format) or not re.search("%[mbB]", date_format):
        return None
    return date_format if parse_date_texts(values, date_format).notna().all() else None


class TimeDelta(ColumnConversion, Scale[np.timedelta64]):
    """Meta of a column of durations (held as ``timedelta64[ns]``); also the unit meta of a ``DateTime``.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct durations, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring durations, if already known.
    """

    dtype: str = "timedelta64[ns]"

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as durations; unreadable values become missing."""
        return pd.to_timedelta(df[self.name], errors="coerce").to_frame()


class DateTime(ColumnConversion, Affine[np.datetime64]):
    """Meta of a column of points in time, held as naive ``datetime64[ns]`` (UTC where a zone was given).

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct datetimes, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring datetimes, if already known.
        date_format: The format of the column's date texts; found from the column when
            None and the column holds texts.
        time_zone: The time zone of a column of zoned datetimes (not texts), learned when
            extracted: "UTC" for values in several zones; None for naive datetimes and texts.

    Raises:
        TypeError: an argument is not of exactly its annotated built-in type.
    """

    dtype: str = "datetime64[ns]"

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[np.datetime64] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        unit_meta: TimeDelta | None = None,
        date_format: str | None = None,
        time_zone: str | None = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )
        self.date_format = date_format
        self.time_zone = time_zone

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as datetimes; texts are read with ``date_format`` (found when None).

        The zone of zoned datetimes (given as such, or as objects) is kept in ``time_zone``.
        """
        sr = df[self.name]
        if not pd.api.types.is_datetime64_any_dtype(sr.dtype) and self.date_format is None:
            self.date_format = get_date_format(sr)
        if not pd.api.types.is_datetime64_any_dtype(sr.dtype):
            sr = parse_date_texts(sr, self.date_format)
            if self.date_format is not None:  # texts: written back in their format, offsets included
                sr = to_naive_utc(sr)
        if isinstance(sr.dtype, pd.DatetimeTZDtype):
            self.time_zone = str(sr.dtype.tz)
        return to_naive_utc(sr).astype(self.dtype).to_frame()

    def _create_unit_meta(self) -> TimeDelta:
        return TimeDelta(f"{self.name}'", unit_meta=TimeDelta(f"{self.name}''"))

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of an affine meta plus "date_format"."""
        d = super().to_dict()
        d.update(date_format=self.date_format)
        if self.time_zone is not None:
            d.update(time_zone=self.time_zone)
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> Self:
        """Rebuild the meta, with its unit metas and date format, from its dict form."""
        meta = super().from_dict(d)
        meta.date_format = d.get("date_format")
        meta.time_zone = d.get("time_zone")
        return meta


class BusDateTime(DateTime):
    """Meta of business dates: a ``DateTime`` with the opening hours ``hours_min`` to ``hours_max`` (or None)."""

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[np.datetime64] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        unit_meta: TimeDelta | None = None,
        date_format: str | None = None,
        hours_min: int | None = None,
        hours_max: int | None = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
            date_format=date_format,
        )
        self.hours_min = hours_min
        self.hours_max = hours_max

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of a ``DateTime`` plus "hours_min" and "hours_max"."""
        d = super().to_dict()
        d.update(hours_min=self.hours_min, hours_max=self.hours_max)
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> Self:
        """Rebuild the meta, with its opening hours, from its dict form."""
        meta = super().from_dict(d)
        meta.hours_min = d.get("hours_min")
        meta.hours_max = d.get("hours_max")
        return meta
