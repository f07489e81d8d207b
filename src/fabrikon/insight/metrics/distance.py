"""Distances between the distributions of a column in two tables.

``EarthMoversDistanceBinned`` compares two histograms taken over the same bin edges:
the least total amount of mass times distance needed to turn one binned distribution
into the other, each bin's mass placed at its centre. The result is in the units of
the column's values, so callers scale it by the column's range.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from fabrikon.insight.check import Check
from fabrikon.util.typecheck import argument_type_error, argument_value_error

__all__ = ["EarthMoversDistanceBinned"]


def _values_text(values: np.ndarray) -> str:
    return "%.200s" % np.array2string(values, threshold=8, precision=6)


class EarthMoversDistanceBinned:
    """The Earth Mover's (first Wasserstein) distance between two histograms over the same bins.

    Each histogram is normalised to a distribution, with each bin's mass at the centre of
    the bin; the distance is the sum over neighbouring centres of the absolute difference
    of the two cumulative distributions times the gap between the centres. It equals
    ``scipy.stats.wasserstein_distance(centres, centres, counts_a, counts_b)``.

    Args:
        check: The column-kind check of the caller, kept in ``check``. The counts carry no
            column to ask about, so the distance itself does not consult it.
        bin_edges: The B + 1 edges of the B bins (finite, never decreasing), as
            ``numpy.histogram`` returns them; None measures in bins: bin i at position i.

    Raises:
        TypeError: ``check`` is not a ``Check`` (or None).
        ValueError: ``bin_edges`` is not one-dimensional, has fewer than two edges, or
            holds a value that is not finite or an edge below its predecessor.
    """

    def __init__(self, check: Check | None = None, bin_edges: Any = None) -> None:
        if check is not None and not isinstance(check, Check):
            raise argument_type_error("check", "Check", check)
        self.check = check
        if bin_edges is None:
            self.bin_edges: np.ndarray | None = None
            return
        edges = np.asarray(bin_edges, dtype=np.float64)
        if edges.ndim != 1 or edges.size < 2:
            raise argument_value_error(
                "bin_edges", "be a one-dimensional sequence of at least two edges", shown=_values_text(edges)
            )
        if not np.isfinite(edges).all() or (np.diff(edges) < 0).any():
            raise argument_value_error("bin_edges", "hold finite edges that never decrease", shown=_values_text(edges))
        self.bin_edges = edges

    def _counts(self, counts: Any, name: str) -> np.ndarray:
        values = np.asarray(counts, dtype=np.float64)
        num_bins = None if self.bin_edges is None else self.bin_edges.size - 1
        if values.ndim != 1 or (num_bins is not None and values.size != num_bins):
            expected = "one count per bin" if num_bins is None else "%d counts, one per bin" % num_bins
            raise argument_value_error(
                name,
                "be a one-dimensional sequence of " + expected,
                shown="%.200s of shape %s" % (_values_text(values), values.shape),
            )
        if not np.isfinite(values).all() or (values < 0).any():
            raise argument_value_error(name, "hold finite counts of at least 0", shown=_values_text(values))
        return values

    def __call__(self, counts_a: Any, counts_b: Any) -> float:
        """The distance between the histograms ``counts_a`` and ``counts_b`` (sequences, arrays or Series).

        Returns:
            A float of at least 0, at most the distance between the outer bin centres; NaN
            when either histogram holds no mass (the distance of an empty distribution is
            undefined, and NaN passes no threshold).

        Raises:
            ValueError: counts that are not one-dimensional, differ in length from each
                other or from the bins, or hold a negative or non-finite value.
        """
        a = self._counts(counts_a, "counts_a")
        b = self._counts(counts_b, "counts_b")
        if a.size != b.size:
            raise argument_value_error(
                ("counts_a", "counts_b"), "have the same number of bins", shown="%d and %d" % (a.size, b.size)
            )
        total_a, total_b = a.sum(), b.sum()
        if total_a == 0 or total_b == 0:
            return float("nan")
        if self.bin_edges is None:
            gaps = np.ones(max(a.size - 1, 0))
        else:
            gaps = np.diff(0.5 * (self.bin_edges[:-1] + self.bin_edges[1:]))
        cdf_gap = np.cumsum(a / total_a - b / total_b)[:-1]
        return float(np.sum(np.abs(cdf_gap) * gaps))
