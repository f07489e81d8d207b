"""The native Gaussian-mixture density on a grid against its plain numpy form."""

from __future__ import annotations

import numpy as np
import pytest

from fabrikon import _native
from fabrikon.util.native_reference import latent_density

GRID = dict(start=-5.0, step=0.02, num_points=500)  # the points of numpy.arange(-5, 5, 0.02)


def _components(case: str, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    n = 2000
    if case == "used dimension":  # spread means, small deviations
        return rng.normal(0.0, 1.2, n), rng.uniform(0.02, 0.4, n) ** 2
    if case == "unused dimension":  # means near 0, deviations near 1
        return rng.normal(0.0, 0.05, n), rng.uniform(0.9, 1.05, n) ** 2
    if case == "tiny deviations":  # narrower than the grid step: most of each row underflows
        return rng.uniform(-6.0, 6.0, n), rng.uniform(1e-5, 1e-2, n) ** 2
    if case == "means outside the grid":
        return np.concatenate([rng.uniform(-40.0, -5.5, n // 2), rng.uniform(5.5, 40.0, n // 2)]), np.full(n, 4.0)
    if case == "means on grid points and midpoints":
        points = -5.0 + 0.02 * rng.integers(0, 500, n)
        return points + 0.01 * rng.integers(0, 2, n), rng.uniform(0.01, 2.0, n)
    raise AssertionError(case)


CASES = [
    "used dimension",
    "unused dimension",
    "tiny deviations",
    "means outside the grid",
    "means on grid points and midpoints",
]


@pytest.mark.parametrize("case", CASES)
def test_matches_plain_form(case):
    means, variances = _components(case, np.random.default_rng(5))
    got = _native.latent_density(means, variances, **GRID)
    want = latent_density(means, variances, **GRID)
    assert got.shape == (500,) and got.dtype == np.float64
    # Relative agreement wherever the density is representable; the summation order differs.
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-300)


def test_grid_is_numpy_arange_and_mass_is_one_per_component():
    means = np.array([0.3, -1.0, 2.0])
    variances = np.array([0.04, 0.25, 0.09])
    got = _native.latent_density(means, variances, **GRID)
    grid = np.arange(-5, 5, 0.02)
    want = sum(((2.0 * np.pi * v) ** -0.5 * np.exp(-((grid - m) ** 2) / (2.0 * v)) for m, v in zip(means, variances)))
    np.testing.assert_allclose(got, want, rtol=1e-10)
    assert got.sum() * 0.02 == pytest.approx(3.0, rel=1e-6)  # every component lies well inside the grid


def test_edge_sizes_and_layouts():
    assert _native.latent_density(np.array([]), np.array([]), **GRID).tolist() == [0.0] * 500
    assert _native.latent_density(np.array([0.0]), np.array([1.0]), -5.0, 0.02, 0).shape == (0,)
    one = _native.latent_density(np.array([0.0]), np.array([1.0]), 0.0, 1.0, 1)
    assert one[0] == pytest.approx((2 * np.pi) ** -0.5, rel=1e-15)
    rng = np.random.default_rng(1)
    means, variances = rng.normal(size=300), rng.uniform(0.1, 1.0, 300)
    want = latent_density(means, variances, **GRID)
    strided = np.repeat(means, 2)[::2]
    swapped = variances.astype(">f8")
    np.testing.assert_allclose(_native.latent_density(strided, swapped, **GRID), want, rtol=1e-10)


def test_extreme_components_match_plain_form():
    # Subnormal and huge variances, and means on grid points or far off the grid.
    on_grid = -5.0 + 0.02 * np.array([10.0, 250.0, 499.0])
    means = np.concatenate([on_grid, on_grid + 0.007, [1e300, -1e300, 0.0]])
    variances = np.array([1e-320, 5e-324, 2.5e-310, 1e-320, 3e-310, 1e-300, 1e-6, 1e-6, 1e300])
    got = _native.latent_density(means, variances, **GRID)
    want = latent_density(means, variances, **GRID)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=0)


def _native_density(means, variances, start, step, num_points):
    return _native.latent_density(means, variances, start, step, num_points)


GOOD = np.array([0.0, 1.0])
BAD_INPUTS = [
    (dict(means=[0.0, 1.0]), "means must be a one-dimensional numpy array of dtype float64, got an object of type"),
    (dict(means=np.array([0, 1])), "means must be a one-dimensional numpy array of dtype float64, got dtype int64"),
    (dict(variances=np.ones((2, 1))), "variances must be a one-dimensional numpy array of dtype float64, got an array"),
    (dict(variances=np.ones(3)), r"variances must hold one value per mean \(2\), got 3"),
    (dict(means=np.array([0.0, np.inf])), r"means must be finite, got means\[1\] = inf"),
    (dict(variances=np.array([1.0, 0.0])), r"variances must be finite and > 0, got variances\[1\] = 0"),
    (dict(variances=np.array([np.nan, 1.0])), r"variances must be finite and > 0, got variances\[0\] = nan"),
    (dict(step=0.0), "step must be finite and > 0, got 0"),
    (dict(step=-0.02), "step must be finite and > 0, got -0.02"),
    (dict(start=float("nan")), "start must be finite, got nan"),
    (dict(num_points=-1), "num_points must be >= 0, got -1"),
]


@pytest.mark.parametrize("form", [_native_density, latent_density], ids=["native", "plain"])
@pytest.mark.parametrize("change, message", BAD_INPUTS)
def test_bad_inputs_name_the_argument(form, change, message):
    args = dict(means=GOOD, variances=GOOD + 1.0, **GRID) | change
    with pytest.raises(ValueError, match=message):
        form(**args)
