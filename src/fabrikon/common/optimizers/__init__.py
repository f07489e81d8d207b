"""Optimizers of the learning engines, found by their configured name."""

from fabrikon.common.optimizers.optimizers import Optimizers

__all__ = ["Optimizers"]
