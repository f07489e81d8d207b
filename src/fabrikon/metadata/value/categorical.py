"""Column metas of text: ``String`` for categorical or free text, ``FormattedString`` for text of one fixed format.

The format of a formatted column is a regular expression built from its values: runs
of upper-case letters, lower-case letters and digits become character classes with
their lengths, any other character stands for itself.
"""

from __future__ import annotations

import re
import string
from collections.abc import Sequence
from typing import Any

import pandas as pd

from fabrikon.metadata.base import Nominal, ValueMeta
from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["String", "FormattedString", "infer_pattern"]

# Every ASCII character of a class to one stand-in of its class; other characters stand for themselves.
_CLASS_OF = str.maketrans(
    {
        **{c: "A" for c in string.ascii_uppercase},
        **{c: "a" for c in string.ascii_lowercase},
        **{c: "0" for c in string.digits},
    }
)
_TOKEN_OF = {"A": "[A-Z]", "a": "[a-z]", "0": "[0-9]"}
_RUN = re.compile(r"(.)\1*", re.DOTALL)


def _shape(text: str) -> list[tuple[str, int]]:
    """The runs of ``text``: (character class or escaped character, run length)."""
    return [
        (_TOKEN_OF.get(char) or re.escape(char), len(run))
        for run, char in ((m.group(0), m.group(1)) for m in _RUN.finditer(text.translate(_CLASS_OF)))
    ]


def infer_pattern(values: Sequence[str]) -> str | None:
    """The regular expression that every text of ``values`` follows, or None when they follow no single one.

    All texts must have the same sequence of runs (upper-case letters, lower-case
    letters, digits, other characters); the lengths of a run may vary, and the
    expression gives their range. An empty sequence, or one holding something other
    than texts, gives None.
    """
    if len(values) == 0 or not all(isinstance(v, str) for v in values):
        return None
    # Texts of one class form (identifiers of a fixed format) share their runs: each form is read once.
    shapes = [_shape(form) for form in dict.fromkeys(v.translate(_CLASS_OF) for v in values)]
    tokens = [token for token, _ in shapes[0]]
    if any([token for token, _ in shape] != tokens for shape in shapes):
        return None
    parts = []
    for i, token in enumerate(tokens):
        lengths = [shape[i][1] for shape in shapes]
        low, high = min(lengths), max(lengths)
        count = "" if low == high == 1 else f"{{{low}}}" if low == high else f"{{{low},{high}}}"
        parts.append(token + count)
    return "".join(parts)


class String(Nominal[str, ValueMeta]):
    """Meta of a text column whose values are categories (or free text).

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct texts, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
    """

    dtype: str = "object"


class FormattedString(String):
    """Meta of a text column whose values follow one regular expression, held in ``pattern``.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct texts, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        pattern: The regular expression of the values; inferred from the column by
            ``extract`` when None (and left None when the values follow no single one).

    Raises:
        TypeError: an argument is not of exactly its annotated built-in type.
        ValueError: ``pattern`` is not a valid regular expression.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[str] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        pattern: str | None = None,
    ) -> None:
        if pattern is not None:
            try:
                re.compile(pattern)
            except re.error as error:
                shown = "%.200r (%s)" % (pattern, error)
                raise argument_value_error("pattern", "be a valid regular expression", pattern, shown=shown) from None
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)
        self.pattern = pattern

    def extract(self, df: pd.DataFrame) -> FormattedString:
        """Extract as a text meta; the pattern is inferred from the values when unset."""
        if self.pattern is None:
            self.pattern = infer_pattern(df[self.name].dropna().unique().tolist())
        super().extract(df)
        return self

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of a text meta plus "pattern"."""
        d = super().to_dict()
        d.update(pattern=self.pattern)
        return d

    @classmethod
    def _saved_kwargs(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The keyword arguments of a text meta plus "pattern"."""
        return {**super()._saved_kwargs(d), "pattern": d.get("pattern")}
