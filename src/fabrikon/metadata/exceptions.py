"""Errors raised by the metadata layer."""

from __future__ import annotations

__all__ = ["MetaError", "MetaNotExtractedError", "ExtractionError", "UnknownIndexMetaError"]


class MetaError(Exception):
    """Base of the errors of the metadata layer."""


class MetaNotExtractedError(MetaError):
    """A meta property was read before the meta was extracted from data."""


class ExtractionError(MetaError):
    """A meta cannot be extracted from the column it was given."""


class UnknownIndexMetaError(MetaError):
    """A table meta was asked for index columns it does not have."""
