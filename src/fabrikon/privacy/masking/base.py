"""The base of the privacy masks and the pass-through ``IdentityMask``.

A mask is a column transformer for the one column named by its ``name``: ``transform``
writes the masked column into the frame it is given and returns that frame. ``Mask``
adds to the transformer base what every mask shares: the text form
``Cls(name="col")`` (nothing else is shown: masks may hold keys, seeds and mappings),
the check that the frame holds the column, the saved form, and helpers for settings
that would leave a column unmasked and for error messages that must not show secrets.

Saved form: a mask declares its settings as ``_saved_settings``, (key, attribute) pairs
in the order they are written after "name"; ``to_dict`` writes them (after "__class__"
unless ``_saved_class_key`` is false) and ``from_dict`` passes the keys present to the
constructor by keyword, so an absent key takes the constructor's default. ``from_dict``
builds the class that declares the settings, or the calling class when
``_from_dict_builds_caller`` is set; ``_settings_from`` is where a mask reads its keys
in a way of its own.
"""

from __future__ import annotations

import numbers
import warnings
from collections.abc import Hashable, Mapping
from typing import Any, ClassVar

import numpy as np
import pandas as pd

from fabrikon.metadata.value import get_date_format
from fabrikon.metadata.value.datetime import reading_format
from fabrikon.transformer.base import Transformer
from fabrikon.util.typecheck import argument_type_error, typechecked

__all__ = ["Mask", "IdentityMask", "UnmaskedColumnWarning"]

# Keys of a mask's settings that hold secrets; error messages show them hidden.
_SECRET_KEYS = ("seed", "mapping")


class UnmaskedColumnWarning(UserWarning):
    """A mask's settings leave (part of) its column unchanged."""


class Mask(Transformer, abstract=True):
    """Base of the masks: a transformer of the one column ``name``.

    Args:
        name: The column to mask.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    # Masks work on any frame; only a mask that learns what it needs (rounding without
    # edges) asks for ``fit``.
    usable_without_fit = True

    #: The settings of the saved form after "name": (key, attribute) pairs, in order.
    _saved_settings: ClassVar[tuple[tuple[str, str], ...]] = ()
    #: Whether the saved form starts with "__class__", the class name.
    _saved_class_key: ClassVar[bool] = True
    #: Whether ``from_dict`` builds the calling class rather than the class declaring the settings.
    _from_dict_builds_caller: ClassVar[bool] = False

    def __repr__(self) -> str:
        return f'{type(self).__name__}(name="{self.name}")'

    def _column(self, df: pd.DataFrame) -> pd.Series:
        """The mask's column of ``df``; a clear KeyError when the frame lacks it."""
        if self.name not in df.columns:
            raise KeyError(f"Column '{self.name}' of {self!r} is not in the data frame")
        return df[self.name]

    def _put_column(self, df: pd.DataFrame, values: Any) -> None:
        """Write ``values`` (aligned on the index, as by ``df[name] = values``) as the column ``name`` of ``df`` itself.

        The frame may be a slice of another frame: the new column goes into this frame
        only, which is what a mask means to do, so the write replaces the column object
        by position instead of assigning by label (which pandas would report as setting
        values on a copy). A frame without the column gets it at the end.
        """
        if self.name not in df.columns:
            df.insert(len(df.columns), self.name, values)
            return
        position = df.columns.get_loc(self.name)
        if isinstance(position, int):
            df.isetitem(position, values)
        else:  # a label held by several columns: pandas' own assignment fills each of them
            df[self.name] = values

    def _writable(self, column: pd.Series) -> pd.Series:
        """A copy of ``column`` that takes new values: categorical columns become plain object columns."""
        if isinstance(column.dtype, pd.CategoricalDtype):
            return column.astype(object)
        return column.copy()

    def _warn_unmasked(self, reason: str) -> None:
        """Warn that the settings leave the column unmasked; names the column, never a secret."""
        warnings.warn(f"{self!r} leaves column '{self.name}' unchanged: {reason}", UnmaskedColumnWarning, stacklevel=3)

    @typechecked
    def to_dict(self) -> dict[str, Any]:
        """The saved form: "__class__" (unless the mask writes none), "name" and the declared settings, in order."""
        d: dict[str, Any] = {"__class__": type(self).__name__} if self._saved_class_key else {}
        d["name"] = self.name
        for key, attribute in self._saved_settings:
            d[key] = getattr(self, attribute)
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> Mask:
        """A mask from its saved form: "name" (KeyError without it) and the declared settings present.

        "__class__" is ignored; any other key is refused, so a misspelled setting (say
        "bin" for "bins") is never silently replaced by its default.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``, or a setting has the wrong type.
            KeyError: ``d`` has no "name".
            ValueError: ``d`` holds a key that is no setting of the mask.
        """
        target = cls if cls._from_dict_builds_caller else cls._settings_owner()
        known = {"name", "__class__", *(key for key, _ in target._saved_settings)}
        unknown = [key for key in d if key not in known]
        if unknown:
            settings = ", ".join(key for key, _ in target._saved_settings) or "none but 'name'"
            raise ValueError(
                "%s takes no setting %s (its settings: %s)"
                % (target.__name__, ", ".join("%.100r" % (key,) for key in unknown), settings)
            )
        settings = target._settings_from(d)
        return target(d["name"], **settings)

    @classmethod
    def _settings_from(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The constructor's keyword arguments from the saved form ``d``: the declared keys it holds."""
        return {key: d[key] for key, _ in cls._saved_settings if key in d}

    @classmethod
    def _settings_owner(cls) -> type[Mask]:
        """The nearest class of ``cls``'s ancestry that declares the saved settings."""
        for klass in cls.__mro__:
            if "_saved_settings" in vars(klass) and klass is not Mask:
                return klass
        return cls


def redacted(config: object) -> object:
    """``config`` for an error message: a mapping with its secret entries hidden, other values as they are."""
    if not isinstance(config, Mapping):
        return config
    return {key: ("<hidden>" if key in _SECRET_KEYS and value is not None else value) for key, value in config.items()}


class DateFormatMask(Mask, abstract=True):
    """Base of the masks of a column of dates: datetimes, or dates written as texts, read with ``date_format``.

    A column of numbers or truth values is refused: pandas' parser would read a number
    as nanoseconds since 1970, so the mask would write a date that still holds the
    original value.
    """

    date_format: str | None

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the date format of the column when none is set, as pandas' reader takes it.

        The mask reads the texts and never writes them: the flags of the way they are
        written ("%-d", "%^b") are left out (``reading_format``).

        Raises:
            KeyError: a format is to be learned and ``df`` has no column ``name``.
            ValueError: the column holds numbers or truth values.
        """
        if self.date_format is not None and self.name not in df.columns:
            return
        column = self._column(df)
        self._refuse_non_dates(column)
        if self.date_format is None:
            date_format = get_date_format(column)
            self.date_format = None if date_format is None else reading_format(date_format)

    def _dates(self, df: pd.DataFrame) -> pd.Series:
        """The column of ``df`` read as datetimes with ``date_format`` (None lets pandas infer it).

        Raises:
            KeyError: ``df`` has no column ``name``.
            ValueError: the column holds numbers or truth values, or a value cannot be read
                as a date (chained to the parser's error); both name the column and the mask.
        """
        column = self._column(df)
        self._refuse_non_dates(column)
        try:
            return pd.to_datetime(column, format=self.date_format)
        except (ValueError, TypeError) as error:
            read_as = "" if self.date_format is None else f" in the format {self.date_format!r}"
            raise ValueError(f"Column '{self.name}' of {self!r} cannot be read as dates{read_as}: {error}") from error

    def _refuse_non_dates(self, column: pd.Series) -> None:
        """Refuse a column that holds numbers or truth values (say which, never a value)."""
        held = _numbers_or_truth_values(column)
        if held is not None:
            raise ValueError(
                f"Column '{self.name}' of {self!r} holds {held}, not dates or date texts; "
                "a date mask reads no numbers or truth values as dates"
            )


def _numbers_or_truth_values(column: pd.Series) -> str | None:
    """What ``column`` holds when its present values include numbers or truth values, else None.

    The text names the kind and the dtype or the value types: "numbers (dtype float64)".

    Numeric and boolean dtypes (nullable ones included) count as a whole; in a column of
    objects (or categories) every present value is looked at.
    """
    present = column.dropna()
    if len(present) == 0:
        return None
    dtype = present.dtype
    if not isinstance(dtype, pd.CategoricalDtype) and not pd.api.types.is_object_dtype(dtype):
        if pd.api.types.is_bool_dtype(dtype):
            return f"truth values (dtype {dtype})"
        if pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_timedelta64_dtype(dtype):
            return f"numbers (dtype {dtype})"
        return None
    kinds: dict[str, set[str]] = {}
    for kind in set(map(type, present.astype(object).to_numpy())):
        if issubclass(kind, bool | np.bool_):
            kinds.setdefault("truth values", set()).add(kind.__name__)
        elif issubclass(kind, numbers.Number | np.number):
            kinds.setdefault("numbers", set()).add(kind.__name__)
    if not kinds:
        return None
    names = sorted(name for names in kinds.values() for name in names)
    return "%s (values of type %s)" % (" and ".join(sorted(kinds)), ", ".join(names))


class IdentityMask(Mask):
    """The pass-through mask of a column that has no masking technique: the column stays as it is.

    Args:
        name: The column label: a text, or any other label a frame's column may have
            (numbers, for example), since the masking factory gives every column one.

    Raises:
        TypeError: ``name`` is None or cannot label a column (not hashable).
    """

    _saved_settings = ()
    _from_dict_builds_caller = True

    def __init__(self, name: Hashable) -> None:
        if name is None or not isinstance(name, Hashable):
            raise argument_type_error("name", "a column label", name)
        super().__init__(name="")
        self.name = name  # type: ignore[assignment]  # any column label: the mask only passes it through

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Return ``df`` unchanged (further keyword arguments are ignored)."""
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Return ``df`` unchanged: there is nothing to undo."""
        return df
