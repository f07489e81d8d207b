"""The native windowed lagged correlation against numpy.corrcoef and against its plain numpy form."""

from __future__ import annotations

import numpy as np
import pytest

from fabrikon import _native
from fabrikon.util.native_reference import lagged_correlation


def _corrcoef_loop(x, y, offsets, window):
    """The correlation of every window with numpy.corrcoef, one pair of stretches at a time."""
    n_lags, n_samples = offsets.shape
    out = np.empty((n_samples, n_lags))
    for m in range(n_samples):
        for lag in range(n_lags):
            o = offsets[lag, m]
            a, b = x[o + lag : o + lag + window], y[o : o + window]
            if (a == a[0]).all() or (b == b[0]).all():
                out[m, lag] = np.nan
            else:
                out[m, lag] = np.corrcoef(np.stack((a, b), axis=0))[0, 1]
    return out


def _series(case: str, rng: np.random.Generator, n: int) -> tuple[np.ndarray, np.ndarray]:
    t = np.arange(n, dtype=np.float64)
    if case == "noise":
        return rng.normal(size=n), rng.normal(size=n)
    if case == "seasonal, y a lagged copy":
        x = np.sin(t / 3.0) + 0.1 * rng.normal(size=n)
        return x, np.roll(x, 2)
    if case == "large offset, small spread":
        return 1e9 + rng.normal(size=n), 1e9 + t + rng.normal(size=n)
    if case == "constant stretches":
        x = np.repeat(rng.integers(0, 3, n // 4).astype(np.float64), 4)
        return x, np.where(t % 10 < 6, 5.0, rng.normal(size=n))
    if case == "missing values":
        x = rng.normal(size=n)
        x[::17] = np.nan
        return x, rng.normal(size=n)
    raise AssertionError(case)


@pytest.mark.parametrize(
    "case", ["noise", "seasonal, y a lagged copy", "large offset, small spread", "constant stretches", "missing values"]
)
@pytest.mark.parametrize("window", [2, 5, 20])
def test_matches_corrcoef_and_the_plain_form(case, window):
    rng = np.random.default_rng(11)
    n, n_lags, n_samples = 120, 30, 40
    x, y = _series(case, rng, n)
    y = y[: n - 7]  # y shorter than x: every window must still fit both
    limit = min(x.size - n_lags, y.size) - window + 1
    offsets = rng.integers(0, limit, size=(n_lags, n_samples)).astype(np.int64)
    got = _native.lagged_correlation(x, y, offsets, window)
    assert got.shape == (n_samples, n_lags) and got.dtype == np.float64
    want = _corrcoef_loop(x, y, offsets, window)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)
    np.testing.assert_allclose(got, lagged_correlation(x, y, offsets, window), rtol=0, atol=1e-12)
    if case in ("constant stretches", "missing values") and window == 5:
        assert np.isnan(got).any() and not np.isnan(got).all()


def test_edges_of_the_series_and_empty_offsets():
    x = np.arange(10.0) ** 2
    y = np.arange(8.0)
    offsets = np.array([[0, 6], [0, 5], [0, 4]], dtype=np.int64)  # last windows end exactly at both ends
    got = _native.lagged_correlation(x, y, offsets, 2)
    np.testing.assert_array_equal(got, np.ones((2, 3)))
    empty = np.empty((0, 5), dtype=np.int64)
    assert _native.lagged_correlation(x, y, empty, 3).shape == (5, 0)
    # Strided and byte-swapped arrays are read as their values.
    wide = np.repeat(x, 2)[::2]
    swapped = y.astype(">f8")
    transposed = np.ascontiguousarray(offsets.T).T
    np.testing.assert_array_equal(_native.lagged_correlation(wide, swapped, transposed, 2), got)


@pytest.mark.parametrize("kernel", [_native.lagged_correlation, lagged_correlation], ids=["native", "plain"])
@pytest.mark.parametrize(
    ("args", "match"),
    [
        ((np.arange(5), np.zeros(5), np.zeros((1, 1), np.int64), 2), "^x must be a one-dimensional .* dtype float64"),
        ((np.zeros(5), np.zeros((5, 1)), np.zeros((1, 1), np.int64), 2), "^y must be a one-dimensional"),
        ((np.zeros(5), np.zeros(5), np.zeros(2, np.int64), 2), "^offsets must be a two-dimensional"),
        ((np.zeros(5), np.zeros(5), np.zeros((1, 1), np.int32), 2), "^offsets must be .* int64"),
        ((np.zeros(5), np.zeros(5), [[0]], 2), "^offsets must be .*got an object of type list"),
        ((np.zeros(5), np.zeros(5), np.zeros((1, 1), np.int64), 0), "^window must be at least 1, got 0"),
        ((np.zeros(5), np.zeros(5), np.array([[-1]], np.int64), 2), "^offset -1 of lag 0 puts a window of 2 outside"),
        ((np.zeros(5), np.zeros(5), np.array([[0], [3]], np.int64), 2), "^offset 3 of lag 1 .*x \\(length 5\\)"),
        ((np.zeros(9), np.zeros(4), np.array([[3]], np.int64), 2), "^offset 3 of lag 0 .*y \\(length 4\\)"),
    ],
)
def test_refuses_bad_input(kernel, args, match):
    with pytest.raises(ValueError, match=match):
        kernel(*args)
