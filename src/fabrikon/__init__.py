"""fabrikon: learn a pandas table and produce synthetic rows like it.

The package root carries the version and re-exports the public classes. The
re-exports are resolved lazily, so that ``import fabrikon`` stays cheap and does
not start TensorFlow until a class that needs it is used.
"""

from __future__ import annotations

import importlib
from typing import Any

__version__ = "2.9.0"

# Public name -> module that defines it. Grows as subsystems arrive.
_LAZY_EXPORTS: dict[str, str] = {
    "DataFrameMeta": "fabrikon.metadata",
    "DataFrameModel": "fabrikon.model",
    "DataFrameTransformer": "fabrikon.transformer.tressaly",
    "DataImputer": "fabrikon.complex.fellwright",
    "EventSynthesizer": "fabrikon.complex.pellucar",
    "Expression": "fabrikon.metadata.rules.expression",
    "ForeignKey": "fabrikon.complex.brandolin",
    "MaskingFactory": "fabrikon.privacy.masking.calvorine",
    "MetaExtractor": "fabrikon.metadata",
    "ModelFactory": "fabrikon.model",
    "MultiTableSynthesizer": "fabrikon.complex.brandolin",
    "TindrelDifferenceSynthesizer": "fabrikon.complex.trennick",
    "TindrelDifferenceTransformer": "fabrikon.transformer.tindrel",
    "TindrelSynthesizer": "fabrikon.complex.ostravel",
    "TwoTableDeepSynthesizer": "fabrikon.complex.gallowen",
    "TwoTableSynthesizer": "fabrikon.complex.dunmarrow",
    "VastmereSynthesizer": "fabrikon.complex.vastmere",
}


def __getattr__(name: str) -> Any:
    module_name = _LAZY_EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module 'fabrikon' has no attribute '{name}'")
    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY_EXPORTS))


__all__ = ["__version__", *_LAZY_EXPORTS]
