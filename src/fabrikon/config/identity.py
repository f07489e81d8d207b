"""Configuration records of the fake-identity column models (persons, companies, banks, addresses).

``PersonLabels`` and ``BankLabels`` are the label records of the ``Person`` and
``Bank`` metas themselves (the metas check their labels against these classes);
they are offered here too, beside the settings of the person model and the labels
of an address.
"""

from __future__ import annotations

import dataclasses
import re

from fabrikon.metadata.value.annotations import AddressLabels, BankLabels, PersonLabels
from fabrikon.util.typecheck import argument_value_error, check_type

__all__ = ["PersonModelConfig", "PersonLabels", "BankLabels", "AddressLabels"]

_GENDER_KEYS = ("F", "M", "NB", "A")


@dataclasses.dataclass
class PersonModelConfig:
    """Settings of the person model.

    Patterns are regular expressions matched against a whole value (blanks around it
    stripped), ignoring letter case; a value matched by several patterns of a group,
    or by none, counts as ambiguous.

    Attributes:
        gender_female_regex: Gender values that stand for female (key "F").
        gender_male_regex: Gender values that stand for male (key "M").
        gender_non_binary_regex: Gender values that stand for non-binary (key "NB").
        title_female_regex: Titles that stand for female.
        title_male_regex: Titles that stand for male.
        title_non_binary_regex: Titles that stand for non-binary.
        genders: The gender keys drawn with equal chance when the table has neither a
            gender nor a title column.
        mobile_number_format: Format of mobile numbers; every lower-case "x" becomes a random digit.
        home_number_format: Format of home numbers.
        work_number_format: Format of work numbers.
        dict_cache_size: Kept for callers that size caches by it; the person model does not read it.
        pwd_length: Fewest and most characters of a generated password, or one exact length
            (passwords are fake data, never credentials).

    Raises:
        TypeError: a setting is not of its exact type.
        ValueError: a pattern is not a valid regular expression, a gender is not one of
            "F", "M", "NB", "A", or the password lengths are not 0 <= min <= max.
    """

    gender_female_regex: str = r"^(f|female|w|woman|girl)$"
    gender_male_regex: str = r"^(m|male|man|boy)$"
    gender_non_binary_regex: str = r"^(nb|x|non[-_ ]?binary|enby)$"
    title_female_regex: str = r"^(mrs|ms|miss|mme|madam|lady)\.?$"
    title_male_regex: str = r"^(mr|sir|lord)\.?$"
    title_non_binary_regex: str = r"^(mx|ind|per)\.?$"
    genders: list[str] = dataclasses.field(default_factory=lambda: ["F", "M"])
    mobile_number_format: str = "07xxxxxxxxx"
    home_number_format: str = "01xxxxxxxxx"
    work_number_format: str = "02xxxxxxxxx"
    dict_cache_size: int = 10000
    pwd_length: tuple[int, int] = (8, 16)

    def __post_init__(self) -> None:
        for field in (
            "gender_female_regex",
            "gender_male_regex",
            "gender_non_binary_regex",
            "title_female_regex",
            "title_male_regex",
            "title_non_binary_regex",
        ):
            pattern = getattr(self, field)
            check_type(pattern, field, str)
            try:
                re.compile(pattern)
            except re.error as error:
                raise argument_value_error(
                    field, "be a valid regular expression", pattern, shown="%.200r (%s)" % (pattern, error)
                ) from error
        if isinstance(self.genders, tuple):
            self.genders = list(self.genders)
        check_type(self.genders, "genders", list)
        unknown = [g for g in self.genders if g not in _GENDER_KEYS]
        if unknown:
            raise argument_value_error(
                "genders", "hold only the gender keys %s" % list(_GENDER_KEYS), self.genders, shown=repr(unknown)
            )
        for field in ("mobile_number_format", "home_number_format", "work_number_format"):
            check_type(getattr(self, field), field, str)
        check_type(self.dict_cache_size, "dict_cache_size", int)
        if isinstance(self.pwd_length, list):  # a saved form may hold the pair as a list
            self.pwd_length = tuple(self.pwd_length)
        check_type(self.pwd_length, "pwd_length", tuple)
        if not 1 <= len(self.pwd_length) <= 2 or any(type(v) is not int for v in self.pwd_length):
            raise argument_value_error("pwd_length", "hold one or two ints", self.pwd_length)
        if not 0 <= self.pwd_length[0] <= self.pwd_length[-1]:
            raise argument_value_error("pwd_length", "satisfy 0 <= min <= max", self.pwd_length)
