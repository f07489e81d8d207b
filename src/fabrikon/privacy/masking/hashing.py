"""The hashing mask: every value of a column becomes a keyed hash (HMAC-SHA256) of its text.

Equal values get equal hashes within one mask, and masks with the same key give the
same hash for the same text, so masked tables can still be joined on the column. The
mask keeps the mapping from original value to hash, which lets ``inverse_transform``
put the originals back.
"""

from __future__ import annotations

import hashlib
import hmac
import secrets
from typing import Any

import pandas as pd

from fabrikon.metadata.value import String
from fabrikon.privacy.masking._replacement import ReplacementMask
from fabrikon.util.typecheck import typechecked

__all__ = ["HashingMask"]

# Bytes of a freshly drawn key.
_KEY_BYTES = 32


class HashingMask(ReplacementMask):
    """Consistently transforms by generating a hash of the input string combined with a secret key.

    The hash of a value is the HMAC (RFC 2104) with SHA-256 of the UTF-8 bytes of its
    text, keyed with the UTF-8 bytes of the key text ``seed``, written as 64 lowercase
    hexadecimal characters. A whole number's text is its integer text, also when it is
    held as a float (``100017.0`` hashes as "100017"), so ids read as floats beside a gap
    hash as they do when read as integers or as text. Missing values stay missing.

    The key and the mapping from original values to hashes are secrets: they are never
    shown in the mask's text form or in messages, but the saved form (``to_dict``) holds
    both, because undoing the masking needs them. Store saved masks as you would store
    the original data.

    Args:
        name: The column to mask.
        seed: The key text; None draws a fresh key of 256 random bits from the operating
            system's secure source. Any other text, the empty one included, is used as is.
        mapping: Hashes already made, original value to hash. The dict given is used (not
            copied) and grows with every new value; its entries are used as they stand.

    Raises:
        TypeError: ``name`` is not exactly a ``str``, ``seed`` not a ``str`` or None, or
            ``mapping`` not a ``dict`` or None.
    """

    # Saved form: "__class__", "name", "seed" (the key) and "mapping" (the mask's own dict).
    # A mask rebuilt without "seed" gets a fresh key, so values outside its mapping hash
    # differently from the saved mask's; ``from_dict`` always builds a ``HashingMask``.
    _saved_settings = (("seed", "_seed"), ("mapping", "mapping"))

    @typechecked
    def __init__(self, name: str, seed: str | None = None, mapping: dict | None = None) -> None:
        super().__init__(name=name)
        self._seed = seed if seed is not None else secrets.token_hex(_KEY_BYTES)
        self._init_mapping(mapping if mapping is not None else {})

    def _fit(self, df: pd.DataFrame) -> None:
        """Hash every distinct non-missing value of the column.

        Raises:
            KeyError: ``df`` has no column ``name``.
            UnicodeEncodeError: a text cannot be encoded as UTF-8.
        """
        self._fit_values(df)

    def _generate_hash(self, val: Any) -> str | None:
        """The hash of ``val``, computed and stored in ``mapping`` when ``val`` is new."""
        return self._replacement_of(val)

    def _new_replacement(self, text: str) -> str:
        return hmac.new(self._seed.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest()

    @classmethod
    def from_meta(cls, meta: String) -> HashingMask:
        """A mask of the calling class for the column of ``meta`` (only its name is read), with a fresh key."""
        return cls(meta.name)
