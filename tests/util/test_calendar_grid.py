"""Calendar grids: the coarsest grid a column's dates share, and dates put on its nearest point."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.util.calendar_grid import CALENDAR_GRIDS, calendar_grid, on_calendar_grid


def _dates(*texts: str | None) -> pd.Series:
    return pd.Series(pd.to_datetime(list(texts)))


@pytest.mark.parametrize(
    ("dates", "grid"),
    [
        (_dates("1999-01-01", None, "2004-01-01"), "year start"),
        # One date is on every grid here: the coarsest wins.
        (_dates("2024-01-01"), "year start"),
        (_dates("1999-01-01", "2004-07-01"), "quarter start"),
        (_dates("1999-01-01", "2004-08-01"), "month start"),
        (_dates("2024-02-29", "1965-12-31", "2023-04-30"), "month end"),
        (_dates("2024-01-01", "2024-01-08", "1968-03-04"), "Monday"),
        (_dates("2024-01-07", "1968-03-03"), "Sunday"),
        (_dates("2024-01-01 09:00", "2024-02-01 09:00"), None),
        (_dates("2024-01-01", "2024-01-02"), None),
        (_dates(None, None), None),
    ],
    ids=["years", "one-date", "quarters", "months", "month-ends", "mondays", "sundays", "time-of-day", "days", "none"],
)
def test_the_coarsest_grid_every_date_shares_is_found(dates, grid):
    assert calendar_grid(dates) == grid


_ALIASES = {"year start": "YS", "quarter start": "QS", "month start": "MS", "month end": "ME", "Monday": "W-MON"}
_ALIASES.update({day: "W-" + day[:3].upper() for day in CALENDAR_GRIDS[5:]})


def _nearest_by_search(dates: pd.Series, grid: str) -> list[pd.Timestamp]:
    """The nearest grid point of every date among the points of pandas' calendar within 400 days; ties go earlier."""
    nearest = []
    for date in dates:
        points = pd.date_range(date - pd.Timedelta(400, "D"), date + pd.Timedelta(400, "D"), freq=_ALIASES[grid])
        points = points.normalize()
        distance = np.abs((points - date).to_numpy().astype(np.int64))
        nearest.append(points[int(np.argmin(distance))])
    return nearest


@pytest.mark.parametrize("grid", CALENDAR_GRIDS)
def test_dates_go_to_their_nearest_grid_point(grid):
    rng = np.random.default_rng(5)
    start = pd.Timestamp("1955-01-01")
    seconds = rng.integers(0, 80 * 365 * 86400, 80)
    dates = pd.Series(start + pd.to_timedelta(seconds, unit="s"), index=np.arange(80) * 2)
    # Halfway between two points (Thursday noon between two Mondays, 16 January noon) as well.
    dates.iloc[:2] = [pd.Timestamp("2024-01-04 12:00"), pd.Timestamp("2023-01-16 12:00")]
    out = on_calendar_grid(dates, grid)
    assert out.index.equals(dates.index) and out.dtype == "datetime64[ns]"
    assert out.tolist() == _nearest_by_search(dates, grid)


def test_dates_stay_between_the_first_and_last_point_and_missing_dates_stay_missing():
    dates = _dates("1999-11-20", None, "2000-06-20", "2001-03-20")
    first, last = np.datetime64("2000-01-01"), np.datetime64("2001-01-01")
    out = on_calendar_grid(dates, "month start", first, last)
    assert out.tolist()[::2] == [pd.Timestamp("2000-01-01"), pd.Timestamp("2000-07-01")]
    assert pd.isna(out.iloc[1]) and out.iloc[3] == pd.Timestamp("2001-01-01")
    with pytest.raises(ValueError, match=r"^Argument 'grid' must be one of \('year start', .*, got 'weekly'$"):
        on_calendar_grid(dates, "weekly")
