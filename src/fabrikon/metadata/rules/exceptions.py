"""Errors raised by the rules of the metadata layer."""

from __future__ import annotations

__all__ = ["AssociatedRuleOverlap", "InvalidMarginal"]


class AssociatedRuleOverlap(ValueError):
    """Association rules name the same column more than once, or a column together with its missing-value indicator."""


class InvalidMarginal(ValueError):
    """An explicitly given marginal distribution cannot be used for its column."""
