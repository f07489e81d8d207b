"""The date shift mask: dates move by a random whole number of days, keeping their intervals or order on request.

A sequence is the whole column or, with an entity column, the rows of one entity.
Keeping intervals moves a whole sequence by one shift; keeping order gives every date
its own shift, limited so that no date overtakes an earlier one of its sequence (the
native kernel ``keep_order_shifts`` draws these, since each shift depends on the one
before it). Every shift comes from the operating system's secure random source, fresh
at each ``transform``; the mask keeps nothing that could undo a shift.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import pandas as pd

from fabrikon import _native
from fabrikon.metadata.value import DateTime
from fabrikon.privacy.masking.base import DateFormatMask
from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["DateShiftMask"]

_DEFAULT_UPPER_BOUND = 5
_DEFAULT_LOWER_BOUND = 0
# The largest bound, in days: about the span of pandas' nanosecond durations (292 years).
_MAX_BOUND_DAYS = 106_751
# Random words drawn beyond one per row, for the rare rejected word of the unbiased draw.
_SPARE_WORDS = 16
_DRAW_ATTEMPTS = 4


class DateShiftMask(DateFormatMask):
    """Mask that shifts dates by a random amount between bounds.

    Every date moves by a whole number of days drawn uniformly from ``-lower_bound`` to
    ``upper_bound``. The settings select one of five modes:

    - ``maintain_diff`` with ``entity_col``: all dates of one entity move by one shift,
      each entity by its own (intervals kept per entity);
    - ``maintain_diff`` without ``entity_col``: one shift for the whole column;
    - ``entity_col`` without ``maintain_diff``: order kept per entity;
    - neither, ``maintain_order`` true: order kept over the whole column;
    - neither, ``maintain_order`` false: every date gets its own independent shift.

    Keeping order: two dates of a sequence at least one whole day apart stay at least one
    day apart and in order; closer dates never come closer. Missing dates stay missing
    and do not restrict the others; rows whose entity is missing form one sequence of
    their own. Text dates are read with ``date_format`` and come out as datetimes. A
    column of numbers or truth values is refused by ``fit`` and ``transform``
    (``ValueError``): read as dates they would become 1970 dates that keep the numbers.

    Args:
        name: The column of dates.
        upper_bound: The largest shift forward, in days; None gives 5 (0 stays 0).
        lower_bound: The largest shift back, in days; None gives 0.
        maintain_diff: Keep the intervals between the dates of a sequence.
        maintain_order: Keep the order of the dates of a sequence; a true
            ``maintain_diff`` makes it true.
        entity_col: The column whose values split the rows into sequences; None: the
            whole column is one sequence.
        date_format: The format the column's texts are read with; None lets ``fit``
            find it (or pandas infer it).

    Raises:
        TypeError: ``name`` is not exactly a ``str``; a bound not an ``int`` or None (a
            bool is refused); ``entity_col`` or ``date_format`` not a ``str`` or None.
        ValueError: a bound beyond 106751 days, or ``-lower_bound`` above ``upper_bound``
            (no shift to draw).

    Warns:
        UnmaskedColumnWarning: both bounds are 0, so every shift is 0.
    """

    # Saved form: "__class__", "name", the switches, "entity_col", the bounds and
    # "date_format"; an absent (or None) bound takes its default, an explicit 0 stays 0.
    # ``from_dict`` always builds a ``DateShiftMask``.
    _saved_settings = (
        ("maintain_order", "maintain_order"),
        ("maintain_diff", "maintain_diff"),
        ("entity_col", "entity_col"),
        ("upper_bound", "upper_bound"),
        ("lower_bound", "lower_bound"),
        ("date_format", "date_format"),
    )

    @typechecked
    def __init__(
        self,
        name: str,
        upper_bound: int | None = None,
        lower_bound: int | None = None,
        maintain_diff: Any = False,
        maintain_order: Any = True,
        entity_col: str | None = None,
        date_format: str | None = None,
    ) -> None:
        super().__init__(name=name)
        upper_bound = _DEFAULT_UPPER_BOUND if upper_bound is None else upper_bound
        lower_bound = _DEFAULT_LOWER_BOUND if lower_bound is None else lower_bound
        for argument, bound in (("upper_bound", upper_bound), ("lower_bound", lower_bound)):
            if abs(bound) > _MAX_BOUND_DAYS:
                raise argument_value_error(
                    argument, "lie between -%d and %d days" % (_MAX_BOUND_DAYS, _MAX_BOUND_DAYS), bound
                )
        if -lower_bound > upper_bound:
            raise argument_value_error(
                ("lower_bound", "upper_bound"),
                "leave a shift to draw (shifts run from -lower_bound to upper_bound days)",
                shown="%d and %d" % (lower_bound, upper_bound),
            )
        self.entity_col = entity_col
        self.maintain_order = maintain_order if maintain_order else maintain_diff
        self.maintain_diff = maintain_diff
        self.upper_bound = upper_bound
        self.lower_bound = lower_bound
        self.date_format = date_format
        if upper_bound == 0 and lower_bound == 0:
            self._warn_unmasked("'upper_bound' and 'lower_bound' are both 0, so every shift is 0 days")

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Shift the dates of the column of ``df`` itself by fresh random shifts and return ``df``.

        The frame keeps its index, row order and other columns; rows are matched by
        position, so duplicate index labels need no care.

        Raises:
            KeyError: ``df`` lacks the column or the entity column.
            ValueError: the column holds numbers or truth values, or a value cannot be read
                as a date; ``df`` is then unchanged.
        """
        dates = self._dates(df)
        if self.entity_col is not None:
            if self.entity_col not in df.columns:
                raise KeyError(f"Entity column '{self.entity_col}' of {self!r} is not in the data frame")
            codes, _ = pd.factorize(df[self.entity_col], use_na_sentinel=False)
            codes = codes.astype(np.int64, copy=False)
        else:
            codes = np.zeros(len(dates), dtype=np.int64)
        self._put_column(df, self._shifted(dates, codes).array)
        return df

    def _shift_by_bound(self, df: pd.DataFrame) -> pd.DataFrame:
        """Internal method for shifting the dates. Can retain the order or the interval between consecutive events.

        Shifts the column of ``df`` as one sequence, writes it into ``df`` and returns ``df``.
        """
        dates = self._dates(df)
        self._put_column(df, self._shifted(dates, np.zeros(len(dates), dtype=np.int64)).array)
        return df

    def _shifted(self, dates: pd.Series, codes: np.ndarray) -> pd.Series:
        """``dates`` moved by the shifts of the mask's mode; ``codes`` numbers each row's sequence."""
        n = len(dates)
        if n == 0:
            return dates
        if self.maintain_diff:
            # One shift per sequence (the codes run from 0 to the number of sequences - 1).
            shifts = self._independent_draws(int(codes.max()) + 1)[codes]
        elif self.entity_col is not None or self.maintain_order:
            shifts = self._order_keeping_shifts(dates, codes)
        else:
            shifts = self._independent_draws(n)
        return dates + shifts.astype("timedelta64[D]")

    def _independent_draws(self, count: int) -> np.ndarray:
        """``count`` independent shifts, each uniform over the full range (each its own sequence)."""
        return self._draw(np.zeros(count, dtype=np.int64), np.arange(count + 1, dtype=np.int64))

    def _order_keeping_shifts(self, dates: pd.Series, codes: np.ndarray) -> np.ndarray:
        """Per-row shifts that keep the order of the dates within each sequence."""
        if isinstance(dates.dtype, pd.DatetimeTZDtype):
            dates = dates.dt.tz_convert(None)
        values = dates.to_numpy()
        missing = np.isnat(values)
        ticks = values.view(np.int64)
        # By sequence, then date, missing dates last in their sequence (two stable sorts).
        by_date = np.argsort(ticks, kind="stable")
        order = by_date[np.argsort((codes * 2 + missing)[by_date], kind="stable")]
        sorted_codes, sorted_ticks, sorted_missing = codes[order], ticks[order], missing[order]
        ticks_per_day = int(np.timedelta64(1, "D") / np.timedelta64(1, np.datetime_data(values.dtype)[0]))
        gaps = np.zeros(len(order), dtype=np.int64)
        gaps[1:] = np.diff(sorted_ticks) // ticks_per_day
        starts = np.flatnonzero(np.diff(sorted_codes)) + 1
        gaps[starts] = 0
        gaps[1:][sorted_missing[1:] | sorted_missing[:-1]] = 0
        offsets = np.concatenate(([0], starts, [len(order)])).astype(np.int64)
        shifts = np.empty(len(order), dtype=np.int64)
        shifts[order] = self._draw(gaps, offsets)
        return shifts

    def _draw(self, gaps: np.ndarray, offsets: np.ndarray) -> np.ndarray:
        """The kernel's shifts for ``gaps`` in the sequences ``offsets``, on fresh words from the OS."""
        spare = _SPARE_WORDS
        for attempt in range(_DRAW_ATTEMPTS):
            words = np.frombuffer(os.urandom(8 * (len(gaps) + spare)), dtype=np.uint64)
            try:
                return _native.keep_order_shifts(gaps, offsets, self.lower_bound, self.upper_bound, words)
            except _native.WordsExhaustedError:
                if attempt == _DRAW_ATTEMPTS - 1:
                    raise
                spare *= 64
        raise AssertionError("unreachable")

    @classmethod
    def from_meta(cls, meta: DateTime) -> DateShiftMask:
        """A mask of the calling class for the column of ``meta`` with default settings (only its name is read)."""
        return cls(meta.name)
