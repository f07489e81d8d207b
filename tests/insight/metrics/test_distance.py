"""The binned Earth Mover's distance against SciPy's Wasserstein distance, and its argument checks."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import wasserstein_distance

from fabrikon.insight.check import Check
from fabrikon.insight.metrics import EarthMoversDistanceBinned


class _AlwaysContinuous(Check):
    def __init__(self) -> None:  # a subclass may skip the base constructor
        self.asked = 0

    def continuous(self, sr):
        return True

    def categorical(self, sr):
        return False

    def ordinal(self, sr):
        return True

    def affine(self, sr):
        return True


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_scipy_on_histograms_of_one_column(seed):
    rng = np.random.default_rng(seed)
    whole = rng.gamma(2.0, 3.0, 500)
    part = rng.choice(whole, 30)
    counts_whole, edges = np.histogram(whole, bins="auto", range=(whole.min(), whole.max()))
    counts_part, _ = np.histogram(part, bins=edges)
    centres = 0.5 * (edges[:-1] + edges[1:])
    want = wasserstein_distance(centres, centres, counts_part, counts_whole)
    metric = EarthMoversDistanceBinned(check=_AlwaysContinuous(), bin_edges=edges)
    assert metric(counts_part, counts_whole) == pytest.approx(want, rel=1e-12, abs=1e-12)
    # Counts as pandas Series (as the attack search passes them) give the same number.
    assert metric(pd.Series(counts_part), pd.Series(counts_whole)) == metric(counts_part, counts_whole)


def test_simple_distances():
    metric = EarthMoversDistanceBinned(bin_edges=[0.0, 1.0, 2.0, 3.0])
    assert metric([1, 0, 0], [0, 0, 5]) == pytest.approx(2.0)  # all mass moved from centre 0.5 to 2.5
    assert metric([2, 2, 0], [2, 2, 0]) == 0.0
    assert type(metric([1, 0, 0], [0, 1, 0])) is float
    assert EarthMoversDistanceBinned()([1, 0, 1], [0, 2, 0]) == pytest.approx(1.0)  # measured in bins
    # An empty histogram has no distribution: NaN, which passes no threshold.
    assert math.isnan(metric([0, 0, 0], [1, 2, 3]))


@pytest.mark.parametrize(
    "kwargs, counts, error, message",
    [
        (dict(check="continuous"), None, TypeError, "Argument 'check' has incorrect type"),
        (dict(bin_edges=[1.0]), None, ValueError, "'bin_edges' must be a one-dimensional sequence of at least two"),
        (dict(bin_edges=[0.0, 2.0, 1.0]), None, ValueError, "'bin_edges' must hold finite edges that never decrease"),
        (dict(bin_edges=[0.0, np.nan]), None, ValueError, "'bin_edges' must hold finite edges"),
        (
            dict(bin_edges=[0, 1, 2]),
            ([1, 2, 3], [1, 2]),
            ValueError,
            "'counts_a' must be a one-dimensional sequence of 2 ",
        ),
        (dict(bin_edges=[0, 1, 2]), ([1, 2], [-1, 2]), ValueError, "'counts_b' must hold finite counts of at least 0"),
        (
            dict(),
            ([1, 2], [1, 2, 3]),
            ValueError,
            "Arguments 'counts_a' and 'counts_b' must have the same number of bins, got 2 and 3",
        ),
        (dict(), ([[1, 2]], [1, 2]), ValueError, "'counts_a' must be a one-dimensional"),
    ],
)
def test_refuses_bad_arguments(kwargs, counts, error, message):
    with pytest.raises(error, match=message):
        metric = EarthMoversDistanceBinned(**kwargs)
        metric(*counts)


def test_check_is_abstract():
    with pytest.raises(TypeError):
        Check()
    assert _AlwaysContinuous().continuous(pd.Series([1.0])) is True
