"""Refusing a row count whose table cannot fit in the memory the machine has free.

A request for, say, 10**12 rows would otherwise run for hours, its progress standing at
0%, before the machine runs out of memory. The estimate is a lower bound (every value
takes at least eight bytes), so only requests that surely cannot fit are refused.
"""

from __future__ import annotations

import psutil

__all__ = ["MIN_BYTES_PER_VALUE", "check_rows_fit"]

#: The fewest bytes one generated value takes in a frame: a number, or a reference to a text.
MIN_BYTES_PER_VALUE = 8


def _gib(size: float) -> str:
    return "%.1f GiB" % (size / 2**30)


def check_rows_fit(num_rows: int, bytes_per_row: float) -> None:
    """Raise ``ValueError`` when ``num_rows`` rows of ``bytes_per_row`` bytes exceed the memory available now.

    Args:
        num_rows: The number of rows asked for.
        bytes_per_row: A lower bound of the bytes one row of the result takes.

    Raises:
        ValueError: the estimated size, and the memory available, are given.
    """
    needed = float(num_rows) * float(bytes_per_row)
    available = float(psutil.virtual_memory().available)
    if needed > available:
        raise ValueError(
            "Cannot synthesize %d rows: the table would take at least %s, more than the %s of memory available"
            % (num_rows, _gib(needed), _gib(available))
        )
