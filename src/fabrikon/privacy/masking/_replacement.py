"""Shared machinery of the reversible masks: a mapping from original values to unique replacements.

The hashing and format-preserving masks replace every distinct value of their column
by a text and keep the mapping from original to replacement so that ``inverse_transform``
can put the originals back. That only works while every replacement stands for exactly
one original, so this base keeps an index from replacement to original beside the
mapping and refuses, with a ValueError naming the column (never a value), whatever
would make the inverse return a wrong original:

- two values that compare equal but differ in type (``1``, ``1.0`` and ``True`` share one
  dict entry, so they would share one replacement);
- a new replacement already held by another original (for the hashing mask: two values
  with the same text, such as ``1`` and ``"1"``; the format-preserving mask draws again
  instead).

A supplied mapping in which two originals already share a replacement is accepted;
cells holding such a replacement are refused by ``inverse_transform``.

The mapping is the caller's dict when one is given and may be shared by several masks
rebuilt from one saved form; it only grows, so the index catches up with entries that
other masks added by reading the entries past those it has seen.
"""

from __future__ import annotations

import itertools
import warnings
from typing import Any

import pandas as pd

from fabrikon.privacy.masking.base import Mask
from fabrikon.util.saved import plain_value

__all__ = ["ReplacementMask"]


class ReplacementMask(Mask, abstract=True):
    """Base of the masks that keep a mapping from original values to unique replacement texts."""

    mapping: dict[Any, str]

    def _init_mapping(self, mapping: dict[Any, str]) -> None:
        self.mapping = mapping
        self._owners: dict[str, Any] = {}
        self._shared: set[str] = set()
        self._indexed = 0

    def _sync_index(self) -> None:
        """Index the mapping's entries added since the last call (by this mask or another sharing the dict)."""
        if len(self.mapping) == self._indexed:
            return
        for original, replacement in itertools.islice(self.mapping.items(), self._indexed, None):
            if not isinstance(replacement, str):
                continue
            if replacement in self._owners and not _same_value(self._owners[replacement], original):
                self._shared.add(replacement)
            self._owners[replacement] = original
        self._indexed = len(self.mapping)

    def _replacement_of(self, value: Any) -> str:
        """The replacement of ``value``, made and stored when the value is new.

        Raises:
            TypeError: a stored replacement is not a ``str``; the value cannot key a dict.
            ValueError: the value cannot get a replacement of its own (see the module text).
        """
        self._sync_index()
        key = plain_value(value, pandas=False, python=True)
        stored = self.mapping.get(key)
        if stored is not None:
            if not isinstance(stored, str):
                raise TypeError("Expected str, got %.200s" % type(stored).__name__)
            owner = self._owners.get(stored, key)
            if not _same_value(owner, key):
                raise ValueError(
                    f"Column '{self.name}' of {self!r} holds values of different types that compare equal "
                    f"(of types {type(key).__name__} and {type(owner).__name__}); they would share one replacement "
                    "and could not be told apart when the masking is undone"
                )
            return stored
        replacement = self._new_replacement(key)
        self.mapping[key] = replacement
        self._owners[replacement] = key
        self._indexed += 1
        return replacement

    def _new_replacement(self, key: Any) -> str:
        """A replacement for the new value ``key`` that no other original holds; defined by each mask."""
        raise NotImplementedError

    def _fit_values(self, df: pd.DataFrame) -> None:
        """Make the replacement of every distinct non-missing value of the column."""
        for value in self._column(df).dropna().unique():
            self._replacement_of(value)

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every non-missing value of the column of ``df`` itself by its replacement; return ``df``.

        Missing values stay missing. The column is written only when every value got its
        replacement, so on an error ``df`` is unchanged (entries made before it stay).

        Raises:
            KeyError: ``df`` has no column ``name``.
            ValueError: a value cannot get a replacement of its own.
        """
        column = self._column(df)
        df[self.name] = column.map(self._replacement_of, na_action="ignore")
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Put the original values back into the column of ``df`` itself and return ``df``.

        Missing values stay missing. A value that is no known replacement becomes missing,
        with a warning that counts such values.

        Raises:
            KeyError: ``df`` has no column ``name``.
            ValueError: the column holds a replacement that stands for more than one
                original (only possible with a supplied mapping); ``df`` is unchanged.
        """
        self._sync_index()
        column = self._column(df)
        present = column.dropna()
        if self._shared and present.isin(self._shared).any():
            raise ValueError(
                f"Column '{self.name}' holds replacements of {self!r} that stand for more than one original "
                "value in its mapping; they cannot be undone"
            )
        restored = column.map(self._owners, na_action="ignore")
        unknown = int(restored.isna().sum() - column.isna().sum())
        if unknown:
            warnings.warn(
                f"{unknown} values of column '{self.name}' are not replacements made by {self!r}; "
                "they become missing values",
                stacklevel=2,
            )
        df[self.name] = restored
        return df


def _same_value(a: Any, b: Any) -> bool:
    """Whether two dict keys are one value: equal and of one type."""
    return type(a) is type(b) and (a is b or a == b)
