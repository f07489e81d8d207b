"""Test helper: a saved form (what ``to_dict`` returns) holds only plain values.

Plain values are what the restricted loader of the model container can read back
without running code: dict, list, tuple, str, bytes, int, float, bool, None,
numpy arrays and scalars, and the ``datetime`` module's types. Anything else
(a pandas object, a class, a function, an arbitrary instance) fails the check
with the path of the offending value.
"""

from __future__ import annotations

import datetime

import numpy as np

_SCALARS = (
    str,
    bytes,
    int,
    float,
    bool,
    type(None),
    datetime.datetime,
    datetime.date,
    datetime.time,
    datetime.timedelta,
)


def plain_form_problems(obj: object, path: str = "$") -> list[str]:
    """Return the paths (with type names) of every value in ``obj`` that is not plain."""
    problems: list[str] = []
    stack = [(obj, path)]
    while stack:
        value, where = stack.pop()
        kind = type(value)
        if kind in _SCALARS or isinstance(value, np.generic) and not isinstance(value, np.object_):
            continue
        if kind is dict:
            for key, item in value.items():
                if type(key) not in _SCALARS and not isinstance(key, np.generic):
                    problems.append(f"{where} key {key!r}: {type(key).__name__}")
                stack.append((item, f"{where}[{key!r}]"))
        elif kind in (list, tuple):
            stack.extend((item, f"{where}[{i}]") for i, item in enumerate(value))
        elif kind is np.ndarray:
            if value.dtype.hasobject:
                stack.extend((item, f"{where}.flat[{i}]") for i, item in enumerate(value.ravel()))
        else:
            problems.append(f"{where}: {kind.__module__}.{kind.__qualname__}")
    return problems


def assert_plain_form(obj: object) -> None:
    """Fail with every offending path unless ``obj`` holds plain values only."""
    problems = plain_form_problems(obj)
    assert not problems, "saved form holds values that are not plain:\n" + "\n".join(problems)
