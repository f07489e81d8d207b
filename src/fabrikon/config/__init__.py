"""Configuration records of the models, value layers, transformers and synthesizers.

Each family keeps its records in a submodule of its own; this package re-exports
them all, so that ``from fabrikon.config import VastmereConfig`` works. The
records are plain dataclasses: importing them starts nothing heavy.
"""

from fabrikon.config.deepstate import *  # noqa: F403
from fabrikon.config.deepstate import __all__ as _deepstate_all
from fabrikon.config.identity import *  # noqa: F403
from fabrikon.config.identity import __all__ as _identity_all
from fabrikon.config.models import *  # noqa: F403
from fabrikon.config.models import __all__ as _models_all
from fabrikon.config.synthesizers import *  # noqa: F403
from fabrikon.config.synthesizers import __all__ as _synthesizers_all
from fabrikon.config.transformers import *  # noqa: F403
from fabrikon.config.transformers import __all__ as _transformers_all
from fabrikon.config.values import *  # noqa: F403
from fabrikon.config.values import __all__ as _values_all

__all__ = [*_identity_all, *_models_all, *_values_all, *_transformers_all, *_synthesizers_all, *_deepstate_all]
