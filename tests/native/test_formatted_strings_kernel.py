"""The native formatted-string kernel against its plain Python form: same strings from the same generator state."""

from __future__ import annotations

import re

import numpy as np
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
        (r"(ab|cde)", False),  # alternation of longer branches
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
