"""The time extraction mask: a datetime column keeps one component of each value, the year by default."""

from __future__ import annotations

from typing import Any

import pandas as pd

from fabrikon.metadata.value import DateTime
from fabrikon.privacy.masking.base import DateFormatMask
from fabrikon.transformer.exceptions import NonInvertibleTransformError
from fabrikon.util.typecheck import check_choice, typechecked

__all__ = ["TimeExtractionMask", "PORTIONS"]

# The components of a datetime a mask may keep: attributes of pandas' datetime accessor
# that give one value per row.
PORTIONS = (
    "year",
    "quarter",
    "month",
    "day",
    "hour",
    "minute",
    "second",
    "microsecond",
    "nanosecond",
    "dayofweek",
    "day_of_week",
    "weekday",
    "dayofyear",
    "day_of_year",
    "days_in_month",
    "daysinmonth",
    "date",
    "time",
)
_DEFAULT_PORTION = "year"


class TimeExtractionMask(DateFormatMask):
    """Transforms a datetime by replacing the full datetime with a portion of the datetime.

    For example, 2017-04-09 -> 2017. Missing values stay missing (a numeric component of a
    column with missing values is held as pandas' nullable "Int64"). A column of numbers or
    truth values is refused by ``fit`` and ``transform`` (``ValueError``). The masking cannot be undone.

    Args:
        name: The column of datetimes (or of date texts).
        portion: The component to keep, one of ``PORTIONS``; None or "" for "year".
        date_format: The format the column's texts are read with; None lets ``fit`` find
            it (or pandas infer it).

    Raises:
        TypeError: ``name`` is not exactly a ``str``; ``portion`` or ``date_format`` not a
            ``str`` or None.
        ValueError: ``portion`` is not one of ``PORTIONS``.
    """

    # Saved form: "__class__", "name", "date_format" and "portion"; ``from_dict`` always
    # builds a ``TimeExtractionMask``.
    _saved_settings = (("date_format", "date_format"), ("portion", "portion"))

    @typechecked
    def __init__(self, name: str, portion: str | None = None, date_format: str | None = None) -> None:
        portion = portion or _DEFAULT_PORTION
        check_choice(portion, "portion", PORTIONS)
        self.portion = portion
        self.date_format = date_format
        super().__init__(name=name)

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace every datetime of the column of ``df`` itself by its component and return ``df``.

        Raises:
            KeyError: ``df`` has no column ``name``.
            ValueError: the column holds numbers or truth values, or a value cannot be read
                as a date; ``df`` is then unchanged.
        """
        dates = self._dates(df)
        component = getattr(dates.dt, self.portion)
        if pd.api.types.is_float_dtype(component):
            # Whole-number components of a column with missing values: keep them whole.
            component = component.astype("Int64")
        self._put_column(df, component)
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises ``NonInvertibleTransformError``: the rest of each datetime cannot be recovered."""
        raise NonInvertibleTransformError

    @classmethod
    def from_meta(cls, meta: DateTime) -> TimeExtractionMask:
        """A mask of the calling class for the column of ``meta`` (only its name is read), keeping the year."""
        return cls(meta.name)
