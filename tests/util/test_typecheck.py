from collections import OrderedDict
from typing import Dict, List, Optional

import numpy as np
import pytest

from fabrikon.util.typecheck import argument_value_error, check_choice, check_scalar, typechecked


@typechecked
def _f(
    name: str, count: Optional[int] = None, share: "float | None" = None, items: List[str] = None, *, d: dict = None
):
    return name


class _C:
    @typechecked
    def method(self, n: int, free, kw: "Dict[str, int]" = None) -> dict:
        return kw

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> "Optional[dict]":
        return d.get("result")


@pytest.mark.parametrize(
    "call, arg, expected, got",
    [
        (lambda: _f(1), "name", "str", "int"),
        (lambda: _f(np.str_("x")), "name", "str", "str_"),
        (lambda: _f("x", True), "count", "int", "bool"),
        (lambda: _f("x", np.int64(3)), "count", "int", "int64"),
        (lambda: _f("x", share=np.float64(0.5)), "share", "float", "float64"),
        (lambda: _f("x", share=1), "share", "float", "int"),
        (lambda: _f("x", items=("a",)), "items", "list", "tuple"),
        (lambda: _f("x", d=OrderedDict()), "d", "dict", "OrderedDict"),
        (lambda: _C().method(None, 1), "n", "int", "NoneType"),
        (lambda: _C().method(1, 2, kw=[]), "kw", "dict", "list"),
        (lambda: _C.from_dict([]), "d", "dict", "list"),
    ],
)
def test_refused_arguments_name_argument_and_types(call, arg, expected, got):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


def test_accepted_arguments():
    assert _f("x", None, 0.5, ["a"], d={}) == "x"
    assert _f(name="x", count=3) == "x"
    assert _C().method(1, object(), kw={"a": 1}) == {"a": 1}
    assert _C.from_dict({"result": None}) is None


def test_result_must_be_exactly_dict():
    with pytest.raises(TypeError, match="^Expected dict, got OrderedDict$"):
        _C.from_dict({"result": OrderedDict()})
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        _C.from_dict({"result": []})


def test_long_names_are_cut_at_200_characters():
    long_type = type("T" * 300, (), {})

    @typechecked
    def g(x: int):
        return x

    with pytest.raises(TypeError) as info:
        g(long_type())
    assert str(info.value).endswith("got " + "T" * 200 + ")")


@pytest.mark.parametrize(
    "check, message",
    [
        (lambda: check_scalar(-1, "n", min_value=0), "Argument 'n' must not be negative, got -1"),
        (
            lambda: check_scalar(0.0, "rate", min_value=0.0, include_min=False),
            "Argument 'rate' must be greater than zero, got 0.0",
        ),
        (lambda: check_scalar(0, "bins", min_value=1), "Argument 'bins' must be at least 1, got 0"),
        (lambda: check_scalar(6, "k", max_value=5), "Argument 'k' must be at most 5, got 6"),
        (
            lambda: check_scalar(1.5, "p", min_value=0.0, max_value=1.0),
            "Argument 'p' must lie between 0 and 1, got 1.5",
        ),
        (
            lambda: check_scalar(float("nan"), "p", min_value=0.0, max_value=1.0),
            "Argument 'p' must lie between 0 and 1, got nan",
        ),
        (
            lambda: check_scalar(1.0, "d", min_value=0.0, max_value=1.0, include_max=False),
            r"Argument 'd' must lie between 0 and 1 \(exclusive\), got 1.0",
        ),
        (
            lambda: check_scalar(0, "k", min_value=1, of="value 'c'"),
            "Argument 'k' of value 'c' must be at least 1, got 0",
        ),
        (
            lambda: check_choice("week", "portion", ["day", "month"]),
            "Argument 'portion' must be one of 'day', 'month', got 'week'",
        ),
    ],
)
def test_value_checks_share_one_wording(check, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        check()


def test_value_checks_pass_values_within_their_bounds():
    check_scalar(0, "n", min_value=0)
    check_scalar(1.0, "p", min_value=0.0, max_value=1.0)
    check_choice("day", "portion", ["day", "month"])


def test_value_errors_show_a_given_text_or_several_arguments():
    error = argument_value_error(("low", "high"), "leave a range", shown="3 and 2")
    assert str(error) == "Arguments 'low' and 'high' must leave a range, got 3 and 2"
    assert str(argument_value_error("df", "hold a row", object(), shown="0 rows")).endswith("got 0 rows")
    assert str(argument_value_error("x", "be short", "y" * 300)).endswith("got '" + "y" * 199)
