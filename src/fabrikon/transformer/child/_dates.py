"""Reading and writing the dates of a column, shared by the date and dtype transformers."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd

from fabrikon.metadata.value.datetime import parse_date_texts

__all__ = ["read_dates", "format_dates", "reads_back", "as_datetimes"]


def read_dates(sr: pd.Series, date_format: str | None) -> pd.Series:
    """``sr`` read as datetimes under ``date_format``; entries that cannot be read become missing (NaT).

    A column that already holds datetimes is returned unchanged. Texts with a zone offset
    (a format with "%z") are read as UTC, so that one column may carry several offsets;
    so are values in several time zones that would otherwise be lost.
    """
    if sr.dtype.kind == "M":
        return sr
    return parse_date_texts(sr, date_format)


def as_datetimes(sr: pd.Series) -> pd.Series:
    """``sr`` as ``pd.to_datetime`` reads it, coercing; a column of naive nanosecond datetimes as it is.

    (``to_datetime`` would box a sample of such a column to decide whether to cache.)
    """
    if sr.dtype == "datetime64[ns]":
        return sr
    return pd.to_datetime(sr, errors="coerce")


# ISO-like formats and how numpy writes them: the unit of np.datetime_as_string and the
# separator between date and time (numpy writes "T").
_ISO_FORMATS = {
    "%Y-%m-%d": ("D", None),
    "%Y-%m-%dT%H:%M": ("m", None),
    "%Y-%m-%dT%H:%M:%S": ("s", None),
    "%Y-%m-%dT%H:%M:%S.%f": ("us", None),
    "%Y-%m-%d %H:%M": ("m", " "),
    "%Y-%m-%d %H:%M:%S": ("s", " "),
    "%Y-%m-%d %H:%M:%S.%f": ("us", " "),
}


def _iso_texts(sr: pd.Series, unit: str, separator: str | None) -> pd.Series:
    """Naive datetimes written by numpy at ``unit`` (cut, not rounded, as strftime does), all at once."""
    values = sr.to_numpy(dtype="datetime64[ns]").astype(f"datetime64[{unit}]")
    texts = np.datetime_as_string(values, unit=unit)
    if separator is not None and unit != "D":
        # Every text present has the same width with the separator at position 10.
        raw = texts.astype("S").view(np.uint8).reshape(len(texts), -1).copy()
        raw[:, 10] = ord(separator)
        texts = raw.view(f"S{raw.shape[1]}").ravel().astype(str)
    return pd.Series(texts.astype(object), index=sr.index)


# A directive of a format (or "%%"), the ones written here first: the offset with a colon
# and a fraction of a second in a given number of digits.
_DIRECTIVES = re.compile(r"%:z|%[1-9]f|%.", re.DOTALL)
_OWN_DIRECTIVES = re.compile(r"%:z|%[1-9]f")


def _own_piece(sr: pd.Series, directive: str) -> pd.Series:
    """The texts of one directive written here: "%:z" ("+01:00") or "%3f" (the fraction's first 3 digits, cut)."""
    if directive == "%:z":
        offsets = sr.dt.strftime("%z")
        return offsets.str[:3] + ":" + offsets.str[3:]
    present = sr.notna()
    nanoseconds = (sr.dt.microsecond * 1000 + sr.dt.nanosecond).where(present, 0).astype(np.int64)
    return nanoseconds.astype(str).str.zfill(9).str[: int(directive[1])].astype(object)


def _strftime(sr: pd.Series, date_format: str) -> pd.Series:
    """``sr.dt.strftime(date_format)``, where "%:z" writes the offset with a colon ("+01:00")
    and "%3f" a fraction of a second in 3 digits (any of 1 to 9; "%f" writes six).

    The C library's flags ("%-d", "%^b", "%P") are its own; "%:z" and "%3f" are written here.
    """
    if _OWN_DIRECTIVES.search(date_format) is None:
        return sr.dt.strftime(date_format)
    texts = pd.Series("", index=sr.index, dtype=object)
    position = 0
    for match in _DIRECTIVES.finditer(date_format):
        if _OWN_DIRECTIVES.fullmatch(match.group()) is None:
            continue
        if match.start() > position:
            texts = texts + sr.dt.strftime(date_format[position : match.start()])
        texts = texts + _own_piece(sr, match.group())
        position = match.end()
    if position < len(date_format):
        texts = texts + sr.dt.strftime(date_format[position:])
    return texts


def format_dates(sr: pd.Series, date_format: str | None) -> pd.Series:
    """The datetimes of ``sr`` written as text in ``date_format``; missing dates stay missing (NaN).

    With no format the dates are written in pandas' default text form. A format with a
    zone offset ("%z", or "%:z" for "+00:00") writes naive values as UTC ("+0000"), so
    that the text reads back. The C library's flags are written as it writes them ("%-d"
    without a leading zero, "%^b" in capitals, "%P" in small letters), and "%3f" writes a
    fraction of a second in that many digits, cut as "%f" cuts. ISO-like formats
    of naive datetimes ("%Y-%m-%d", with " " or "T" and "%H:%M", "%H:%M:%S" or
    "%H:%M:%S.%f") are written by numpy in one pass, with strftime's text.
    """
    iso = _ISO_FORMATS.get(date_format) if date_format is not None else None
    if iso is not None and sr.dtype.kind == "M" and len(sr) and sr.notna().any():
        texts = _iso_texts(sr.where(sr.notna(), sr[sr.notna()].iloc[0]), *iso)
    elif date_format is None:
        texts = sr.astype(str)
    else:
        if re.search("%:?z", date_format) and not isinstance(sr.dtype, pd.DatetimeTZDtype):
            sr = sr.dt.tz_localize("UTC")
        texts = _strftime(sr, date_format)
    return texts.astype(object).where(sr.notna(), np.nan)


def reads_back(date_format: str | None) -> bool:
    """Whether ``read_dates`` of the texts that ``format_dates`` writes in ``date_format`` gives the dates written.

    So it is for pandas' default text form (no format), which writes every digit a
    datetime has, and for the ISO-like formats, once the dates are rounded to the
    finest unit the format writes. Other formats may leave out a year or an hour of a
    twelve-hour clock, or read back under a different reading.
    """
    return date_format is None or date_format in _ISO_FORMATS
