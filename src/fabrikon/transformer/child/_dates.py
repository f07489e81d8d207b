"""Reading and writing the dates of a column, shared by the date and dtype transformers."""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["read_dates", "format_dates"]


def read_dates(sr: pd.Series, date_format: str | None) -> pd.Series:
    """``sr`` read as datetimes under ``date_format``; entries that cannot be read become missing (NaT).

    A column that already holds datetimes is returned unchanged. Texts with a zone offset
    (a format with "%z") are read as UTC, so that one column may carry several offsets;
    so are values in several time zones that would otherwise be lost.
    """
    if sr.dtype.kind == "M":
        return sr
    utc = date_format is not None and "%z" in date_format
    parsed = pd.to_datetime(sr, format=date_format, errors="coerce", utc=utc)
    if date_format is None and parsed.isna().sum() > sr.isna().sum():
        as_utc = pd.to_datetime(sr, format=date_format, errors="coerce", utc=True)
        if as_utc.isna().sum() < parsed.isna().sum():
            return as_utc
    return parsed


def format_dates(sr: pd.Series, date_format: str | None) -> pd.Series:
    """The datetimes of ``sr`` written as text in ``date_format``; missing dates stay missing (NaN).

    With no format the dates are written in pandas' default text form. A format with a
    zone offset ("%z") writes naive values as UTC ("+0000"), so that the text reads back.
    """
    if date_format is None:
        texts = sr.astype(str)
    else:
        if "%z" in date_format and not isinstance(sr.dtype, pd.DatetimeTZDtype):
            sr = sr.dt.tz_localize("UTC")
        texts = sr.dt.strftime(date_format)
    return texts.astype(object).where(sr.notna(), np.nan)
