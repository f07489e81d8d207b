"""Regular expressions compiled into programs of character sets and repeat ranges, for drawing random matches.

A program is a list of atoms; each atom is a multiset of characters and a range of
repeats. A random string of the program draws, atom by atom, a number of repeats
uniformly from the range and, per repeat, a character uniformly from the multiset.
``compile_pattern`` builds the program of a pattern with ``re``'s own parser so that
its strings follow the distribution of ``rstr``'s ``xeger`` (the per-value path): the
same character sets (``rstr``'s alphabets for classes, ``.`` and negations), repeats
of ``*``, ``+`` and open ranges capped at ``rstr``'s limit of 100, a character listed
twice in a class drawn twice as often. ``_native.formatted_strings`` and its plain form
``fabrikon.util.native_reference.formatted_strings`` draw the strings.
"""

from __future__ import annotations

import itertools
import re._constants as sre_constants
import re._parser as sre_parser
from dataclasses import dataclass
from typing import Any

import numpy as np
from rstr.rstr_base import ALPHABETS
from rstr.xeger import STAR_PLUS_LIMIT

from fabrikon.util.typecheck import typechecked

__all__ = ["PatternProgram", "compile_pattern", "count_strings", "list_strings"]

# The most atoms a program may hold; fixed repeats of groups are written out, and a
# pattern that would need more falls back to the per-value path.
MAX_ATOMS = 10_000

_PRINTABLE = ALPHABETS["printable"]
_CATEGORIES = {
    sre_constants.CATEGORY_DIGIT: ALPHABETS["digits"],
    sre_constants.CATEGORY_NOT_DIGIT: ALPHABETS["nondigits"],
    sre_constants.CATEGORY_SPACE: ALPHABETS["whitespace"],
    sre_constants.CATEGORY_NOT_SPACE: ALPHABETS["nonwhitespace"],
    sre_constants.CATEGORY_WORD: ALPHABETS["word"],
    sre_constants.CATEGORY_NOT_WORD: ALPHABETS["nonword"],
}


class _Unsupported(Exception):
    """The pattern holds a construct that a program of atoms cannot express."""


@dataclass(frozen=True)
class PatternProgram:
    """A compiled pattern, in the arrays that ``_native.formatted_strings`` takes.

    Attributes:
        chars: uint32 code points, the atoms' multisets one after the other.
        set_offsets: int64 bounds of the atoms in ``chars`` (0 first, ``len(chars)`` last).
        min_repeat: int64 fewest repeats per atom.
        max_repeat: int64 most repeats per atom.
    """

    chars: np.ndarray
    set_offsets: np.ndarray
    min_repeat: np.ndarray
    max_repeat: np.ndarray


def _in_set(items: Any) -> str:
    """The multiset of a character class, as ``rstr`` draws from it."""
    candidates: list[str] = []
    negate = False
    for op, value in items:
        if op is sre_constants.NEGATE:
            negate = True
        elif op is sre_constants.LITERAL:
            candidates.append(chr(value))
        elif op is sre_constants.RANGE:
            candidates.extend(chr(i) for i in range(value[0], value[1] + 1))
        elif op is sre_constants.CATEGORY and value in _CATEGORIES:
            candidates.extend(_CATEGORIES[value])
        else:
            raise _Unsupported(op)
    if negate:
        # rstr draws from the distinct printable characters outside the class.
        excluded = set(candidates)
        candidates = sorted(set(_PRINTABLE) - excluded)
    return "".join(candidates)


def _atoms(parsed: Any) -> list[tuple[str, int, int]]:
    """The atoms of a parsed (sub)pattern; raises ``_Unsupported`` for what they cannot express."""
    atoms: list[tuple[str, int, int]] = []
    for op, value in parsed:
        if op is sre_constants.LITERAL:
            atoms.append((chr(value), 1, 1))
        elif op is sre_constants.NOT_LITERAL:
            atoms.append((_PRINTABLE.replace(chr(value), ""), 1, 1))
        elif op is sre_constants.ANY:
            atoms.append((_PRINTABLE.replace("\n", ""), 1, 1))
        elif op is sre_constants.IN:
            atoms.append((_in_set(value), 1, 1))
        elif op is sre_constants.AT or op is sre_constants.ASSERT_NOT:
            continue  # anchors and negative look-arounds add nothing
        elif op is sre_constants.SUBPATTERN:
            atoms.extend(_atoms(value[-1]))
        elif op is sre_constants.MAX_REPEAT or op is sre_constants.MIN_REPEAT:
            low, high, sub = value
            high = min(high, STAR_PLUS_LIMIT)
            if low > high:
                raise _Unsupported(op)
            inner = _atoms(sub)
            if len(inner) == 1 and inner[0][1:] == (1, 1):
                atoms.append((inner[0][0], low, high))
            elif low == high and len(atoms) + low * len(inner) <= MAX_ATOMS:
                atoms.extend(inner * low)
            else:
                raise _Unsupported(op)
        else:
            raise _Unsupported(op)
        if len(atoms) > MAX_ATOMS:
            raise _Unsupported("size")
    for chars, _, _ in atoms:
        if not chars:
            raise _Unsupported("empty class")
    return atoms


@typechecked
def compile_pattern(pattern: str) -> PatternProgram | None:
    """The program of ``pattern``, or None where it holds a construct a program cannot express.

    Expressed: literals, ``.``, classes (ranges, ``\\d \\w \\s`` and their negations,
    negated classes), groups, anchors and negative look-arounds (which add nothing),
    and repeats of one character or class; fixed repeats of a group are written out.
    Not expressed (None): alternation ``|``, back references, conditionals, positive
    look-arounds, atomic groups and possessive repeats, varying repeats of a group of
    more than one character, repeats whose least count exceeds the cap of 100, classes
    with nothing to draw, and programs above ``MAX_ATOMS`` atoms.

    Raises:
        re.error: ``pattern`` is not a valid regular expression.
    """
    try:
        atoms = _atoms(sre_parser.parse(pattern))
    except _Unsupported:
        return None
    sizes = [len(chars) for chars, _, _ in atoms]
    text = "".join(chars for chars, _, _ in atoms)
    return PatternProgram(
        chars=np.array([ord(c) for c in text], dtype=np.uint32),
        set_offsets=np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)]).astype(np.int64),
        min_repeat=np.array([low for _, low, _ in atoms], dtype=np.int64),
        max_repeat=np.array([high for _, _, high in atoms], dtype=np.int64),
    )


def _options(program: PatternProgram, a: int) -> list[str]:
    """The distinct characters atom ``a`` draws from, in order of first listing."""
    chars = program.chars[program.set_offsets[a] : program.set_offsets[a + 1]].tolist()
    return list(dict.fromkeys(chr(c) for c in chars))


def count_strings(program: PatternProgram) -> int:
    """How many strings ``program`` can draw, counted as choices of repeats and characters.

    Every distinct sequence of choices is counted once, so the count is exact where
    different choices never give one string (as in inferred patterns, whose runs of
    one class are bounded by characters of another) and an upper bound otherwise.
    """
    total = 1
    for a in range(len(program.min_repeat)):
        k = len(_options(program, a))
        total *= sum(k**count for count in range(int(program.min_repeat[a]), int(program.max_repeat[a]) + 1))
    return total


@typechecked
def list_strings(program: PatternProgram, limit: int) -> list[str] | None:
    """Every distinct string ``program`` can draw, or None when ``count_strings`` is above ``limit``."""
    if count_strings(program) > limit:
        return None
    partial = [""]
    for a in range(len(program.min_repeat)):
        options = _options(program, a)
        low, high = int(program.min_repeat[a]), int(program.max_repeat[a])
        pieces = [
            "".join(choice) for count in range(low, high + 1) for choice in itertools.product(options, repeat=count)
        ]
        partial = [head + piece for head in partial for piece in pieces]
    return list(dict.fromkeys(partial))
