"""Time the native order-keeping date shift against its plain Python form (run on demand).

1,000,000 rows in 10,000 entities, sorted by entity then date, with whole-day gaps
as the date-shift mask computes them; both forms consume the same random words
from ``os.urandom`` and must give identical shifts. Prints medians and the ratio.
"""

from __future__ import annotations

import os

import numpy as np

from _timing import median_seconds
from fabrikon import _native
from fabrikon.util.native_reference import keep_order_shifts

ROWS = 1_000_000
ENTITIES = 10_000
LOWER_BOUND, UPPER_BOUND = 30, 30
REPEATS = 5
SLOW_REPEATS = 3


def main() -> None:
    rng = np.random.default_rng(0)
    entity = np.sort(rng.integers(0, ENTITIES, ROWS))
    starts = np.flatnonzero(np.diff(entity, prepend=-1))
    offsets = np.append(starts, ROWS).astype(np.int64)
    # Dates in seconds over ten years, sorted within each entity.
    seconds = rng.integers(0, 10 * 365 * 86_400, ROWS)
    order = np.lexsort((seconds, entity))
    seconds = seconds[order]
    days = seconds // 86_400
    gaps = np.diff(days, prepend=0)
    gaps[starts] = 0
    gaps = gaps.astype(np.int64)
    words = np.frombuffer(os.urandom(8 * (ROWS + 16)), dtype=np.uint64)

    def native():
        return _native.keep_order_shifts(gaps, offsets, LOWER_BOUND, UPPER_BOUND, words)

    def plain():
        return keep_order_shifts(gaps, offsets, LOWER_BOUND, UPPER_BOUND, words)

    assert np.array_equal(native(), plain()), "native and plain shifts differ"
    t_native = median_seconds(native, REPEATS)
    t_plain = median_seconds(plain, SLOW_REPEATS)
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    print("%d rows in %d entities, shifts from -%d to %d days" % (ROWS, len(starts), LOWER_BOUND, UPPER_BOUND))
    print("  native kernel     : %8.4f s" % t_native)
    print("  plain Python form : %8.4f s   ratio %.0fx" % (t_plain, t_plain / t_native))
    print("  identical shifts  : yes")


if __name__ == "__main__":
    main()
