"""Time the native formatted-string kernel against its plain Python form and the per-row path (run on demand).

1,000,000 identifiers of the pattern "[A-Z]{2}-[0-9]{6}" (and of a longer pattern with
varying repeats) are drawn by ``_native.formatted_strings``; the plain form
(``fabrikon.util.native_reference.formatted_strings``) and the per-row path (``rstr``'s
``xeger`` per value, what ``FormattedStringModel`` did before) are timed on 100,000 values
and scaled to 10^6. Three formats of inferred columns follow: street addresses whose words
are drawn at their shares, ISBN-13 codes held to their 17 characters, and addresses of a
private network whose octets are whole numbers of 0 to 255; their plain form is timed
likewise (the per-row path keeps neither shares, length nor numbers, and is timed on the
pattern alone). The native and plain forms must give the same strings from
the same generator state. Prints medians and the ratios.
"""

from __future__ import annotations

import os
import random

import numpy as np
import rstr

from _timing import median_seconds
from fabrikon.util.native_reference import formatted_strings
from fabrikon.util.regex_program import (
    PatternProgram,
    compile_pattern,
    compile_with_words,
    with_length,
    with_numbers,
)

ROWS = 1_000_000
SLOW_ROWS = 100_000
STREET = r"[0-9]{1,3}\ (?:High|Mill|Station|Church|Park)\ (?:Road|Street|Lane)"
ISBN = r"[0-9]{3}\-[0-9]{1,5}\-[0-9]{1,7}\-[0-9]{1,7}\-[0-9]"
ADDRESS = r"10\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}"


def _programs() -> list[tuple[str, str, PatternProgram]]:
    """(label, pattern, program) of each timed format."""
    plain = [r"[A-Z]{2}-[0-9]{6}", r"[a-z]{3,12}\.[a-z]{2,8}@[a-z]{4,10}\.(c|o)[a-z]{2}"]
    found: list[tuple[str, str, PatternProgram | None]] = [(p, p, compile_pattern(p)) for p in plain]
    shares = [
        {"High": 0.4, "Mill": 0.1, "Station": 0.2, "Church": 0.2, "Park": 0.1},
        {"Road": 0.5, "Street": 0.3, "Lane": 0.2},
    ]
    found.append(("street, words at shares", STREET, compile_with_words(STREET, shares)))
    isbn = compile_pattern(ISBN)
    assert isbn is not None
    found.append(("ISBN-13, 17 characters", ISBN, with_length(isbn, 17)))
    address = compile_pattern(ADDRESS)
    assert address is not None
    found.append(("address, octets of 0 to 255", ADDRESS, with_numbers(address, [[0, 255]] * 3)))
    programs = []
    for label, pattern, program in found:
        assert program is not None, label
        programs.append((label, pattern, program))
    return programs


def _plain(program: PatternProgram, n: int, generator: np.random.Generator) -> list[str]:
    return formatted_strings(
        program.chars,
        program.set_offsets,
        program.min_repeat,
        program.max_repeat,
        n,
        generator,
        option_offsets=program.option_offsets,
        weights=program.weights,
        length=program.length,
        number_low=program.number_low,
        number_high=program.number_high,
    )


def _bench(label: str, pattern: str, program: PatternProgram) -> None:
    check = program.draw(2000, np.random.default_rng(0))
    assert check == _plain(program, 2000, np.random.default_rng(0)), "native and plain strings differ"
    t_native = median_seconds(lambda: program.draw(ROWS, np.random.default_rng(1)), 5)
    t_plain = median_seconds(lambda: _plain(program, SLOW_ROWS, np.random.default_rng(1)), 1)
    xeger = rstr.Rstr(random.Random(1))
    t_rows = median_seconds(lambda: [xeger.xeger(pattern) for _ in range(SLOW_ROWS)], 3)
    scale = ROWS / SLOW_ROWS
    print("%s: pattern %s, %d values" % (label, pattern, ROWS))
    print("  native   %8.3f s" % t_native)
    print("  plain    %8.3f s (100,000 timed, scaled)  ratio %6.0fx" % (t_plain * scale, t_plain * scale / t_native))
    print("  per row  %8.3f s (100,000 timed, scaled)  ratio %6.0fx" % (t_rows * scale, t_rows * scale / t_native))


def main() -> None:
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    for label, pattern, program in _programs():
        _bench(label, pattern, program)


if __name__ == "__main__":
    main()
