"""Concrete column metas: numbers, booleans, dates, text, ordered text, JSON and annotation metas."""

from fabrikon.metadata.value.continuous import Float, Integer

__all__ = ["Integer", "Float"]
