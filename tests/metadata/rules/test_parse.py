"""Interval texts turned into range rules."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.rules.comparator import ValueRange
from fabrikon.metadata.rules.node import Column
from fabrikon.metadata.rules.parse import parse_date_interval, parse_float_interval


def _ends(rule):
    low, high = rule.v2
    return low.value, high.value, rule.low_inclusive, rule.high_inclusive


@pytest.mark.parametrize(
    "text, ends",
    [
        ("[1, 2]", (1.0, 2.0, True, True)),
        ("(1, 2)", (1.0, 2.0, False, False)),
        ("[1, 2)", (1.0, 2.0, True, False)),
        ("(1.5, 2e1]", (1.5, 20.0, False, True)),
        ("  [1,2]  ", (1.0, 2.0, True, True)),
        ("[ 1 , 2 ]", (1.0, 2.0, True, True)),
        ("[1, 2] and more", (1.0, 2.0, True, True)),
        ("[1, 2]abc", (1.0, 2.0, True, True)),
        ("[-inf, 1e3)", (-math.inf, 1000.0, True, False)),
        ("[5, 1]", (5.0, 1.0, True, True)),
    ],
)
def test_number_intervals(text, ends):
    rule = parse_float_interval("price", text)
    assert isinstance(rule, ValueRange) and isinstance(rule.v1, Column) and rule.v1.column_name == "price"
    assert _ends(rule) == ends
    assert all(type(v) is float for v in ends[:2])


@pytest.mark.parametrize(
    "text, message",
    [
        ("1, 2", "^Can't match given string '1, 2'$"),
        ("  [  1, 2]", r"^Can't match given string '\[  1, 2\]'$"),
        ("[1, 2]x)", "could not convert string to float: '2]x'"),
        ("[1,2,3]", r"^Can't match given string '\[1,2,3\]'$"),
        ("[nan, 2]", "must be a number"),
    ],
)
def test_bad_number_intervals(text, message):
    with pytest.raises(ValueError, match=message):
        parse_float_interval("a", text)


@pytest.mark.parametrize(
    "call",
    [
        # Texts that once made the matcher backtrack over every split (minutes at these sizes).
        lambda: parse_float_interval("a", "[" + ",." * 400),
        lambda: parse_float_interval("a", "[" + "1" * 20_000 + "," + "2" * 20_000),
        lambda: parse_date_interval("a", "[" + "1" * 20_000 + ",", "%Y%m%d"),
        lambda: parse_date_interval("a", "[" + "1" * 20_000 + "," + "1" * 20_000 + "x", "%Y%m%d%H%M%S"),
    ],
)
def test_long_texts_are_refused_without_backtracking(call):
    with pytest.raises(ValueError, match="^Can't match given string"):
        call()


def test_adjacent_date_directives():
    rule = parse_date_interval("day", "[20200101, 20201231)", "%Y%m%d")
    assert _ends(rule) == (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-12-31"), True, False)


@pytest.mark.parametrize(
    "call",
    [
        lambda: parse_float_interval(np.str_("a"), "[1, 2]"),
        lambda: parse_float_interval("a", None),
        lambda: parse_date_interval("a", "[2020-01-01, 2020-01-02]", date_fmt=None),
    ],
)
def test_arguments_must_be_exactly_text(call):
    with pytest.raises(TypeError, match="expected str"):
        call()


@pytest.mark.parametrize(
    "text, date_fmt, ends",
    [
        ("(2020-01-01, 2020-12-31]", "%Y-%m-%d", ("2020-01-01", "2020-12-31", False, True)),
        ("[01.02.2020, 03.02.2020)", "%d.%m.%Y", ("2020-02-01", "2020-02-03", True, False)),
        ("[2020-01-01 (10), 2020-01-01 (12)]", "%Y-%m-%d (%H)", ("2020-01-01 10:00", "2020-01-01 12:00", True, True)),
    ],
)
def test_date_intervals(text, date_fmt, ends):
    low, high, low_inclusive, high_inclusive = _ends(parse_date_interval("day", text, date_fmt))
    assert (low, high) == (pd.Timestamp(ends[0]), pd.Timestamp(ends[1]))
    assert (low_inclusive, high_inclusive) == ends[2:]
    assert isinstance(low, pd.Timestamp)


@pytest.mark.parametrize(
    "text, date_fmt, error, message",
    [
        # characters of the format stand for themselves: the point is no wildcard
        ("[01x02x2020, 03.02.2020]", "%d.%m.%Y", ValueError, "Can't match given string"),
        ("[01 Feb 2020, 03 Feb 2020]", "%d %b %Y", ValueError, "Can't match given string"),
        ("[2020-13-01, 2020-12-31]", "%Y-%m-%d", ValueError, "month must be in 1..12|doesn't match format"),
    ],
)
def test_bad_date_intervals(text, date_fmt, error, message):
    with pytest.raises(error, match=message):
        parse_date_interval("day", text, date_fmt)
