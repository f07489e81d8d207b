"""Time the native Gaussian-mixture density on a grid against its plain forms (run on demand).

10^6 components (the encoded rows of one latent dimension) on the 500-point grid
numpy.arange(-5, 5, 0.02), for a used dimension (spread means, small deviations) and
an unused one (means near 0, deviations near 1): the native ``latent_density`` against
the blocked numpy form in ``fabrikon.util.native_reference`` and against a loop of one
vectorised density call per grid point. Prints medians and ratios.
"""

from __future__ import annotations

import os

import numpy as np

from _timing import median_seconds
from fabrikon import _native
from fabrikon.util.native_reference import latent_density

N = 1_000_000
START, STEP, NUM_POINTS = -5.0, 0.02, 500
REPEATS = 5
SLOW_REPEATS = 3


def _per_point_loop(means: np.ndarray, variances: np.ndarray) -> np.ndarray:
    grid = np.arange(START, START + STEP * NUM_POINTS - STEP / 2, STEP)
    return np.array(
        [np.sum((2.0 * np.pi * variances) ** -0.5 * np.exp(-((x - means) ** 2) / (2.0 * variances))) for x in grid]
    )


def _compare(name: str, means: np.ndarray, variances: np.ndarray) -> None:
    native = median_seconds(lambda: _native.latent_density(means, variances, START, STEP, NUM_POINTS), REPEATS)
    blocked = median_seconds(lambda: latent_density(means, variances, START, STEP, NUM_POINTS), SLOW_REPEATS)
    loop = median_seconds(lambda: _per_point_loop(means, variances), SLOW_REPEATS)
    got = _native.latent_density(means, variances, START, STEP, NUM_POINTS)
    want = latent_density(means, variances, START, STEP, NUM_POINTS)
    print("\n%s" % name)
    print("  native kernel            : %8.3f s" % native)
    print("  blocked numpy form       : %8.3f s  ratio %6.1fx" % (blocked, blocked / native))
    print("  one numpy call per point : %8.3f s  ratio %6.1fx" % (loop, loop / native))
    print("  largest relative difference, native vs numpy form: %.2g" % np.max(np.abs(got - want) / want))


def main() -> None:
    rng = np.random.default_rng(0)
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    print("%d components, %d grid points" % (N, NUM_POINTS))
    cases = {
        "used dimension (means ~ N(0, 1.2), deviations 0.02-0.4)": (
            rng.normal(0.0, 1.2, N),
            rng.uniform(0.02, 0.4, N) ** 2,
        ),
        "unused dimension (means ~ N(0, 0.05), deviations ~ 1)": (
            rng.normal(0.0, 0.05, N),
            rng.uniform(0.9, 1.05, N) ** 2,
        ),
    }
    for name, (means, variances) in cases.items():
        _compare(name, means, variances)


if __name__ == "__main__":
    main()
