"""Configuration record of the model builder: how column models are chosen from column metas."""

from __future__ import annotations

import dataclasses

from fabrikon.util.typecheck import check_scalar, check_type

__all__ = ["ModelBuilderConfig"]


@dataclasses.dataclass
class ModelBuilderConfig:
    """How the model builder chooses column models.

    A whole-number column is modelled as categorical when it holds classes rather than
    amounts; with at most as many distinct values as the square root of its number of
    values (every value is then common enough to be learned as a class), that is when:

    - it has at most ``max_num_classes`` distinct values (a label such as a digit 0 to 9;
      ages, counts and other amounts of a table spread over more values), or
    - its values are codes: they fill at most ``max_code_density`` of the whole numbers
      on their common step between the smallest and the largest value (such as 101, 102,
      205, 310), where amounts fill their range.

    Attributes:
        min_num_unique: The fewest distinct values a numeric, date-time or duration column
            needs to be modelled as continuous; with fewer it is modelled as categorical.
        max_num_classes: The most distinct values of a whole-number column modelled as a
            class label (see above); 0 turns the rule off.
        max_code_density: The largest share of the whole numbers of its range that a
            whole-number column of codes fills (see above); 0 turns the rule off.

    Raises:
        TypeError: A field is not exactly of its type.
        ValueError: ``max_num_classes`` is negative or ``max_code_density`` lies outside 0 to 1.
    """

    min_num_unique: int = 10
    max_num_classes: int = 20
    max_code_density: float = 0.5

    def __post_init__(self) -> None:
        check_type(self.min_num_unique, "min_num_unique", int)
        check_type(self.max_num_classes, "max_num_classes", int)
        check_scalar(self.max_num_classes, "max_num_classes", min_value=0)
        check_type(self.max_code_density, "max_code_density", float)
        check_scalar(self.max_code_density, "max_code_density", min_value=0.0, max_value=1.0)
