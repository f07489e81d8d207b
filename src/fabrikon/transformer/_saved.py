"""Helpers that turn the values a transformer learned into plain values for its saved form.

pandas scalars are not plain: timestamps become numpy ``datetime64`` values, time
differences numpy ``timedelta64`` values, and pandas' missing markers numpy's ``nan``.
numpy and built-in scalars pass unchanged.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["plain_value", "plain_list"]


def plain_value(value: Any) -> Any:
    """``value`` as a plain value (see the module docstring)."""
    if value is pd.NaT:
        return np.datetime64("NaT", "ns")
    if isinstance(value, pd.Timestamp):
        if value.tz is not None:
            value = value.tz_convert("UTC").tz_localize(None)
        return value.to_datetime64()
    if isinstance(value, pd.Timedelta):
        return value.to_timedelta64()
    if value is pd.NA:
        return np.nan
    return value


def plain_list(values: Iterable[Any]) -> list[Any]:
    """A new list of ``values``, each made plain."""
    return [plain_value(v) for v in values]
