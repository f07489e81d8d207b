r"""The redaction mask: part of every value of a column is hidden.

With a regular expression and a replacement, every match in a value is replaced; without
them, a share of each value's characters is overwritten by asterisks, at its start or at
its end. ``patterns`` holds ready-made expressions for common kinds of sensitive values.
"""

from __future__ import annotations

import math
import re
from typing import Any

import pandas as pd

from fabrikon.metadata.base import ValueMeta
from fabrikon.privacy.masking.base import Mask
from fabrikon.privacy.masking.patterns import compile_pattern
from fabrikon.transformer.exceptions import NonInvertibleTransformError
from fabrikon.util.typecheck import argument_value_error, check_scalar, typechecked

__all__ = ["RedactionMask", "patterns"]

_DEFAULT_PORTION = 0.75

patterns: dict[str, dict[str, str]] = {
    "email": {"pattern": r"(\w+)[\w.]*@([\w.]+)", "repl": r"***@\2"},
    "credit_card": {"pattern": r"^(\d{12})", "repl": "************"},
}


class RedactionMask(Mask):
    r"""Redacts values according to a regex pattern and replacement, or else a portion of each value.

    Without a pattern and replacement, the leading three quarters of each value are
    redacted by default: ``ceil(len(value) * portion)`` characters become asterisks. With
    them, every match of ``pattern`` in a value is replaced by ``repl`` (group references
    such as ``\2`` are expanded); an empty ``repl`` with a pattern replaces each match by
    that run of asterisks. Missing values stay missing; other non-text values are masked
    in their text form. The masking cannot be undone.

    Args:
        name: The column to mask.
        portion: The share of each value's characters to redact when no pattern is used,
            from 0 to 1; None for 0.75.
        pattern: The regex pattern matching the portions of the value to be redacted (at
            most 1000 characters, compiled when the mask is built).
        repl: The replacement for redacted portions.
        mask_start: When the portion is used in place of pattern and replacement, whether
            to mask the start (true, the default) or the end of the value.

    Raises:
        TypeError: ``name`` is not exactly a ``str``, ``portion`` not a ``float`` or None,
            ``pattern`` or ``repl`` not a ``str`` or None.
        ValueError: exactly one of ``pattern`` and ``repl`` is given; the pattern is too
            long or invalid, or ``repl`` refers to a group the pattern lacks; ``portion``
            is outside 0 to 1.

    Warns:
        UnmaskedColumnWarning: the portion is 0 and no pattern is used, so nothing is redacted.
    """

    # Saved form: "__class__", "name", "pattern", "repl", "portion" and "mask_start"; absent
    # settings take their defaults. ``from_dict`` always builds a ``RedactionMask``.
    _saved_settings = (("pattern", "pattern"), ("repl", "repl"), ("portion", "portion"), ("mask_start", "mask_start"))

    @typechecked
    def __init__(
        self,
        name: str,
        portion: float | None = None,
        pattern: str | None = None,
        repl: str | None = None,
        mask_start: Any = True,
    ) -> None:
        super().__init__(name=name)
        if (pattern is None) != (repl is None):
            raise ValueError(
                "Both of pattern and repl must be supplied where a regex is used for redaction. "
                f"Got pattern={pattern} and repl={repl}"
            )
        self._compiled = compile_pattern(pattern) if pattern else None
        if self._compiled is not None and repl:
            try:
                self._compiled.sub(repl, "")
            except re.error as error:
                raise argument_value_error(
                    "repl", "be a valid replacement for the pattern", repl, shown="%.200r (%s)" % (repl, error)
                ) from None
        self.pattern = pattern
        self.repl = repl
        portion = _DEFAULT_PORTION if portion is None else portion
        check_scalar(portion, "portion", min_value=0.0, max_value=1.0)
        self.portion = portion
        self.mask_start = mask_start
        if portion == 0.0 and self._compiled is None:
            self._warn_unmasked("'portion' is 0 and no pattern is given, so no character is redacted")

    def _mask_val(self, val: str) -> str:
        """The redacted text of one value."""
        count = math.ceil(len(val) * self.portion)
        replacement = self.repl if self.repl else "*" * count
        if self._compiled is not None:
            return self._compiled.sub(replacement, val)
        if self.mask_start:
            return replacement + val[count:]
        return val[: len(val) - count] + replacement

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Redact every non-missing value of the column of ``df`` itself and return ``df``.

        Raises:
            KeyError: ``df`` has no column ``name``.
        """
        column = self._column(df)
        self._put_column(
            df, column.map(lambda v: self._mask_val(v if isinstance(v, str) else str(v)), na_action="ignore")
        )
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises ``NonInvertibleTransformError``: redacted characters cannot be recovered."""
        raise NonInvertibleTransformError

    @classmethod
    def from_meta(cls, meta: ValueMeta) -> RedactionMask:
        """A mask of the calling class for the column of ``meta`` (only its name is read), with default settings."""
        return cls(meta.name)
