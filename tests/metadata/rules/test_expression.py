"""Derived columns: texts, application on frames, and refusal of anything but arithmetic over columns."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.rules.expression import Expression
from fabrikon.metadata.rules.node import Column


@pytest.fixture
def frame() -> pd.DataFrame:
    rng = np.random.default_rng(3)
    return pd.DataFrame(
        {
            "price": rng.uniform(1, 10, 20).round(2),
            "quantity": rng.integers(1, 5, 20),
            "unit cost": rng.uniform(0, 1, 20),
            "kind": rng.choice(["a", "b"], 20),
        }
    )


def test_columns_are_computed_and_the_input_is_left_alone(frame):
    before = frame.copy()
    rules = [
        Expression(Column("total"), "price * quantity"),
        Expression(Column("margin per unit"), "price - `unit cost` + sqrt(quantity) * 0"),
        Expression(Column("price"), "total / quantity + 1"),  # overwrites, and reads a column made above
        Expression(Column("flag"), "(kind == 'a') & (total > 10) | ~(quantity >= 2)"),
    ]
    result = frame
    for rule in rules:
        result = rule.apply(result)
    pd.testing.assert_frame_equal(frame, before)
    assert list(result.columns) == ["price", "quantity", "unit cost", "kind", "total", "margin per unit", "flag"]
    np.testing.assert_allclose(result["total"], before["price"] * before["quantity"])
    np.testing.assert_allclose(result["margin per unit"], before["price"] - before["unit cost"])
    np.testing.assert_allclose(result["price"], before["price"] + 1)
    expected_flag = (before["kind"] == "a") & (result["total"] > 10) | ~(before["quantity"] >= 2)
    assert result["flag"].tolist() == expected_flag.tolist()


@pytest.mark.parametrize(
    "target, expr, text",
    [
        ("total", "price * quantity", "frame.eval('total = price * quantity')"),
        ("total", "kind == 'a'", "frame.eval(\"total = kind == 'a'\")"),
        (
            "unit total",
            "`unit cost` * quantity",
            "frame.assign(**{'unit total': frame.eval('`unit cost` * quantity')})",
        ),
        ("total", "quantity ** 64", "frame.eval('total = quantity ** 64.0')"),
    ],
)
def test_pandas_text_computes_what_apply_computes(frame, target, expr, text):
    rule = Expression(Column(target), expr)
    assert rule.to_pd_str("frame") == text
    evaluated = eval(text, {"frame": frame})
    pd.testing.assert_frame_equal(evaluated, rule.apply(frame))


def test_children_printable_form_and_sql():
    column = Column("total")
    rule = Expression(column, "2 * price")
    assert rule.get_children() == [column] and rule.get_children() is not rule.get_children()
    assert repr(rule) == "Expression(column=Column('total'), expr=2 * price)"
    with pytest.raises(NotImplementedError):
        rule.to_sql_str()


@pytest.mark.parametrize("expr", [None, 5, type("Text", (str,), {})("price")])
def test_expression_must_be_exactly_text(expr):
    with pytest.raises(TypeError, match="'expr'.*expected str"):
        Expression(Column("x"), expr)


# Exponents that numpy would meet with Python integers, computing the power exactly for as long as that takes.
POWERS_PAST_INT64 = [
    ("quantity ** 2 ** 100", "the exponent 2 \\*\\* 100 lies past the 64-bit integers"),
    ("quantity ** 10**20", "the exponent 10 \\*\\* 20 lies past"),
    ("price ** 100000000000000000000", "the exponent 100000000000000000000 lies past"),
    ("2 ** (quantity - 10**20)", "the exponent 10 \\*\\* 20 lies past"),
    ("quantity ** -(2**63)", "lies past the 64-bit integers"),
]

HOSTILE = [
    ("__import__('os').system('echo owned')", "only the math functions"),
    ("price.__class__", "Attribute is not allowed"),
    ("price.values[0]", "Subscript is not allowed"),
    ("quantity[0]", "Subscript is not allowed"),
    ("@secret + 1", "'@' names"),
    ("(lambda: 1)()", "only the math functions"),
    ("[price, quantity]", "List is not allowed"),
    ("price if quantity else 1", "IfExp is not allowed"),
    ("Timestamp('2020')", "only the math functions"),
    ("sqrt(x=price)", "keyword arguments"),
    ("price\nquantity", "more than one line"),
    ("total = price", "cannot be parsed"),
    ("price +", "cannot be parsed"),
    ("None", "literal None"),
    # sizes that would exhaust memory or the stack
    ("2**2**2**2**2**2", "the power 2 \\*\\* 65536 is too large"),
    ("price + (-3) ** 100000", "is too large"),
    ("'x' * 10**11", "repeated text would exceed"),
    ("10**11 * 'x'", "repeated text would exceed"),
    ("+".join(["price"] * 50_000), "longer than 10000 characters"),
    ("+".join(["price"] * 300), "nested more than 200 levels"),
    ("(" * 300 + "price" + ")" * 300, "cannot be parsed"),
    *POWERS_PAST_INT64,
]


def test_generous_sizes_still_pass(frame):
    summed = Expression(Column("x"), "+".join(["price"] * 150) + " + 2**40 + price ** 0.5").apply(frame)
    assert np.allclose(summed["x"], 150 * frame["price"] + 2.0**40 + frame["price"] ** 0.5)


@pytest.mark.parametrize("expr, message", HOSTILE)
def test_hostile_expressions_are_refused_when_built(expr, message):
    with pytest.raises(ValueError, match=message):
        Expression(Column("x"), expr)


@pytest.mark.parametrize(
    "expr, message", HOSTILE[:3] + POWERS_PAST_INT64 + [("price + list", "not columns of the frame: list")]
)
def test_hostile_expressions_are_refused_before_anything_runs(frame, monkeypatch, expr, message):
    rule = Expression(Column("x"), "price")
    rule.expr = expr  # changed after construction, checked again when applied

    def fail(*args, **kwargs):
        raise AssertionError("evaluated")

    monkeypatch.setattr(pd.DataFrame, "eval", fail)
    with pytest.raises(ValueError, match=message):
        rule.apply(frame)


@pytest.mark.parametrize(
    "expr, expected, dtype",
    [
        ("quantity ** 2", lambda q, p: q**2, np.int64),  # small powers keep the integers
        ("quantity ** 63", lambda q, p: q.astype(float) ** 63, np.float64),  # past int64 for every q > 1
        ("quantity ** 2 ** 6 + 1", lambda q, p: q.astype(float) ** 64 + 1, np.float64),
        ("(quantity + 1) ** (60 + 10)", lambda q, p: (q + 1.0) ** 70, np.float64),
        ("price ** 64", lambda q, p: p**64, np.float64),
        ("2 ** 3 * quantity", lambda q, p: 8 * q, np.int64),
    ],
)
def test_integer_powers_that_would_overflow_are_computed_as_floats(frame, expr, expected, dtype):
    result = Expression(Column("x"), expr).apply(frame)["x"]
    assert result.dtype == dtype
    np.testing.assert_allclose(result, expected(frame["quantity"].to_numpy(), frame["price"].to_numpy()), rtol=1e-12)


def test_unknown_column_is_named(frame):
    with pytest.raises(ValueError, match="not columns of the frame: missing"):
        Expression(Column("x"), "price + missing").apply(frame)
