"""Text metas: ``String``, ``FormattedString`` and the pattern inferred from values."""

from __future__ import annotations

import hashlib
import re
import string
import uuid

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import FormattedString, String
from fabrikon.metadata.value.categorical import MAX_PATTERN_LENGTH, infer_format, infer_pattern
from fabrikon.util.regex_program import compile_pattern, with_numbers


@pytest.mark.parametrize(
    ("values", "pattern"),
    [
        (["AB-1234", "XY-0001"], r"[A-Z]{2}\-[0-9]{4}"),
        (["a1", "b22", "c333"], "[a-z][0-9]{1,3}"),
        # Runs of letters or digits that are the same in every value stay as they are, and so do the
        # characters that every value has at one place of a run of one length, letters and digits alike.
        ([f"2015-{i:06d}" for i in range(1, 21349, 7)], r"2015\-0[0-9]{5}"),
        (["1507-Ab", "2518-Cd", "3529-Ef"], r"[0-9]5[0-9]{2}\-[A-Z][a-z]"),
        (
            [f"K{a}X{b}-{13 * i:02d}" for i, (a, b) in enumerate(zip("ABCDEFGH", "QRSTUVWX", strict=True))],
            r"K[A-Z]X[A-Z]\-[0-9]{2}",
        ),
        ([f"x{a}z-{i}" for i, a in enumerate("abcdefgh")], r"x[a-z]z\-[0-9]"),
        # A run whose length varies keeps no place: the "1" of these numbers is drawn with the rest.
        (["N17", "N1234", "N19"], "N[0-9]{2,4}"),
        (["INV-12345", "INV-00017", "INV-99001"], r"INV\-[0-9]{5}"),
        (["X-00-123", "X-00-456"], r"X\-00\-[0-9]{3}"),
        (["+44 20 7946 0018", "+44 20 3011 9922"], r"\+44\ 20\ [0-9]{4}\ [0-9]{4}"),
        (["Ab7", "Ab12"], "Ab[0-9]{1,2}"),
        # Hexadecimal texts: digests, UUIDs, either case, with runs that are decimal or constant letters.
        ([hashlib.sha256(bytes([i])).hexdigest() for i in range(20)], "[0-9a-f]{64}"),
        (
            ["123e4567-e89b-12d3-a456-426614174000", "9f1c0b2e-7d4a-4c3b-8e2f-0a1b2c3d4e5f"],
            r"[0-9a-f]{8}\-[0-9a-f]{4}\-[0-9a-f]{4}\-[0-9a-f]{4}\-[0-9a-f]{8}4[0-9a-f]{3}",  # a "4" both have
        ),
        (
            [str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15) ** 3 % 2**128, version=4)) for i in range(1, 40)],
            r"[0-9a-f]{8}\-[0-9a-f]{4}\-4[0-9a-f]{3}\-[0-9a-f]{4}\-[0-9a-f]{12}",
        ),
        (["1234-AB3F", "1678-00C1", "1999-FE12"], r"1[0-9]{3}\-[0-9A-F]{4}"),
        (["1234-AB3F", "5678-00C1", "9999-FE12"], r"[0-9]{4}\-[0-9A-F]{4}"),
        (["cafe-ab3f", "cafe-00c1"], r"cafe\-[0-9a-f]{4}"),
        (["1a2b-c3d4", "1a2b-9f8e"], r"1a2b\-[0-9a-f]{4}"),
        (["AB-1", "AB 1"], None),
        (["Ab", "ab"], None),
        # Random letters (many texts) stay classes by case, and must share their cases.
        ([f"{a}{b}-{i}" for i, (a, b) in enumerate(zip("ABCDEFGH", "abcdefgh", strict=True))], r"[A-Z][a-z]\-[0-9]"),
        ([f"{w}{i}" for i, w in enumerate(["Ab", "aB", "AB", "ab", "Ba", "bA", "BA", "ba"])], None),
        ([], None),
        ([1, 2], None),
    ],
)
def test_infer_pattern(values, pattern):
    assert infer_pattern(values) == pattern
    if pattern is not None:
        assert all(re.fullmatch(pattern, v) for v in values)


def _uuids(count):
    return [str(uuid.UUID(int=(i * 0x9E3779B97F4A7C15) ** 3 % 2**128, version=4)) for i in range(1, count + 1)]


def _letter_codes(count):
    rng = np.random.default_rng(5)
    letters = list(string.ascii_uppercase)
    codes = {f"K{rng.choice(letters)}X{rng.choice(letters)}-{rng.integers(0, 100):02d}" for _ in range(count)}
    return sorted(codes)


@pytest.mark.parametrize(
    ("values", "pattern"),
    [
        # Ids counting up from zeros: the shared zeros nearest the varying digits are freed until the
        # pattern takes ten times the distinct values (room 10 per digit).
        ([f"C{i:03d}" for i in range(1, 81)], "C[0-9]{3}"),
        ([f"C{i:04d}" for i in range(1, 201)], "C[0-9]{4}"),
        ([f"2015-{i:06d}" for i in range(1, 601)], r"2015\-00[0-9]{4}"),
        ([f"C{i:04d}" for i in range(1, 10)], "C00[0-9]{2}"),
        # Enough room already: 3,000 order ids keep their "0" (room 100,000), UUIDs their "4", codes of a
        # few hundred their letters (room 26 * 26 * 100).
        ([f"2015-{i:06d}" for i in range(1, 21349, 7)], r"2015\-0[0-9]{5}"),
        (_uuids(400), r"[0-9a-f]{8}\-[0-9a-f]{4}\-4[0-9a-f]{3}\-[0-9a-f]{4}\-[0-9a-f]{12}"),
        (_letter_codes(400), r"K[A-Z]X[A-Z]\-[0-9]{2}"),
        # Within a run, the shared places left of the varying ones go first, then those right of them,
        # the nearest first.
        ([f"7{i}00" for i in range(10)], "[0-9]{2}00"),
        ([f"{i}00" for i in range(1, 10)], "[0-9]{2}0"),
        # The runs go from the last to the first; the words of an alternation count as many texts.
        ([f"0{a}-0{b}" for a in range(6) for b in range(5)], r"0[0-9]\-[0-9]{2}"),
        ([f"{w}-1{i}" for w in ["ab", "cd", "ef"] for i in (12, 34, 56, 78, 90)], r"(?:ab|cd|ef)\-1[0-9]{2}"),
        # No shared place left to free: the pattern stays as narrow as the values.
        ([f"C{i:03d}" for i in range(1, 951)], "C[0-9]{3}"),
    ],
)
def test_shared_places_leave_room_for_ten_times_the_distinct_values(values, pattern):
    assert infer_pattern(values) == pattern
    assert all(re.fullmatch(pattern, v) for v in values)


STREETS = ["12 High Street", "7 Mill Road", "3 High Road", "120 Mill Street", "5 High Street", "9 High Road"]


@pytest.mark.parametrize(
    ("values", "pattern", "word_shares", "length", "numbers"),
    [
        # Words of either case are kept whole, at their shares of the values, and never split by case;
        # runs of digits of varying length without leading zeros are whole numbers of their range.
        (
            STREETS,
            r"[0-9]{1,3}\ (?:High|Mill)\ (?:Road|Street)",
            [{"High": 4 / 6, "Mill": 2 / 6}, {"Road": 0.5, "Street": 0.5}],
            None,
            [[3, 120]],
        ),
        (
            ["London-12", "PARIS-13", "London-14", "PARIS-15", "London-16"],
            r"(?:London|PARIS)\-[0-9]{2}",
            [{"London": 0.6, "PARIS": 0.4}],
            None,
            None,  # one length: a code's digits, no number; the "1" all share is freed for room
        ),
        (
            ["ann12@example.com", "bob3@example.com", "ann4@mail.com", "bob5@mail.com", "ann61@example.com"],
            r"(?:ann|bob)[0-9]{1,2}@(?:example|mail)\.com",
            [{"ann": 0.6, "bob": 0.4}, {"example": 0.6, "mail": 0.4}],
            None,
            [[3, 61]],
        ),
        # A value met twice counts twice; one text is no word but the text itself.
        (
            ["Widget 12", "Widget 12", "Gadget 7", "Widget 345", "Widget 6"],
            r"(?:Gadget|Widget)\ [0-9]{1,3}",
            [{"Gadget": 0.2, "Widget": 0.8}],
            None,
            [[6, 345]],
        ),
        (["INV-1", "INV-22"], r"INV\-[0-9]{1,2}", [], None, [[1, 22]]),
        # As many texts as half the values: random letters, classes by case.
        (["Ab-1", "Cd-2", "Ab-3", "Cd-4"], r"[A-Z][a-z]\-[0-9]", [], 4, None),
        # The "978" every value shares stays; groups with a leading zero and the check digit stay classes.
        (
            ["978-1-234-56789-0", "978-12-045-6789-3", "978-123-45-0678-5"],
            r"978\-[0-9]{1,3}\-[0-9]{2,3}\-[0-9]{4,5}\-[0-9]",
            [],
            17,
            [[1, 123], None, None, None],
        ),
        # A lone "0" is a number; a house number "058" is not, nor are runs too long for one.
        (
            ["10.0.12.255", "10.3.0.7", "10.25.100.1", "10.4.9.0"],
            r"10\.[0-9]{1,2}\.[0-9]{1,3}\.[0-9]{1,3}",
            [],
            None,
            [[0, 25], [0, 100], [0, 255]],
        ),
        (["58 Mill", "058 Mill", "7 Mill"], r"[0-9]{1,3}\ Mill", [], None, None),
        # A run of one length split at the digit every value shares has a class entry per part, a number none.
        (["X-05-7", "X-09-12", "X-01-250"], r"X\-0[0-9]\-[0-9]{1,3}", [], None, [None, [7, 250]]),
        (["X-905-7", "X-415-12", "X-102-250"], r"X\-[0-9]{3}\-[0-9]{1,3}", [], None, [None, [7, 250]]),
        (["1" * 19 + "-1", "2" * 20 + "-22"], r"[0-9]{19,20}\-[0-9]{1,2}", [], None, [None, [1, 22]]),
    ],
)
def test_infer_format_keeps_words_shares_and_length(values, pattern, word_shares, length, numbers):
    found = infer_format(pd.Series(values))
    assert found.pattern == pattern and found.length == length and found.number_ranges == numbers
    assert [list(group) for group in found.word_shares] == [list(group) for group in word_shares]
    for group, expected in zip(found.word_shares, word_shares, strict=True):
        assert group == pytest.approx(expected)
    assert all(re.fullmatch(pattern, v) for v in values)
    assert infer_format(values) == found  # a list counts alike
    if numbers is not None:  # one entry per run of digits of the pattern, as the drawing program reads them
        assert with_numbers(compile_pattern(pattern), numbers) is not None


def test_long_words_are_read_as_classes_to_keep_the_pattern_short():
    words = ["W" + "".join(chr(97 + (i * 7 + j) % 26) for j in range(40)) for i in range(20)]
    values = [f"{words[i % 20]}-{i}-{words[(i * 3) % 20]}" for i in range(200)]
    found = infer_format(values)
    assert len(found.pattern) <= MAX_PATTERN_LENGTH and len(found.word_shares) == 1
    assert found.pattern.count("W[a-z]{40}") == 1
    assert all(re.fullmatch(found.pattern, v) for v in values)


def test_string_and_formatted_string():
    meta = String("s", categories=["a"], nan_freq=0.0)
    assert String.from_dict(meta.to_dict()).categories == ["a"]

    formatted = FormattedString("f").extract(pd.DataFrame({"f": ["Z-9", "A-1", None]}))
    assert formatted.pattern == r"[A-Z]\-[0-9]" and formatted.categories == ["A-1", "Z-9"]
    rebuilt = FormattedString.from_dict(formatted.to_dict())
    assert type(rebuilt) is FormattedString and rebuilt.pattern == formatted.pattern
    given = FormattedString("g", pattern="[0-9]+").extract(pd.DataFrame({"g": ["x"]}))
    assert given.pattern == "[0-9]+"
    # A meta saved with a wider pattern than its values give today keeps it, further rows too.
    ids = pd.DataFrame({"i": [f"2015-{n:06d}" for n in range(1, 60)]})
    saved = {**FormattedString("i").extract(ids).to_dict(), "pattern": r"2015\-[0-9]{6}"}
    loaded = FormattedString.from_dict(saved).extract(ids).update_meta(ids)
    assert loaded.pattern == r"2015\-[0-9]{6}"
    assert FormattedString("h").extract(pd.DataFrame({"h": ["ab", "a-b"]})).pattern is None
    with pytest.raises(ValueError, match="Argument 'pattern' must be a valid regular expression, got"):
        FormattedString("bad", pattern="[")


def test_formatted_string_keeps_word_shares_length_and_distinct():
    ids = pd.DataFrame({"f": [f"C{i:03d}" for i in range(1, 41)]})
    meta = FormattedString("f").extract(ids)
    assert (meta.pattern, meta.word_shares, meta.length, meta.distinct) == ("C[0-9]{3}", None, 4, True)
    streets = FormattedString("f").extract(pd.DataFrame({"f": STREETS + [None]}))
    assert streets.word_shares[1] == {"Road": 0.5, "Street": 0.5} and streets.length is None
    assert streets.distinct is False  # a missing value
    assert streets.number_ranges == [[3, 120]] and meta.number_ranges is None
    rebuilt = FormattedString.from_dict(streets.to_dict())
    assert (rebuilt.pattern, rebuilt.word_shares, rebuilt.length, rebuilt.number_ranges) == (
        streets.pattern,
        streets.word_shares,
        None,
        [[3, 120]],
    )
    # A saved form written before these were kept reads None for each.
    new = ("word_shares", "length", "distinct", "number_ranges")
    old = {k: v for k, v in streets.to_dict().items() if k not in new}
    loaded = FormattedString.from_dict(old)
    assert loaded.pattern == streets.pattern and [getattr(loaded, k) for k in new] == [None] * 4
    # Further rows keep the values distinct only while none repeats.
    meta.update_meta(pd.DataFrame({"f": ["C041", "C042"]}))
    assert meta.distinct is True
    meta.update_meta(pd.DataFrame({"f": ["C001"]}))
    assert meta.distinct is False


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"word_shares": [{"a": -1.0}]}, ValueError, "Argument 'word_shares' must be a list of dicts from words"),
        ({"word_shares": [{"a": 0.0}]}, ValueError, "Argument 'word_shares' must be a list of dicts from words"),
        ({"word_shares": [["a"]]}, ValueError, "Argument 'word_shares' must be a list of dicts from words"),
        ({"word_shares": ({"a": 1.0},)}, TypeError, "Argument 'word_shares' has incorrect type"),
        ({"length": -1}, ValueError, "Argument 'length' must not be negative, got -1"),
        ({"number_ranges": [[5, 4]]}, ValueError, "Argument 'number_ranges' must be a list of None or [low, high]"),
        ({"number_ranges": [[-1, 4]]}, ValueError, "Argument 'number_ranges' must be a list of None or [low, high]"),
        ({"number_ranges": [[1.0, 4]]}, ValueError, "Argument 'number_ranges' must be a list of None or [low, high]"),
        ({"number_ranges": [None, [1]]}, ValueError, "Argument 'number_ranges' must be a list of None or [low, high]"),
        ({"number_ranges": ([1, 4],)}, TypeError, "Argument 'number_ranges' has incorrect type"),
    ],
)
def test_formatted_string_refuses_malformed_settings(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        FormattedString("f", pattern="[a-z]", **kwargs)
