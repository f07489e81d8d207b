"""Column models of text that is generated anew: formatted strings from a pattern and sequential identifiers.

Neither model learns values from the data; both accept and ignore the conditions and
association rules that a table model passes on, refuse rules that bind their column,
and produce missing values at the column's share. A formatted string follows its
meta's pattern, draws the words of the pattern's alternations at the shares the meta
keeps and its runs of digits that are whole numbers within their training range,
keeps the length every training value had, and comes back distinct within one sample
where every training value was distinct.
"""

from __future__ import annotations

import functools
import math
import random
from collections.abc import Collection, Sequence

import numpy as np
import pandas as pd
import rstr

from fabrikon.metadata.value import FormattedString, String
from fabrikon.model.base import DiscreteModel, NonAssociationModel, SampleRequest, check_sample_size
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.util.regex_program import (
    PatternProgram,
    compile_pattern,
    compile_with_words,
    count_strings,
    list_strings,
    with_length,
    with_numbers,
)
from fabrikon.util.typecheck import argument_type_error, check_type, typechecked

__all__ = ["FormattedStringModel", "SequentialFormattedString"]

# A format of at most this many strings is listed whole when distinct values are drawn,
# so that its room is known exactly and its last unused strings are found.
LISTED_MAX = 100_000
# Distinct values are drawn in rounds that stop after this many draws per value asked
# for, plus a fixed allowance: how the room of a format that is not listed is found.
DRAWS_PER_VALUE = 10
DRAWS_ALLOWANCE = 1000


class _Format:
    """What a model draws from: its pattern, word shares, numbers and length compiled once, with the format's size.

    The program draws the words of each alternation at their shares when the shares
    can be placed in the pattern (else the pattern alone, its words drawn alike), the
    runs of digits that ``number_ranges`` bounds as whole numbers within the bounds
    when the ranges fit the pattern's runs of digits (else as classes), and keeps every
    string at ``length`` characters when the pattern allows other lengths and that one.
    A pattern that no program expresses is drawn per row by ``xeger``, whose strings
    keep neither shares, numbers nor length.
    """

    def __init__(
        self,
        pattern: str,
        word_shares: list[dict[str, float]] | None,
        length: int | None,
        number_ranges: Sequence[object] | None = None,
    ) -> None:
        self.pattern = pattern
        program = compile_with_words(pattern, word_shares) if word_shares else None
        if program is None:
            program = compile_pattern(pattern)
        if program is not None and number_ranges:
            program = with_numbers(program, number_ranges) or program
        if program is not None and length is not None and _lengths_vary(program):
            program = with_length(program, length) or program
        self.program = program
        self.size = count_strings(program) if program is not None else None
        self._listed: list[str] | None = None

    def draw(self, n: int, rng: np.random.Generator) -> list[str]:
        """``n`` independent random strings of the format."""
        if self.program is not None:
            return self.program.draw(n, rng)
        generator = rstr.Rstr(random.Random(int(rng.integers(2**63))))
        return [generator.xeger(self.pattern) for _ in range(n)]

    def listed(self) -> list[str] | None:
        """Every string of the format, when it is small enough to list (``LISTED_MAX``); else None."""
        if self._listed is None and self.program is not None and self.size is not None and self.size <= LISTED_MAX:
            self._listed = list_strings(self.program, LISTED_MAX)
        return self._listed


def _lengths_vary(program: PatternProgram) -> bool:
    """Whether ``program`` draws strings of more than one length."""
    shortest = longest = 0
    for options, low, high, weights, _ in program.atoms():
        widths = [len(o) for i, o in enumerate(options) if weights is None or weights[i] > 0]
        shortest += low * min(widths)
        longest += high * max(widths)
    return shortest != longest


_Groups = tuple[tuple[tuple[str, float], ...], ...]
_Ranges = tuple[object, ...]


@functools.lru_cache(maxsize=256)
def _cached_format(pattern: str, groups: _Groups | None, length: int | None, ranges: _Ranges | None) -> _Format:
    return _Format(pattern, None if groups is None else [dict(group) for group in groups], length, ranges)


def _format(pattern: str, word_shares: object, length: object, number_ranges: object = None) -> _Format:
    """The format of a meta's pattern, word shares, length and number ranges, built once per such set.

    Shares, a length or ranges of another form than the meta writes are not used.
    """
    groups = None
    if isinstance(word_shares, list) and all(isinstance(group, dict) for group in word_shares):
        try:
            groups = tuple(tuple(group.items()) for group in word_shares)
            hash(groups)
        except TypeError:
            groups = None
    size = length if type(length) is int and length >= 0 else None
    ranges = None
    if isinstance(number_ranges, list):
        ranges = tuple(tuple(entry) if isinstance(entry, list | tuple) else entry for entry in number_ranges)
        try:
            hash(ranges)
        except TypeError:
            ranges = None
    return _cached_format(pattern, groups, size, ranges)


def _distinct(form: _Format, n: int, exclude: Collection[str], rng: np.random.Generator) -> list[str]:
    """Up to ``n`` strings of ``form``, distinct from each other and from ``exclude``; see ``sample_distinct``."""
    excluded = exclude if isinstance(exclude, set | frozenset) else set(exclude)
    listed = form.listed()
    target = n
    if listed is not None:
        target = min(n, len(listed) - sum(1 for value in listed if value in excluded))
    found: dict[str, None] = {}
    budget = DRAWS_PER_VALUE * n + DRAWS_ALLOWANCE
    round_size = target
    while len(found) < target and budget > 0:
        drawn = form.draw(min(round_size, budget), rng)
        budget -= len(drawn)
        before = len(found)
        for value in drawn:
            if value not in excluded and value not in found:
                found[value] = None
                if len(found) == target:
                    break
        need = target - len(found)
        new = len(found) - before
        if listed is not None and new * 8 < len(drawn):
            break  # most draws hit values already taken: the listing gives the rest
        # The next round draws enough for the values still needed at the share of new values just seen.
        round_size = need if new == len(drawn) else math.ceil(need * len(drawn) / max(new, 1)) + 16
    if len(found) < target and listed is not None:
        unused = [value for value in listed if value not in excluded and value not in found]
        for i in rng.permutation(len(unused))[: target - len(found)].tolist():
            found[unused[i]] = None
    return list(found)


class FormattedStringModel(DiscreteModel[FormattedString, str], NonAssociationModel):
    """A model to sample formatted strings from a regex pattern.

    Args:
        meta: The column's ``FormattedString`` meta; its ``pattern``, ``word_shares``,
            ``number_ranges``, ``length`` and ``distinct`` are read at every sample.

    Every row is a random string matching the pattern. The words of each alternation
    that the meta's ``word_shares`` cover are drawn at their shares, each run of digits
    that its ``number_ranges`` bounds is a whole number within them (its number of
    digits drawn as the pattern's repeats allow, then a number of that many digits,
    without a leading zero), and every string has the meta's ``length`` (where the
    pattern allows that length); a meta without them (saved before they were kept, or
    built with a pattern alone) draws every part of the pattern uniformly, as
    ``rstr``'s ``xeger`` does. Where the meta says the
    training values were all distinct (``distinct``), the rows of one sample are
    distinct too while the format has room (``sample_distinct``), and drawn freely
    beyond it. The pattern is compiled once (per pattern, shares and length) into a
    program of options and repeat ranges (``fabrikon.util.regex_program``) and the
    native core draws all rows at once from the model's generator. A pattern holding
    a construct the program cannot express (alternations of branches that are not
    plain texts, back references, positive look-arounds, varying repeats of a group,
    ...; see ``compile_pattern``) falls back to ``xeger`` per row, with a private
    ``random.Random`` seeded from the model's generator, and keeps neither shares nor
    length.
    """

    _meta_family = FormattedString
    generates_own_values = True
    config_meta = FormattedString

    def __init__(self, meta: FormattedString) -> None:
        super().__init__(meta=meta)

    @property
    def pattern(self) -> str:
        """The meta's pattern.

        Raises:
            ModelNotFittedError: the meta has no pattern.
            TypeError: the meta's pattern is not a str.
        """
        pattern = self._meta.pattern
        if pattern is None:
            raise ModelNotFittedError("FormattedStringModel doesn't have a pattern specified.")
        check_type(pattern, "pattern", str)
        return pattern

    @typechecked
    def sample_distinct(self, n: int, exclude: Collection[str] = ()) -> list[str]:
        """Up to ``n`` strings of the model's format, distinct from each other and from ``exclude``.

        The strings are drawn as ``sample`` draws them (from the meta's pattern), each new
        one kept, in the order drawn; missing values are never produced. Only the pattern
        is needed: a model over a ``FormattedString`` that holds nothing but a pattern
        (never fitted) draws as well. Fewer than ``n`` come back only when the format has
        no more room. How that is known: a format of at most ``LISTED_MAX`` strings
        (counted from the compiled pattern) is listed whole, so its room is exact and its
        last unused strings are taken from the listing when draws keep meeting taken
        ones; a larger format, or a pattern drawn per row, is drawn in rounds until ``n``
        are found or ``DRAWS_PER_VALUE`` * ``n`` + ``DRAWS_ALLOWANCE`` strings were drawn
        (bounded retries), so a nearly full large format may give fewer than its room.

        Args:
            n: How many strings to give, at least 0.
            exclude: Strings not to give (keys already in use, say); any collection of str.

        Returns:
            A new list of at most ``n`` distinct str.

        Raises:
            ModelNotFittedError: ``n`` is above 0 and the meta has no pattern.
            TypeError: ``n`` is not an int, or the meta's pattern not a str.
            ValueError: ``n`` is negative.
        """
        check_sample_size(n)
        if isinstance(exclude, str):
            raise argument_type_error("exclude", "collection of str", exclude)
        if n == 0:
            return []
        return _distinct(self._format(), n, exclude, self._rng)

    def _format(self) -> _Format:
        """The format of the meta's pattern, word shares and length, as they are now."""
        meta = self._meta
        return _format(
            self.pattern,
            getattr(meta, "word_shares", None),
            getattr(meta, "length", None),
            getattr(meta, "number_ranges", None),
        )

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """``n`` random strings matching the pattern; conditions and association rules are not used.

        Returns:
            A frame of one column named after the model, rows labelled 0 to ``n`` - 1.

        Raises:
            ModelNotFittedError: ``n`` is above 0 and the meta has no pattern.
            TypeError: ``n`` is not an int or ``associations`` not a list.
            ValueError: ``n`` is negative.
        """
        n, produce_nans = request.n, request.produce_nans
        values: list[str] = []
        if n > 0:
            form = self._format()
            if getattr(self._meta, "distinct", None) is True:
                # Ids: distinct while the format has room, then drawn freely; in random order.
                values = _distinct(form, n, (), self._rng)
                values += form.draw(n - len(values), self._rng)
                values = [values[i] for i in self._rng.permutation(n).tolist()]
            else:
                values = form.draw(n, self._rng)
        sr = pd.Series(values, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()


class SequentialFormattedString(DiscreteModel[String, str], NonAssociationModel):
    """A model to sample formatted sequential numeric identifiers with an optional suffix or prefix.

    Args:
        meta: The column's ``String`` meta.
        length: The length of the numeric identifier. Numbers are zero padded up to this
            length; None pads nothing.
        prefix: The prefix of the identifier.
        suffix: The suffix of the identifier.

    Rows are numbered 0, 1, 2, ... at every sample. ``length``, ``prefix`` and
    ``suffix`` are public attributes, read at every sample, and part of the saved form.

    Raises:
        TypeError: ``length`` is not None or an int, ``prefix`` or ``suffix`` not None or a str.
    """

    _meta_family = String
    _saved_settings = ("length", "prefix", "suffix")
    config_meta = String

    @typechecked
    def __init__(
        self, meta: String, length: int | None = None, prefix: str | None = None, suffix: str | None = None
    ) -> None:
        super().__init__(meta=meta)
        self.length = length
        self.prefix = prefix
        self.suffix = suffix
        if self.nan_freq is not None:
            self._fitted = True

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """The identifiers of rows 0 to ``n`` - 1; conditions and association rules are not used.

        Returns:
            A frame of one column named after the model, rows labelled 0 to ``n`` - 1;
            with ``produce_nans`` some identifiers are missing at the column's share.

        Raises:
            TypeError: ``n`` is not an int or ``associations`` not a list.
            ValueError: ``n`` is negative.
        """
        n, produce_nans = request.n, request.produce_nans
        prefix = self.prefix or ""
        suffix = self.suffix or ""
        width = self.length or 0
        values = [f"{prefix}{str(number).zfill(width)}{suffix}" for number in np.arange(n).tolist()]
        sr = pd.Series(values, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()
