"""How many of a column's values may stray from a rule that the others keep (a few), and how many keep it (nearly all).

Several readings of a column hold "but for a few": its present values are distinct but
for a few repeats, it is written with some decimals but for a few longer values, its
sorted values step by one difference but for a few gaps. Every such reading takes its
share from here, so that "a few" means one thing across the package.
"""

from __future__ import annotations

import math
from fractions import Fraction

from fabrikon.util.typecheck import typechecked

__all__ = ["FEW", "NEARLY_ALL", "few_of", "nearly_all_of"]

#: The largest share of a column's values (or of the steps between them) that may stray from a rule: 1%.
FEW = Fraction(1, 100)
#: The share of them that must keep to it: all but ``FEW``, 99%.
NEARLY_ALL = 1 - FEW


@typechecked
def few_of(count: int) -> int:
    """How many of ``count`` values may stray: ``FEW`` of them, rounded down (none of fewer than 100)."""
    return math.floor(count * FEW)


@typechecked
def nearly_all_of(count: int) -> int:
    """How many of ``count`` values must keep to a rule: ``NEARLY_ALL`` of them, rounded up (all of fewer than 100)."""
    return math.ceil(count * NEARLY_ALL)
