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

Values of the right type that an argument still refuses (a negative count, a
rate above 1, an unknown choice) raise ``ValueError`` in one wording,
"Argument 'name' must <requirement>, got <value>": build it with
:func:`argument_value_error`, or check with :func:`check_scalar` and
:func:`check_choice`.
"""

from __future__ import annotations

import functools
import inspect
import re
import typing
from collections.abc import Callable, Iterable
from typing import Any, TypeVar

__all__ = [
    "typechecked",
    "check_type",
    "check_result",
    "check_scalar",
    "check_choice",
    "argument_type_error",
    "argument_value_error",
    "result_type_error",
]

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


def argument_value_error(
    name: str | tuple[str, ...], requirement: str, value: object = None, *, shown: str | None = None, of: str = ""
) -> ValueError:
    """The error for an argument of the right type whose value is refused.

    The text is "Argument 'name' must <requirement>, got <value>", the value in its
    ``repr`` cut at 200 characters, or ``shown`` when given (for values whose ``repr``
    says little, such as a frame: "0 rows"). A tuple of names reads "Arguments 'a' and
    'b' must ..."; ``of`` names what the argument belongs to ("Argument 'n' of
    categorical value 'c' must ...").
    """
    if isinstance(name, tuple):
        subject = "Arguments " + " and ".join("'%.200s'" % part for part in name)
    else:
        subject = "Argument '%.200s'" % name
    if of:
        subject += " of " + of
    got = shown if shown is not None else "%.200r" % (value,)
    return ValueError("%s must %s, got %s" % (subject, requirement, got))


def _number_text(number: float) -> str:
    return "%g" % number if isinstance(number, float) else str(number)


def check_scalar(
    value: Any,
    name: str,
    *,
    min_value: float | None = None,
    max_value: float | None = None,
    include_min: bool = True,
    include_max: bool = True,
    of: str = "",
) -> None:
    """Raise :func:`argument_value_error` unless ``value`` lies within the bounds given.

    A bound left None is not checked; NaN lies within no bounds. The requirement reads
    "not be negative" (at least 0), "be greater than zero", "be at least 1",
    "be at most 5" or "lie between 0 and 1", with "(exclusive)" after a bound the value
    may not take when both are given.
    """
    low_ok = min_value is None or (value >= min_value if include_min else value > min_value)
    high_ok = max_value is None or (value <= max_value if include_max else value < max_value)
    if low_ok and high_ok:
        return
    if min_value is not None and max_value is not None:
        low = _number_text(min_value) + ("" if include_min else " (exclusive)")
        high = _number_text(max_value) + ("" if include_max else " (exclusive)")
        requirement = "lie between %s and %s" % (low, high)
    elif min_value is not None:
        if min_value == 0:
            requirement = "not be negative" if include_min else "be greater than zero"
        else:
            requirement = ("be at least %s" if include_min else "be greater than %s") % _number_text(min_value)
    else:
        assert max_value is not None
        requirement = ("be at most %s" if include_max else "be less than %s") % _number_text(max_value)
    raise argument_value_error(name, requirement, value, of=of)


def check_choice(value: object, name: str, choices: Iterable[object], *, of: str = "") -> None:
    """Raise :func:`argument_value_error` unless ``value`` is one of ``choices``.

    The requirement lists the choices in their order: "be one of 'a', 'b'".
    """
    options = list(choices)
    if value not in options:
        raise argument_value_error(name, "be one of " + ", ".join(repr(option) for option in options), value, of=of)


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

    wrapper.__typechecked__ = True  # type: ignore[attr-defined]  # lets the API test tell checked callables apart
    return wrapper  # type: ignore[return-value]
