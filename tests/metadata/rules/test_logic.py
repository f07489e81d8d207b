"""Logic nodes: negation, missing-value test, minus, and the conjunction and disjunction with their generator merge."""

from __future__ import annotations

import logging
import sqlite3

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.base import Nominal
from fabrikon.metadata.rules.comparator import Equals, GreaterThan
from fabrikon.metadata.rules.logic import And, IsNull, LogicComparator, Negate, Not, Or
from fabrikon.metadata.rules.node import Column, GenericRule, UnhappyFlowNode, Value
from fabrikon.metadata.value.continuous import Float

A, B, C = Column("a"), Column("b"), Column("c")


class _Counting(GenericRule):
    """A rule that hands out a fixed generator for one column and counts the requests."""

    def __init__(self, column, value):
        self.column, self.value, self.asked = column, value, []
        super().__init__()

    def get_augment_func(self, inverse, **kwargs):
        self.asked.append((inverse, kwargs))
        return {self.column: lambda row: self.value}

    def to_pd_str(self, df_name):
        return "P" + self.column

    def to_sql_str(self):
        return "S" + self.column

    def get_children(self):
        return [self]


def test_double_negation_is_removed_one_level_at_a_time():
    inner = Not(A)
    assert Not.init_check_double_neg(inner) is A
    assert Not.init_check_double_neg(Not(inner)) is inner
    made = Not.init_check_double_neg(IsNull(A))
    assert isinstance(made, Not) and isinstance(made.argument, IsNull)


@pytest.mark.parametrize(
    "rule, pandas_text, sql_text",
    [
        (Not(Not(A)), "(~(~df['a']))", 'NOT NOT "a"'),
        (IsNull(A), "(df['a'].isna())", '"a" IS NULL'),
        (Negate(A), "(-df['a'])", '-"a"'),
        (Negate(Value(-5)), "(--5)", "- -5"),
        (
            And([Equals(A, Value(1)), Or([B, C])]),
            "((df['a'] == 1) & (df['b'] | df['c']))",
            '(("a" = 1) AND ("b" OR "c"))',
        ),
        (And([None, A]), "(df['a'])", '("a")'),
    ],
)
def test_texts(rule, pandas_text, sql_text):
    assert rule.to_pd_str("df") == pandas_text
    assert rule.to_sql_str() == sql_text


def test_minus_before_a_negative_number_does_not_start_an_sql_comment():
    with sqlite3.connect(":memory:") as connection:
        assert connection.execute("SELECT " + Negate(Value(-5)).to_sql_str() + ", 1").fetchone() == (5, 1)


def test_printable_forms_and_children():
    class Missing(IsNull):
        pass

    assert repr(IsNull(A)) == "IsNull(Column('a'))" and repr(Missing(A)) == "Missing(Column('a'))"
    one = Value(1)
    assert repr(And([A, one])) == "And([Column('a'), Value(1)])"
    assert Not(Not(A)).get_children() == [A]
    assert And([Equals(A, one), GreaterThan(B, Value(2))]).get_children()[:3] == [A, one, B]


@pytest.mark.parametrize(
    "build, operands",
    [
        (lambda: And([A, B, A]), [A, B]),
        (lambda: And([And([A, B]), C]), [A, B, C]),
        (lambda: Or([Or([A, B]), C]), [A, B, C]),
        (lambda: And((A, B)), [A, B]),
        (lambda: And([None, UnhappyFlowNode("no rule for x"), A]), [A]),
        (lambda: Or(And([A, B])), [A, B]),
    ],
)
def test_construction_cleans_and_flattens(build, operands):
    assert build().arguments == operands


def test_nested_node_of_the_other_kind_stays_one_operand():
    rule = And([Or([A, B]), C])
    assert rule.arguments[0].arguments == [A, B]
    assert rule.to_pd_str("df") == "((df['a'] | df['b']) & df['c'])"


@pytest.mark.parametrize("arguments", [[], [None], [None, UnhappyFlowNode()]])
def test_empty_operand_list_is_refused(arguments):
    for kind in (And, Or):
        with pytest.raises(ValueError, match="^Given empty list of arguments$"):
            kind(arguments)


def test_base_checks():
    with pytest.raises(TypeError, match="arguments"):
        LogicComparator((A,))
    with pytest.raises(NotImplementedError):
        LogicComparator([A]).to_pd_str("df")
    counting = _Counting("a", 1)
    with pytest.raises(TypeError, match="df_name"):
        And([counting]).to_pd_str(None)


def test_every_operand_is_written_even_one_that_is_false():
    class Falsy(_Counting):
        def __bool__(self):
            return False

    rule = And([_Counting("a", 1), Falsy("b", 2)])
    assert rule.to_pd_str("df") == "(Pa & Pb)" and rule.to_sql_str() == "(Sa AND Sb)"


def test_not_flips_inverse_and_passes_keywords_on():
    counting = _Counting("a", 1)
    Not(counting).get_augment_func(True, extra=2)
    Not(Not(counting)).get_augment_func(True)
    assert counting.asked == [(False, {"extra": 2}), (True, {})]


def test_is_null_generators(caplog):
    rule = IsNull(And([Equals(Value(1), A), B]))
    with caplog.at_level(logging.WARNING, logger="fabrikon.metadata.rules"):
        funcs = rule.get_augment_func(False)
    assert list(funcs) == ["a"] and np.isnan(funcs["a"]({}))
    assert [r.getMessage() for r in caplog.records] == ["Unable to generate null for Value(1)"]
    assert IsNull(Value(1)).get_augment_func(True) == {}

    anything = IsNull(A).get_augment_func(True)["a"]
    assert {anything({}) for _ in range(3000)} == set(range(100))


@pytest.mark.parametrize(
    "meta, check",
    [
        (Nominal("a", categories=["red", "blue"]), lambda v: v in ("red", "blue")),
        (Float("a"), lambda v: type(v) is float),
    ],
)
def test_inverted_is_null_gives_a_value_of_the_column_kind(meta, check):
    rule = Not(IsNull(A))
    rule.set_meta({"a": meta})
    generator = rule.get_augment_func(False)["a"]
    assert all(check(generator({})) for _ in range(50))


@pytest.mark.parametrize(
    "operands, expected",
    [
        ([Not(IsNull(A)), Equals(A, Value("x"))], "x"),
        ([Equals(A, Value("x")), Not(IsNull(A))], "x"),
        ([Not(Equals(A, Value("x"))), Not(IsNull(A))], "NA"),
        ([Not(IsNull(A)), Not(Equals(A, Value("x")))], "NA"),
        ([Equals(A, Value("x")), Equals(A, Value("y"))], "y"),
    ],
)
def test_merge_priority_on_a_shared_column(operands, expected):
    for kind in (And, Or):
        generator = kind(operands).get_augment_func(False)["a"]
        assert generator({}) == expected


def test_merge_asks_each_operand_once_unless_columns_overlap():
    first, second = _Counting("a", 1), _Counting("b", 2)
    funcs = And([first, second]).get_augment_func(True, ignored=1)
    assert {k: f({}) for k, f in funcs.items()} == {"a": 1, "b": 2}
    assert first.asked == second.asked == [(True, {})]
    third = _Counting("a", 3)
    funcs = Or([first, third]).get_augment_func(False)
    assert funcs["a"]({}) == 3 and len(first.asked) == 3 and len(third.asked) == 2


def test_merge_refuses_an_operand_without_a_dict():
    class NoDict(_Counting):
        def get_augment_func(self, inverse, **kwargs):
            return None

    with pytest.raises(TypeError, match="Expected dict, got NoneType"):
        And([NoDict("a", 1)]).get_augment_func(False)


def test_generated_rows_satisfy_a_conjunction_and_break_it_inverted(pandas_mask):
    rule = And([GreaterThan(A, Value(0)), Equals(B, Value("x")), Not(IsNull(C))])
    for inverse in (False, True):
        funcs = rule.get_augment_func(inverse)
        frame = pd.DataFrame([{k: f({}) for k, f in funcs.items()} for _ in range(100)])
        assert (pandas_mask(rule, frame) != inverse).all()
