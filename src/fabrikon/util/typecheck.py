"""Exact argument and result type checks shared by the whole package.

Public functions and methods whose arguments are annotated with one of the
built-in types ``str``, ``int``, ``float``, ``list`` or ``dict`` accept exactly
that type: a subclass is refused (a ``bool`` or numpy integer for ``int``, a
numpy ``float64`` for ``float``, an ordered dict for ``dict``, a tuple for
``list``). None passes only where the annotation is optional (``Optional[int]``,
``int | None``) or the default is None. Arguments annotated with anything else
are not checked.

Decorate a function with :func:`typechecked`; the checks are derived from its
annotations once, on the first call, and cost one ``type(x) is T`` test per
checked argument afterwards. A function annotated to return a dict
(``dict``, ``Dict[...]``, ``dict[...]``, optionally optional) also has its
result checked.
"""

from __future__ import annotations

import functools
import inspect
import re
import typing
from collections.abc import Callable
from typing import Any, TypeVar

__all__ = ["typechecked", "check_type", "check_result", "argument_type_error", "result_type_error"]

F = TypeVar("F", bound=Callable[..., Any])

_CHECKED: dict[str, type] = {"str": str, "int": int, "float": float, "list": list, "dict": dict}
_GENERIC_ALIASES = {"List": "list", "Dict": "dict"}


def argument_type_error(name: str, expected: str, value: object) -> TypeError:
    """The error for an argument of the wrong type, in the interpreter's wording."""
    return TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % (name, expected, type(value).__name__)
    )


def result_type_error(expected: str, value: object) -> TypeError:
    """The error for a result of the wrong type."""
    return TypeError("Expected %s, got %.200s" % (expected, type(value).__name__))


def check_type(value: object, name: str, expected: type, optional: bool = False) -> None:
    """Raise ``TypeError`` unless ``value`` is exactly of type ``expected`` (or None when ``optional``)."""
    if type(value) is not expected and not (optional and value is None):
        raise argument_type_error(name, expected.__name__, value)


def check_result(value: object, expected: type = dict) -> None:
    """Raise ``TypeError`` unless a result is exactly of type ``expected`` or None."""
    if value is not None and type(value) is not expected:
        raise result_type_error(expected.__name__, value)


def _split_top_level(text: str, sep: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            start = i + len(sep)
    parts.append(text[start:])
    return [p.strip() for p in parts]


def _parse_annotation(annotation: object) -> tuple[type, bool] | None:
    """Map an annotation to (builtin type, optional) or None when it is not checked."""
    if annotation is inspect.Parameter.empty:
        return None
    if isinstance(annotation, str):
        return _parse_annotation_text(annotation)
    if annotation in _CHECKED.values():
        return annotation, False  # type: ignore[return-value]
    origin = typing.get_origin(annotation)
    if origin in (list, dict):
        return origin, False
    if origin is typing.Union or type(annotation).__name__ == "UnionType":
        members = [a for a in typing.get_args(annotation) if a is not type(None)]
        optional = len(members) < len(typing.get_args(annotation))
        if len(members) == 1:
            inner = _parse_annotation(members[0])
            if inner is not None:
                return inner[0], optional or inner[1]
    return None


def _parse_annotation_text(text: str) -> tuple[type, bool] | None:
    text = text.strip().strip("'\"")
    for prefix in ("typing.", "t."):
        if text.startswith(prefix):
            text = text[len(prefix) :]
    match = re.fullmatch(r"Optional\[(.*)\]", text)
    if match:
        inner = _parse_annotation_text(match.group(1))
        return None if inner is None else (inner[0], True)
    match = re.fullmatch(r"Union\[(.*)\]", text)
    members = _split_top_level(match.group(1), ",") if match else _split_top_level(text, "|")
    if len(members) > 1:
        rest = [m for m in members if m != "None"]
        if len(rest) == 1:
            inner = _parse_annotation_text(rest[0])
            return None if inner is None else (inner[0], len(rest) < len(members) or inner[1])
        return None
    base = re.sub(r"\[.*\]$", "", text)
    base = _GENERIC_ALIASES.get(base, base)
    if base in _CHECKED:
        return _CHECKED[base], False
    return None


def _is_dict_return(annotation: object) -> bool:
    parsed = _parse_annotation(annotation)
    return parsed is not None and parsed[0] is dict


def _derive_checks(func: Callable[..., Any]) -> tuple[tuple[tuple[int, str, type, bool], ...], bool]:
    signature = inspect.signature(func)
    checks = []
    for index, (name, parameter) in enumerate(signature.parameters.items()):
        if parameter.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            continue
        parsed = _parse_annotation(parameter.annotation)
        if parsed is None:
            continue
        expected, optional = parsed
        optional = optional or parameter.default is None
        position = index if parameter.kind is not inspect.Parameter.KEYWORD_ONLY else -1
        checks.append((position, name, expected, optional))
    return tuple(checks), _is_dict_return(signature.return_annotation)


def typechecked(func: F) -> F:
    """Check the built-in-typed arguments (and a dict result) of ``func`` exactly on every call."""
    state: list[Any] = []

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        if not state:
            state.extend(_derive_checks(func))
        checks, dict_result = state
        n_args = len(args)
        for position, name, expected, optional in checks:
            if 0 <= position < n_args:
                value = args[position]
            elif name in kwargs:
                value = kwargs[name]
            else:
                continue
            if type(value) is not expected and not (optional and value is None):
                raise argument_type_error(name, expected.__name__, value)
        result = func(*args, **kwargs)
        if dict_result and result is not None and type(result) is not dict:
            raise result_type_error("dict", result)
        return result

    return wrapper  # type: ignore[return-value]
