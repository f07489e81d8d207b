"""Comparators: construction checks, printable forms, children, texts and value generators."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.base import Nominal
from fabrikon.metadata.rules.comparator import (
    ComparatorOneToMany,
    ComparatorOneToOne,
    Equals,
    GreaterThan,
    IsIn,
    LowerThan,
    ValueRange,
    add_random,
    random_between,
)
from fabrikon.metadata.rules.function import Function
from fabrikon.metadata.rules.node import Column, Value
from fabrikon.metadata.value.continuous import Float, Integer

A, B = Column("a"), Column("b")
N = 300


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda: ComparatorOneToOne(5, A), ValueError, "^Given values must be GenericRules, given v1=5 has type int.$"),
        (lambda: Equals(A, "x"), ValueError, "^Given values must be GenericRules, given v2=x has type str.$"),
        (lambda: ComparatorOneToMany(5, (A,)), TypeError, "'v2'.*expected list, got tuple"),
        (
            lambda: IsIn(A, [A, 3]),
            ValueError,
            r"^Given values of v2 must be List\[GenericRule\], given v2=\[Column\('a'\), 3\]$",
        ),
        (lambda: ValueRange(A, (Value(1), Value(2))), TypeError, "'v2'.*expected list, got tuple"),
        (lambda: ValueRange(A, [Value(1)]), ValueError, "two values for v2, given 1$"),
        (lambda: ValueRange(A, [Value(1)] * 3), ValueError, "two values for v2, given 3$"),
    ],
)
def test_construction_refuses_bad_operands(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_printable_forms_and_children():
    one, two = Value(1), Value(2)
    bounds = [one]
    rule = ComparatorOneToMany(A, bounds)
    bounds.append(two)  # the node holds the list it was given
    assert repr(rule) == "ComparatorOneToMany(Column('a'), [Value(1), Value(2)])"
    assert rule.get_children() == [A, one, two]
    assert repr(GreaterThan(A, one, inclusive=True)) == "GreaterThan(Column('a'), Value(1))"
    assert ComparatorOneToMany(A, []).get_children() == [A]
    nested = Equals(GreaterThan(A, one), B)
    assert nested.get_children() == [A, one, B]


@pytest.mark.parametrize(
    "rule, pandas_text, sql_text",
    [
        (Equals(A, Value(3)), "(df['a'] == 3)", '("a" = 3)'),
        (GreaterThan(A, B), "(df['a'] > df['b'])", '"a" > "b"'),
        (GreaterThan(A, Value(3), 1), "(df['a'] >= 3)", '"a" >= 3'),
        (LowerThan(A, Value(3)), "(df['a'] < 3)", '"a" < 3'),
        (LowerThan(A, Value(3), inclusive=True), "(df['a'] <= 3)", '"a" <= 3'),
        (ValueRange(A, [Value(1), Value(2)]), "((1 <= df['a']) & (df['a'] <= 2))", '"a" BETWEEN 1 AND 2'),
        (
            ValueRange(A, [Value(1), Value(2)], True, False),
            "((1 <= df['a']) & (df['a'] < 2))",
            '(1 <= "a" AND "a" < 2)',
        ),
        (ValueRange(A, [Value(1), Value(2)], 0, 1), "((1 < df['a']) & (df['a'] <= 2))", '(1 < "a" AND "a" <= 2)'),
        (IsIn(A, [Value(1), Value("x")]), "(df['a'].apply(lambda x: x in [1, 'x']))", "(\"a\" IN (1, 'x'))"),
        (IsIn(A, []), "(df['a'].apply(lambda x: x in []))", '("a" IN ())'),
    ],
)
def test_texts(rule, pandas_text, sql_text):
    assert rule.to_pd_str("df") == pandas_text
    assert rule.to_sql_str() == sql_text


@pytest.mark.parametrize(
    "rule", [Equals(A, B), GreaterThan(A, B), LowerThan(A, B), IsIn(A, [B]), ValueRange(A, [B, B])]
)
def test_frame_name_must_be_exactly_text(rule):
    class Name(str):
        pass

    with pytest.raises(TypeError, match="df_name"):
        rule.to_pd_str(Name("df"))


def _generate(rule, inverse, rows):
    funcs = rule.get_augment_func(inverse, unknown_keyword=1)
    ((column, generator),) = funcs.items()
    values = [generator(row) for row in rows]
    frame = pd.DataFrame(rows, index=range(len(rows)))
    frame[column] = pd.Series(values, dtype=object)
    return frame, values


CONSTANT_CASES = [
    (GreaterThan(A, Value(0)), {int}),
    (GreaterThan(A, Value(0), inclusive=True), {int}),
    (GreaterThan(A, Value(1)), {int}),
    (GreaterThan(A, Value(-10)), {int}),
    (GreaterThan(A, Value(2.5)), {float}),
    (GreaterThan(A, Value(0.0), inclusive=True), {float}),
    (GreaterThan(A, Value(np.int64(5))), {np.int64}),
    (GreaterThan(Value(5), A, inclusive=True), {int}),
    (LowerThan(A, Value(5)), {int}),
    (LowerThan(A, Value(0), inclusive=True), {int}),
    (LowerThan(Value(1.0), A), {float}),
    (ValueRange(A, [Value(0), Value(10)]), {int}),
    (ValueRange(A, [Value(0), Value(1)], False, True), {int}),
    (ValueRange(A, [Value(5), Value(5)]), {int}),
    (ValueRange(A, [Value(1.0), Value(2.0)], True, False), {float}),
    (ValueRange(A, [Value(0.5), Value(2.5)], low_inclusive=False), {float}),
    (ValueRange(A, [Value(-np.inf), Value(0.0)], high_inclusive=False), {float}),
    (Equals(A, Value(3)), {int}),
    (Equals(Value(0.0), A), {float}),
    (Equals(A, Value("NA")), {str}),
    (Equals(A, Value(True)), {bool}),
    (Equals(A, Value(pd.Timestamp("2020-01-01"))), {pd.Timestamp}),
    (IsIn(A, [Value("NA"), Value("NA_")]), {str}),
    (IsIn(A, [Value(1), Value("a"), Value(2.5)]), {int, str, float}),
]


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("rule, types", CONSTANT_CASES)
def test_generated_values_satisfy_or_break_the_rule_and_keep_their_kind(rule, types, inverse, pandas_mask):
    frame, values = _generate(rule, inverse, [{"b": "NA__"}] * N)
    holds = pandas_mask(rule, frame)
    assert (holds != inverse).all(), frame[holds == inverse]
    assert {type(v) for v in values} <= types


def test_real_ranges_spread_over_the_range_and_whole_ranges_reach_both_included_ends():
    _, real = _generate(ValueRange(A, [Value(1.0), Value(2.0)], True, False), False, [{}] * N)
    assert len(set(real)) == N
    _, whole = _generate(ValueRange(A, [Value(0), Value(3)]), False, [{}] * N)
    assert set(whole) == {0, 1, 2, 3}
    _, chosen = _generate(IsIn(A, [Value(1), Value("a"), Value(2.5)]), False, [{}] * N)
    assert set(chosen) == {1, "a", 2.5}


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize(
    "rule, other",
    [
        (GreaterThan(A, B), [0, 1, -3, 7, 0.5, -0.0]),
        (LowerThan(B, A, inclusive=True), [0, 1, -3, 7, 2.5]),
        (GreaterThan(A, B, inclusive=True), [0, 1, 100]),
        (Equals(A, B), [0, 0.0, 1, -3, "x", "NA"]),
    ],
)
def test_generators_over_two_columns_read_the_other_column_from_the_row(rule, other, inverse, pandas_mask):
    rows = [{"b": value} for value in other] * 20
    frame, values = _generate(rule, inverse, rows)
    assert (pandas_mask(rule, frame) != inverse).all()
    assert all(type(v) is type(row["b"]) for v, row in zip(values, rows))


def test_inverted_membership_also_avoids_the_values_of_listed_columns():
    rule = IsIn(A, [Value("NA"), B])
    generator = rule.get_augment_func(True)["a"]
    assert {generator({"b": "NA_"}) for _ in range(20)} == {"NA__"}
    assert generator({}) == "NA_"


def test_missing_value_in_the_other_column_gives_a_missing_value():
    for rule in (GreaterThan(A, B), Equals(A, B)):
        _, values = _generate(rule, True, [{"b": np.nan}])
        assert np.isnan(values[0])


@pytest.mark.parametrize(
    "meta, rule, kind",
    [
        (Integer("a"), ValueRange(A, [Value(1.0), Value(4.0)], True, False), int),
        (Float("a"), ValueRange(A, [Value(1), Value(4)]), float),
        (Float("a"), GreaterThan(A, Value(5)), float),
        (Integer("a"), LowerThan(A, Value(2.5)), int),
        (Float("a"), Equals(A, Value(3)), float),
        (Nominal("a", categories=["red", "blue"]), Equals(A, Value("red")), str),
    ],
)
def test_the_column_meta_decides_between_whole_and_real_numbers(meta, rule, kind, pandas_mask):
    rule.set_meta({"a": meta})
    for inverse in (False, True):
        frame, values = _generate(rule, inverse, [{}] * 50)
        assert (pandas_mask(rule, frame) != inverse).all()
        if isinstance(rule, Equals) and not inverse:
            continue  # equality gives the constant itself
        assert {type(v) for v in values} == {kind}
        if kind is str:
            assert set(values) == {"blue"}  # another known category


@pytest.mark.parametrize(
    "rule, message",
    [
        (ValueRange(A, [Value(5), Value(5)], low_inclusive=False), "No whole number"),
        (ValueRange(A, [Value(1), Value(2)], False, False), "No whole number"),
        (ValueRange(A, [Value(2.0), Value(1.0)]), "No number"),
        (GreaterThan(A, Value(np.inf)), "Cannot generate a value above"),
    ],
)
def test_generators_of_rules_no_value_can_satisfy_raise(rule, message):
    generator = rule.get_augment_func(False)["a"]
    with pytest.raises(ValueError, match=message):
        generator({})


@pytest.mark.parametrize(
    "rule",
    [
        GreaterThan(A, Value("x")),
        LowerThan(A, Value(pd.Timestamp("2020-01-01"))),
        GreaterThan(Value(1), Value(2)),
        ValueRange(A, [Value("a"), Value("b")]),
        ValueRange(Value(1), [Value(1), Value(2)]),
        Equals(Value(1), Value(1)),
        IsIn(A, [B]),
        IsIn(Value(1), [Value(1)]),
    ],
)
def test_rules_without_generator_give_an_empty_dict(rule):
    assert rule.get_augment_func(False) == {} and rule.get_augment_func(True) == {}


class _Recorder(Function):
    def __init__(self, result):
        self.result = result
        self.calls = []
        super().__init__()

    def get_augment_func(self, inverse, **kwargs):
        self.calls.append((inverse, kwargs))
        return self.result


@pytest.mark.parametrize(
    "make, asked",
    [
        (lambda f: Equals(f, Value(3)), True),
        (lambda f: GreaterThan(f, Value(3)), True),
        (lambda f: LowerThan(Value(3), f), True),
        (lambda f: GreaterThan(Value(3), f), False),
        (lambda f: LowerThan(f, Value(3)), False),
    ],
)
def test_function_nodes_compared_with_a_constant_are_asked_for_generators(make, asked):
    result = {"c": lambda row: 1}
    function = _Recorder(result)
    found = make(function).get_augment_func(True, extra=1)
    assert (found is result, function.calls) == ((True, [(True, {"value": 3})]) if asked else (False, []))
    assert Equals(_Recorder(None), Value(3)).get_augment_func(False) is None
    with pytest.raises(TypeError, match="Expected dict, got list"):
        GreaterThan(_Recorder([]), Value(3)).get_augment_func(False)


def test_generators_read_the_operands_when_called():
    constant = Value(3)
    generator = Equals(A, constant).get_augment_func(False)["a"]
    constant.value = 4
    assert generator({}) == 4


@pytest.mark.parametrize(
    "x, allowed",
    [
        (1, {0}),
        (0, {0}),
        (0.0, {0}),
        (-5, set(range(5))),
        (3.0, {0, 1, 2}),
    ],
)
def test_add_random_whole(x, allowed):
    values = {add_random(x) for _ in range(200)}
    assert values == allowed and all(type(v) is int for v in values)


def test_add_random_and_random_between_ranges_and_repeatability():
    reals = [add_random(-2.5) for _ in range(200)] + [add_random(0.5) for _ in range(200)]
    assert all(type(v) is float and 0 <= v < 2.5 for v in reals)
    assert np.isnan(add_random(float("nan")))
    assert {random_between(1, 4) for _ in range(200)} == {1, 2, 3}
    assert all(1 <= random_between(1, 2.5) < 2.5 for _ in range(100))
    assert isinstance(random_between(1.5, 4), float)
    with pytest.raises(ValueError):
        random_between(3, 3)
    draws = []
    for _ in range(2):
        np.random.seed(7)  # noqa: NPY002 - the helpers draw from the process-wide state
        draws.append((add_random(10.5), random_between(0, 100)))
    assert draws[0] == draws[1]
