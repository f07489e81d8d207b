"""The column models: histogram, kernel density, enumeration, formatted strings and the fake-identity models.

The fake-identity models (persons, companies, bank accounts, addresses) live in modules
of their own that register their models with the model builder when imported. Those
of them that are installed are imported here, and the names they export are offered
by this package too, so that the builder and the registry of model classes know them
whichever model module a caller imports first.
"""

from __future__ import annotations

import importlib
import importlib.util

from fabrikon.model.models.enumeration import Enumeration
from fabrikon.model.models.histogram import Histogram
from fabrikon.model.models.kde import KernelDensityEstimate
from fabrikon.model.models.string import FormattedStringModel, SequentialFormattedString

__all__ = ["Histogram", "KernelDensityEstimate", "Enumeration", "FormattedStringModel", "SequentialFormattedString"]

# Modules of the fake-identity models, in the order they are imported.
_IDENTITY_MODULES = ("person", "company", "bank", "address")

for _module_name in _IDENTITY_MODULES:
    _full_name = f"{__name__}.{_module_name}"
    if importlib.util.find_spec(_full_name) is None:
        continue
    _module = importlib.import_module(_full_name)
    for _name in getattr(_module, "__all__", ()):
        globals()[_name] = getattr(_module, _name)
        __all__.append(_name)
