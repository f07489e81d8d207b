"""One test for a missing cell value, safe for values that are containers (lists, dicts, arrays) themselves."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

__all__ = ["is_missing"]


def is_missing(value: Any) -> bool:
    """Whether ``value`` is a missing value (None, NaN, NaT, ``pd.NA``); containers never are."""
    if value is None:
        return True
    if isinstance(value, list | tuple | dict | set | np.ndarray):
        return False
    try:
        result = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return bool(result) if isinstance(result, bool | np.bool_) else False
