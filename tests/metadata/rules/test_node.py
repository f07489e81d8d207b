"""Rule leaves: safe SQL and pandas texts, leaf children, and what every node inherits."""

from __future__ import annotations

import datetime

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.rules.comparator import Equals, GreaterThan, IsIn, ValueRange
from fabrikon.metadata.rules.logic import And, Not, Or
from fabrikon.metadata.rules.node import Column, GenericRule, Value, pd_literal, sql_literal

HOSTILE_NAMES = ['it\'s "quoted"', "a; DROP TABLE t; --", "x /* y */ z", "plain"]
HOSTILE_VALUES = ["o'clock", "'; DROP TABLE t; --", 'say "hi" /* not a comment */', "-- trailing"]


@pytest.fixture
def hostile_frame() -> pd.DataFrame:
    rows = {"id": list(range(8))}
    for i, name in enumerate(HOSTILE_NAMES):
        rows[name] = [HOSTILE_VALUES[(i + k) % 4] for k in range(8)]
    rows["n"] = [1.5, -2, 3, 4, 5, 6, 7, 8]
    return pd.DataFrame(rows)


def test_hostile_names_and_values_stay_identifiers_and_literals(hostile_frame, pandas_mask, sql_query):
    rule = And(
        [
            Or([Equals(Column(name), Value(value)) for name, value in zip(HOSTILE_NAMES, HOSTILE_VALUES)]),
            IsIn(Column(HOSTILE_NAMES[1]), [Value(v) for v in HOSTILE_VALUES[1:]]),
            Not(GreaterThan(Column("n"), Value(7))),
            ValueRange(Column("n"), [Value(-2), Value(6.5)]),
        ]
    )
    expected = hostile_frame.loc[pandas_mask(rule, hostile_frame), "id"].tolist()
    # sqlite3 refuses a text with a second statement, and a comment or broken quote would change the rows
    found = sql_query(hostile_frame, 'SELECT "id" FROM t WHERE ' + rule.to_sql_str() + ' ORDER BY "id"')
    assert [row[0] for row in found] == expected
    assert 0 < len(expected) < len(hostile_frame)
    assert sql_query(hostile_frame, "SELECT count(*) FROM t") == [(8,)]


@pytest.mark.parametrize(
    "value, sql, pandas_text",
    [
        (3, "3", "3"),
        (np.int64(-4), "-4", "-4"),
        (2.5, "2.5", "2.5"),
        (np.float64(0.25), "0.25", "0.25"),
        (True, "TRUE", "True"),
        (np.bool_(False), "FALSE", "False"),
        ("it's", "'it''s'", '"it\'s"'),
        (None, "NULL", "None"),
        (float("nan"), "NULL", "float('nan')"),
        (float("-inf"), None, "float('-inf')"),
        (pd.Timestamp("2020-01-31"), "'2020-01-31 00:00:00'", "pd.Timestamp('2020-01-31T00:00:00')"),
        (np.datetime64("2020-01-31"), "'2020-01-31 00:00:00'", "pd.Timestamp('2020-01-31T00:00:00')"),
        (datetime.date(2020, 1, 31), "'2020-01-31 00:00:00'", "pd.Timestamp('2020-01-31T00:00:00')"),
    ],
)
def test_literals(value, sql, pandas_text):
    if sql is None:
        with pytest.raises(ValueError, match="infinite"):
            sql_literal(value)
    else:
        assert sql_literal(value) == sql
    assert pd_literal(value) == pandas_text
    back = eval(pandas_text, {"pd": pd})
    if isinstance(value, (datetime.date, np.datetime64)):
        assert back == pd.Timestamp(value)
    else:
        assert back == value or (pd.isna(back) and pd.isna(value))


def test_values_without_literal_are_refused():
    with pytest.raises(TypeError, match="SQL literal"):
        Value([1, 2]).to_sql_str()
    with pytest.raises(TypeError, match="pandas expression"):
        Value(object()).to_pd_str("df")


def test_leaf_texts_children_and_argument_checks():
    column, value = Column("a b"), Value("x")
    assert column.to_pd_str("df") == "df['a b']" and column.to_sql_str() == '"a b"'
    assert value.to_pd_str(df_name="df") == "'x'" and value.to_sql_str() == "'x'"
    # leaves hand out a new list on each call: comparators extend what they get
    assert column.get_children() == [column] and column.get_children() is not column.get_children()
    Equals(column, value).get_children()
    assert column.get_children() == [column]
    with pytest.raises(TypeError, match="column_name"):
        Column(np.str_("a"))
    with pytest.raises(TypeError, match="df_name"):
        column.to_pd_str(None)


def test_set_meta_reaches_every_rule_of_a_tree():
    low, high, column = Value(1), Value(2), Column("a")
    rule = And([ValueRange(column, [low, high]), Not(Equals(column, Value(3)))])
    meta = {"a": object()}
    rule.set_meta(meta)
    assert all(node.df_meta is meta for node in (rule, low, high, column, rule.arguments[1].argument))
    assert GenericRule().get_augment_func(inverse=True) == {}
