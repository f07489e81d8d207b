"""Random values for the value generators of rules.

The generators make a column satisfy a rule or, inverted, break it. The helpers here
draw such values so that they keep the column's kind (whole numbers stay whole, real
numbers real, texts text, date-times date-times), respect strict and inclusive bounds,
and always lie on the asked side of a bound. Whether a column holds whole or real
numbers is read from its meta when the rule was given the table meta, otherwise from
the type of the constants involved.

Every draw uses numpy's process-wide random functions, so seeding ``np.random`` makes
the generated values repeatable; nothing here seeds it.
"""

from __future__ import annotations

import datetime
import math
import numbers
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.exceptions import MetaNotExtractedError

# Attempts to draw a real number that lies strictly inside a range before giving up.
_MAX_DRAWS = 64


# Rules hand out plain callables and keep no generator of their own: their draws come from
# numpy's process-wide random state, which the caller seeds when it wants repeatable rows.
def rand() -> float:
    """One uniform draw from [0, 1)."""
    return np.random.rand()  # noqa: NPY002


def randint(low: int, high: int | None = None) -> int:
    """One whole number from ``low`` (included) to ``high`` (excluded), or from 0 to ``low``."""
    return np.random.randint(low, high)  # noqa: NPY002


def uniform(low: float, high: float) -> float:
    """One uniform draw from ``low`` (included) towards ``high``."""
    return np.random.uniform(low, high)  # noqa: NPY002


def is_number(value: Any) -> bool:
    """Whether ``value`` is a real number (Python or numpy; booleans count as whole numbers)."""
    return isinstance(value, numbers.Real)


def is_missing(value: Any) -> bool:
    """Whether ``value`` is a missing scalar (None, NaN, NaT)."""
    if value is None or value is pd.NaT:
        return True
    return isinstance(value, (float, np.floating)) and math.isnan(value)


def dtype_kind(meta: Any) -> str | None:
    """The numpy kind letter ("i", "u", "f", "b", "M", "O", ...) of a column meta, or None."""
    dtype = getattr(meta, "dtype", None)
    if dtype is None:
        return None
    try:
        return np.dtype(dtype).kind
    except TypeError:
        return None


def categories(meta: Any) -> list[Any]:
    """The non-missing categories of a column meta, or an empty list when it has none (yet)."""
    if meta is None:
        return []
    try:
        found = meta.categories
    except (AttributeError, MetaNotExtractedError):
        return []
    return [c for c in found or [] if not is_missing(c)]


def whole_numbers(kind: str | None, *bounds: Any) -> bool:
    """Whether to draw whole numbers: from the column's kind when known, else from the bounds' types."""
    if kind in ("i", "u"):
        return True
    if kind == "f":
        return False
    return all(isinstance(bound, numbers.Integral) for bound in bounds)


def _as_whole(value: int, like: Any) -> Any:
    return type(like)(value) if isinstance(like, np.integer) else int(value)


def _as_real(value: float, like: Any) -> Any:
    return type(like)(value) if isinstance(like, np.floating) else float(value)


def _bounds_text(lo: Any, hi: Any, low_inclusive: Any, high_inclusive: Any) -> str:
    return "%s%r, %r%s" % ("[" if low_inclusive else "(", lo, hi, "]" if high_inclusive else ")")


def beyond(bound: Any, above: bool, strict: bool, whole: bool) -> Any:
    """A random number above (or below) ``bound``, never equal to it when ``strict``.

    The distance is drawn from 0 up to the magnitude of the bound (up to 1 for a bound of
    0), so the values stay in the bound's order of magnitude.

    Raises:
        ValueError: the bound is not a finite number.
    """
    if not math.isfinite(bound):
        raise ValueError("Cannot generate a value %s the bound %r" % ("above" if above else "below", bound))
    if whole:
        if above:
            start = math.floor(bound) + 1 if strict else math.ceil(bound)
        else:
            start = math.ceil(bound) - 1 if strict else math.floor(bound)
        step = int(max(1, int(abs(bound))) * rand())
        return _as_whole(start + step if above else start - step, bound)
    real = float(bound)
    amount = (abs(real) or 1.0) * rand()
    value = real + amount if above else real - amount
    if strict and value == real:
        value = float(np.nextafter(real, math.inf if above else -math.inf))
    return _as_real(value, bound)


def between(lo: Any, hi: Any, low_inclusive: Any, high_inclusive: Any, whole: bool) -> Any:
    """A random number inside the range from ``lo`` to ``hi``, each end included when its flag is set.

    An end at infinity leaves the range open on that side. A range of one value (both ends
    equal and included) gives that value.

    Raises:
        ValueError: a NaN end, an empty range (no whole number in it when ``whole``), or a
            range open on both sides.
    """
    if math.isnan(lo) or math.isnan(hi):
        raise ValueError("Cannot draw a value from the range %s" % _bounds_text(lo, hi, low_inclusive, high_inclusive))
    if math.isinf(lo) or math.isinf(hi):
        if lo == -math.inf and math.isfinite(hi):
            return beyond(hi, above=False, strict=not high_inclusive, whole=whole)
        if hi == math.inf and math.isfinite(lo):
            return beyond(lo, above=True, strict=not low_inclusive, whole=whole)
        raise ValueError(
            "Cannot draw a value from the unbounded or empty range %s"
            % _bounds_text(lo, hi, low_inclusive, high_inclusive)
        )
    if whole:
        first = math.ceil(lo) if low_inclusive else math.floor(lo) + 1
        last = math.floor(hi) if high_inclusive else math.ceil(hi) - 1
        if first > last:
            raise ValueError(
                "No whole number lies in the range %s" % _bounds_text(lo, hi, low_inclusive, high_inclusive)
            )
        return _as_whole(randint(first, last + 1), lo)
    lo_real, hi_real = float(lo), float(hi)
    if lo_real == hi_real and low_inclusive and high_inclusive:
        return _as_real(lo_real, lo)
    if lo_real < hi_real:
        for _ in range(_MAX_DRAWS):
            value = uniform(lo_real, hi_real)
            above_low = value > lo_real or (low_inclusive and value == lo_real)
            below_high = value < hi_real or (high_inclusive and value == hi_real)
            if above_low and below_high:
                return _as_real(value, lo)
    raise ValueError("No number lies in the range %s" % _bounds_text(lo, hi, low_inclusive, high_inclusive))


def _later(value: Any) -> Any:
    """A date-time from one to thirty days after ``value``, of the same type."""
    shifted = pd.Timestamp(value) + pd.Timedelta(days=1 + int(randint(0, 30)))
    if isinstance(value, np.datetime64):
        return shifted.to_datetime64()
    if isinstance(value, pd.Timestamp):
        return shifted
    if isinstance(value, datetime.datetime):
        return shifted.to_pydatetime()
    return shifted.date()


def outside(values: list[Any], meta: Any = None) -> Any:
    """A random value of the kind of ``values`` that equals none of them.

    Numbers give a number above the largest (whole when the column or the values are
    whole), date-times a later date-time, booleans the other boolean, and texts another
    known category of the column or else "NA" (with "_" appended while it is taken).
    With nothing but missing values to differ from, the result is NaN, which equals
    nothing.

    Raises:
        ValueError: no value of the kind is left (both booleans taken, only infinite numbers).
        TypeError: values of a kind that has no such value.
    """
    present = [v for v in values if not is_missing(v)]
    if not present:
        return np.nan
    sample = present[0]
    if isinstance(sample, (bool, np.bool_)):
        for candidate in (False, True):
            if not any(isinstance(v, (bool, np.bool_)) and v == candidate for v in present):
                return type(sample)(candidate)
        raise ValueError("Cannot choose a boolean that differs from both True and False")
    if is_number(sample):
        finite = [v for v in present if is_number(v) and not isinstance(v, (bool, np.bool_)) and math.isfinite(v)]
        if not finite:
            raise ValueError("Cannot choose a number that differs from %r" % (present,))
        top = max(finite)
        return beyond(top, above=True, strict=True, whole=whole_numbers(dtype_kind(meta), *finite))
    if isinstance(sample, (datetime.date, np.datetime64)):
        return _later(max(present, key=pd.Timestamp))
    if isinstance(sample, str):
        taken = set(v for v in present if isinstance(v, str))
        others = [c for c in categories(meta) if isinstance(c, str) and c not in taken]
        if others:
            return others[randint(len(others))]
        text = "NA"
        while text in taken:
            text += "_"
        return text
    raise TypeError("Cannot choose a value that differs from %.200r of type %s" % (sample, type(sample).__name__))


def non_missing(meta: Any) -> Any:
    """A random value that is not missing, of the column's kind when its meta is known.

    A known category is chosen when the meta has categories; otherwise the meta's kind
    decides (whole numbers and, when nothing is known of the column, integers from 0 to
    99; real numbers; booleans; date-times; texts "NA").
    """
    known = categories(meta)
    if known:
        return known[randint(len(known))]
    kind = dtype_kind(meta)
    if kind == "f":
        return float(uniform(0, 100))
    if kind == "b":
        return bool(randint(2))
    if kind == "M":
        return pd.Timestamp("2000-01-01") + pd.Timedelta(days=int(randint(0, 100)))
    if kind in ("O", "U", "S"):
        return "NA"
    return int(randint(0, 100))
