"""Interval texts turned into range rules over one column.

An interval text is an opening bracket ("[" includes the low end, "(" excludes it), two
ends separated by a comma and a closing bracket ("]" or ")"), for example "[1, 2)".
``parse_float_interval`` reads number ends, ``parse_date_interval`` date ends in a
given format; both return a ``ValueRange`` over a ``Column`` leaf and two ``Value``
leaves.
"""

from __future__ import annotations

import math
import re

import pandas as pd

from fabrikon.metadata.rules.comparator import ValueRange
from fabrikon.metadata.rules.node import Column, Value
from fabrikon.util.typecheck import typechecked

__all__ = ["parse_float_interval", "parse_date_interval"]


# An end is a run of characters that are neither blank nor a comma: a number or a date never holds
# either, and keeping the comma out of the ends leaves one way to split the text, so matching
# takes time linear in its length instead of backtracking over every split.
_END = r"[^\s,]+"


def _interval_pattern(end: str) -> str:
    return r"([\[\(])\s?(" + end + r")\s?,\s?(" + end + r")\s?([\]\)])"


def _date_pattern(date_fmt: str) -> str:
    """A date of ``date_fmt``: each directive a run of digits, other characters for themselves.

    Directives that follow each other directly ("%Y%m%d") share one run of at least that many
    digits, which matches the same texts as a run per directive without the nested repetition.
    """
    parts = re.split(r"((?:%\w)+)", date_fmt)
    return "".join(
        "[0-9]{%d,}" % (len(part) // 2) if index % 2 else re.escape(part) for index, part in enumerate(parts)
    )


def _match(pattern: str, s: str) -> tuple[str, str, str, str]:
    s = s.strip()
    match = re.compile(pattern).match(s)
    if match is None:
        raise ValueError("Can't match given string '" + s + "'")
    opening, low, high, closing = match.groups()
    return opening, low, high, closing


def _range(col: str, opening: str, low: object, high: object, closing: str) -> ValueRange:
    return ValueRange(
        Column(col), [Value(low), Value(high)], low_inclusive=opening == "[", high_inclusive=closing == "]"
    )


@typechecked
def parse_float_interval(col: str, s: str) -> ValueRange:
    """The range rule of the number interval ``s`` over the column ``col``.

    The ends are read as floats (signs, exponents and infinities are accepted), also
    when written as whole numbers; at most one blank may stand beside each end and the
    comma, and text after the closing bracket is ignored. An end never holds a blank or
    a comma, so the text is read in time linear in its length.

    Raises:
        TypeError: an argument is not exactly a str.
        ValueError: ``s`` is no interval ("Can't match given string '...'"), or an end is
            not a number (NaN included).
    """
    opening, low, high, closing = _match(_interval_pattern(_END), s)
    low_value = float(low)
    high_value = float(high)
    for text, value in ((low, low_value), (high, high_value)):
        if math.isnan(value):
            raise ValueError("Interval end '%s' of '%s' must be a number" % (text, s.strip()))
    return _range(col, opening, low_value, high_value, closing)


@typechecked
def parse_date_interval(col: str, s: str, date_fmt: str = "%Y-%m-%d") -> ValueRange:
    """The range rule of the date interval ``s`` over the column ``col``.

    Each end must follow ``date_fmt`` (directives as for pandas ``to_datetime``; each
    directive stands for a run of digits, every other character for itself) and is read
    as a pandas timestamp.

    Raises:
        TypeError: an argument is not exactly a str.
        ValueError: ``s`` is no interval ("Can't match given string '...'"), or an end is
            not a valid date in ``date_fmt``.
    """
    opening, low, high, closing = _match(_interval_pattern(_date_pattern(date_fmt)), s)
    low_value = pd.to_datetime(low, format=date_fmt)
    high_value = pd.to_datetime(high, format=date_fmt)
    return _range(col, opening, low_value, high_value, closing)
