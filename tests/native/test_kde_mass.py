"""The native kernel-density cell mass against SciPy and against its plain numpy form."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.stats import gaussian_kde

from fabrikon import _native
from fabrikon.util.native_reference import kde_cell_mass


def _offsets(case: str, rng: np.random.Generator) -> np.ndarray:
    if case == "rounded normal":
        return rng.normal(40.0, 12.0, 1500).round()
    if case == "few values, many repeats":
        return rng.integers(0, 6, 2000).astype(np.float64)
    if case == "distinct, wide range":
        return rng.integers(0, 10**12, 800).astype(np.float64)
    if case == "two far clusters":
        return np.concatenate([rng.normal(0.0, 3.0, 700), rng.normal(1e6, 3.0, 300)]).round()
    raise AssertionError(case)


DATA_CASES = ["rounded normal", "few values, many repeats", "distinct, wide range", "two far clusters"]


@pytest.mark.parametrize("case", DATA_CASES)
@pytest.mark.parametrize("half_width", [0.5, 2.5])
def test_matches_scipy_integrate_box_1d(case, half_width):
    rng = np.random.default_rng(7)
    x = _offsets(case, rng)
    kde = gaussian_kde(x, bw_method="silverman")
    h = float(np.sqrt(kde.covariance[0, 0]))
    spread = x.max() - x.min()
    queries = np.concatenate(
        [
            rng.choice(x, 120),  # values seen in training
            rng.uniform(x.min() - 0.2 * spread, x.max() + 0.2 * spread, 120).round(),
            # windows with no training point in reach
            [x.min() - 50 * h, x.max() + 50 * h, x.min() - 1e4 * spread, x.max() + 1e4 * spread],
        ]
    )
    got = _native.GaussianKdeMass(x, h).cell_mass(queries, half_width)
    want = np.array([kde.integrate_box_1d(y - half_width, y + half_width) for y in queries])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10)
    assert np.abs(got[-4:]).max() < 1e-15


@pytest.mark.parametrize(
    "bandwidth, half_width",
    [
        (1e-7, 0.5),  # bandwidth far below the cell: point masses in all but name
        (0.05, 3.0),
        (1.0, 0.5),
        (4.0, 40.0),  # cell much wider than the cut-off: inner points counted whole
        (50.0, 0.5),  # every point in one wide window: large clusters, expanded
        (3e3, 0.0),  # empty cell
    ],
)
def test_matches_plain_form_across_bandwidths(bandwidth, half_width):
    rng = np.random.default_rng(11)
    x = np.concatenate([rng.normal(0.0, 30.0, 900).round(), np.full(40, 17.0), rng.uniform(-500, 500, 60)])
    queries = np.concatenate([rng.uniform(-400, 400, 300), x[:80], [17.0 - half_width, 17.0 + half_width]])
    got = _native.GaussianKdeMass(x, bandwidth).cell_mass(queries, half_width)
    want = kde_cell_mass(x, bandwidth, queries, half_width)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13)


def test_single_training_point():
    # SciPy cannot fit one point; with a bandwidth given the mass is that of one Gaussian,
    # and bandwidth 0 (what a single value or a constant column gets) is a point mass.
    x = np.array([10.0])
    queries = np.array([10.0, 11.0, 12.5, -3.0, 10.5, 9.5])
    np.testing.assert_allclose(
        _native.GaussianKdeMass(x, 0.8).cell_mass(queries, 0.5), kde_cell_mass(x, 0.8, queries, 0.5), rtol=0, atol=1e-15
    )
    # Inside the cell 1, on an edge 1/2 (two neighbouring cells share the point), outside 0.
    np.testing.assert_array_equal(_native.GaussianKdeMass(x, 0.0).cell_mass(queries, 0.5), [1, 0, 0, 0, 0.5, 0.5])
    np.testing.assert_array_equal(_native.GaussianKdeMass(x, 0.0).cell_mass(queries, 0.0), np.zeros(6))


def test_point_masses_match_plain_form():
    x = np.array([3.0, 3.0, 3.0, 5.0, 8.0, 8.0, -1.0])
    queries = np.arange(-4.0, 12.0, 0.5)
    for half_width in (0.5, 1.0, 2.5):
        got = _native.GaussianKdeMass(x, 0.0).cell_mass(queries, half_width)
        np.testing.assert_array_equal(got, kde_cell_mass(x, 0.0, queries, half_width))
    # Cells of width 1 around the integers hold all the mass.
    assert _native.GaussianKdeMass(x, 0.0).cell_mass(np.arange(-5.0, 15.0), 0.5).sum() == pytest.approx(1.0)


@pytest.mark.parametrize("bandwidth", [0.0, 2.0])
def test_missing_and_infinite_queries(bandwidth):
    kernel = _native.GaussianKdeMass(np.array([1.0, 2.0, 4.0]), bandwidth)
    got = kernel.cell_mass(np.array([np.nan, np.inf, -np.inf]), 0.5)
    assert np.isnan(got[0])
    np.testing.assert_array_equal(got[1:], [0.0, 0.0])


def test_caller_arrays_are_left_alone_and_any_layout_is_read():
    rng = np.random.default_rng(3)
    x = rng.normal(0.0, 5.0, 400).round()
    kept = x.copy()
    queries = np.arange(-20.0, 20.0)
    want = kde_cell_mass(x, 1.3, queries, 0.5)
    np.testing.assert_allclose(_native.GaussianKdeMass(x, 1.3).cell_mass(queries, 0.5), want, rtol=0, atol=1e-14)
    np.testing.assert_array_equal(x, kept)  # the kernel sorts a copy, not the caller's data set
    strided = np.repeat(x, 2)[::2]
    swapped = x.astype(">f8")
    for offsets in (strided, swapped):
        np.testing.assert_allclose(
            _native.GaussianKdeMass(offsets, 1.3).cell_mass(queries[::-1][::-1], 0.5), want, rtol=0, atol=1e-14
        )


def _native_mass(offsets, bandwidth, queries, half_width):
    return _native.GaussianKdeMass(offsets, bandwidth).cell_mass(queries, half_width)


GOOD = np.array([1.0, 2.0])
BAD_INPUTS = [
    (dict(offsets=np.array([], dtype=np.float64)), "offsets must hold at least one value"),
    (dict(offsets=np.array([1.0, np.nan])), "offsets must be finite, got"),
    (dict(offsets=np.array([1, 2])), "offsets must be a one-dimensional numpy array of dtype float64, got dtype int64"),
    (dict(offsets=[1.0, 2.0]), "offsets must be a one-dimensional numpy array of dtype float64, got an object of type"),
    (dict(queries=np.ones((2, 2))), "queries must be a one-dimensional numpy array of dtype float64, got an array"),
    (dict(queries=np.ones(2, dtype=np.float32)), "queries must be a one-dimensional numpy array of dtype float64"),
    (dict(bandwidth=-1.0), "bandwidth must be finite and >= 0, got -1"),
    (dict(bandwidth=float("nan")), "bandwidth must be finite and >= 0, got nan"),
    (dict(half_width=-0.5), "half_width must be finite and >= 0, got -0.5"),
    (dict(half_width=float("inf")), "half_width must be finite and >= 0, got inf"),
]


@pytest.mark.parametrize("form", [_native_mass, kde_cell_mass], ids=["native", "plain"])
@pytest.mark.parametrize("change, message", BAD_INPUTS)
def test_bad_inputs_name_the_argument(form, change, message):
    args = dict(offsets=GOOD, bandwidth=1.0, queries=GOOD, half_width=0.5) | change
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        form(**args)
