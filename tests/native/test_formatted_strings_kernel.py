"""The native formatted-string kernel against its plain Python form: same strings from the same generator state."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest

from fabrikon import _native
from fabrikon.util.native_reference import formatted_strings
from fabrikon.util.regex_program import compile_pattern

FORMS = pytest.mark.parametrize("form", [_native.formatted_strings, formatted_strings], ids=["native", "plain"])


def _program(chars: str, offsets, low, high):
    return (
        np.array([ord(c) for c in chars], dtype=np.uint32),
        np.array(offsets, dtype=np.int64),
        np.array(low, dtype=np.int64),
        np.array(high, dtype=np.int64),
    )


@pytest.mark.parametrize(
    "pattern",
    [
        r"[A-Z]{2}-[0-9]{6}",
        r"\w{3,40}@[a-z]+\.(c|o)m",  # a class from the alternation, capped + repeats
        r"[^a-z]{0,3}\.\s\D?",
        r"[aab]{2}(x[0-9]){3}",  # a listed-twice character, a fixed group repeat
        r"^é€\U0001F600{1,2}$",  # two-, three- and four-byte characters
        r"",
    ],
)
def test_native_and_plain_forms_draw_the_same_strings(pattern):
    program = compile_pattern(pattern)
    assert program is not None
    args = (program.chars, program.set_offsets, program.min_repeat, program.max_repeat)
    native_rng, plain_rng = np.random.default_rng(7), np.random.default_rng(7)
    native = _native.formatted_strings(*args, 300, native_rng)
    plain = formatted_strings(*args, 300, plain_rng)
    assert native == plain and len(native) == 300
    assert all(re.fullmatch(pattern, value) for value in native)
    # Both took the same words: the generators are in the same state afterwards.
    assert native_rng.integers(2**63) == plain_rng.integers(2**63)
    assert _native.formatted_strings(*args, 0, native_rng) == []


def _atoms(*atoms):
    """A program of options: each atom (its option texts, its repeat range, its weights or None)."""
    options = [text for texts, _, _ in atoms for text in texts]
    weights = [w for texts, _, ws in atoms for w in (ws if ws is not None else [1] * len(texts))]
    return {
        "chars": np.array([ord(c) for text in options for c in text], dtype=np.uint32),
        "set_offsets": np.cumsum([0] + [len(texts) for texts, _, _ in atoms]).astype(np.int64),
        "min_repeat": np.array([low for _, (low, _), _ in atoms], dtype=np.int64),
        "max_repeat": np.array([high for _, (_, high), _ in atoms], dtype=np.int64),
        "option_offsets": np.cumsum([0] + [len(text) for text in options]).astype(np.int64),
        "weights": np.array(weights, dtype=np.uint64),
    }


DIGITS = list("0123456789")
# An ISBN-like code of groups of varying length, and words of varying length between digits.
ISBN = _atoms(
    (DIGITS, (3, 3), None),
    (["-"], (1, 1), None),
    (DIGITS, (1, 5), None),
    (["-"], (1, 1), None),
    (DIGITS, (1, 7), None),
    (["-"], (1, 1), None),
    (DIGITS, (1, 7), None),
)
WORDS = _atoms(
    (DIGITS, (1, 3), None),
    ([" "], (1, 1), None),
    (["High", "Station", "Mill"], (1, 1), [6, 3, 1]),
    ([" "], (1, 1), None),
    (["Road", "Street", "Way"], (1, 1), [1, 0, 1]),
)


def _numbers(program, *bounds):
    """``program`` with whole numbers of the given bounds, one entry per atom (None: no number)."""
    return {
        **program,
        "number_low": np.array([-1 if b is None else b[0] for b in bounds], dtype=np.int64),
        "number_high": np.array([-1 if b is None else b[1] for b in bounds], dtype=np.int64),
    }


# An address of the private network 10.x.y.z, its octets whole numbers of 0 to 255.
OCTETS = _numbers(
    _atoms((["10."], (1, 1), None), (DIGITS, (1, 3), None), (["."], (1, 1), None), (DIGITS, (1, 3), None)),
    None,
    (0, 255),
    None,
    (0, 255),
)
# House numbers 7 to 130 before words at their shares; 10 is the only number of two digits from 5 to 10.
HOUSES = _numbers(WORDS, (7, 130), None, None, None, None)
NARROW = _numbers(_atoms((DIGITS, (1, 2), None), (["-"], (1, 1), None), (DIGITS, (2, 2), None)), (5, 10), None, None)


@pytest.mark.parametrize(
    ("program", "length"),
    [
        (ISBN, 15),
        (ISBN, -1),
        (WORDS, 11),
        (WORDS, 10),  # only the shortest choices fit
        (WORDS, -1),
        (_atoms((["ab", "cde"], (0, 3), None), (["x", "yy"], (1, 1), [1, 1])), -1),  # repeated words, equal weights
        (_atoms((["é€", "\U0001f600x"], (2, 2), [1, 3]), (["", "zz"], (1, 1), None)), 6),
        (OCTETS, -1),
        (OCTETS, 7),
        (HOUSES, 13),
        (HOUSES, -1),
        (NARROW, -1),
    ],
    ids=[
        "isbn-length",
        "isbn",
        "words-length",
        "words-shortest",
        "words",
        "repeated-words",
        "wide-characters",
        "numbers",
        "numbers-length",
        "numbers-words-length",
        "numbers-words",
        "number-of-one-value",
    ],
)
def test_options_weights_and_lengths_draw_alike_in_both_forms(program, length):
    native_rng, plain_rng = np.random.default_rng(11), np.random.default_rng(11)
    native = _native.formatted_strings(n=400, generator=native_rng, length=length, **program)
    plain = formatted_strings(n=400, generator=plain_rng, length=length, **program)
    assert native == plain and len(native) == 400
    assert native_rng.integers(2**63) == plain_rng.integers(2**63)
    if length >= 0:
        assert {len(value) for value in native} == {length}


@FORMS
def test_weights_and_lengths_shape_the_draws(form):
    n = 6000
    words = form(n=n, generator=np.random.default_rng(2), **WORDS)
    first = pd.Series([value.split(" ")[1] for value in words]).value_counts(normalize=True)
    assert np.allclose(first[["High", "Station", "Mill"]], [0.6, 0.3, 0.1], atol=0.03)
    assert not any(value.endswith("Street") for value in words)  # weight 0: never drawn
    # A fixed length: every split of the 11 digits of the three middle groups occurs, each group within its range.
    codes = form(n=n, generator=np.random.default_rng(3), length=17, **ISBN)
    groups = pd.Series([tuple(len(part) for part in code.split("-")) for code in codes])
    assert set(groups) == {(3, a, b, 11 - a - b) for a in range(1, 6) for b in range(1, 8) if 1 <= 11 - a - b <= 7}


@FORMS
def test_numbers_keep_their_range_without_leading_zeros(form):
    n = 6000
    written = pd.Series([value.split(" ")[0] for value in form(n=n, generator=np.random.default_rng(4), **HOUSES)])
    houses = written.astype(int)
    assert (houses.astype(str) == written).all() and houses.between(7, 130).all()  # no leading zero
    # The number of digits is drawn as before (a third each), then a number of that many, uniformly.
    digits = houses.astype(str).str.len().value_counts(normalize=True).sort_index()
    assert np.allclose(digits, 1 / 3, atol=0.03)
    assert set(houses[houses < 100]) == set(range(7, 100))
    assert abs(houses[houses >= 100].mean() - 115) < 1.5 and houses[houses >= 100].max() == 130
    # Held to a length, the digits split as the length allows: 7 characters are "10." and 4 more.
    octets = form(n=n, generator=np.random.default_rng(5), length=7, **OCTETS)
    parts = pd.DataFrame([value.split(".")[1:] for value in octets])
    assert set(parts[0].str.len() + parts[1].str.len()) == {3}
    assert all(0 <= int(p) <= 255 and str(int(p)) == p for p in parts.to_numpy().ravel())
    assert set(parts[0]) == {str(x) for x in range(100)}


@FORMS
def test_draws_cover_every_character_and_count(form):
    # "a" or "b" (b listed twice) once, then 1 to 3 of "x".
    strings = form(*_program("abbx", [0, 3, 4], [1, 1], [1, 3]), 6000, np.random.default_rng(0))
    firsts = np.array([s[0] for s in strings])
    lengths = np.array([len(s) for s in strings])
    assert abs((firsts == "b").mean() - 2 / 3) < 0.03
    assert np.allclose(np.bincount(lengths, minlength=5)[2:] / 6000, 1 / 3, atol=0.03)


@FORMS
@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            (np.array([97, 98]),) + _program("ab", [0, 2], [1], [1])[1:],
            "chars must be a one-dimensional numpy array of dtype uint32, got dtype int64",
        ),
        (_program("ab", [1, 2], [1], [1]), "set_offsets must start at 0, got set_offsets[0] = 1"),
        (_program("ab", [0, 3], [1], [1]), "set_offsets must end at the number of chars (2)"),
        (_program("ab", [0, 0, 2], [1, 1], [1, 1]), "every atom holds a character"),
        (_program("ab", [0, 2], [2], [1]), "atom 0 must repeat 0 <= min_repeat <= max_repeat times, got 2 to 1"),
        (_program("ab", [0, 2], [1, 1], [1, 1]), "one value per atom (len(set_offsets) - 1 = 1), got 2 and 2"),
    ],
)
def test_inconsistent_programs_are_refused(form, args, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        form(*args, 3, np.random.default_rng(0))


@FORMS
@pytest.mark.parametrize(
    ("changes", "length", "message"),
    [
        (
            {"option_offsets": np.array([0, 1, 3], dtype=np.int64), "weights": None},
            -1,
            "option_offsets must end at the number of chars",
        ),
        ({"option_offsets": np.array([0, 3, 1, 4], dtype=np.int64)}, -1, "option_offsets must not decrease"),
        ({"weights": np.array([1, 1], dtype=np.uint64)}, -1, "weights must hold one value per option (3), got 2"),
        ({"weights": np.array([0, 0, 1], dtype=np.uint64)}, -1, "atom 0 must hold an option of positive weight"),
        ({"weights": np.array([2**63, 2**63, 1], dtype=np.uint64)}, -1, "weights of atom 0 must sum to at most"),
        ({}, -2, "length must be -1 (any) or at least 0, got -2"),
        ({}, 4, "no string of the program has length 4"),
        ({}, 40, "no string of the program has length 40"),
        ({"max_repeat": np.array([2, 1], dtype=np.int64)}, 3, "atom 0 draws options of several lengths"),
    ],
)
def test_inconsistent_options_weights_and_lengths_are_refused(form, changes, length, message):
    # Atom 0: "a" or "bc" once, atom 1: "x" once; the strings are "ax" and "bcx".
    program = {**_atoms((["a", "bc"], (1, 1), None), (["x"], (1, 1), None)), **changes}
    with pytest.raises(ValueError, match=re.escape(message)):
        form(n=3, generator=np.random.default_rng(0), length=length, **program)


def _bounds(*values):
    return np.array(values, dtype=np.int64)


@FORMS
@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"number_high": None}, "number_low and number_high must be given together"),
        ({"number_low": _bounds(-1, 0)}, "number_low and number_high must hold one value per atom (3), got 2 and 3"),
        ({"number_low": _bounds(-1, 300, -1)}, "of atom 1 must both be -1 (no number) or 0 <= low <= high"),
        ({"number_low": _bounds(-1, -2, -1)}, "of atom 1 must both be -1 (no number) or 0 <= low <= high"),
        ({"number_high": _bounds(-1, 10**18, -1)}, "got 0 and 1000000000000000000"),
        ({"number_low": _bounds(0, 0, -1), "number_high": _bounds(5, 255, -1)}, "atom 0 is a number, so it must hold"),
        ({"weights": np.array([1, 1, 2] + [1] * 11, dtype=np.uint64)}, "atom 1 is a number, so it must hold"),
        ({"min_repeat": _bounds(1, 0, 1)}, "atom 1 is a number, so it must repeat 1 to 18 times, got 0 to 3"),
        ({"max_repeat": _bounds(1, 19, 1)}, "atom 1 is a number, so it must repeat 1 to 18 times, got 1 to 19"),
        ({"number_high": _bounds(-1, 50, -1)}, "atom 1 is a number from 0 to 50, which holds no number of 3 digits"),
        ({"number_low": _bounds(-1, 10, -1)}, "atom 1 is a number from 10 to 255, which holds no number of 1 digits"),
    ],
)
def test_numbers_that_break_their_rules_are_refused(form, changes, message):
    # Atom 0: "1" or "2"; atom 1: 1 to 3 digits, a number of 0 to 255; atom 2: "-" or "+".
    program = _numbers(
        _atoms((["1", "2"], (1, 1), None), (DIGITS, (1, 3), None), (["-", "+"], (1, 1), None)), None, (0, 255), None
    )
    program = {**program, **changes}
    with pytest.raises(ValueError, match=re.escape(message)):
        form(n=3, generator=np.random.default_rng(0), **program)


@FORMS
def test_generator_surrogates_and_negative_n_are_refused(form):
    program = _program("ab", [0, 2], [1], [1])
    with pytest.raises(ValueError, match="generator must be a numpy.random.Generator, got an object of type int"):
        form(*program, 3, 5)
    with pytest.raises(ValueError, match="n must not be negative, got -1"):
        form(*program, -1, np.random.default_rng(0))
    surrogate = (np.array([0xD800], dtype=np.uint32),) + _program("a", [0, 1], [1], [1])[1:]
    with pytest.raises(ValueError, match="chars must be code points UTF-8 can hold, got chars\\[0\\] = 55296"):
        form(*surrogate, 3, np.random.default_rng(0))


@pytest.mark.parametrize(
    ("pattern", "expressed"),
    [
        (r"(ab|cde)", True),  # an alternation of texts: one atom of longer options
        (r"(a[0-9]|cde)", False),  # an alternation of branches that are not plain texts
        (r"(a)\1", False),  # back reference
        (r"(?=a)a", False),  # positive look-ahead
        (r"(ab)?", False),  # a varying repeat of a group
        (r"a{150}", False),  # least count above the cap of 100
        (r"[^\s\S]", False),  # nothing to draw
        (r"(ab){5000}", False),  # too many atoms written out
        (r"a*b+c{2,}", True),  # open repeats capped at 100
        (r"(?!x)a\b", True),  # negative look-ahead and anchors add nothing
    ],
)
def test_which_patterns_a_program_expresses(pattern, expressed):
    program = compile_pattern(pattern)
    assert (program is not None) is expressed
    if expressed:
        assert program.max_repeat.max() <= 100
