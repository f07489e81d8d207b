"""The person model's text generators that need no model state, and its e-mail test.

User names, passwords, phone numbers and picks from collections: each takes what it
needs as arguments (names, lengths, a format, a random generator). ``PersonModel``
offers them as its static methods under the same names.
"""

from __future__ import annotations

import re
import string
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = [
    "draw_passwords",
    "generate_usernames",
    "generate_password",
    "generate_phone_numbers",
    "generate_from_collections",
    "check_email",
]

_PASSWORD_ALPHABET = string.ascii_letters + string.digits
_USERNAME_SEPARATORS = ("", ".", "-", "_")
# Passes of random number suffixes before duplicated user names get counted suffixes.
_USERNAME_RANDOM_PASSES = 10
_BLANKS = re.compile(r"\s+")

# The e-mail pattern: a dot-atom or quoted local part, then a dotted domain or an address literal.
_EMAIL_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
_EMAIL_OCTET = r"(2(5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])"
_EMAIL_PATTERN = (
    r"""(?:[\w!#$%&'*+/=?^`{|}~-]+(?:\.[\w!#$%&'*+/=?^`{|}~-]+)*|"(?:[^\0\s"\\]|\\[^\0\n\r])*")@(?:(?:"""
    + _EMAIL_LABEL
    + r"\.)+"
    + _EMAIL_LABEL
    + r"|\[(?:(?:"
    + _EMAIL_OCTET
    + r")\.){3}(?:"
    + _EMAIL_OCTET
    + r"|[A-Za-z\d-]*[A-Za-z\d]:(?:[^\0\s\[\\\]]|\\[^\0\n\r])+)\])"
)
_EMAIL_REGEX = re.compile(_EMAIL_PATTERN)
_ENGLISH = ["en"]


def _draw_from_alphabet(lengths: np.ndarray, alphabet: str, rng: np.random.Generator) -> list[str]:
    """One text per entry of ``lengths``, each character drawn uniformly from ``alphabet``."""
    n = len(lengths)
    width = int(lengths.max()) if n else 0
    if width == 0:
        return [""] * n
    codes = np.frombuffer(alphabet.encode("ascii"), dtype=np.uint8)[rng.integers(0, len(alphabet), (n, width))]
    codes[np.arange(width)[None, :] >= lengths[:, None]] = 0  # trailing NULs end a fixed-width byte text
    return codes.view(f"S{width}").ravel().astype(str).tolist()


def draw_passwords(lengths: np.ndarray, rng: np.random.Generator) -> list[str]:
    """One password of ASCII letters and digits per entry of ``lengths`` (fake data, never a credential)."""
    return _draw_from_alphabet(lengths, _PASSWORD_ALPHABET, rng)


def generate_usernames(
    firstnames: pd.Series, lastnames: pd.Series, rng: np.random.Generator | None = None
) -> pd.Series:
    """Unique lower-case user names from first and last names.

    Each is the first name, a separator ("", ".", "-" or "_"), the last name and, for
    every other row on average, a number from 0 to 100, lower-cased and without
    blanks. User names that still repeat get numbers appended until every present
    one is unique. A row missing its first or its last name gets no user name.

    Args:
        firstnames: The first names.
        lastnames: The last names, on the same index.
        rng: The generator of the draws; None for a fresh one.

    Returns:
        The user names (dtype "string") on the index of ``firstnames``.
    """
    rng = rng if rng is not None else np.random.default_rng()
    n = len(firstnames)
    first = firstnames.astype("string")
    last = pd.Series(lastnames.to_numpy(dtype=object), index=firstnames.index).astype("string")
    separators = pd.Series(np.asarray(_USERNAME_SEPARATORS, dtype=object)[rng.integers(0, 4, n)], index=first.index)
    numbers = rng.integers(0, 101, n)
    keep = rng.integers(0, 2, n) == 1
    suffix = pd.Series(np.where(keep, numbers.astype(str), ""), index=first.index, dtype="string")
    return _make_unique(_joined_names(first, separators, last, suffix), rng)


def _cleaned_joins(first: pd.Series, separators: pd.Series, last: pd.Series, suffix: pd.Series) -> pd.Series:
    """The names joined and cleaned as one text per row: without blanks, in lower case, without stray dots."""
    names = (first + separators.astype("string") + last + suffix).str.replace(r"\s+", "", regex=True).str.lower()
    # Names may end in a dot ("Klaus-D."): no two dots in a row, none at either end.
    return names.str.replace(r"\.{2,}", ".", regex=True).str.strip(".")


def _cleaned_distinct(names: pd.Series) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Codes of ``names`` (-1: missing), and per distinct name its cleaned text and whether it joins as it is.

    A name joins as it is when, cleaned (no blanks, lower case), it is not empty and has
    no dot (no dots can meet or end the joined text), and has no capital sigma (whose
    lower case depends on the letters after it).
    """
    codes, uniques = names.factorize()
    distinct = [_BLANKS.sub("", name) for name in uniques.tolist()]
    cleaned = np.array([name.lower() for name in distinct] + [""], dtype=object)
    plain = np.array([bool(name) and "." not in name and "\u03a3" not in name for name in distinct] + [False])
    return codes, cleaned, plain


def _joined_names(first: pd.Series, separators: pd.Series, last: pd.Series, suffix: pd.Series) -> pd.Series:
    """First name, separator, last name and number per row, as ``_cleaned_joins`` cleans them (dtype "string").

    Blanks and case are cleaned once per distinct name; where both names join as they
    are (see ``_cleaned_distinct``), the row's text is the join of the cleaned parts, as
    the separators and numbers hold neither blanks, capitals nor a dot next to another.
    The other rows are cleaned whole. A missing name gives a missing text.
    """
    first_codes, first_cleaned, first_plain = _cleaned_distinct(first)
    last_codes, last_cleaned, last_plain = _cleaned_distinct(last)
    present = (first_codes >= 0) & (last_codes >= 0)
    joined = present & first_plain[first_codes] & last_plain[last_codes]
    names = np.full(len(first), None, dtype=object)
    rows = np.flatnonzero(joined)
    names[rows] = (
        first_cleaned[first_codes[rows]]
        + separators.to_numpy(dtype=object)[rows]
        + last_cleaned[last_codes[rows]]
        + suffix.to_numpy(dtype=object)[rows]
    )
    whole = np.flatnonzero(present & ~joined)
    if len(whole):
        parts = (sr.iloc[whole] for sr in (first, separators, last, suffix))
        names[whole] = _cleaned_joins(*parts).to_numpy(dtype=object)
    return pd.Series(names, index=first.index, dtype="string")


def _make_unique(names: pd.Series, rng: np.random.Generator) -> pd.Series:
    """Append numbers to repeated present names until each is unique; missing names stay missing."""
    for _ in range(_USERNAME_RANDOM_PASSES):
        repeated = (names.duplicated(keep=False) & names.notna()).to_numpy()
        if not repeated.any():
            return names
        names = names.copy()
        names[repeated] = names[repeated] + pd.Series(
            rng.integers(0, 101, int(repeated.sum())).astype(str), index=names.index[repeated], dtype="string"
        )
    # Rare: still repeated after the random passes. Counted suffixes end it for certain.
    names = names.copy()
    used = set(names.dropna())
    for position in np.flatnonzero((names.duplicated(keep="first") & names.notna()).to_numpy()):
        base = names.iloc[position]
        counter = 1
        while base + str(counter) in used:
            counter += 1
        names.iloc[position] = base + str(counter)
        used.add(base + str(counter))
    return names


@typechecked
def generate_password(pwd_length_min: int = 8, pwd_length_max: int = 16, rng: np.random.Generator | None = None) -> str:
    """One random password of ASCII letters and digits (fake data, never a credential).

    Args:
        pwd_length_min: The fewest characters.
        pwd_length_max: The most characters.
        rng: The generator of the draws; None for a fresh one.

    Raises:
        TypeError: a length is not exactly an int.
        ValueError: the lengths are negative or the minimum is above the maximum.
    """
    if not 0 <= pwd_length_min <= pwd_length_max:
        raise argument_value_error(
            ("pwd_length_min", "pwd_length_max"),
            "satisfy 0 <= min <= max",
            shown="%d and %d" % (pwd_length_min, pwd_length_max),
        )
    rng = rng if rng is not None else np.random.default_rng()
    return _draw_from_alphabet(np.array([rng.integers(pwd_length_min, pwd_length_max + 1)]), _PASSWORD_ALPHABET, rng)[0]


@typechecked
def generate_phone_numbers(
    isna: pd.Series, number_format: str = "07xxxxxxxx", rng: np.random.Generator | None = None
) -> pd.Series:
    """A phone number per row: ``number_format`` with every lower-case "x" replaced by a random digit.

    Args:
        isna: True for the rows that get no number (missing).
        number_format: The format of the numbers.
        rng: The generator of the draws; None for a fresh one.

    Returns:
        The numbers (missing where ``isna``), labelled 0 to n - 1.

    Raises:
        TypeError: ``number_format`` is not exactly a str.
    """
    rng = rng if rng is not None else np.random.default_rng()
    skip = np.asarray(isna, dtype=bool)
    n = len(skip)
    slots = [i for i, ch in enumerate(number_format) if ch == "x"]
    texts: list[Any]
    if not slots:
        texts = [number_format] * n
    else:
        digits = rng.integers(0, 10, (n, len(slots))).astype(str)
        parts = number_format.split("x")
        texts = ["".join(p + d for p, d in zip(parts, row)) + parts[-1] for row in digits]
    return pd.Series([pd.NA if gone else text for text, gone in zip(texts, skip)], dtype=object)


@typechecked
def generate_from_collections(
    key: Any, collections: dict[str, list[Any]], rng: np.random.Generator | None = None
) -> Any:
    """One value drawn uniformly from the collection of ``key`` (looked up by its text); ``pd.NA`` when it has none.

    Raises:
        TypeError: ``collections`` is not exactly a dict.
    """
    values = collections.get(str(key), [])
    if len(values) == 0:
        return pd.NA
    rng = rng if rng is not None else np.random.default_rng()
    return list(values)[int(rng.integers(0, len(values)))]


@typechecked
def check_email(s: str, locales: list[str] = _ENGLISH) -> bool:
    """Whether ``s`` is a well-formed e-mail address; tested only when every locale is an English one.

    The whole text must be an address: a dot-atom or quoted local part, "@", and a
    dotted domain or an address literal in square brackets. Any locale without "en"
    in it switches the test off (True); an empty list counts as English.

    Raises:
        TypeError: ``s`` is not a str or ``locales`` not a list.
    """
    if not all("en" in locale for locale in locales):
        return True
    return _EMAIL_REGEX.fullmatch(s) is not None
