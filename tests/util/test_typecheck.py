from collections import OrderedDict
from typing import Dict, List, Optional

import numpy as np
import pytest

from fabrikon.util.typecheck import typechecked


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
