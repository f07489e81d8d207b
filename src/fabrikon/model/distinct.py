"""Distinct values for the generated rows of a column whose training values are (nearly) all distinct.

A column learned as categories (a histogram) draws its categories at their shares, so
the values of a column that were all distinct in training, such as codes of mixed forms
("04G", "06A", "ALB") or names, come back repeated. ``TrainingValues`` names generated
rows after the training values instead: the training values without repetition while
they last (when the rows come in groups, a group's own values first, then those the
other groups left over), then new values in the layout that all training values share
(``value_layout``: one length and one class of character at each position), if they
share one. What a row gets beyond both is left to the caller: the single-table
synthesizer keeps the value its model drew there and warns, the linked tables rename the
key and warn. Read by its present values, a column qualifies also when a few of them
(``fabrikon.util.shares.FEW``) repeat an earlier one, or some are missing: a value that
repeats in training is then given as often as it occurred there, no more.
``values_like`` puts such values into a column of the generated one's dtype.
"""

from __future__ import annotations

import itertools
import re
import string
from collections.abc import Collection, Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.value import FormattedString
from fabrikon.model.models.string import FormattedStringModel
from fabrikon.util.shares import few_of
from fabrikon.util.typecheck import check_scalar, typechecked

__all__ = ["TrainingValues", "value_layout", "values_like"]

_POSITION_CLASSES = ((string.ascii_uppercase, "[A-Z]"), (string.ascii_lowercase, "[a-z]"), (string.digits, "[0-9]"))


def _position_class(char: str) -> str:
    """The class of one character: upper-case letter, lower-case letter, digit, or the character itself."""
    for chars, token in _POSITION_CLASSES:
        if char in chars:
            return token
    return re.escape(char)


def value_layout(values: Sequence[Any]) -> str | None:
    """The pattern of the layout that all ``values`` share: one length, and one class of character at each position.

    The classes are upper-case letters, lower-case letters, digits, and every other
    character on its own. A position that holds the same letter in every value keeps that
    letter; digits always stay a class. None when the values are not all texts, differ in
    length or in the class of a position, or leave no position to draw.
    """
    texts = list(values)
    if not texts or not all(isinstance(text, str) for text in texts):
        return None
    length = len(texts[0])
    if any(len(text) != length for text in texts):
        return None
    tokens = []
    for chars in zip(*texts, strict=True):
        kinds = {_position_class(char) for char in chars}
        if len(kinds) != 1:
            return None
        kind = kinds.pop()
        if kind != "[0-9]" and len(set(chars)) == 1:
            kind = re.escape(chars[0])
        tokens.append(kind)
    if not any(token.startswith("[") for token in tokens):
        return None
    parts = []
    for token, run in itertools.groupby(tokens):
        count = len(list(run))
        parts.append(token if count == 1 else f"{token}{{{count}}}")
    return "".join(parts)


def values_like(values: Sequence[Any], like: pd.Series) -> pd.Series:
    """``values`` as a column of the dtype, index and name of ``like`` (a categorical one widened to hold them)."""
    dtype = like.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        categories = pd.Index(dtype.categories).append(pd.Index(values).dropna()).unique()
        dtype = pd.CategoricalDtype(categories, ordered=dtype.ordered)
    return pd.Series(list(values), index=like.index, name=like.name, dtype=dtype)


class TrainingValues:
    """The training values of a column that are all distinct, or nearly so, to name generated rows after.

    Read by all its values, a column's values name rows when they are all present and
    distinct. Read by its present values (``present``), they name rows also when some are
    missing and a few of the present ones (at most ``FEW`` of them, rounded down) repeat an
    earlier present value; each value is then given as often as it occurred in training,
    no more.

    Args:
        name: The column's name.
        training: The training values, in row order.
        codes: The group (code) of every training value, in step with ``training``; None
            for values without groups (one group).
        first: Training values that name the rows of their group before the group's other
            values, in this order (the others follow in random order).
        present: Read the present values only, allowing a few repeats among them; otherwise
            every value must be present and distinct.
        present_share: The share of the column's values that are present, when ``training``
            holds only the present ones; None: the share of ``training``'s values.
    """

    @typechecked
    def __init__(
        self,
        name: Hashable,
        training: Sequence[Any],
        codes: Sequence[int] | None = None,
        first: Sequence[Any] = (),
        present: bool = False,
        *,
        present_share: float | None = None,
    ) -> None:
        values = pd.Series(list(training), dtype=object)
        kept = values.notna().to_numpy()
        if present_share is None:
            present_share = float(kept.mean()) if len(kept) else 1.0
        self.name = name
        #: The share of the training values that are present (1.0 for no values).
        self.present_share = float(present_share)
        if present:
            if codes is not None:
                codes = [code for code, keep in zip(codes, kept, strict=False) if keep]
            values = values[kept].reset_index(drop=True)
        repeats = int(values.duplicated(keep="first").sum())
        # Read by their present values, a few may repeat; otherwise all must be present and distinct.
        allowed = few_of(len(values)) if present else 0
        #: Whether rows are named after the training values: at least one, (nearly) all distinct.
        self.distinct = bool(len(values)) and (present or bool(kept.all())) and repeats <= allowed
        #: The training values (those present, when read so), in row order; a repeated one once per row.
        self.training: list[Any] = values.tolist() if self.distinct else []
        self.groups: dict[int, list[Any]] = {}
        for value, code in zip(self.training, [0] * len(self.training) if codes is None else codes, strict=False):
            self.groups.setdefault(int(code), []).append(value)
        self._rank = {value: rank for rank, value in enumerate(first)}
        self._layout: str | None | bool = False

    @classmethod
    @typechecked
    def from_counts(
        cls, name: Hashable, values: Sequence[Any], repeats: Mapping[Any, int], present_share: float
    ) -> TrainingValues:
        """Training values read by their present values, from the distinct values and the counts of those that repeat.

        Args:
            name: The column's name.
            values: The distinct present training values, in the order to hold them.
            repeats: How often each value that occurred more than once occurred (others once).
            present_share: The share of the training values that were present.
        """
        training = [value for value in values for _ in range(int(repeats.get(value, 1)))]
        return cls(name, training, present=True, present_share=present_share)

    @property
    def repeats(self) -> dict[Any, int]:
        """How often each training value that occurs more than once occurs, in the order first met."""
        counts: dict[Any, int] = {}
        for value in self.training:
            counts[value] = counts.get(value, 0) + 1
        return {value: count for value, count in counts.items() if count > 1}

    @property
    def layout(self) -> str | None:
        """The pattern of the layout all training values share, or None (found at the first use)."""
        if self._layout is False:
            self._layout = value_layout(self.training)
        return self._layout  # type: ignore[return-value]

    @typechecked
    def draw(
        self, count: int, rng: np.random.Generator, codes: np.ndarray | None = None, taken: Collection[Any] = ()
    ) -> tuple[list[Any], np.ndarray]:
        """Values for ``count`` generated rows, as far as the training values and their layout reach.

        The rows of a group take the training values of that group without repetition (a
        value that repeats in training as often as it occurred there), those
        of ``first`` in their order and the others in random order; rows left over take, in
        random order, the training values that the other groups left over; rows left then
        take new values drawn in the layout, distinct from each other and from the training
        values. Values ``taken`` (by rows generated before)
        are given to no row.

        Args:
            count: The number of rows, at least 0.
            rng: The generator of the draws.
            codes: The group of every row (``count`` integers); None for one group.
            taken: Values not to give.

        Returns:
            (the value of every row, None for a row beyond the training values and their
            layout; whether each row got a value, a bool array). The values are distinct, but
            for training values that repeat, each given no more often than in training.

        Raises:
            ValueError: ``count`` is negative.
        """
        check_scalar(count, "count", min_value=0)
        row_codes = np.zeros(count, dtype=np.int64) if codes is None else np.asarray(codes, dtype=np.int64)
        chosen: list[Any] = [None] * count
        named = np.zeros(count, dtype=bool)
        left: list[Any] = []
        taken = set(taken)
        for code, members in self.groups.items():
            if taken:
                members = [value for value in members if value not in taken]
            rows = np.flatnonzero(row_codes == code)
            order = self._order(members, rng)
            take = min(len(rows), len(members))
            for row, i in zip(rows[:take], order[:take], strict=True):
                chosen[row] = members[i]
            named[rows[:take]] = True
            left.extend(members[i] for i in order[take:])
        rest = np.flatnonzero(~named)
        if len(rest) and left:
            for row, i in zip(rest, rng.permutation(len(left)), strict=False):
                chosen[row] = left[i]
                named[row] = True
        rest = np.flatnonzero(~named)
        if len(rest) and self.layout is not None:
            layout_model = FormattedStringModel(FormattedString(str(self.name), pattern=self.layout))
            layout_model.set_seed(int(rng.integers(2**63)))
            drawn = layout_model.sample_distinct(len(rest), exclude={*self.training, *taken})
            for row, value in zip(rest, drawn, strict=False):
                chosen[row] = value
                named[row] = True
        return chosen, named

    def _order(self, members: list[Any], rng: np.random.Generator) -> np.ndarray:
        """The positions of a group's ``members`` in the order they name its rows: ranked ones first, then at random."""
        ranked = sorted(
            (i for i, value in enumerate(members) if value in self._rank), key=lambda i: self._rank[members[i]]
        )
        if not ranked:
            return rng.permutation(len(members))
        rest = np.array([i for i, value in enumerate(members) if value not in self._rank], dtype=np.int64)
        return np.concatenate([np.array(ranked, dtype=np.int64), rest[rng.permutation(len(rest))]])

    def no_room(self) -> str:
        """Why ``draw`` can name no more rows once the training values are taken: the layout's lack of room."""
        if self.layout is None:
            return "they share no layout (one length, one class of character at each position) to draw more in"
        return "their layout %.200r has no room for more" % (self.layout,)
