"""Errors raised by the column models and the table model."""

from __future__ import annotations

from fabrikon.util.registry import UnknownClassError

__all__ = ["ModelError", "ModelNotFittedError", "UnknownModelClassError"]


class ModelError(Exception):
    """Base of the errors of the model layer."""


class ModelNotFittedError(ModelError):
    """A model was used before it had what it needs: a fit, a kernel, a pattern or an extracted meta."""


class UnknownModelClassError(ModelError, UnknownClassError):
    """A saved form names a model class that is not registered (or not of the expected family)."""
