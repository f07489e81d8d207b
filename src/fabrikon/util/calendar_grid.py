"""Calendar grids: the coarsest calendar grid that every date of a column lies on, and dates put on it.

A grid is named by a text: "year start" (1 January), "quarter start" (1 January, April,
July and October), "month start" (the 1st), "month end" (the last day of a month), or a
weekday ("Monday" ... "Sunday"), every grid point at midnight. Dates are read as their
clocks show them: naive datetimes (a zoned column without its zone).
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from fabrikon.util.typecheck import argument_value_error, check_choice, typechecked

__all__ = [
    "CALENDAR_GRIDS",
    "MONTHLY_GRIDS",
    "WEEKDAYS",
    "calendar_grid",
    "grid_months",
    "month_grid_points",
    "on_calendar_grid",
    "wall_clock",
]

WEEKDAYS = ("Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday")
#: The grids that fall once in a number of calendar months, and that number.
MONTHLY_GRIDS = {"year start": 12, "quarter start": 3, "month start": 1, "month end": 1}
#: Every grid, coarsest first (the order in which ``calendar_grid`` tries them).
CALENDAR_GRIDS = (*MONTHLY_GRIDS, *WEEKDAYS)

_DAY = np.timedelta64(1, "D").astype("timedelta64[ns]")
_WEEK_NS = 7 * 86_400 * 10**9
_DAY_NS = 86_400 * 10**9
# 1 January 1970, day 0 of numpy's days, was a Thursday (weekday 3, Monday being 0).
_EPOCH_WEEKDAY = 3
# The first and the last month whose start "datetime64[ns]" holds (it runs from 1677-09-21 to 2262-04-11).
_FIRST_MONTH = np.datetime64("1677-10", "M")
_LAST_MONTH = np.datetime64("2262-04", "M")


def wall_clock(dates: pd.Series) -> pd.Series:
    """Datetimes as their clocks show them: a zoned series without its zone, a naive one as it is."""
    return dates.dt.tz_localize(None) if isinstance(dates.dtype, pd.DatetimeTZDtype) else dates


def calendar_grid(dates: pd.Series) -> str | None:
    """The coarsest calendar grid that every date of ``dates`` lies on; None when they share none.

    Args:
        dates: Naive datetimes; missing ones are left out.

    Returns:
        The first of "year start", "quarter start", "month start", "month end" and the
        weekday of the dates ("Monday" ... "Sunday") that holds for every date, each at
        midnight; None when a date has a time of day, the dates fall on several weekdays
        and no other grid holds, or there is no date.
    """
    values = dates.dropna()
    if len(values) == 0 or not bool((values == values.dt.normalize()).all()):
        return None
    accessor = values.dt
    for grid, holds in (
        ("year start", accessor.is_year_start),
        ("quarter start", accessor.is_quarter_start),
        ("month start", accessor.is_month_start),
        ("month end", accessor.is_month_end),
    ):
        if bool(holds.all()):
            return grid
    weekdays = accessor.weekday.unique()
    return WEEKDAYS[int(weekdays[0])] if len(weekdays) == 1 else None


def _month_shift(grid: str) -> np.timedelta64:
    """What takes a point of the monthly ``grid`` to a month start: a day for month ends, nothing else."""
    check_choice(grid, "grid", MONTHLY_GRIDS)
    # A month end is the day before a month start: counted as that start, a day later.
    return _DAY if grid == "month end" else np.timedelta64(0, "ns")


@typechecked
def grid_months(dates: np.ndarray, grid: str) -> np.ndarray:
    """The month of each of ``dates`` as the monthly ``grid`` counts it, in months from January 1970.

    A month start counts as its own month, a month end as the month that follows it, so
    that consecutive points of ``grid`` are ``MONTHLY_GRIDS[grid]`` apart. Dates off the
    grid count as the month they fall in (after the shift of a month end).

    Args:
        dates: "datetime64" values, none missing.
        grid: A grid of ``MONTHLY_GRIDS``.

    Returns:
        An int64 array of the shape of ``dates``.

    Raises:
        TypeError: ``grid`` is not a ``str``.
        ValueError: ``grid`` is not a grid of ``MONTHLY_GRIDS``.
    """
    shifted = dates.astype("datetime64[ns]") + _month_shift(grid)
    return shifted.astype("datetime64[M]").astype(np.int64)


@typechecked
def month_grid_points(months: np.ndarray, grid: str) -> np.ndarray:
    """The points of the monthly ``grid`` in the ``months`` that ``grid_months`` counts; its inverse on the grid.

    Args:
        months: Whole numbers of months from January 1970.
        grid: A grid of ``MONTHLY_GRIDS``.

    Returns:
        A "datetime64[ns]" array of the shape of ``months``, each at midnight.

    Raises:
        TypeError: ``grid`` is not a ``str``.
        ValueError: ``grid`` is not a grid of ``MONTHLY_GRIDS``, or a point lies outside the
            dates that "datetime64[ns]" holds (from 1677-09-21 to 2262-04-11).
    """
    shift = _month_shift(grid)
    starts = np.asarray(months, dtype=np.int64).astype("datetime64[M]")
    if starts.size and (starts.min() < _FIRST_MONTH or starts.max() > _LAST_MONTH):
        outside = starts.min() if starts.min() < _FIRST_MONTH else starts.max()
        raise argument_value_error(
            "months",
            f"lie from {_FIRST_MONTH} to {_LAST_MONTH}, the months whose starts datetime64[ns] holds",
            shown=str(outside),
        )
    return starts.astype("datetime64[ns]") - shift


@typechecked
def on_calendar_grid(
    dates: pd.Series, grid: str, first: np.datetime64 | None = None, last: np.datetime64 | None = None
) -> pd.Series:
    """``dates`` each put on the nearest point of ``grid``, kept between ``first`` and ``last``.

    Args:
        dates: Naive datetimes; missing ones stay missing.
        grid: A grid of ``CALENDAR_GRIDS``.
        first: The earliest date given back (a point of the grid), or None.
        last: The latest date given back (a point of the grid), or None.

    Returns:
        A new series of "datetime64[ns]" on the index of ``dates``. A date halfway between
        two grid points goes to the earlier one.

    Raises:
        TypeError: ``grid`` is not a ``str``.
        ValueError: ``grid`` is not a grid of ``CALENDAR_GRIDS``.
    """
    if grid not in CALENDAR_GRIDS:
        raise argument_value_error("grid", "be one of %s" % (CALENDAR_GRIDS,), grid)
    times = dates.to_numpy(dtype="datetime64[ns]")
    missing = np.isnat(times)
    times = np.where(missing, np.datetime64(0, "ns"), times)
    if grid in MONTHLY_GRIDS:
        step = MONTHLY_GRIDS[grid]
        # A month end is the day before a month start: found as that start, a day later.
        shift = _DAY if grid == "month end" else np.timedelta64(0, "ns")
        shifted = times + shift
        months = shifted.astype("datetime64[M]").astype(np.int64)
        lower = np.floor_divide(months, step) * step
        below = lower.astype("datetime64[M]").astype("datetime64[ns]")
        above = (lower + step).astype("datetime64[M]").astype("datetime64[ns]")
        nearest = np.where(shifted - below <= above - shifted, below, above) - shift
    else:
        phase = ((WEEKDAYS.index(grid) - _EPOCH_WEEKDAY) % 7) * _DAY_NS
        elapsed = times.astype(np.int64) - phase
        weeks = np.floor_divide(elapsed + (_WEEK_NS - 1) // 2, _WEEK_NS)
        nearest = (weeks * _WEEK_NS + phase).astype("datetime64[ns]")
    if first is not None:
        nearest = np.maximum(nearest, np.datetime64(first, "ns"))
    if last is not None:
        nearest = np.minimum(nearest, np.datetime64(last, "ns"))
    nearest = np.where(missing, np.datetime64("NaT", "ns"), nearest)
    return pd.Series(nearest, index=dates.index, dtype="datetime64[ns]")
