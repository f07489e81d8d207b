"""A rule's pandas text and its SQL text select the same rows of one table."""

from __future__ import annotations

import pandas as pd
import pytest

from fabrikon.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from fabrikon.metadata.rules.logic import And, IsNull, Negate, Not, Or
from fabrikon.metadata.rules.node import Column, Value
from fabrikon.metadata.rules.parse import parse_float_interval

A, B, C, D = Column("a"), Column("b"), Column("colour name"), Column("d")


@pytest.fixture
def table() -> pd.DataFrame:
    """No missing values except in ``d``, the column the null test reads."""
    return pd.DataFrame(
        {
            "id": range(12),
            "a": [0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -2, 10],
            "b": [0.5, 1.5, 2.0, 2.5, 3.0, -0.5, 4.0, 1.0, 0.0, 2.2, 3.3, 1.1],
            "colour name": ["red", "blue", "it's", "red", "green", "blue", "red", "it's", "x", "red", "blue", "-- no"],
            "d": [1.0, None, 3.0, None, 5.0, 6.0, None, 8.0, 9.0, None, 11.0, 12.0],
        }
    )


RULES = [
    And(
        [
            Or([Equals(C, Value("red")), IsIn(C, [Value("it's"), Value("-- no")])]),
            Not(GreaterThan(A, Value(6))),
            LowerThan(Negate(A), Value(-1), inclusive=True),
            Or([IsNull(D), GreaterThan(B, Value(2.0), inclusive=True)]),
        ]
    ),
    Or(
        [
            ValueRange(B, [Value(0.5), Value(2.5)], low_inclusive=False),
            And([ValueRange(A, [Value(-2), Value(0)]), Not(IsNull(D))]),
            Not(Or([Equals(A, B), LowerThan(A, Negate(Value(-8)))])),
        ]
    ),
    And(
        [
            parse_float_interval("b", "[1, 3)"),
            Not(IsIn(C, [Value("blue"), Value("green")])),
            Equals(Negate(A), Value(-3)),
        ]
    ),
    Or([GreaterThan(A, B), IsNull(D), Not(ValueRange(A, [Value(1), Value(5)]))]),
]


@pytest.mark.parametrize("rule", RULES)
def test_pandas_text_and_sql_text_select_the_same_rows(rule, table, pandas_mask, sql_query):
    expected = table.loc[pandas_mask(rule, table), "id"].tolist()
    found = [row[0] for row in sql_query(table, 'SELECT "id" FROM t WHERE ' + rule.to_sql_str() + ' ORDER BY "id"')]
    assert found == expected
    assert 0 < len(expected) < len(table)
