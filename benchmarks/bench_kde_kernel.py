"""Time the native kernel-density cell mass against its plain forms (run on demand).

m = k = 100,000: the native ``GaussianKdeMass`` (sorting and clustering included)
against a per-value loop of SciPy's ``integrate_box_1d`` and against the chunked
numpy/``scipy.special.ndtr`` form in ``fabrikon.util.native_reference``. Both plain
forms cost O(m) per query, so they are timed on a subset of the queries and scaled
up to k; the script says so in its output. Prints medians and ratios.
"""

from __future__ import annotations

import os

import numpy as np
from scipy.stats import gaussian_kde

from _timing import median_seconds
from fabrikon import _native
from fabrikon.util.native_reference import kde_cell_mass

M = K = 100_000
SCIPY_SUBSET = 200
NUMPY_SUBSET = 1_000
REPEATS = 5
SLOW_REPEATS = 3


def _data_sets(rng: np.random.Generator) -> dict[str, tuple[np.ndarray, float]]:
    """Training offsets and the half width (half the column's precision) of each data set."""
    return {
        # An integer column: ages-like values, many repeats, precision 1.
        "integer column (rounded normal, ~100 distinct values)": (rng.normal(40.0, 12.0, M).round(), 0.5),
        # Time stamps in nanoseconds at second resolution over a year: nearly all distinct.
        "ns offsets over a year, 1 s precision (nearly all distinct)": (
            (rng.integers(0, 365 * 86_400, M) * 10**9).astype(np.float64),
            0.5e9,
        ),
    }


def _compare(name: str, x: np.ndarray, half_width: float, rng: np.random.Generator) -> None:
    kde = gaussian_kde(x, bw_method="silverman")
    h = float(np.sqrt(kde.covariance[0, 0]))
    queries = rng.choice(x, K)

    native = median_seconds(lambda: _native.GaussianKdeMass(x, h).cell_mass(queries, half_width), REPEATS)

    scipy_part = queries[:SCIPY_SUBSET]
    scipy_loop = median_seconds(
        lambda: [kde.integrate_box_1d(y - half_width, y + half_width) for y in scipy_part], SLOW_REPEATS
    ) * (K / SCIPY_SUBSET)

    numpy_part = queries[:NUMPY_SUBSET]
    numpy_form = median_seconds(lambda: kde_cell_mass(x, h, numpy_part, half_width), SLOW_REPEATS) * (K / NUMPY_SUBSET)

    got = _native.GaussianKdeMass(x, h).cell_mass(numpy_part, half_width)
    diff = np.abs(got - kde_cell_mass(x, h, numpy_part, half_width)).max()

    print("\n%s (bandwidth %.4g, half width %.3g)" % (name, h, half_width))
    print("  native kernel               : %9.3f s" % native)
    print(
        "  SciPy integrate_box_1d loop : %9.1f s  (%d queries timed, scaled to %d)  ratio %7.0fx"
        % (scipy_loop, SCIPY_SUBSET, K, scipy_loop / native)
    )
    print(
        "  chunked numpy ndtr form     : %9.1f s  (%d queries timed, scaled to %d)  ratio %7.0fx"
        % (numpy_form, NUMPY_SUBSET, K, numpy_form / native)
    )
    print("  largest difference, native vs numpy form: %.2g" % diff)


def main() -> None:
    rng = np.random.default_rng(0)
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    print("m = k = %d, bandwidth by Silverman's rule" % M)
    for name, (x, half_width) in _data_sets(rng).items():
        _compare(name, x, half_width, rng)


if __name__ == "__main__":
    main()
