"""Time the native windowed lagged correlation against its plain numpy form (run on demand).

The workload of one ``show_auto_associations`` column for 10 entities of 500 steps at
the assessor's defaults (window 5, 30 lags, 50 windows per lag): 2 x 10 x 10 calls,
each 1,500 correlations. The plain numpy form computes all windows of a call at once;
the per-window ``numpy.corrcoef`` loop, the straightforward form, is timed on a
tenth of the calls and scaled. Prints medians and the ratios.
"""

from __future__ import annotations

import os

import numpy as np

from _timing import median_seconds
from fabrikon import _native
from fabrikon.util.native_reference import lagged_correlation

ENTITIES = 10
STEPS = 500
WINDOW, LAGS, SAMPLES = 5, 30, 50
REPEATS = 5


def _corrcoef_loop(x, y, offsets, window):
    n_lags, n_samples = offsets.shape
    out = np.empty((n_samples, n_lags))
    for m in range(n_samples):
        for lag in range(n_lags):
            o = offsets[lag, m]
            out[m, lag] = np.corrcoef(np.stack((x[o + lag : o + lag + window], y[o : o + window]), axis=0))[0, 1]
    return out


def main() -> None:
    rng = np.random.default_rng(0)
    series = [np.cumsum(rng.normal(size=STEPS)) for _ in range(ENTITIES)]
    limit = STEPS - LAGS - WINDOW
    calls = []
    for a in series:
        for b in series:
            for _ in range(2):  # original and synthetic
                offsets = np.stack([rng.integers(0, limit + i, SAMPLES) for i in range(LAGS)][::-1]).astype(np.int64)
                calls.append((a, b, offsets))

    def native():
        return [_native.lagged_correlation(x, y, o, WINDOW) for x, y, o in calls]

    def plain():
        return [lagged_correlation(x, y, o, WINDOW) for x, y, o in calls]

    def loop_tenth():
        return [_corrcoef_loop(x, y, o, WINDOW) for x, y, o in calls[: len(calls) // 10]]

    for got, want in zip(native(), plain()):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    t_native = median_seconds(native, REPEATS)
    t_plain = median_seconds(plain, REPEATS)
    t_loop = 10 * median_seconds(loop_tenth, 3)
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    print(
        "%d calls of %d lags x %d windows of %d steps (%d correlations)"
        % (len(calls), LAGS, SAMPLES, WINDOW, len(calls) * LAGS * SAMPLES)
    )
    print("  native kernel              : %8.4f s" % t_native)
    print("  plain numpy form           : %8.4f s   ratio %.1fx" % (t_plain, t_plain / t_native))
    print("  numpy.corrcoef per window  : %8.4f s   ratio %.0fx" % (t_loop, t_loop / t_native))
    print("  same results               : yes")


if __name__ == "__main__":
    main()
