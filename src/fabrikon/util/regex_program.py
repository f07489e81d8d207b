"""Regular expressions compiled into programs of options and repeat ranges, for drawing random matches.

A program is a list of atoms; each atom is a multiset of options (single characters,
or longer texts for the branches of an alternation) and a range of repeats. A random
string of the program draws, atom by atom, a number of repeats uniformly from the
range and, per repeat, an option uniformly from the multiset. ``compile_pattern``
builds the program of a pattern with ``re``'s own parser so that its strings follow
the distribution of ``rstr``'s ``xeger`` (the per-value path): the same character sets
(``rstr``'s alphabets for classes, ``.`` and negations), repeats of ``*``, ``+`` and open
ranges capped at ``rstr``'s limit of 100, a character listed twice in a class drawn
twice as often, a branch of an alternation of plain texts chosen uniformly.

A program can say more than a pattern: ``compile_with_words`` draws the words of
alternations at given shares, ``with_numbers`` draws runs of digits as whole numbers
within bounds, and ``with_length`` makes every string one length.
``PatternProgram.draw`` draws strings with ``_native.formatted_strings`` (its plain form
is ``fabrikon.util.native_reference.formatted_strings``); ``count_strings`` and
``list_strings`` count and list what a program can draw.
"""

from __future__ import annotations

import itertools
import re
import re._constants as sre_constants
import re._parser as sre_parser
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from rstr.rstr_base import ALPHABETS
from rstr.xeger import STAR_PLUS_LIMIT

from fabrikon import _native
from fabrikon.util.typecheck import check_type, typechecked

__all__ = [
    "PatternProgram",
    "compile_pattern",
    "compile_with_words",
    "count_strings",
    "list_strings",
    "with_length",
    "with_numbers",
    "word_group",
]

# The most atoms a program may hold; fixed repeats of groups are written out, and a
# pattern that would need more falls back to the per-value path.
MAX_ATOMS = 10_000
# The integer weight of a group's whole share when shares become the kernel's weights.
_WEIGHT_SCALE = 1 << 32
# Strings drawn (from a fixed seed) to check that a program built around word groups matches its pattern.
_CHECK_DRAWS = 64

_PRINTABLE = ALPHABETS["printable"]
_CATEGORIES = {
    sre_constants.CATEGORY_DIGIT: ALPHABETS["digits"],
    sre_constants.CATEGORY_NOT_DIGIT: ALPHABETS["nondigits"],
    sre_constants.CATEGORY_SPACE: ALPHABETS["whitespace"],
    sre_constants.CATEGORY_NOT_SPACE: ALPHABETS["nonwhitespace"],
    sre_constants.CATEGORY_WORD: ALPHABETS["word"],
    sre_constants.CATEGORY_NOT_WORD: ALPHABETS["nonword"],
}

# An atom while a program is built: its options, fewest and most repeats, its integer
# weights (None: uniform), and its smallest and largest number when it is a whole number.
_Atom = tuple[list[str], int, int, "list[int] | None", "tuple[int, int] | None"]
# The digits, as the options of a run of digits (and of a number, digit d its option d).
_DIGITS = list("0123456789")
# The most digits of a number atom (its numbers fit the kernel's 64-bit integers).
MAX_NUMBER_DIGITS = 18


class _Unsupported(Exception):
    """The pattern holds a construct that a program of atoms cannot express."""


@dataclass(frozen=True)
class PatternProgram:
    """A compiled pattern, in the arrays that ``_native.formatted_strings`` takes.

    Attributes:
        chars: uint32 code points, the atoms' options one after the other.
        set_offsets: int64 bounds of the atoms over the options (0 first, their number last).
        min_repeat: int64 fewest repeats per atom.
        max_repeat: int64 most repeats per atom.
        option_offsets: int64 bounds of the options in ``chars``, or None when every
            option is one character.
        weights: uint64 weight per option, or None when every atom draws uniformly.
        length: The number of characters of every string, or -1 for any.
        number_low: int64 smallest number per atom (-1 for an atom that is no number),
            or None when no atom is a number.
        number_high: int64 largest number per atom (-1 likewise), or None.
    """

    chars: np.ndarray
    set_offsets: np.ndarray
    min_repeat: np.ndarray
    max_repeat: np.ndarray
    option_offsets: np.ndarray | None = None
    weights: np.ndarray | None = None
    length: int = -1
    number_low: np.ndarray | None = None
    number_high: np.ndarray | None = None

    def __post_init__(self) -> None:
        check_type(self.length, "length", int)

    @typechecked
    def draw(self, n: int, generator: np.random.Generator) -> list[str]:
        """``n`` random strings of the program, drawn by the native kernel from ``generator``."""
        return _native.formatted_strings(
            self.chars,
            self.set_offsets,
            self.min_repeat,
            self.max_repeat,
            n,
            generator,
            option_offsets=self.option_offsets,
            weights=self.weights,
            length=self.length,
            number_low=self.number_low,
            number_high=self.number_high,
        )

    def atoms(self) -> list[_Atom]:
        """The atoms: options, fewest and most repeats, weights (None: uniform), number range (None: no number)."""
        text = "".join(map(chr, self.chars.tolist()))
        bounds = list(range(len(text) + 1)) if self.option_offsets is None else self.option_offsets.tolist()
        options = [text[bounds[o] : bounds[o + 1]] for o in range(len(bounds) - 1)]
        weights = None if self.weights is None else [int(w) for w in self.weights.tolist()]
        offsets = self.set_offsets.tolist()
        numbers: list[tuple[int, int] | None] = [None] * (len(offsets) - 1)
        if self.number_low is not None and self.number_high is not None:
            pairs = zip(self.number_low.tolist(), self.number_high.tolist(), strict=True)
            numbers = [None if low == high == -1 else (low, high) for low, high in pairs]
        return [
            (
                options[offsets[a] : offsets[a + 1]],
                int(self.min_repeat[a]),
                int(self.max_repeat[a]),
                None if weights is None else weights[offsets[a] : offsets[a + 1]],
                numbers[a],
            )
            for a in range(len(offsets) - 1)
        ]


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


def _branch_texts(branches: Any) -> list[str]:
    """The texts of an alternation whose branches are plain texts; raises ``_Unsupported`` otherwise."""
    texts = []
    for branch in branches:
        if any(op is not sre_constants.LITERAL for op, _ in branch):
            raise _Unsupported(sre_constants.BRANCH)
        texts.append("".join(chr(value) for _, value in branch))
    return texts


def _atoms(parsed: Any) -> list[_Atom]:
    """The atoms of a parsed (sub)pattern; raises ``_Unsupported`` for what they cannot express."""
    atoms: list[_Atom] = []
    for op, value in parsed:
        if op is sre_constants.LITERAL:
            atoms.append(([chr(value)], 1, 1, None, None))
        elif op is sre_constants.NOT_LITERAL:
            atoms.append((list(_PRINTABLE.replace(chr(value), "")), 1, 1, None, None))
        elif op is sre_constants.ANY:
            atoms.append((list(_PRINTABLE.replace("\n", "")), 1, 1, None, None))
        elif op is sre_constants.IN:
            atoms.append((list(_in_set(value)), 1, 1, None, None))
        elif op is sre_constants.BRANCH:
            atoms.append((_branch_texts(value[1]), 1, 1, None, None))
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
            if len(inner) == 1 and inner[0][1:3] == (1, 1):
                atoms.append((inner[0][0], low, high, None, None))
            elif low == high and len(atoms) + low * len(inner) <= MAX_ATOMS:
                atoms.extend(inner * low)
            else:
                raise _Unsupported(op)
        else:
            raise _Unsupported(op)
        if len(atoms) > MAX_ATOMS:
            raise _Unsupported("size")
    for options, *_ in atoms:
        if not options:
            raise _Unsupported("empty class")
    return atoms


def _program(atoms: list[_Atom]) -> PatternProgram:
    """The arrays of ``atoms``."""
    options = [option for atom in atoms for option in atom[0]]
    single = all(len(option) == 1 for option in options)
    weighted = any(atom[3] is not None for atom in atoms)
    numbers = [atom[4] or (-1, -1) for atom in atoms]
    numbered = any(atom[4] is not None for atom in atoms)
    text = "".join(options)
    return PatternProgram(
        chars=np.array([ord(c) for c in text], dtype=np.uint32),
        set_offsets=np.cumsum([0] + [len(atom[0]) for atom in atoms], dtype=np.int64),
        min_repeat=np.array([atom[1] for atom in atoms], dtype=np.int64),
        max_repeat=np.array([atom[2] for atom in atoms], dtype=np.int64),
        option_offsets=None if single else np.cumsum([0] + [len(o) for o in options], dtype=np.int64),
        weights=(
            np.array([w for atom in atoms for w in (atom[3] or [1] * len(atom[0]))], dtype=np.uint64)
            if weighted
            else None
        ),
        number_low=np.array([low for low, _ in numbers], dtype=np.int64) if numbered else None,
        number_high=np.array([high for _, high in numbers], dtype=np.int64) if numbered else None,
    )


def _parsed_atoms(pattern: str) -> list[_Atom]:
    return _atoms(sre_parser.parse(pattern))


@typechecked
def compile_pattern(pattern: str) -> PatternProgram | None:
    """The program of ``pattern``, or None where it holds a construct a program cannot express.

    Expressed: literals, ``.``, classes (ranges, ``\\d \\w \\s`` and their negations,
    negated classes), alternations of plain texts, groups, anchors and negative
    look-arounds (which add nothing), and repeats of one character, class or
    alternation; fixed repeats of a group are written out. Not expressed (None):
    alternations of branches that are not plain texts, back references,
    conditionals, positive look-arounds, atomic groups and possessive repeats,
    varying repeats of a group of more than one atom, repeats whose least count
    exceeds the cap of 100, classes with nothing to draw, and programs above
    ``MAX_ATOMS`` atoms.

    Raises:
        re.error: ``pattern`` is not a valid regular expression.
    """
    try:
        return _program(_parsed_atoms(pattern))
    except _Unsupported:
        return None


def word_group(words: Sequence[str]) -> str:
    """The pattern text of an alternation of ``words``: ``(?:w1|w2|...)``, each word escaped."""
    return "(?:" + "|".join(re.escape(word) for word in words) + ")"


@typechecked
def compile_with_words(pattern: str, groups: Sequence[Mapping[str, float]]) -> PatternProgram | None:
    """The program of ``pattern`` in which the alternation of each group's words is drawn at the words' shares.

    Each group maps words to their shares (non-negative numbers, at least one
    positive; a word's chance is its share of the group's sum); its alternation is
    found in ``pattern`` as ``word_group`` writes it, the groups one after the other in
    their order. The pieces of the pattern between them are compiled as by
    ``compile_pattern``, and strings drawn from the program (from a fixed seed) must
    match ``pattern``, so that a group found inside a larger construct (a class, a
    repeated group) is not taken for one.

    Returns:
        The program, or None when a group is not found in order, a share is not a
        non-negative number, a group's shares are all 0, a piece between the groups is
        no pattern that a program expresses, or the strings drawn do not match.
    """
    atoms: list[_Atom] = []
    start = 0
    try:
        for group in groups:
            words = list(group)
            shares = [group[word] for word in words]
            numbers = all(isinstance(x, int | float) and not isinstance(x, bool) and x >= 0 for x in shares)
            if not words or not all(isinstance(w, str) for w in words) or not numbers or not sum(shares) > 0:
                return None
            text = word_group(words)
            found = pattern.find(text, start)
            if found < 0:
                return None
            atoms.extend(_parsed_atoms(pattern[start:found]))
            total = sum(shares)
            weights = [max(1, round(share / total * _WEIGHT_SCALE)) if share > 0 else 0 for share in shares]
            atoms.append((words, 1, 1, weights, None))
            start = found + len(text)
        atoms.extend(_parsed_atoms(pattern[start:]))
        compiled = re.compile(pattern)
    except (_Unsupported, re.error):
        return None
    program = _program(atoms)
    if not all(compiled.fullmatch(text) for text in program.draw(_CHECK_DRAWS, np.random.default_rng(0))):
        return None
    return program


def _widths(atom: _Atom) -> set[int]:
    """The lengths of the options ``atom`` can draw."""
    options, _, _, weights, _ = atom
    return {len(o) for i, o in enumerate(options) if weights is None or weights[i] > 0}


def _drawable(atom: _Atom) -> list[str]:
    """The distinct options ``atom`` can draw, in order of first listing."""
    options, _, _, weights, _ = atom
    return list(dict.fromkeys(o for i, o in enumerate(options) if weights is None or weights[i] > 0))


def _reach(atoms: list[_Atom], length: int) -> list[list[bool]] | None:
    """``reach[a][s]``: whether atoms ``a``, ``a + 1``, ... give ``s`` characters; None if none gives ``length``.

    An atom of options of several lengths that does not repeat exactly once cannot be
    held to a length: None as well.
    """
    reach = [[False] * (length + 1) for _ in atoms] + [[s == 0 for s in range(length + 1)]]
    for a in reversed(range(len(atoms))):
        widths, low, high = _widths(atoms[a]), atoms[a][1], atoms[a][2]
        if len(widths) > 1 and (low, high) != (1, 1):
            return None
        after = reach[a + 1]
        steps = [c * w for w in widths for c in range(low, high + 1)] if len(widths) == 1 else sorted(widths)
        reach[a] = [any(step <= s and after[s - step] for step in steps) for s in range(length + 1)]
    return reach if reach[0][length] else None


@typechecked
def with_length(program: PatternProgram, length: int) -> PatternProgram | None:
    """``program`` with every string ``length`` characters long, or None when it draws no string of that length.

    An atom of options of several lengths must repeat exactly once (else None), as the
    kernel requires.
    """
    if length < 0:
        return None
    atoms = program.atoms()
    longest = sum(max(_widths(atom), default=0) * atom[2] for atom in atoms)
    if length > longest or _reach(atoms, length) is None:
        return None
    return replace(program, length=length)


def _digits_low(count: int) -> int:
    """The smallest number of ``count`` digits (0 is of one digit)."""
    return 0 if count == 1 else 10 ** (count - 1)


def _number_span(number: tuple[int, int], count: int) -> tuple[int, int]:
    """The smallest and largest number of ``count`` digits within ``number``'s bounds (none if the first is larger)."""
    return max(number[0], _digits_low(count)), min(number[1], 10**count - 1)


def _choices(atom: _Atom, count: int) -> int:
    """How many texts ``count`` repeats of ``atom`` give: its numbers of that many digits, or its options' sequences."""
    if atom[4] is None:
        return len(_drawable(atom)) ** count
    low, high = _number_span(atom[4], count)
    return max(0, high - low + 1)


def _numbers(atom: _Atom, count: int) -> Iterator[str]:
    """The texts of number atom ``atom``'s numbers of ``count`` digits, digit d written as its option d."""
    assert atom[4] is not None
    low, high = _number_span(atom[4], count)
    options = atom[0]
    for value in range(low, high + 1):
        yield "".join(options[int(d)] for d in str(value))


def _is_digit_run(atom: _Atom) -> bool:
    """Whether ``atom`` draws uniformly from the ten digits (a run of digits, as ``[0-9]`` compiles)."""
    options, _, _, weights, number = atom
    return options == _DIGITS and (weights is None or len(set(weights)) == 1) and number is None


def _number_range(entry: object) -> tuple[int, int] | None:
    """An entry of ``with_numbers``' ranges as two whole numbers ``0 <= low <= high < 10**18``, else None."""
    if not isinstance(entry, list | tuple) or len(entry) != 2:
        return None
    low, high = entry
    if type(low) is not int or type(high) is not int or not 0 <= low <= high < 10**MAX_NUMBER_DIGITS:
        return None
    return low, high


def with_numbers(program: PatternProgram, ranges: Sequence[object]) -> PatternProgram | None:
    """``program`` with the runs of digits that ``ranges`` bounds drawn as whole numbers within their bounds.

    ``ranges`` holds one entry per run of digits of the program (an atom drawing
    uniformly from the ten digits, as a class ``[0-9]`` with its repeats compiles), in
    order: None for a run that stays a class, or the smallest and largest number of the
    run ([low, high]). Such a run draws its number of digits as before, then a number of
    that many digits within the bounds: no leading zero but in the number 0 itself.

    Returns:
        The program (itself when every entry is None), or None when the runs of digits
        are not as many as the entries, an entry is neither None nor two whole numbers
        ``0 <= low <= high < 10**18``, or a run it bounds repeats less than once, more than
        ``MAX_NUMBER_DIGITS`` times, or a number of digits that holds no number within
        the bounds.
    """
    atoms = program.atoms()
    runs = [a for a, atom in enumerate(atoms) if _is_digit_run(atom)]
    if len(runs) != len(ranges):
        return None
    numbers = [(-1, -1)] * len(atoms)
    for a, entry in zip(runs, ranges, strict=True):
        if entry is None:
            continue
        number = _number_range(entry)
        low, high = atoms[a][1], atoms[a][2]
        if number is None or low < 1 or high > MAX_NUMBER_DIGITS:
            return None
        if any(_choices((*atoms[a][:4], number), count) == 0 for count in range(low, high + 1)):
            return None
        numbers[a] = number
    if all(number == (-1, -1) for number in numbers):
        return program
    return replace(
        program,
        number_low=np.array([low for low, _ in numbers], dtype=np.int64),
        number_high=np.array([high for _, high in numbers], dtype=np.int64),
    )


def count_strings(program: PatternProgram) -> int:
    """How many strings ``program`` can draw, counted as choices of repeats and options.

    Every distinct sequence of choices is counted once, so the count is exact where
    different choices never give one string (as in inferred patterns, whose runs of
    one class are bounded by characters of another) and an upper bound otherwise.
    Options of weight 0 are never drawn and not counted; with a length, only the
    choices that give it count.
    """
    atoms = program.atoms()
    if program.length < 0:
        total = 1
        for atom in atoms:
            total *= sum(_choices(atom, count) for count in range(atom[1], atom[2] + 1))
        return total
    length = program.length
    # ways[s]: the choices of the atoms after the current one that give s characters.
    ways = [int(s == 0) for s in range(length + 1)]
    for atom in reversed(atoms):
        options, low, high = _drawable(atom), atom[1], atom[2]
        widths = _widths(atom)
        here = [0] * (length + 1)
        if len(widths) == 1:
            width = widths.pop()
            for count in range(low, high + 1):
                step, choices = count * width, _choices(atom, count)
                for s in range(step, length + 1):
                    here[s] += choices * ways[s - step]
                if width == 0:
                    break
        else:
            for option in options:
                for s in range(len(option), length + 1):
                    here[s] += ways[s - len(option)]
        ways = here
    return ways[length]


@typechecked
def list_strings(program: PatternProgram, limit: int) -> list[str] | None:
    """Every distinct string ``program`` can draw, or None when ``count_strings`` is above ``limit``."""
    if count_strings(program) > limit:
        return None
    atoms = program.atoms()
    length = program.length
    reach = _reach(atoms, length) if length >= 0 else None
    if length >= 0 and reach is None:
        return []
    partial = [""]
    for a, atom in enumerate(atoms):
        options, low, high = _drawable(atom), atom[1], atom[2]
        choices: list[tuple[int, str | None]] = [(count, None) for count in range(low, high + 1)]
        if reach is not None and len(_widths(atom)) > 1:
            choices = [(1, option) for option in options]  # held to a length, such an atom repeats once
        grown: list[str] = []
        for head in partial:
            for count, option in choices:
                if reach is not None:
                    added = count * len(options[0]) if option is None else len(option)
                    left = length - len(head) - added
                    if left < 0 or not reach[a + 1][left]:
                        continue
                if option is not None:
                    grown.append(head + option)
                elif atom[4] is not None:
                    grown.extend(head + text for text in _numbers(atom, count))
                else:
                    grown.extend(head + "".join(choice) for choice in itertools.product(options, repeat=count))
        partial = grown
    return list(dict.fromkeys(partial))
