"""Configuration record of the model builder: how column models are chosen from column metas."""

from __future__ import annotations

import dataclasses

from fabrikon.util.typecheck import check_type

__all__ = ["ModelBuilderConfig"]


@dataclasses.dataclass
class ModelBuilderConfig:
    """How the model builder chooses column models.

    Attributes:
        min_num_unique: The fewest distinct values a numeric, date-time or duration column
            needs to be modelled as continuous; with fewer it is modelled as categorical.
    """

    min_num_unique: int = 10

    def __post_init__(self) -> None:
        check_type(self.min_num_unique, "min_num_unique", int)
