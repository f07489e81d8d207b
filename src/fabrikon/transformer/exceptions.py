"""Errors raised by the transformers.

Each takes an optional message. Where a transformer adds one, it begins with the
transformer's text form, for example "DropColumnTransformer(name=a) is not invertible.".
"""

from __future__ import annotations

__all__ = ["TransformerError", "TransformerNotFitError", "NonInvertibleTransformError", "FittingError"]


class TransformerError(Exception):
    """Base of the transformer errors."""


class TransformerNotFitError(TransformerError):
    """A transformer was used before it was fitted."""


class NonInvertibleTransformError(TransformerError):
    """The inverse was asked of a transformer that cannot be inverted."""


class FittingError(TransformerError):
    """The data contradict what the transformer assumes (for example a constant column that is not constant)."""
