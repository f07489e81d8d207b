"""The typo library's string operations, run on a mask's private random generator.

The library's ``StrErrer`` seeds Python's process-wide generator when it is built and
draws from it in every operation (and so do its keyboard-layout helpers). Masks must not
touch that generator, so this module runs the library's own functions, by their own
names, with their global ``random`` bound to a private ``random.Random``: the same code,
the same draws, on a generator nobody else uses.
"""

from __future__ import annotations

import random
import types
from typing import Any

from typo import Errer as _errer_module
from typo.keyboardlayouts import en_default as _layout_module

__all__ = ["private_str_errer"]


def _rebound(function: types.FunctionType, namespace: dict[str, Any]) -> types.FunctionType:
    """``function`` with ``namespace`` as its globals."""
    return types.FunctionType(
        function.__code__, namespace, function.__name__, function.__defaults__, function.__closure__
    )


def _functions(namespace: dict[str, Any]) -> dict[str, types.FunctionType]:
    return {key: value for key, value in namespace.items() if isinstance(value, types.FunctionType)}


def private_str_errer(generator: random.Random) -> type:
    """A copy of the library's ``StrErrer`` class whose operations draw from ``generator`` only.

    Building an instance seeds ``generator`` with the seed given, as the library's class
    seeds the process-wide one.
    """
    layout_namespace = dict(vars(_layout_module), random=generator)
    for key, function in _functions(vars(_layout_module)).items():
        layout_namespace[key] = _rebound(function, layout_namespace)
    errer_namespace = dict(vars(_errer_module), random=generator, en_default=types.SimpleNamespace(**layout_namespace))
    methods = {
        key: _rebound(function, errer_namespace) for key, function in _functions(vars(_errer_module.StrErrer)).items()
    }
    return type("StrErrer", (), {**methods, "__doc__": _errer_module.StrErrer.__doc__})
