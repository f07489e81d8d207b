"""The rounding mask: every number of a column becomes the text of the interval (bin) that holds it.

The bin edges are learned when the mask is fitted, as quantile edges (each bin then
holds about the same number of rows), or given by the caller as a list. Learned outer
edges are opened to minus and plus infinity, so the labels never show the column's exact
smallest and largest values and numbers of other data outside the learned range still
find a bin. A learned interval that holds a single distinct value of the fitted column
gives that value away, so ``fit`` warns of such intervals (and keeps them).
"""

from __future__ import annotations

import itertools
import math
import numbers
import warnings
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.base import ValueMeta
from fabrikon.privacy.masking.base import Mask
from fabrikon.transformer.exceptions import NonInvertibleTransformError, TransformerNotFitError
from fabrikon.util.typecheck import argument_value_error, check_scalar, typechecked

__all__ = ["RoundingMask"]

_DEFAULT_BINS = 20
# Intervals named one by one in the warning of one-value intervals; further ones are counted.
_SHOWN_INTERVALS = 10


class RoundingMask(Mask):
    """Replaces every number of a column by the text of its interval, such as "(10.5, 20.0]".

    Intervals are closed on the right; the first also holds its lower edge. Missing
    values stay missing; a value that is no number (or lies outside edges given by the
    caller) becomes missing too, with a warning that counts such values. The masking
    cannot be undone.

    Learning the edges warns (``UserWarning``) when a learned interval holds a single
    distinct value of the column (a column of few distinct values, such as counts, cut
    into more bins than it has values), naming the column, those intervals and their share
    of the column's numbers; the bins are kept as learned. An edge that equals a value of
    the column does not warn by itself: quantile edges often do.

    Args:
        name: The column to mask.
        bins: The number of quantile bins to learn (an int, or a value that converts to
            one; None for 20), or a list of edges that are real numbers (infinities too) and
            never decrease, used as given (not copied or sorted).

    Raises:
        TypeError: ``name`` is not exactly a ``str``; ``bins`` is neither a list nor
            convertible to an integer.
        ValueError: a number of bins below 1, or a list of fewer than two edges, of an edge
            that is no real number (NaN, a text, a bool) or of edges that decrease; repeated
            edges are accepted and merged into one.
    """

    usable_without_fit = False
    # Saved form: "__class__", "name" and "bins" (the edges when known, else the number of
    # bins); ``from_dict`` always builds a ``RoundingMask``.
    _saved_settings = (("bins", "_saved_bins"),)

    @typechecked
    def __init__(self, name: str, bins: Any = None) -> None:
        super().__init__(name)
        if isinstance(bins, list):
            if len(bins) < 2:
                raise argument_value_error("bins", "hold at least two edges", bins, shown="%d" % len(bins))
            _check_edges(bins, name)
            self.n_bins = len(bins) - 1
            self.bins: list | None = bins
            return
        n_bins = _DEFAULT_BINS if bins is None else bins if type(bins) is int else int(bins)
        check_scalar(n_bins, "bins", min_value=1)
        self.n_bins = n_bins
        self.bins = None

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the edges when none are known (a second fit keeps the first's).

        Raises:
            KeyError: edges are to be learned and ``df`` has no column ``name``.
            ValueError: edges are to be learned and the column holds no number.
        """
        if self.bins is None:
            numbers = pd.to_numeric(self._column(df), errors="coerce")
            if numbers.isna().all():
                raise ValueError(f"Column '{self.name}' holds no numbers to learn the bins of {self!r} from")
            _, edges = pd.qcut(numbers, q=self.n_bins, retbins=True, duplicates="drop")
            inner = [float(edge) for edge in edges[1:-1]]
            self.bins = [-math.inf, *inner, math.inf]
            self._warn_of_one_value_intervals(numbers.dropna())

    def _warn_of_one_value_intervals(self, numbers: pd.Series) -> None:
        """Warn when a learned interval holds a single distinct value of ``numbers`` (the fitted column)."""
        intervals = pd.cut(numbers, bins=self.bins, include_lowest=True)
        distinct = numbers.groupby(intervals, observed=True).nunique()
        single = distinct.index[distinct.to_numpy() == 1]
        if len(single) == 0:
            return
        share = float(intervals.isin(single).mean())
        labels = [str(interval) for interval in single]
        shown = ", ".join(labels[:_SHOWN_INTERVALS])
        if len(labels) > _SHOWN_INTERVALS:
            shown += f" and {len(labels) - _SHOWN_INTERVALS} more"
        warnings.warn(
            f"Column '{self.name}': {len(labels)} of the {len(distinct)} intervals learned by {self!r} hold a "
            f"single distinct value each, so a row masked into one of them gives its exact value away: {shown} "
            f"({share:.0%} of the column's numbers); fewer bins, or edges of your own, avoid that",
            stacklevel=4,  # the caller of fit
        )

    def _check_ready(self) -> None:
        # Edges given to the constructor are all the mask needs.
        if self.bins is None:
            raise TransformerNotFitError("Transformer " + repr(self) + " has not been fit yet.")

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Write the interval text of every number into the column of ``df`` itself and return ``df``.

        Raises:
            TransformerNotFitError: no edges are known yet (``df`` is untouched).
            KeyError: ``df`` has no column ``name``.
        """
        column = self._column(df)
        numbers = pd.to_numeric(column, errors="coerce")
        intervals = pd.cut(numbers, bins=self.bins, include_lowest=True, duplicates="drop")
        binned = intervals.notna()
        lost = int((~binned & column.notna()).sum())
        if lost:
            warnings.warn(
                f"{lost} values of column '{self.name}' are no numbers within the edges of {self!r}; "
                "they become missing values",
                stacklevel=2,
            )
        self._put_column(df, intervals.astype(str).astype(object).where(binned, None))
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises ``NonInvertibleTransformError``: the numbers cannot be recovered from their bins."""
        raise NonInvertibleTransformError

    @property
    def _saved_bins(self) -> Any:
        return self.bins if self.bins is not None else self.n_bins

    @classmethod
    def from_meta(cls, meta: ValueMeta) -> RoundingMask:
        """A mask of the calling class for the column of ``meta`` (only its name is read), with 20 bins."""
        return cls(meta.name)


def _check_edges(edges: list, name: str) -> None:
    """Refuse edges that are not all real numbers or that decrease somewhere; equal neighbours pass.

    Raises:
        ValueError: naming ``bins``, the column ``name`` and the list.
    """
    problem = None
    for edge in edges:
        if isinstance(edge, bool | np.bool_) or not isinstance(edge, numbers.Real) or math.isnan(edge):
            problem = "%.100r is no real number" % (edge,)
            break
    else:
        for before, after in itertools.pairwise(edges):
            if after < before:
                problem = "%.100r is followed by the smaller %.100r" % (before, after)
                break
    if problem is not None:
        raise argument_value_error(
            "bins",
            "be edges that are real numbers and never decrease",
            shown="%.200r (%s)" % (edges, problem),
            of="the rounding mask of column %.200r" % name,
        )
