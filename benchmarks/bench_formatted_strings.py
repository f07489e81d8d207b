"""Time the native formatted-string kernel against its plain Python form and the per-row path (run on demand).

1,000,000 identifiers of the pattern "[A-Z]{2}-[0-9]{6}" (and of a longer pattern with
varying repeats) are drawn by ``_native.formatted_strings``; the plain form
(``fabrikon.util.native_reference.formatted_strings``) and the per-row path (``rstr``'s
``xeger`` per value, what ``FormattedStringModel`` did before) are timed on 100,000 values
and scaled to 10^6. The native and plain forms must give the same strings from the same
generator state. Prints medians and the ratios.
"""

from __future__ import annotations

import os
import random

import numpy as np
import rstr

from _timing import median_seconds
from fabrikon import _native
from fabrikon.util.native_reference import formatted_strings
from fabrikon.util.regex_program import compile_pattern

ROWS = 1_000_000
SLOW_ROWS = 100_000
PATTERNS = [r"[A-Z]{2}-[0-9]{6}", r"[a-z]{3,12}\.[a-z]{2,8}@[a-z]{4,10}\.(c|o)[a-z]{2}"]


def _bench(pattern: str) -> None:
    program = compile_pattern(pattern)
    args = (program.chars, program.set_offsets, program.min_repeat, program.max_repeat)
    check = _native.formatted_strings(*args, 2000, np.random.default_rng(0))
    assert check == formatted_strings(*args, 2000, np.random.default_rng(0)), "native and plain strings differ"
    t_native = median_seconds(lambda: _native.formatted_strings(*args, ROWS, np.random.default_rng(1)), 5)
    t_plain = median_seconds(lambda: formatted_strings(*args, SLOW_ROWS, np.random.default_rng(1)), 1)
    xeger = rstr.Rstr(random.Random(1))
    t_rows = median_seconds(lambda: [xeger.xeger(pattern) for _ in range(SLOW_ROWS)], 3)
    scale = ROWS / SLOW_ROWS
    print("pattern %s, %d values" % (pattern, ROWS))
    print("  native   %8.3f s" % t_native)
    print("  plain    %8.3f s (100,000 timed, scaled)  ratio %6.0fx" % (t_plain * scale, t_plain * scale / t_native))
    print("  per row  %8.3f s (100,000 timed, scaled)  ratio %6.0fx" % (t_rows * scale, t_rows * scale / t_native))


def main() -> None:
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    for pattern in PATTERNS:
        _bench(pattern)


if __name__ == "__main__":
    main()
