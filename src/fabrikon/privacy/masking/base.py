"""The base of the privacy masks and the pass-through ``IdentityMask``.

A mask is a column transformer for the one column named by its ``name``: ``transform``
writes the masked column into the frame it is given and returns that frame. ``Mask``
adds to the transformer base what every mask shares: the text form
``Cls(name="col")`` (nothing else is shown: masks may hold keys, seeds and mappings),
the check that the frame holds the column, and helpers for settings that would leave a
column unmasked and for error messages that must not show secrets.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from typing import Any

import pandas as pd

from fabrikon.transformer.base import Transformer
from fabrikon.util.typecheck import check_type, typechecked

__all__ = ["Mask", "IdentityMask", "UnmaskedColumnWarning"]

# Keys of a mask's settings that hold secrets; error messages show them hidden.
_SECRET_KEYS = ("seed", "mapping")


class UnmaskedColumnWarning(UserWarning):
    """A mask's settings leave (part of) its column unchanged."""


class Mask(Transformer, abstract=True):
    """Base of the masks: a transformer of the one column ``name``.

    Args:
        name: The column to mask.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    # Masks work on any frame; only a mask that learns what it needs (rounding without
    # edges) asks for ``fit``.
    usable_without_fit = True

    def __repr__(self) -> str:
        return f'{type(self).__name__}(name="{self.name}")'

    def _column(self, df: pd.DataFrame) -> pd.Series:
        """The mask's column of ``df``; a clear KeyError when the frame lacks it."""
        if self.name not in df.columns:
            raise KeyError(f"Column '{self.name}' of {self!r} is not in the data frame")
        return df[self.name]

    def _writable(self, column: pd.Series) -> pd.Series:
        """A copy of ``column`` that takes new values: categorical columns become plain object columns."""
        if isinstance(column.dtype, pd.CategoricalDtype):
            return column.astype(object)
        return column.copy()

    def _warn_unmasked(self, reason: str) -> None:
        """Warn that the settings leave the column unmasked; names the column, never a secret."""
        warnings.warn(f"{self!r} leaves column '{self.name}' unchanged: {reason}", UnmaskedColumnWarning, stacklevel=3)


def redacted(config: object) -> object:
    """``config`` for an error message: a mapping with its secret entries hidden, other values as they are."""
    if not isinstance(config, Mapping):
        return config
    return {key: ("<hidden>" if key in _SECRET_KEYS and value is not None else value) for key, value in config.items()}


class IdentityMask(Mask):
    """The pass-through mask of a column that has no masking technique: the column stays as it is.

    Args:
        name: The column label.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    @typechecked
    def __init__(self, name: str) -> None:
        super().__init__(name=name)

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Return ``df`` unchanged (further keyword arguments are ignored)."""
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Return ``df`` unchanged: there is nothing to undo."""
        return df

    @typechecked
    def to_dict(self) -> dict[str, Any]:
        """The saved form: "__class__" and "name"."""
        return {"__class__": type(self).__name__, "name": self.name}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> IdentityMask:
        """A mask of the column under "name" (KeyError without it); other keys are ignored."""
        check_type(d, "d", dict)
        return cls(name=d["name"])
