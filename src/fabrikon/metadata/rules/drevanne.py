"""Missing values as one more category of associated columns: the ``NanAsValidCategory`` context.

An association rule binds categorical columns to the value combinations seen in the
training data, but a missing value takes no part in those combinations. Inside
``with NanAsValidCategory(associations):`` the missing values of the associated
categorical columns stand, for the metadata extractor and for learning, as a
placeholder text, so the rule binds them like any other category; synthesis turns the
placeholder back into missing values.

While a context is active it replaces, on the classes themselves and so for every
caller and thread of the process:

- ``MetaExtractor.extract``: extracts from a copy of the frame whose missing values in
  the concerned categorical columns hold the placeholder;
- ``VastmereSynthesizer.preprocess_df`` (the preparation of every ``learn``/``fit``):
  learns from a copy whose missing values, in the concerned columns whose meta holds a
  placeholder category, hold that placeholder, so the engine learns how often it occurs;
- ``VastmereSynthesizer.synthesize`` and its alias ``sample``: turn every placeholder
  in the concerned columns of the output back into a missing value.

Leaving the context puts back exactly the class attributes it replaced. Contexts nest;
one left out of order is taken out of the chain of wrappers without disturbing the
others. Only categorical columns (texts, booleans, categoricals of texts) are filled:
numbers, dates and date texts keep their missing values, which the synthesizer models
by itself.

A synthesizer built inside a context keeps the placeholder among the categories of
its metas, also when it is exported. Any active context cleans the placeholder of any
other, so such a synthesizer must synthesize inside a context (this or another one
over the same columns) to give missing values instead of the placeholder text.
"""

from __future__ import annotations

import threading
import uuid
from collections.abc import Callable, Iterable
from typing import Any

import pandas as pd

from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.rules.placeholders import (
    PLACEHOLDER_PREFIX,
    PLACEHOLDER_SUFFIX,
    fill_missing,
    placeholders_of_meta,
    restore_missing,
)
from fabrikon.metadata.value.datetime import looks_like_dates
from fabrikon.util.typecheck import typechecked

__all__ = ["NanAsValidCategory"]


_MISSING_COLUMN = "A column in the association is not present in the dataframe: "

# Values of object columns that the extractor describes as numbers, dates or durations.
_NON_CATEGORICAL_KINDS = frozenset(
    {
        "empty",
        "integer",
        "floating",
        "mixed-integer-float",
        "decimal",
        "complex",
        "datetime64",
        "datetime",
        "date",
        "timedelta64",
        "timedelta",
        "time",
        "period",
        "interval",
    }
)


class _Entry:
    """One entry into a context: the operations its wrappers call and the class attributes it replaced.

    ``below`` and ``replaced`` are keyed by attribute name. They change only when a
    context entered before this one is left out of order and this entry takes over
    what that one had wrapped and replaced.
    """

    __slots__ = ("owner", "placeholder", "columns", "below", "replaced")

    def __init__(self, owner: NanAsValidCategory, placeholder: str, columns: list[str] | None) -> None:
        self.owner = owner
        self.placeholder = placeholder
        self.columns = columns
        self.below: dict[str, Callable[..., Any]] = {}
        self.replaced: dict[str, object] = {}


# The class attributes a context replaces, in the order they are replaced.
_TARGETS: tuple[tuple[type, str], ...] = (
    (MetaExtractor, "extract"),
    (VastmereSynthesizer, "synthesize"),
    (VastmereSynthesizer, "sample"),
    (VastmereSynthesizer, "preprocess_df"),
)
_ABSENT = object()  # the class had no attribute of its own under that name
_LOCK = threading.Lock()
_ACTIVE: list[_Entry] = []  # the entries of the process, first entered first


class NanAsValidCategory:
    """Context in which missing values of associated categorical columns are one more category.

    Args:
        associations: The association rules whose columns are concerned: for each rule,
            its ``associations`` followed by its ``nan_associations``. None concerns every
            column of a frame. Of the concerned columns, only the categorical ones (texts,
            booleans, categoricals of texts) have their missing values replaced.

    Attributes:
        placeholder: The text that stands for a missing value: "__DREVANNE_", 32 lowercase
            hexadecimal digits of a random UUID, "__"; every instance draws its own.
        columns_to_process: The concerned column names in rule order (repeats kept), or
            None for every column. Fixed at construction.
        original_extract: ``MetaExtractor.extract`` as read from the class at the latest
            entry (None before the first).
        original_synthesize: ``VastmereSynthesizer.synthesize`` as read from the class at the
            latest entry (None before the first).

    Raises:
        TypeError: ``associations`` is neither None nor exactly a list.
        AttributeError: an element of ``associations`` has no ``associations`` or
            ``nan_associations`` list.

    Inside the context:

    - ``MetaExtractor.extract(df, ...)`` raises ``KeyError`` ("A column in the association is
      not present in the dataframe: 'name'") when ``df`` lacks a concerned column; the
      frame given is never changed.
    - The output of ``VastmereSynthesizer.synthesize``/``sample`` has every placeholder (of
      this or any other context) in the concerned columns turned into a missing value; a
      concerned column the output lacks is skipped. With listed columns the output frame
      is cleaned in place and returned; for every column a cleaned copy is returned.

    An exception raised in the block is never suppressed; the class attributes are put
    back before it propagates.
    """

    @typechecked
    def __init__(self, associations: list[Association] | None = None) -> None:
        self.original_extract: Callable[..., Any] | None = None
        self.original_synthesize: Callable[..., Any] | None = None
        self.placeholder: str = PLACEHOLDER_PREFIX + uuid.uuid4().hex + PLACEHOLDER_SUFFIX
        self.columns_to_process: list[str] | None
        if associations is None:
            self.columns_to_process = None
        else:
            self.columns_to_process = [
                name for association in associations for name in association.associations + association.nan_associations
            ]

    def __repr__(self) -> str:
        return f"{type(self).__name__}(columns_to_process={self.columns_to_process})"

    def __enter__(self) -> NanAsValidCategory:
        """Install the wrappers over the operations now in place; return the context itself."""
        columns = None if self.columns_to_process is None else list(self.columns_to_process)
        entry = _Entry(self, self.placeholder, columns)
        wrappers = {
            "extract": staticmethod(_make_wrapped_extract(entry)),
            "synthesize": _make_wrapped_synthesize(entry, "synthesize"),
            "sample": _make_wrapped_synthesize(entry, "sample"),
            "preprocess_df": _make_wrapped_preprocess_df(entry),
        }
        with _LOCK:
            for cls, name in _TARGETS:
                entry.below[name] = getattr(cls, name)
                entry.replaced[name] = cls.__dict__.get(name, _ABSENT)
            for cls, name in _TARGETS:
                setattr(cls, name, wrappers[name])
            _ACTIVE.append(entry)
            self.original_extract = entry.below["extract"]
            self.original_synthesize = entry.below["synthesize"]
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> None:
        """Take this context's latest entry out: put back what it replaced, or splice it out of the chain.

        Raises:
            RuntimeError: the context is not active.
        """
        with _LOCK:
            position = next((i for i in range(len(_ACTIVE) - 1, -1, -1) if _ACTIVE[i].owner is self), None)
            if position is None:
                raise RuntimeError(f"{self!r} is left but it is not active")
            entry = _ACTIVE.pop(position)
            if position < len(_ACTIVE):
                # Left before a context entered after it: that one now wraps what this one wrapped.
                above = _ACTIVE[position]
                above.below = entry.below
                above.replaced = entry.replaced
            else:
                for cls, name in _TARGETS:
                    previous = entry.replaced[name]
                    if previous is _ABSENT:
                        if name in cls.__dict__:
                            delattr(cls, name)
                    else:
                        setattr(cls, name, previous)
        return None


# --- the wrappers ------------------------------------------------------------------------


def _make_wrapped_extract(entry: _Entry) -> Callable[..., Any]:
    def wrapped_extract(df: Any, *args: Any, **kwargs: Any) -> Any:
        df = df.copy()
        for name in list(df.columns) if entry.columns is None else entry.columns:
            try:
                column = df[name]
            except KeyError as error:
                raise KeyError(_MISSING_COLUMN + str(error))  # noqa: B904 - the lookup error stays as context
            if isinstance(column, pd.Series) and column.isna().any() and _is_categorical(column):
                df[name] = fill_missing(column, entry.placeholder)
        return entry.below["extract"](df, *args, **kwargs)

    return wrapped_extract


def _make_wrapped_synthesize(entry: _Entry, name: str) -> Callable[..., Any]:
    def wrapped_synthesize(synth_self: Any, *args: Any, **kwargs: Any) -> Any:
        df = entry.below[name](synth_self, *args, **kwargs)
        if entry.columns is None:
            df = df.copy()
            names: Iterable[Any] = list(df.columns)
        else:
            names = entry.columns
        for column_name in names:
            try:
                column = df[column_name]
            except KeyError:
                continue
            if isinstance(column, pd.Series):
                cleaned = restore_missing(column)
                if cleaned is not None:
                    df[column_name] = cleaned
        return df

    wrapped_synthesize.__name__ = wrapped_synthesize.__qualname__ = f"wrapped_{name}"
    return wrapped_synthesize


def _make_wrapped_preprocess_df(entry: _Entry) -> Callable[..., Any]:
    def wrapped_preprocess_df(synth_self: Any, df_train: Any, *args: Any, **kwargs: Any) -> Any:
        fills = placeholders_of_meta(getattr(synth_self, "df_meta", None), df_train, entry.columns)
        if fills:
            df_train = df_train.copy()
            for name, placeholder in fills.items():
                df_train[name] = fill_missing(df_train[name], placeholder)
        return entry.below["preprocess_df"](synth_self, df_train, *args, **kwargs)

    return wrapped_preprocess_df


# --- columns and values ------------------------------------------------------------------


def _is_categorical(sr: pd.Series) -> bool:
    """Whether the extractor takes ``sr`` for categories: texts (not dates), booleans, mixed values.

    A pandas categorical is judged by its categories.
    """
    dtype = sr.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return _is_categorical(pd.Series(dtype.categories, dtype=dtype.categories.dtype))
    if pd.api.types.is_bool_dtype(dtype):
        return True
    if not (pd.api.types.is_object_dtype(dtype) or isinstance(dtype, pd.StringDtype)):
        return False
    kind = pd.api.types.infer_dtype(sr, skipna=True)
    if kind in _NON_CATEGORICAL_KINDS:
        return False
    values = sr.dropna()
    try:
        values.nunique()
    except TypeError:  # lists or dicts as values: no categories
        return False
    if kind == "string":
        return looks_like_dates(values.astype(object)) is None
    return True
