"""The format-preserving mask: every distinct value of a column becomes a random text matching a pattern.

The replacement of a value is drawn by the rstr library from a private generator seeded
with the HMAC-SHA256 of the value's text (a whole number's integer text, for floats too)
keyed by the mask's seed. The mask keeps the mapping from original to replacement, which
lets ``inverse_transform`` put the originals back; replacements are kept distinct, so the
inverse is exact: a draw that hits a replacement already in use draws again from the
value's generator. A value whose first draw is no other value's replacement gets the text
that the seed, the pattern and its own text give, whatever else is masked.

Within one ``fit`` or ``transform``, the values met for the first time draw in the order
of their keyed digests, not in the order of the rows: with the same seed, pattern and
starting mapping, the same set of distinct values gets the same replacements in any row
order. When the pattern's room is small (few texts match it for the number of values),
draws collide more often, and a value's replacement can then also depend on which other
values are masked with it: two tables masked apart with one seed need not give a value
they share the same replacement. Tables masked apart keep their joins when the second
mask is given the first one's ``mapping`` (``FormatPreservingMask(name, pattern,
seed=seed, mapping=first.mapping)``, or the first mask's saved form): the values it holds
keep their replacements, and new values draw around them.
"""

from __future__ import annotations

import hashlib
import hmac
import random
import secrets
from typing import Any

import pandas as pd
import rstr

from fabrikon.metadata.value import FormattedString
from fabrikon.privacy.masking._replacement import ReplacementMask
from fabrikon.privacy.masking.base import redacted
from fabrikon.privacy.masking.patterns import compile_pattern
from fabrikon.util.typecheck import argument_type_error, typechecked

__all__ = ["FormatPreservingMask"]

# Bits of a freshly drawn seed.
_SEED_BITS = 256
# Draws for one value before the pattern is taken to have no unused replacement left.
_MAX_DRAWS = 1000


class FormatPreservingMask(ReplacementMask):
    """Consistently transforms by generating a format preserved hash.

    Every distinct value gets a random text that matches ``pattern``; a value met again
    gets the same text, and two masks with the same seed and pattern give the same text
    for the same value. Two values never share a replacement: when a draw hits a
    replacement already in use, the value draws again from its own generator, so only
    then does its replacement depend on the other values, those in the mapping and those
    met in the same call. The new values of one ``fit`` or ``transform`` draw in the
    order of their keyed digests, so the row order never matters; to keep a join with a
    table masked apart, give this mask the other mask's ``mapping``. Missing values stay
    missing.

    The seed and the mapping from original values to replacements are secrets: they are
    never shown in the mask's text form or in messages, but the saved form (``to_dict``)
    holds both, because undoing the masking needs them. Store saved masks as you would
    store the original data.

    Args:
        name: The column to mask.
        pattern: The regular expression every replacement matches (at most 1000 characters).
        seed: The mask's seed; None draws 256 fresh bits from the operating system's secure
            source. Any other integer, 0 included, is used as is.
        mapping: Replacements already made, original value to replacement. A non-empty
            dict is used (not copied) and grows with every new value.

    Raises:
        TypeError: ``name`` or ``pattern`` is not exactly a ``str``, ``seed`` not an ``int``
            or None (a bool is refused), or ``mapping`` not a ``dict`` or None.
        ValueError: ``pattern`` is too long or not a valid regular expression.
    """

    # Saved form: "__class__", "name", "pattern", "seed" and "mapping" (the mask's own dict);
    # ``from_dict`` always builds a ``FormatPreservingMask``.
    _saved_settings = (("pattern", "pattern"), ("seed", "_seed"), ("mapping", "mapping"))

    @typechecked
    def __init__(self, name: str, pattern: str, seed: int | None = None, mapping: dict | None = None) -> None:
        super().__init__(name=name)
        self._compiled = compile_pattern(pattern)
        self.pattern = pattern
        self._seed = seed if seed is not None else secrets.randbits(_SEED_BITS)
        self._init_mapping(mapping if mapping else {})

    def _fit(self, df: pd.DataFrame) -> None:
        """Make the replacement of every distinct non-missing value of the column.

        Raises:
            KeyError: ``df`` has no column ``name``.
            ValueError: no unused replacement is left.
        """
        self._fit_values(df)

    def _generate_random_string(self, val: Any) -> str:
        """The replacement of ``val``, drawn and stored in ``mapping`` when ``val`` is new.

        Raises:
            TypeError: ``val`` is None or a missing value.
        """
        if val is None or (not isinstance(val, str) and bool(pd.isna(val))):
            raise argument_type_error("val", "str", val)
        return self._replacement_of(val)

    def _digest(self, text: str) -> bytes:
        """The HMAC-SHA256 of ``text`` keyed by the seed: what seeds the value's draws and orders the new values."""
        return hmac.new(str(self._seed).encode("ascii"), text.encode("utf-8"), hashlib.sha256).digest()

    def _drawing_order(self, texts: list[str]) -> list[str]:
        # A draw that hits a replacement in use draws again, so which value draws first
        # decides a collision: the keyed digest orders them, not the rows.
        return sorted(texts, key=self._digest)

    def _new_replacement(self, text: str) -> str:
        generator = rstr.Xeger(random.Random(int.from_bytes(self._digest(text), "big")))
        for _ in range(_MAX_DRAWS):
            replacement = generator.xeger(self._compiled)
            if not self._in_use(replacement):
                return replacement
        raise ValueError(
            f"The pattern of {self!r} leaves too few distinct replacements for column '{self.name}': "
            f"{_MAX_DRAWS} draws found none that is not in use ({self._count_in_use()} are); "
            "use a pattern that matches more texts"
        )

    @classmethod
    def _settings_from(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The settings of ``d``; a missing or None seed draws a fresh one, a missing or empty mapping starts empty.

        Raises:
            ValueError: "pattern" is missing or None (the message shows the dict with its
                seed and mapping hidden).
        """
        if d.get("pattern") is None:
            raise ValueError(
                "Config for FormatPreservingMask doesn't have the property `pattern`. "
                f"Provided config: `{redacted(d)}`."
            )
        return super()._settings_from(d)

    @classmethod
    def from_meta(cls, meta: FormattedString) -> FormatPreservingMask:
        """A mask of the calling class for the column and pattern of ``meta``, with a fresh seed.

        Raises:
            ValueError: the meta has no pattern.
        """
        if meta.pattern is None:
            raise ValueError("Meta doesn't have the property `pattern` defined.")
        return cls(meta.name, pattern=meta.pattern)
