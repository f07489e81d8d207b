"""Time the sanitizer's native membership test against its plain forms (run on demand).

10^6 synthetic and 10^6 original rows of six columns' bin codes (three binned numbers
of up to 1000 bins, three categories of 4 to 40 values; a quarter of the synthetic
rows copy original rows): the native ``unmatched_rows`` against the numpy form in
``fabrikon.util.native_reference`` (mixed-radix keys, ``numpy.isin``) and against
Python sets of projected tuples, the uniqueness test written out. The set form is
timed on a tenth of the rows and scaled up; the script says so. Also times the whole
``Sanitizer.find_unique`` on DataFrames of that size (binning included). Prints medians
and ratios.
"""

from __future__ import annotations

import os
from itertools import combinations

import numpy as np
import pandas as pd

from _timing import median_seconds
from fabrikon import _native
from fabrikon.util.native_reference import unmatched_rows

N = 1_000_000
SET_SUBSET = 100_000
REPEATS = 5
SLOW_REPEATS = 3
CARDS = [1000, 1000, 1000, 4, 12, 40]


def _by_sets(synth: np.ndarray, orig: np.ndarray, combos: np.ndarray) -> np.ndarray:
    out = np.zeros(len(synth), dtype=bool)
    for cols in combos:
        seen = set(map(tuple, orig[:, cols].tolist()))
        out |= np.fromiter((row not in seen for row in map(tuple, synth[:, cols].tolist())), bool, len(synth))
    return out


def _codes(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    # Numbers bunch in the middle bins, as binned real columns do.
    def table() -> np.ndarray:
        cols = [np.clip(rng.normal(c / 2, c / 8, N), 0, c - 1).astype(np.int64) for c in CARDS[:3]]
        cols += [rng.integers(0, c, N) for c in CARDS[3:]]
        return np.ascontiguousarray(np.stack(cols, axis=1))

    orig, synth = table(), table()
    copied = rng.choice(N, N // 4, replace=False)
    synth[copied] = orig[rng.integers(0, N, N // 4)]
    return synth, orig


def _compare(name: str, synth: np.ndarray, orig: np.ndarray, combos: np.ndarray) -> None:
    native = median_seconds(lambda: _native.unmatched_rows(synth, orig, combos), REPEATS)
    numpy_form = median_seconds(lambda: unmatched_rows(synth, orig, combos), SLOW_REPEATS)
    part = slice(0, SET_SUBSET)
    sets = median_seconds(lambda: _by_sets(synth[part], orig[part], combos), SLOW_REPEATS) * (N / SET_SUBSET)
    got = _native.unmatched_rows(synth, orig, combos)
    assert np.array_equal(got, unmatched_rows(synth, orig, combos))
    assert np.array_equal(
        _native.unmatched_rows(synth[part], orig[part], combos), _by_sets(synth[part], orig[part], combos)
    )
    print("\n%s: %d combination(s), %.1f %% of the synthetic rows unique" % (name, len(combos), 100 * got.mean()))
    print("  native kernel               : %8.3f s" % native)
    print("  numpy form (isin)           : %8.3f s  ratio %6.1fx" % (numpy_form, numpy_form / native))
    print(
        "  Python sets of tuples       : %8.3f s  ratio %6.1fx  (%d rows timed, scaled to %d)"
        % (sets, sets / native, SET_SUBSET, N)
    )


def _whole_find_unique(rng: np.random.Generator) -> None:
    from fabrikon.privacy.sanitizer import Sanitizer

    def frame() -> pd.DataFrame:
        return pd.DataFrame(
            {
                "a": rng.normal(0, 1, N),
                "b": rng.exponential(3.0, N),
                "c": rng.integers(0, 10**6, N),
                "d": rng.choice(["x", "y", "z", "w"], N),
                "e": rng.integers(0, 12, N),
                "f": rng.choice([f"city{i}" for i in range(40)], N),
            }
        )

    orig, synth = frame(), frame()
    synth.iloc[: N // 4] = orig.iloc[: N // 4].to_numpy()
    synth = synth.astype(orig.dtypes.to_dict())
    distances = {"a": 0.005, "b": 0.015, "c": 1000.0, "d": None, "e": None, "f": None}
    seconds = median_seconds(lambda: Sanitizer.find_unique(synth, orig, distances), SLOW_REPEATS)
    print("\nSanitizer.find_unique on DataFrames of %d and %d rows (binning included): %.2f s" % (N, N, seconds))


def main() -> None:
    rng = np.random.default_rng(0)
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    synth, orig = _codes(rng)
    everything = np.array([list(range(len(CARDS)))], dtype=np.int32)
    _compare("all six columns (the default)", synth, orig, everything)
    for r in (2, 3):
        combos = np.array(list(combinations(range(len(CARDS)), r)), dtype=np.int32)
        _compare("every combination of %d columns" % r, synth, orig, combos)
    _whole_find_unique(rng)


if __name__ == "__main__":
    main()
