"""Shared machinery of the reversible masks: a mapping from original values to replacement texts.

The hashing and format-preserving masks replace every distinct value of their column
by a text and keep the mapping from original to replacement so that ``inverse_transform``
can put the originals back. A replacement follows the value's text form: values with
one text get one replacement, whatever their type. A whole number's text is its integer
text also when it is held as a float (``100017.0`` is "100017"), so an ID column masks
alike whether it was read as whole numbers, as floats (because of a gap) or as text:

- values that compare equal (``1``, ``1.0`` and ``True``) share one dict entry, so they
  share the replacement of the one met first;
- a value whose text is that of an original met before (``1`` and ``"1"``) gets that
  original's replacement.

The inverse is exact wherever a replacement stands for one original; where it stands for
several (with one text, or in a supplied mapping), the one stored last is given back.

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
        self._by_text: dict[str, str] = {}
        # Replacement -> text, of the new texts of the current call drawn but not yet stored.
        self._drawn: dict[str, str] = {}
        self._indexed = 0

    def _sync_index(self) -> None:
        """Index the mapping's entries added since the last call (by this mask or another sharing the dict)."""
        if len(self.mapping) == self._indexed:
            return
        for original, replacement in itertools.islice(self.mapping.items(), self._indexed, None):
            if not isinstance(replacement, str):
                continue
            self._owners[replacement] = original
            self._by_text.setdefault(_text_of(original), replacement)
        self._indexed = len(self.mapping)

    def _replacement_of(self, value: Any) -> str:
        """The replacement of ``value``, made and stored when the value is new.

        A value equal to a stored one gets its entry; a new value whose text an original
        had before gets that original's replacement.

        Raises:
            TypeError: a stored replacement is not a ``str``; the value cannot key a dict.
        """
        self._sync_index()
        key = plain_value(value, pandas=False, python=True)
        stored = self._stored(key)
        if stored is not None:
            return stored
        text = _text_of(key)
        replacement = self._by_text.get(text)
        if replacement is None:
            replacement = self._new_replacement(text)
            self._by_text[text] = replacement
        self.mapping[key] = replacement
        self._owners[replacement] = key
        self._indexed += 1
        return replacement

    def _stored(self, key: Any) -> str | None:
        """The replacement stored for ``key``, None when it has none.

        Raises:
            TypeError: the stored replacement is not a ``str``; ``key`` cannot key a dict.
        """
        stored = self.mapping.get(key)
        if stored is not None and not isinstance(stored, str):
            raise TypeError("Expected str, got %.200s" % type(stored).__name__)
        return stored

    def _new_replacement(self, text: str) -> str:
        """A replacement for a new value of text ``text`` that is not ``_in_use``; defined by each mask."""
        raise NotImplementedError

    def _in_use(self, replacement: str) -> bool:
        """Whether ``replacement`` stands for an original, or was drawn for another new text of the current call."""
        return replacement in self._owners or replacement in self._drawn

    def _count_in_use(self) -> int:
        """How many replacements are ``_in_use``."""
        return len(self._owners) + len(self._drawn)

    def _drawing_order(self, texts: list[str]) -> list[str]:
        """The order in which the new texts of one call get their replacements; the base keeps ``texts`` as given.

        A mask whose replacement of a text can depend on the replacements made before it
        orders the texts by something of their own, so that the replacements do not
        depend on the order of the rows.
        """
        return texts

    def _replace_new(self, values: Any) -> None:
        """Make and store the replacements of the distinct non-missing ``values`` that are new.

        Values that compare equal or share a text share one replacement, as one by one.
        The new texts get their replacements in ``_drawing_order``; the entries go into
        ``mapping`` in the order the values were first met. When no replacement can be
        made, the entries made before the failure are stored and the error is raised.

        Raises:
            TypeError: a stored replacement is not a ``str``; a value cannot key a dict.
            ValueError: the mask can make no further replacement.
        """
        self._sync_index()
        new = self._unstored(values)
        if not new:
            return
        try:
            self._draw(list(dict.fromkeys(text for text in new.values() if text not in self._by_text)))
        finally:
            self._store(new)

    def _unstored(self, values: Any) -> dict[Any, str]:
        """The distinct keys of ``values`` that have no stored replacement -> their texts, in the order met.

        Raises:
            TypeError: a stored replacement is not a ``str``; a value cannot key a dict.
        """
        new: dict[Any, str] = {}
        for value in values:
            key = plain_value(value, pandas=False, python=True)
            if key not in new and self._stored(key) is None:
                new[key] = _text_of(key)
        return new

    def _draw(self, texts: list[str]) -> None:
        """Draw a replacement for each of the new ``texts``, in ``_drawing_order``, into ``_drawn``.

        Raises:
            ValueError: the mask can make no further replacement (those drawn before stay in ``_drawn``).
        """
        for text in self._drawing_order(texts):
            self._drawn[self._new_replacement(text)] = text

    def _store(self, new: dict[Any, str]) -> None:
        """Store the entries of the ``new`` keys whose texts have a replacement, as one by one, in the order met.

        The replacements drawn become those of their texts, and each key takes the one of its text.
        """
        for replacement, text in self._drawn.items():
            self._by_text[text] = replacement
        self._drawn = {}
        for key, text in new.items():
            if text in self._by_text:
                self._replacement_of(key)

    def _fit_values(self, df: pd.DataFrame) -> None:
        """Make the replacement of every distinct non-missing value of the column."""
        self._replace_new(self._column(df).dropna().unique())

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every non-missing value of the column of ``df`` itself by its replacement; return ``df``.

        Missing values stay missing. The column is written only when every value got its
        replacement, so on an error ``df`` is unchanged (entries made before it stay).

        Raises:
            KeyError: ``df`` has no column ``name``.
            ValueError: the mask can make no further replacement (a format with too few texts).
        """
        column = self._column(df)
        self._replace_new(column.dropna().unique())
        self._put_column(df, column.map(self._replacement_of, na_action="ignore"))
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Put the original values back into the column of ``df`` itself and return ``df``.

        Missing values stay missing. A replacement that stands for several originals gives
        back the one stored last. A value that is no known replacement becomes missing,
        with a warning that counts such values.

        Raises:
            KeyError: ``df`` has no column ``name``.
        """
        self._sync_index()
        column = self._column(df)
        restored = column.map(self._owners, na_action="ignore")
        unknown = int(restored.isna().sum() - column.isna().sum())
        if unknown:
            warnings.warn(
                f"{unknown} values of column '{self.name}' are not replacements made by {self!r}; "
                "they become missing values",
                stacklevel=2,
            )
        self._put_column(df, restored)
        return df


def _text_of(value: Any) -> str:
    """The text form that a replacement follows: a whole number's integer text, for floats too."""
    if isinstance(value, str):
        return value
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)
