"""Plain values for saved forms, configurations and literals: one converter for every family.

Saved forms hold numpy scalars but no pandas objects, so pandas' timestamps, time
differences and missing markers become numpy's (``pandas=True``). Configurations,
mapping keys and literals want Python's own scalars instead, so numpy numbers and
booleans become Python values (``python=True``); numpy dates and durations then follow
``dates``.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Literal

import numpy as np
import pandas as pd

__all__ = ["plain_value", "plain_list"]

Dates = Literal["numpy", "python", "text", "pandas"]


def plain_value(value: Any, *, pandas: bool = True, python: bool = False, dates: Dates = "numpy") -> Any:
    """``value`` made plain; anything these rules do not name is returned unchanged.

    Args:
        value: The value.
        pandas: Turn pandas scalars into numpy's: a ``Timestamp`` into a ``datetime64``
            (a zoned one in UTC, without its zone), a ``Timedelta`` into a
            ``timedelta64``, ``NaT`` into a ``datetime64`` NaT and ``NA`` into ``nan``.
        python: Turn numpy numbers and booleans into Python's.
        dates: With ``python``, what numpy dates and durations become: "numpy" keeps
            them, "python" gives numpy's own Python form (``item()``), "text" their text,
            "pandas" a ``Timestamp`` or ``Timedelta``.
    """
    if pandas:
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
    if python and isinstance(value, np.generic):
        if isinstance(value, np.datetime64 | np.timedelta64):
            if dates == "text":
                return str(value)
            if dates == "pandas":
                return pd.Timestamp(value) if isinstance(value, np.datetime64) else pd.Timedelta(value)
            if dates == "numpy":
                return value
        return value.item()
    return value


def plain_list(values: Iterable[Any], **options: Any) -> list[Any]:
    """A new list of ``values``, each made plain with ``plain_value`` and the same options."""
    return [plain_value(v, **options) for v in values]
