"""The case rule: construction, normalisation, SQL text run in SQLite, and case arithmetic."""

from __future__ import annotations

import math

import pandas as pd
import pytest

from fabrikon.metadata.rules.case import CaseWhen
from fabrikon.metadata.rules.comparator import Equals, GreaterThan, LowerThan
from fabrikon.metadata.rules.function import Operation
from fabrikon.metadata.rules.logic import And, IsNull, Not
from fabrikon.metadata.rules.node import Column, Value

A, D = Column("a"), Column("d")
P, Q, R = GreaterThan(A, Value(5)), IsNull(D), LowerThan(A, Value(3))
X, Y, Z = Value(100), Value(10), Value(-1)
IMPOSSIBLE = And([IsNull(A), Not(IsNull(A))])


@pytest.fixture
def table() -> pd.DataFrame:
    return pd.DataFrame(
        {"id": range(8), "a": [0, 2, 4, 6, 8, 0, 7, 3], "d": [1.0, None, 2.0, None, 3.0, None, 4.0, 5.0]}
    )


def _case_values(sql_query, table, rule):
    return [row[1] for row in sql_query(table, 'SELECT "id", ' + rule.to_sql_str() + ' FROM t ORDER BY "id"')]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (((P,), [X]), {}, TypeError, "'when'.*expected list, got tuple"),
        ((None, [X]), {}, TypeError, "'when'.*expected list, got NoneType"),
        (([P], type("L", (list,), {})([X])), {}, TypeError, "'then'.*expected list, got L"),
        (([P, 3], [X, Y]), {}, ValueError, "^Argument when must be a list of GenericRules$"),
        (([P], [3]), {}, ValueError, "^Argument then must be a list of GenericRules$"),
        (
            ([P], [X]),
            {"else_value": 0},
            ValueError,
            "^Argument else_value must be None or GenericRules, given <class 'int'>$",
        ),
        (([P, Q], [X]), {}, ValueError, "^Lengths of when and then must be equal$"),
        (([], []), {"else_value": Z}, ValueError, "^Can't create an empty CASE statement$"),
        (([IMPOSSIBLE], [X]), {"else_value": Z}, ValueError, "when predicates are all non-consistent"),
    ],
)
def test_construction_checks(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        CaseWhen(*args, **kwargs)


def test_sql_text_and_values_in_sqlite(table, sql_query):
    rule = CaseWhen([P, Q], [X, A], else_value=Z)
    assert rule.to_sql_str() == 'CASE\n\tWHEN "a" > 5 THEN 100\n\tWHEN "d" IS NULL THEN "a"\n\tELSE -1\nEND'
    assert CaseWhen([P], [X]).to_sql_str() == 'CASE\n\tWHEN "a" > 5 THEN 100\nEND'
    expected = [100 if a > 5 else (a if math.isnan(d) else -1) for a, d in zip(table["a"], table["d"])]
    assert _case_values(sql_query, table, rule) == expected


def test_inconsistent_branches_are_dropped_with_their_values():
    when, then = [P, IMPOSSIBLE, Q], [X, Y, Z]
    rule = CaseWhen(when, then)
    assert (rule.when, rule.then, len(rule)) == ([P, Q], [X, Z], 2)
    assert (when, then) == ([P, IMPOSSIBLE, Q], [X, Y, Z])


def test_nested_case_in_a_then_value_keeps_its_meaning(table, sql_query):
    nested = CaseWhen([Q], [Value(1)])
    rule = CaseWhen([P, Equals(A, Value(0))], [nested, Value(2)], else_value=Value(3))
    # rows where P holds and the nested rule has no branch get no value, as the nested rule gives none
    expected = [
        (1 if math.isnan(d) else None) if a > 5 else (2 if a == 0 else 3) for a, d in zip(table["a"], table["d"])
    ]
    assert _case_values(sql_query, table, rule) == expected
    with_else = CaseWhen([P], [CaseWhen([Q], [Value(1)], else_value=Value(2))], else_value=Value(3))
    assert len(with_else) == 3
    assert repr(with_else.when[1]) == "And([GreaterThan(Column('a'), Value(5)), Not(IsNull(Column('d')))])"
    expected = [(1 if math.isnan(d) else 2) if a > 5 else 3 for a, d in zip(table["a"], table["d"])]
    assert _case_values(sql_query, table, with_else) == expected


def test_case_as_else_value_is_merged():
    rule = CaseWhen([P], [X], else_value=CaseWhen([Q], [Y], else_value=Z))
    assert (rule.when, rule.then, rule.else_value) == ([P, Q], [X, Y], Z)
    assert [type(n).__name__ for n in rule.else_pred.arguments] == ["Not", "Not"]
    assert [n.argument for n in rule.else_pred.arguments] == [P, Q]
    assert CaseWhen([P], [X], else_value=CaseWhen([Q], [Y])).else_value is None


def test_else_predicate():
    single = CaseWhen([P], [X])
    assert isinstance(single.else_pred, Not) and single.else_pred.argument is P
    assert single.else_pred is single.else_pred
    assert CaseWhen([Not(P)], [X]).else_pred is P
    several = CaseWhen([P, Q], [X, Y]).else_pred
    assert isinstance(several, And) and [n.argument for n in several.arguments] == [P, Q]


def test_iteration_children_equality_and_printable_form():
    rule = CaseWhen.from_tuple([(P, X), (Q, Y)], else_value=Z)
    assert list(rule.to_list()) == [(P, X), (Q, Y)]
    assert list(rule)[-1] == (rule.else_pred, Z)
    assert rule.get_children() == [A, P.v2, D, X, Y, Z]
    assert rule == CaseWhen([P, Q], [X, Y], else_value=Z) and rule != CaseWhen([P, Q], [X, Y]) and rule != "x"
    with pytest.raises(TypeError):
        hash(rule)
    assert repr(CaseWhen([P], [X])).endswith("], else_value=None)")
    with pytest.raises(ValueError, match="too many values"):
        CaseWhen.from_tuple([(P, X, Y)])
    with pytest.raises(NotImplementedError):
        rule.to_pd_str("df")
    with pytest.raises(TypeError, match="df_name"):
        rule.to_pd_str(5)


def test_sum_of_case_rules_pairs_every_branch(table, sql_query):
    left = CaseWhen([P, Q], [X, A], else_value=Z)
    right = CaseWhen([R], [Y], else_value=Value(20))
    total = left + right
    assert len(total) == 3 * 2 and total.else_value is None
    assert [w.arguments for w in total.when[:2]] == [[P, R], [P, right.else_pred]]
    assert all(isinstance(t, Operation) and t.func_name == "SUM" for t in total.then)
    left_values = [100 if a > 5 else (a if math.isnan(d) else -1) for a, d in zip(table["a"], table["d"])]
    right_values = [10 if a < 3 else 20 for a in table["a"]]
    assert _case_values(sql_query, table, total) == [x + y for x, y in zip(left_values, right_values)]

    swapped = right + left
    assert [w.arguments for w in swapped.when[:2]] == [[R, P], [R, Q]]
    no_else = CaseWhen([P], [X]) + CaseWhen([R], [Y])
    assert len(no_else) == 1
    assert left.operation_case_when(right, "MULTIPLY").then[0].func_name == "MULTIPLY"


def test_operation_with_other_rules():
    rule = CaseWhen([P, Q], [X, Y], else_value=Z)
    others = [Value(1), Value(2)]
    plain = rule.operation_other_rule(others, "SUM")
    transposed = rule.operation_other_rule_transposed(others, "SUM")
    assert plain.when == [P, Q] and [t.arguments for t in plain.then] == [[X, *others], [Y, *others]]
    assert transposed.else_value.arguments == [*others, Z]
    assert [t.arguments for t in CaseWhen([P], [X]).operation_other_rule([], "SUM").then] == [[X]]
    assert CaseWhen([P], [X]).operation_other_rule(others, "SUM").else_value is None
    with pytest.raises(TypeError, match="'others'.*expected list, got tuple"):
        rule.operation_other_rule(tuple(others), "SUM")
    with pytest.raises(TypeError, match="'operator'.*expected str, got NoneType"):
        rule.operation_case_when(rule, None)
    with pytest.raises(AssertionError):
        rule.operation_other_rule([rule], "SUM")
