"""Column metas of text: ``String`` for categorical or free text, ``FormattedString`` for text of one fixed format.

The format of a formatted column is a regular expression built from its values: runs
of upper-case letters, lower-case letters and digits become character classes with
their lengths, any other character stands for itself, and a run of letters that is the
same text in every value stays that text. Hexadecimal texts (hash digests, UUIDs),
whose digits and letters a-f mix at random, are read as runs of hexadecimal digits.
"""

from __future__ import annotations

import re
import string
from collections.abc import Iterator, Sequence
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
# Hexadecimal digits of either case: the letters that rule it out, the translation of its
# digits to the stand-in "0", and the class of a run of them.
_HEX_FORMS = (
    (re.compile("[g-zA-Z]"), str.maketrans({c: "0" for c in string.digits + "abcdef"}), "[0-9a-f]"),
    (re.compile("[a-zG-Z]"), str.maketrans({c: "0" for c in string.digits + "ABCDEF"}), "[0-9A-F]"),
)
_DIGIT_AND_LETTER = re.compile(r"[0-9].*?[a-fA-F]|[a-fA-F].*?[0-9]", re.DOTALL)
_RUN = re.compile(r"(.)\1*", re.DOTALL)


class _Runs:
    """The values of a column grouped by their class form, with the runs every form shares.

    ``kinds`` compares the forms' runs; ``lengths``, ``texts`` and ``constant`` read the
    runs once ``kinds`` has found them shared.

    Args:
        values: The texts.
        classes: The translation of a text into its class form (one stand-in per class).
    """

    def __init__(self, values: Sequence[str], classes: dict[int, str]) -> None:
        self.groups: dict[str, list[str]] = {}
        for value in values:
            self.groups.setdefault(value.translate(classes), []).append(value)
        self.shapes: dict[str, list[tuple[str, int]]] = {}

    def kinds(self) -> list[str] | None:
        """The stand-ins of the runs, one per run, or None when the forms differ in their sequence of runs."""
        forms = iter(self.groups)
        kinds = _RUN.sub(r"\1", next(forms))
        if any(_RUN.sub(r"\1", form) != kinds for form in forms):
            return None
        # Texts of one class form (identifiers of a fixed format) share their runs: each form is read once.
        self.shapes = {form: [(m.group(1), m.end() - m.start()) for m in _RUN.finditer(form)] for form in self.groups}
        return list(kinds)

    def lengths(self, i: int) -> tuple[int, int]:
        """The fewest and the most characters of run ``i``."""
        lengths = [shape[i][1] for shape in self.shapes.values()]
        return min(lengths), max(lengths)

    def texts(self, i: int) -> Iterator[str]:
        """The text of run ``i`` in every value."""
        for form, group in self.groups.items():
            shape = self.shapes[form]
            start = sum(length for _, length in shape[:i])
            stop = start + shape[i][1]
            for value in group:
                yield value[start:stop]

    def constant(self, i: int) -> str | None:
        """The text of run ``i`` when it is the same in every value, else None."""
        low, high = self.lengths(i)
        if low != high:
            return None
        texts = self.texts(i)
        first = next(texts)
        return first if all(text == first for text in texts) else None


def _count(low: int, high: int) -> str:
    return "" if low == high == 1 else f"{{{low}}}" if low == high else f"{{{low},{high}}}"


def _class_pattern(values: Sequence[str]) -> str | None:
    """The pattern of runs of upper-case letters, lower-case letters, digits and other characters; None if none fits.

    A run of letters that is the same text in every value is written as that text;
    digits always stay a class, however constant.
    """
    runs = _Runs(values, _CLASS_OF)
    kinds = runs.kinds()
    if kinds is None:
        return None
    parts = []
    for i, kind in enumerate(kinds):
        token = _TOKEN_OF.get(kind)
        if token is None:
            token = re.escape(kind)
        elif kind != "0":
            text = runs.constant(i)
            if text is not None:
                parts.append(re.escape(text))
                continue
        parts.append(token + _count(*runs.lengths(i)))
    return "".join(parts)


def _hex_runs(values: Sequence[str]) -> tuple[_Runs, str] | None:
    """The runs of ``values`` read as hexadecimal digits of one case, with their class; None if other letters occur."""
    for other_letter, classes, token in _HEX_FORMS:
        if not any(other_letter.search(value) for value in values):
            return _Runs(values, classes), token
    return None


def _hex_pattern(values: Sequence[str]) -> str | None:
    """The pattern of runs of hexadecimal digits of one case between other characters; None if none fits.

    Each run of hexadecimal digits must have one length, and at least half the values
    must mix digits and letters (so that words of the letters a-f and plain numbers do
    not pass for hexadecimal). A run that holds only decimal digits in every value is
    a class of digits; one that is the same text of letters in every value stays that text.
    """
    found = _hex_runs(values)
    if found is None:
        return None
    runs, token = found
    kinds = runs.kinds()
    if kinds is None or 2 * sum(1 for value in values if _DIGIT_AND_LETTER.search(value)) < len(values):
        return None
    parts = []
    for i, kind in enumerate(kinds):
        low, high = runs.lengths(i)
        if kind != "0":
            parts.append(re.escape(kind) + _count(low, high))
            continue
        if low != high:
            return None
        constant = runs.constant(i)
        if constant is not None and constant.isalpha():
            parts.append(re.escape(constant))
        elif all(text.isdigit() for text in runs.texts(i)):
            parts.append("[0-9]" + _count(low, high))
        else:
            parts.append(token + _count(low, high))
    return "".join(parts)


def infer_pattern(values: Sequence[str]) -> str | None:
    """The regular expression that every text of ``values`` follows, or None when they follow no single one.

    All texts must have the same sequence of runs (upper-case letters, lower-case
    letters, digits, other characters); the lengths of a run may vary, and the
    expression gives their range. A run of letters that is the same text in every value
    stays that text; a run of digits is always a class, so that generated texts are not
    narrowed to the digits the values happen to share. Texts that follow no such
    sequence but are hexadecimal (digits and the letters a-f of one case, with other
    characters between runs of one length each, most texts mixing digits and letters)
    give runs of the class ``[0-9a-f]`` (or ``[0-9A-F]``). An empty sequence, or one
    holding something other than texts, gives None.
    """
    if len(values) == 0 or not all(isinstance(v, str) for v in values):
        return None
    pattern = _class_pattern(values)
    return pattern if pattern is not None else _hex_pattern(values)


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
