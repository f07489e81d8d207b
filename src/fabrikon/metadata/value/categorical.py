"""Column metas of text: ``String`` for categorical or free text, ``FormattedString`` for text of one fixed format.

The format of a formatted column is a regular expression built from its values: a run
of digits or of letters that is the same text in every value stays that text, other
runs of digits become a class with their lengths, any other character that is no letter
stands for itself, and a run of letters (of either case) that takes few texts over the
column (a word: a street type, a product name, a domain) keeps those texts, as an
alternation whose shares are kept beside the pattern; a run of letters that takes many
texts becomes classes of upper- and lower-case letters with their lengths. Within a run
of one length in every value, a character that every value has at the same place stays
that character (the "0" of 3,000 order ids "2015-000001" ... "2015-021348", the "4" of a
version-4 UUID), and only the other places are classes, as long as the pattern leaves
room for ten times the distinct values: ids that count up from zeros free their shared
zeros, the nearest to the varying digits first ("C001" ... "C080" give ``C[0-9]{3}``,
not ``C0[0-9]{2}``). A run of digits that varies in length and never starts with a 0 (a
lone "0" aside) is a whole number (a house number, an octet): its smallest and largest
number are kept beside the pattern too, and so is the total length every value shares.
Hexadecimal texts (hash digests, UUIDs), whose digits and letters a-f mix at random, are
read as runs of hexadecimal digits.
"""

from __future__ import annotations

import itertools
import re
import string
from collections import Counter
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.base import Nominal, ValueMeta
from fabrikon.util.regex_program import MAX_NUMBER_DIGITS, word_group
from fabrikon.util.typecheck import argument_value_error, check_scalar, check_type, typechecked

__all__ = ["String", "FormattedString", "TextFormat", "infer_format", "infer_pattern"]

# A run of letters keeps its texts (words) when it takes at most this many over the
# column, and fewer than one per two values.
MAX_WORDS = 20
# The longest pattern inferred with words: runs of words are read as letter classes
# again, the longest alternation first, until the pattern fits (masks that read the
# pattern take at most this many characters).
MAX_PATTERN_LENGTH = 1000
# A character that every value has at one place of a run stays only while the pattern
# takes at least this many texts per distinct value (room for new ids beside the
# training ones); else such places become classes, one at a time, until it does.
ROOM_PER_VALUE = 10
# The room of a run of varying length is counted up to this many texts (far above any
# room a column's values ask for).
_ROOM_CAP = 1 << 64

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
    runs once ``kinds`` has found them shared. With ``letters`` set, neighbouring runs of
    upper- and lower-case letters make one run of letters (kind "L"), whose runs by
    case ``case_kinds`` and ``case_run`` read.

    Args:
        values: The texts, each with the number of times it occurs.
        classes: The translation of a text into its class form (one stand-in per class).
        letters: Whether runs of letters of either case are one run.
    """

    def __init__(self, values: dict[str, int], classes: dict[int, str], letters: bool = False) -> None:
        self.counts = values
        self.groups: dict[str, list[str]] = {}
        for value in values:
            self.groups.setdefault(value.translate(classes), []).append(value)
        self.letters = letters
        self.shapes: dict[str, list[tuple[str, int, int]]] = {}
        self.cases: dict[str, list[list[tuple[str, int]]]] = {}

    def kinds(self) -> list[str] | None:
        """The stand-ins of the runs, one per run, or None when the forms differ in their sequence of runs."""
        kinds = None
        for form in self.groups:
            runs = [(m.group(1), m.end() - m.start()) for m in _RUN.finditer(form)]
            shape: list[tuple[str, int, int]] = []
            cases: list[list[tuple[str, int]]] = []
            start = 0
            for kind, length in runs:
                merge = self.letters and kind in "Aa" and shape and shape[-1][0] == "L"
                if merge:
                    _, begin, stop = shape[-1]
                    shape[-1] = ("L", begin, stop + length)
                    cases[-1].append((kind, length))
                else:
                    shape.append(("L" if self.letters and kind in "Aa" else kind, start, start + length))
                    cases.append([(kind, length)])
                start += length
            these = [kind for kind, _, _ in shape]
            if kinds is None:
                kinds = these
            elif these != kinds:
                return None
            self.shapes[form] = shape
            self.cases[form] = cases
        return kinds

    def lengths(self, i: int) -> tuple[int, int]:
        """The fewest and the most characters of run ``i``."""
        lengths = [shape[i][2] - shape[i][1] for shape in self.shapes.values()]
        return min(lengths), max(lengths)

    def texts(self, i: int) -> Iterator[tuple[str, int]]:
        """The text of run ``i`` in every distinct value, with the number of times the value occurs."""
        for form, group in self.groups.items():
            _, start, stop = self.shapes[form][i]
            for value in group:
                yield value[start:stop], self.counts[value]

    def digits(self, i: int) -> tuple[str | None, tuple[int, int] | None]:
        """Run of digits ``i``: its text when the same in every value, and its smallest and largest number.

        The numbers are None unless the run varies in length, none of its texts starts
        with a 0 but the text "0" itself, and its longest text has at most
        ``MAX_NUMBER_DIGITS`` digits: a run of fixed length (a code's digits) or with
        leading zeros is no number.
        """
        first: str | None = None
        constant = True
        leading_zero = False
        low = high = None
        for text, _ in self.texts(i):
            if first is None:
                first = text
            elif text != first:
                constant = False
            if len(text) > 1 and text[0] == "0":
                leading_zero = True
            elif not leading_zero and len(text) <= MAX_NUMBER_DIGITS:
                number = int(text)
                low = number if low is None else min(low, number)
                high = number if high is None else max(high, number)
        if constant:
            return first, None
        shortest, longest = self.lengths(i)
        if leading_zero or shortest == longest or longest > MAX_NUMBER_DIGITS or low is None or high is None:
            return None, None
        return None, (low, high)

    def constant(self, i: int) -> str | None:
        """The text of run ``i`` when it is the same in every value, else None."""
        texts = {text for text, _ in self.texts(i)}
        return texts.pop() if len(texts) == 1 else None

    def case_kinds(self, i: int) -> list[str] | None:
        """The kinds of the runs by case within run of letters ``i``, or None when the forms differ in them."""
        kinds = {tuple(kind for kind, _ in self.cases[form][i]) for form in self.groups}
        return list(kinds.pop()) if len(kinds) == 1 else None

    def case_run(self, i: int, j: int) -> tuple[int, int, str | None]:
        """The fewest and most characters of case run ``j`` of run ``i``, and its text if the same in every value."""
        lengths = []
        text: str | None = None
        constant = True
        for form, group in self.groups.items():
            cases = self.cases[form][i]
            start = self.shapes[form][i][1] + sum(length for _, length in cases[:j])
            length = cases[j][1]
            lengths.append(length)
            for value in group if constant else ():
                piece = value[start : start + length]
                if text is None:
                    text = piece
                elif piece != text:
                    constant = False
                    break
        return min(lengths), max(lengths), text if constant else None

    def case_texts(self, i: int, j: int) -> Iterator[str]:
        """The text of case run ``j`` of run of letters ``i`` in every distinct value."""
        for form, group in self.groups.items():
            cases = self.cases[form][i]
            start = self.shapes[form][i][1] + sum(length for _, length in cases[:j])
            for value in group:
                yield value[start : start + cases[j][1]]


def _count(low: int, high: int) -> str:
    return "" if low == high == 1 else f"{{{low}}}" if low == high else f"{{{low},{high}}}"


class _Places:
    """A run of one length, place by place: the characters every text has at a place stay, the others are classes.

    A shared place can be freed (``free``): it becomes a class as well, so that the run
    takes more texts (``room``). ``freeing_order`` says which shared place goes first.

    Args:
        texts: The texts of the run, one length each (at least one place varies among them).
        token: The class of the places that vary.
        size: The number of characters of the class.
    """

    def __init__(self, texts: Iterable[str], token: str, size: int) -> None:
        shared: list[str | None] | None = None
        live: list[int] = []  # the places still shared
        for text in texts:
            if shared is None:
                shared = list(text)
                live = list(range(len(text)))
                continue
            if any(text[place] != shared[place] for place in live):
                for place in live:
                    if text[place] != shared[place]:
                        shared[place] = None
                live = [place for place in live if shared[place] is not None]
                if not live:
                    break
        self.shared: list[str | None] = shared or []
        self.token = token
        self.size = size

    def pattern(self) -> str:
        """The run as a pattern: each shared character as itself, each stretch of other places as the class."""
        parts = []
        for char, stretch in itertools.groupby(self.shared):
            count = len(list(stretch))
            parts.append(self.token + _count(count, count) if char is None else re.escape(char) * count)
        return "".join(parts)

    def classes(self) -> int:
        """The number of stretches of classes in ``pattern``."""
        return sum(1 for char, _ in itertools.groupby(self.shared) if char is None)

    def room(self, cap: int) -> int:
        """The number of texts the run takes, at most ``cap``."""
        return _power(self.size, sum(1 for char in self.shared if char is None), cap)

    def freeing_order(self) -> list[int]:
        """The shared places, in the order they are freed.

        First those left of a varying place, the nearest to it first (a shared place
        between varying places is left of the next one), then those right of the last
        varying place, the nearest first; of two places as near, the later one first.
        """
        varying = [place for place, char in enumerate(self.shared) if char is None]
        left: list[tuple[int, int]] = []
        right: list[int] = []
        following = None
        for place in range(len(self.shared) - 1, -1, -1):
            if self.shared[place] is None:
                following = place
            elif following is None:
                right.append(place)
            else:
                left.append((following - place, -place))
        right.sort(key=lambda place: place - (varying[-1] if varying else 0))
        return [-place for _, place in sorted(left)] + right

    def free(self, place: int) -> None:
        """Make shared ``place`` a class."""
        self.shared[place] = None


def _power(size: int, count: int, cap: int) -> int:
    """``size`` ** ``count``, at most ``cap`` (``size`` at least 2)."""
    return min(size ** min(count, cap.bit_length()), cap)


def _lengths_room(size: int, low: int, high: int, cap: int) -> int:
    """The number of texts of ``low`` to ``high`` characters of a class of ``size``, at most ``cap``."""
    room = 0
    for count in range(low, high + 1):
        room += _power(size, count, cap)
        if room >= cap:
            return cap
    return room


# A piece of a pattern: a fixed text with the number of texts it takes and its entries
# of number ranges (one per class of digits), or a run written place by place.
_Piece = tuple[str, int, list[list[int] | None]] | _Places


def _room(pieces: Iterable[_Piece], cap: int) -> int:
    """The number of texts ``pieces`` take together, at most ``cap``."""
    room = 1
    for piece in pieces:
        room = min(room * (piece.room(cap) if isinstance(piece, _Places) else piece[1]), cap)
    return room


def _free_shared_places(pieces: list[_Piece], distinct: int) -> None:
    """Free shared places until the pattern takes ``ROOM_PER_VALUE`` times ``distinct`` texts, or none is left.

    The pattern's room is the product of its pieces' rooms: 10 per class of a digit, 26
    of a letter of one case, 16 of a hexadecimal digit, the number of words of an
    alternation, the numbers of a whole-number run's range. The runs go from the
    pattern's last to its first, each in its ``freeing_order``.
    """
    need = ROOM_PER_VALUE * distinct
    if _room(pieces, need) >= need:
        return
    for run in reversed([piece for piece in pieces if isinstance(piece, _Places)]):
        for place in run.freeing_order():
            run.free(place)
            if _room(pieces, need) >= need:
                return


def _piece_pattern(piece: _Piece) -> str:
    return piece.pattern() if isinstance(piece, _Places) else piece[0]


def _piece_numbers(piece: _Piece) -> list[list[int] | None]:
    """The number-range entries of ``piece``: None for each class of digits of a run written place by place."""
    if isinstance(piece, _Places):
        return [None] * piece.classes() if piece.token == "[0-9]" else []
    return piece[2]


@dataclass(frozen=True)
class TextFormat:
    """The format of a column of texts, as ``infer_format`` finds it.

    Attributes:
        pattern: The regular expression every value matches.
        word_shares: Per alternation of words in ``pattern``, in order, each word with
            its share of the values (a dict in the order the alternation lists them).
        length: The number of characters every value has, or None when lengths differ.
        number_ranges: Per class of digits in ``pattern``, in order, the smallest and
            largest number of the run ([low, high]) when the run is a whole number, else
            None; None as a whole when no run is a number.
    """

    pattern: str
    word_shares: list[dict[str, float]]
    length: int | None
    number_ranges: list[list[int] | None] | None = None

    def __post_init__(self) -> None:
        check_type(self.pattern, "pattern", str)
        check_type(self.word_shares, "word_shares", list)
        check_type(self.length, "length", int, optional=True)
        check_type(self.number_ranges, "number_ranges", list, optional=True)


def _letter_classes(runs: _Runs, i: int) -> list[_Piece] | None:
    """Run of letters ``i`` as classes of upper- and lower-case letters; None when the values differ in their cases.

    A run by case that is the same text in every value is written as that text; in one
    of one length, the letters every value has at a place stay as they are.
    """
    kinds = runs.case_kinds(i)
    if kinds is None:
        return None
    pieces: list[_Piece] = []
    for j, kind in enumerate(kinds):
        low, high, text = runs.case_run(i, j)
        if text is not None:
            pieces.append((re.escape(text), 1, []))
        elif low == high:
            pieces.append(_Places(runs.case_texts(i, j), _TOKEN_OF[kind], len(string.ascii_lowercase)))
        else:
            room = _lengths_room(len(string.ascii_lowercase), low, high, _ROOM_CAP)
            pieces.append((_TOKEN_OF[kind] + _count(low, high), room, []))
    return pieces


_ClassFormat = tuple[str, list[dict[str, float]], list[list[int] | None]]


def _class_format(counts: dict[str, int]) -> _ClassFormat | None:
    """The pattern of runs of letters, digits and other characters, its words' shares and numbers; None if none fits.

    A run of letters or digits that is the same text in every value is written as that
    text; a run of letters that takes few texts (``MAX_WORDS``, and fewer than one per
    two values) as an alternation of them. Every other run of digits is a class, with
    the range of its numbers where it is a whole number (``_Runs.digits``), else None,
    one entry per class in order; a run of one length keeps the digits every value has
    at a place, between classes of the other places (each an entry None), as long as
    the pattern has room for the values (``_free_shared_places``).
    """
    runs = _Runs(counts, _CLASS_OF, letters=True)
    kinds = runs.kinds()
    if kinds is None:
        return None
    total = sum(counts.values())
    parts: list[list[_Piece]] = []  # per run
    words: dict[int, tuple[str, dict[str, float]]] = {}  # part index: alternation and shares
    classes: dict[int, list[_Piece] | None] = {}  # part index: the run as letter classes
    for i, kind in enumerate(kinds):
        if kind == "0":
            constant, number = runs.digits(i)
            low, high = runs.lengths(i)
            if constant is not None:
                parts.append([(re.escape(constant), 1, [])])
            elif low == high:
                # A run of one length is no number: its places are read one by one.
                parts.append([_Places((text for text, _ in runs.texts(i)), "[0-9]", 10)])
            elif number is not None:
                parts.append([("[0-9]" + _count(low, high), number[1] - number[0] + 1, [list(number)])])
            else:
                parts.append([("[0-9]" + _count(low, high), _lengths_room(10, low, high, _ROOM_CAP), [None])])
            continue
        if kind != "L":
            low, high = runs.lengths(i)
            parts.append([(re.escape(kind) + _count(low, high), high - low + 1, [])])
            continue
        texts: Counter[str] = Counter()
        for text, count in runs.texts(i):
            texts[text] += count
            if len(texts) > MAX_WORDS:
                break  # too many texts for words: the counts are not needed
        if len(texts) == 1:
            parts.append([(re.escape(next(iter(texts))), 1, [])])
            continue
        classes[len(parts)] = _letter_classes(runs, i)
        if len(texts) <= MAX_WORDS and 2 * len(texts) < total:
            ordered = sorted(texts)
            words[len(parts)] = (word_group(ordered), {word: texts[word] / total for word in ordered})
            parts.append([(words[len(parts)][0], len(ordered), [])])
        else:
            found = classes[len(parts)]
            if found is None:
                return None
            parts.append(found)
    # Words that would make the pattern too long are read as letter classes, the longest first.
    for k in sorted(words, key=lambda k: -len(words[k][0])):
        if sum(len(_piece_pattern(piece)) for part in parts for piece in part) <= MAX_PATTERN_LENGTH:
            break
        found = classes[k]
        if found is not None:
            parts[k] = found
            del words[k]
    pieces = [piece for part in parts for piece in part]
    _free_shared_places(pieces, len(counts))
    numbers = [entry for piece in pieces for entry in _piece_numbers(piece)]
    pattern = "".join(map(_piece_pattern, pieces))
    return pattern, [shares for k, (_, shares) in sorted(words.items())], numbers


def _hex_runs(values: dict[str, int]) -> tuple[_Runs, str] | None:
    """The runs of ``values`` read as hexadecimal digits of one case, with their class; None if other letters occur."""
    for other_letter, classes, token in _HEX_FORMS:
        if not any(other_letter.search(value) for value in values):
            return _Runs(values, classes), token
    return None


def _hex_pattern(values: dict[str, int]) -> str | None:
    """The pattern of runs of hexadecimal digits of one case between other characters; None if none fits.

    Each run of hexadecimal digits must have one length, and at least half the values
    must mix digits and letters (so that words of the letters a-f and plain numbers do
    not pass for hexadecimal). A run that is the same text in every value stays that
    text; in any other, the characters every value has at a place stay as they are (the
    "4" of a version-4 UUID) while the pattern has room for the values
    (``_free_shared_places``), and the other places are classes: of digits where the run
    holds only decimal digits in every value, else of hexadecimal digits.
    """
    found = _hex_runs(values)
    if found is None:
        return None
    runs, token = found
    kinds = runs.kinds()
    if kinds is None or 2 * sum(1 for value in values if _DIGIT_AND_LETTER.search(value)) < len(values):
        return None
    pieces: list[_Piece] = []
    for i, kind in enumerate(kinds):
        low, high = runs.lengths(i)
        if kind != "0":
            pieces.append((re.escape(kind) + _count(low, high), high - low + 1, []))
            continue
        if low != high:
            return None
        constant = runs.constant(i)
        if constant is not None:
            pieces.append((re.escape(constant), 1, []))
            continue
        if all(text.isdigit() for text, _ in runs.texts(i)):
            pieces.append(_Places((text for text, _ in runs.texts(i)), "[0-9]", 10))
        else:
            pieces.append(_Places((text for text, _ in runs.texts(i)), token, 16))
    _free_shared_places(pieces, len(values))
    return "".join(map(_piece_pattern, pieces))


def _value_counts(values: Sequence[str] | pd.Series) -> dict[str, int] | None:
    """Each distinct value with the number of times it occurs; None when a value is no text (or there is none)."""
    if len(values) == 0:
        return None
    series = values if isinstance(values, pd.Series) else pd.Series(list(values), dtype=object)
    array = series.to_numpy(dtype=object)
    if pd.api.types.infer_dtype(array, skipna=False) != "string":
        return None
    codes, uniques = pd.factorize(array)
    return dict(zip(uniques.tolist(), np.bincount(codes).tolist(), strict=True))


def infer_format(values: Sequence[str] | pd.Series) -> TextFormat | None:
    """The format that every text of ``values`` follows, or None when they follow no single one.

    The values are the column's (missing ones left out); a value that occurs several
    times counts as often. All texts must have the same sequence of runs (letters,
    digits, other characters); the lengths of a run may vary, and the pattern gives
    their range. A run of letters or of digits that is the same text in every value
    stays that text (the "978" of an ISBN, the "+44" of a phone number); in a run of
    one length in every value (not a word), each character that every value has at the
    same place stays that character, letters and digits alike (3,000 order ids
    "2015-000001" ... "2015-021348" give ``2015\\-0[0-9]{5}``), while the pattern takes
    ``ROOM_PER_VALUE`` times as many texts as there are distinct values; where it takes
    fewer, such places become classes one at a time until it does or none is left
    (``_free_shared_places``: "2015-000001" ... "2015-000600" give
    ``2015\\-00[0-9]{4}``). A run of
    letters that takes at most ``MAX_WORDS`` texts, fewer than one per two values,
    keeps them: an alternation of the texts, each with its share of the values in
    ``word_shares``; any other run of letters becomes classes of upper- and lower-case
    letters, and the values must then share their runs by case as well. Any other run
    of digits is a class of digits with its lengths; where it varies in length and no
    text of it starts with a 0 (but "0" itself), it is a whole number, and
    ``number_ranges`` holds its smallest and largest number. Texts that follow no such
    sequence but are hexadecimal (digits and the letters a-f of one case, with other characters between
    runs of one length each, most texts mixing digits and letters) give runs of the
    class ``[0-9a-f]`` (or ``[0-9A-F]``), the characters every value has at a place
    kept as well. ``length`` is the number of characters when
    every value has the same. An empty sequence, or one holding something other than
    texts, gives None.
    """
    counts = _value_counts(values)
    if counts is None:
        return None
    lengths = set(map(len, counts))
    length = lengths.pop() if len(lengths) == 1 else None
    found = _class_format(counts)
    if found is not None:
        pattern, word_shares, numbers = found
        ranges = numbers if any(number is not None for number in numbers) else None
        return TextFormat(pattern=pattern, word_shares=word_shares, length=length, number_ranges=ranges)
    hex_pattern = _hex_pattern(counts)
    return TextFormat(pattern=hex_pattern, word_shares=[], length=length) if hex_pattern is not None else None


def infer_pattern(values: Sequence[str] | pd.Series) -> str | None:
    """The regular expression that every text of ``values`` follows (that of ``infer_format``), or None."""
    found = infer_format(values)
    return found.pattern if found is not None else None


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


def _check_word_shares(word_shares: list) -> None:
    """Refuse word shares that are not a list of dicts from words to non-negative numbers, each with a positive one."""
    for group in word_shares:
        valid = (
            type(group) is dict
            and all(type(word) is str for word in group)
            and all(type(x) in (int, float) and x >= 0 for x in group.values())
            and sum(group.values()) > 0
        )
        if not valid:
            raise argument_value_error(
                "word_shares", "be a list of dicts from words to shares (non-negative numbers, one positive)", group
            )


def _check_number_ranges(number_ranges: list) -> None:
    """Refuse number ranges that are not a list of None or [low, high] whole numbers, 0 <= low <= high."""
    for entry in number_ranges:
        valid = entry is None or (
            type(entry) in (list, tuple)
            and len(entry) == 2
            and all(type(x) is int for x in entry)
            and 0 <= entry[0] <= entry[1]
        )
        if not valid:
            raise argument_value_error(
                "number_ranges", "be a list of None or [low, high] whole numbers, 0 <= low <= high", entry
            )


class FormattedString(String):
    """Meta of a text column whose values follow one regular expression, held in ``pattern``.

    Beside the pattern the meta keeps what a regular expression cannot say: the shares
    of the words of each alternation of words in the pattern (``word_shares``), the
    smallest and largest number of each run of digits that is a whole number
    (``number_ranges``), the number of characters every value has (``length``) and
    whether every value was distinct, none missing (``distinct``: ids, to be generated
    distinct as well). A meta saved without them holds None for each and is generated
    from the pattern alone.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct texts, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        pattern: The regular expression of the values; inferred from the column by
            ``extract`` when None (and left None when the values follow no single one).
        word_shares: Per alternation of words in ``pattern``, in order (as
            ``infer_format`` writes them), a dict from each word to its share; inferred
            with the pattern.
        length: The number of characters of every value; inferred with the pattern
            (None when the values differ in length).
        number_ranges: Per class of digits in ``pattern``, in order (as ``infer_format``
            writes them), [low, high] when the run is a whole number of at least low
            and at most high, else None; inferred with the pattern (None when no run is
            a number).
        distinct: Whether every value is distinct and none missing; found by ``extract``
            when None.

    Raises:
        TypeError: an argument is not of exactly its annotated built-in type.
        ValueError: ``pattern`` is not a valid regular expression, ``word_shares`` holds
            something other than dicts from words to non-negative shares,
            ``number_ranges`` something other than None or [low, high] whole numbers
            with 0 <= low <= high, or ``length`` is negative.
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
        word_shares: list | None = None,
        length: int | None = None,
        distinct: bool | None = None,
        number_ranges: list | None = None,
    ) -> None:
        if pattern is not None:
            try:
                re.compile(pattern)
            except re.error as error:
                shown = "%.200r (%s)" % (pattern, error)
                raise argument_value_error("pattern", "be a valid regular expression", pattern, shown=shown) from None
        if word_shares is not None:
            _check_word_shares(word_shares)
        if number_ranges is not None:
            _check_number_ranges(number_ranges)
        if length is not None:
            check_scalar(length, "length", min_value=0)
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)
        self.pattern = pattern
        self.word_shares = word_shares
        self.length = length
        self.distinct = distinct
        self.number_ranges = number_ranges

    def extract(self, df: pd.DataFrame) -> FormattedString:
        """Extract as a text meta; the pattern (with its word shares, numbers and length) is inferred when unset.

        ``distinct`` is found when unset: whether the column holds values, every one distinct, none missing.
        """
        column = df[self.name]
        if self.pattern is None:
            found = infer_format(column.dropna())
            if found is not None:
                self.pattern = found.pattern
                self.word_shares = found.word_shares or None
                self.length = found.length
                self.number_ranges = found.number_ranges
        if self.distinct is None:
            self.distinct = bool(len(column) > 0 and column.notna().all() and column.is_unique)
        super().extract(df)
        return self

    def update_meta(self, df: pd.DataFrame) -> FormattedString:
        """Update as a text meta; the values stay distinct only while the new ones are, none missing or seen before."""
        if self.distinct:
            column = df[self.name]
            seen = set(self._categories or ())
            self.distinct = bool(column.notna().all() and column.is_unique and not any(v in seen for v in column))
        super().update_meta(df)
        return self

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of a text meta plus "pattern", "word_shares", "length", "distinct" and "number_ranges"."""
        d = super().to_dict()
        d.update(
            pattern=self.pattern,
            word_shares=None if self.word_shares is None else [dict(group) for group in self.word_shares],
            length=self.length,
            distinct=self.distinct,
            number_ranges=(
                None
                if self.number_ranges is None
                else [None if entry is None else list(entry) for entry in self.number_ranges]
            ),
        )
        return d

    @classmethod
    def _saved_kwargs(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The keyword arguments of a text meta plus "pattern", "word_shares", "length", "distinct", "number_ranges"."""
        return {
            **super()._saved_kwargs(d),
            "pattern": d.get("pattern"),
            "word_shares": d.get("word_shares"),
            "length": d.get("length"),
            "distinct": d.get("distinct"),
            "number_ranges": d.get("number_ranges"),
        }
