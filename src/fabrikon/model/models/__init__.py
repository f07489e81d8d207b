"""The column models: histogram, kernel density, enumeration, formatted strings and the fake-identity models.

The fake-identity models (persons, companies, bank accounts, addresses) live in modules
of their own that register their annotation models with the model builder
(``fabrikon.model.factory.register_annotation_model``) when imported. Those of them that
are installed are imported once the model layer is loaded (``import_identity_models``,
called at the end of ``fabrikon.model``), and the names they export are offered by this
package too; so the builder and the registry of model classes know them whichever
model module a caller imports first, and they may import any part of the model layer.
"""

from __future__ import annotations

import importlib
import importlib.util

from fabrikon.model.models.deep_categorical import DeepCategorical
from fabrikon.model.models.enumeration import Enumeration
from fabrikon.model.models.histogram import Histogram
from fabrikon.model.models.kde import KernelDensityEstimate
from fabrikon.model.models.string import FormattedStringModel, SequentialFormattedString

__all__ = [
    "Histogram",
    "DeepCategorical",
    "KernelDensityEstimate",
    "Enumeration",
    "FormattedStringModel",
    "SequentialFormattedString",
]

# Modules of the fake-identity models, in the order they are imported.
_IDENTITY_MODULES = ("person", "company", "bank", "address")


def import_identity_models() -> None:
    """Import the fake-identity model modules that exist and offer their exported names here."""
    for module_name in _IDENTITY_MODULES:
        full_name = f"{__name__}.{module_name}"
        if importlib.util.find_spec(full_name) is None:
            continue
        module = importlib.import_module(full_name)
        for name in getattr(module, "__all__", ()):
            globals()[name] = getattr(module, name)
            if name not in __all__:
                __all__.append(name)
