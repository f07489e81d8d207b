"""Learning machinery shared by the synthesizers: network blocks, value layers, engines, training support.

``DifferentialPrivacyCallback`` is offered here too; it is loaded on first use, since
its module starts TensorFlow and TensorFlow Privacy.
"""

from __future__ import annotations

import importlib
from typing import Any

_LAZY_EXPORTS = {"DifferentialPrivacyCallback": "fabrikon.common.solvenny"}


def __getattr__(name: str) -> Any:
    module_name = _LAZY_EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module 'fabrikon.common' has no attribute '{name}'")
    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value
