"""Rules over the columns of a table."""

from fabrikon.metadata.rules.association import Association

__all__ = ["Association"]
