"""The acronym mask: every text of a column becomes the upper-cased first characters of its words."""

from __future__ import annotations

import random
from typing import Any

import pandas as pd

from fabrikon.privacy.masking.base import Mask
from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["AcronymMask"]


class AcronymMask(Mask):
    """Generates an acronym for the given string.

    Each word (a run of characters other than whitespace) contributes its first
    character, upper-cased; a delimiter stands between each two of them. With the default
    delimiter "", "hello world" becomes "HW" and "goodbye world" "GW"; with the
    delimiters "-" and "_", each value draws one of the two, so "hello world" becomes
    "H-W" or "H_W". Missing values stay missing. The draws come from the mask's own
    generator, never from Python's process-wide one.

    Args:
        name: The column to mask.
        delimeters: The delimiters to choose from: a list (used as the list itself) or
            one delimiter (a list of one is made of any other value).

    Raises:
        TypeError: ``name`` is not exactly a ``str``; a delimiter is not a ``str``.
        ValueError: the list of delimiters is empty.
    """

    # "delimeters" (sic) is the keyword, attribute and saved key callers use: keep the spelling.
    # Saved form: "name" and "delimeters" (the mask's own list; no "__class__"). ``from_dict``
    # builds the calling class and needs both keys.
    _saved_settings = (("delimeters", "delimeters"),)
    _saved_class_key = False
    _from_dict_builds_caller = True

    @typechecked
    def __init__(self, name: str, delimeters: Any = "") -> None:
        super().__init__(name=name)
        delimeters = delimeters if isinstance(delimeters, list) else [delimeters]
        if not delimeters:
            raise argument_value_error("delimeters", "hold at least one delimiter", delimeters, shown="an empty list")
        for delimiter in delimeters:
            if not isinstance(delimiter, str):
                raise TypeError(
                    "Argument 'delimeters' must hold texts, got a delimiter of type %.200s" % type(delimiter).__name__
                )
        self.delimeters = delimeters
        self._random = random.Random()

    def _generate_acronym(self, value: Any) -> str | None:
        """The acronym of ``value``; a missing value is returned as it is and draws nothing.

        Raises:
            TypeError: ``value`` is neither missing nor a ``str``.
        """
        if value is None or (not isinstance(value, str) and bool(pd.isna(value))):
            return value
        if not isinstance(value, str):
            raise TypeError(
                f"Column '{self.name}' of {self!r} must hold texts, got a value of type {type(value).__name__}"
            )
        delimiter = self.delimeters[0] if len(self.delimeters) == 1 else self._random.choice(self.delimeters)
        return delimiter.join(word[0].upper() for word in value.split())

    def _fit(self, df: pd.DataFrame) -> None:
        """Nothing to learn; the column must be there and readable as text.

        Raises:
            KeyError: ``df`` has no column ``name``.
        """
        self._column(df).astype(pd.StringDtype())

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every text of the column of ``df`` itself by its acronym and return ``df``.

        Raises:
            KeyError: ``df`` has no column ``name``.
            TypeError: a value is neither missing nor a text (``df`` is then unchanged).
        """
        column = self._column(df)
        self._put_column(df, [self._generate_acronym(value) for value in column.tolist()])
        return df

    @classmethod
    def _settings_from(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The delimiters under "delimeters" of ``d`` (KeyError without it)."""
        return {"delimeters": d["delimeters"]}
