"""The categorical column model that the single-table synthesizer always learns with its engine.

The synthesizer samples a categorical column of many categories directly (a histogram
draws it independently of the other columns) and learns one of few categories jointly
with the rest of the table. A ``DeepCategorical`` given as a type override makes the
engine learn the column whatever its number of categories, so that its relations to
the other columns are kept. On its own it behaves exactly like a ``Histogram``.
"""

from __future__ import annotations

from typing import Generic

from fabrikon.metadata.base import Nominal
from fabrikon.metadata.base.morlaine import NType
from fabrikon.model.models.histogram import Histogram
from fabrikon.util.typecheck import typechecked

__all__ = ["DeepCategorical"]


class DeepCategorical(Histogram[NType], Generic[NType]):
    """A categorical column model that the single-table synthesizer always learns with its engine.

    Args:
        meta: The column's categorical meta.
    """

    config_meta = Nominal

    @typechecked
    def sampled_directly(self, num_rows: int) -> bool:
        """Never: the engine learns the column, however many categories it has."""
        return False
