"""The text that stands for a missing category while missing values are treated as a category.

Inside ``NanAsValidCategory`` missing values of associated categorical columns are
replaced by a placeholder text, so that association rules bind "missing" like any other
category. Every placeholder has one form ("__DREVANNE_", 32 hexadecimal digits, "__"),
so that whoever holds a meta with such a category (a synthesizer learned inside the
context, also after saving and loading) can turn it back into missing values. This
module is light on purpose: the synthesizer imports it.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.exceptions import MetaNotExtractedError
from fabrikon.util.typecheck import typechecked

__all__ = [
    "PLACEHOLDER_PREFIX",
    "PLACEHOLDER_SUFFIX",
    "fill_missing",
    "is_placeholder",
    "placeholders_of_meta",
    "restore_missing",
    "restore_placeholders",
]

PLACEHOLDER_PREFIX = "__DREVANNE_"
PLACEHOLDER_SUFFIX = "__"
# Every context's placeholder has this form, so any context recognises the others'.
_PLACEHOLDER_PATTERN = re.compile(re.escape(PLACEHOLDER_PREFIX) + "[0-9a-f]{32}" + re.escape(PLACEHOLDER_SUFFIX))


def is_placeholder(value: object) -> bool:
    """Whether ``value`` is a placeholder text (of any context)."""
    return isinstance(value, str) and _PLACEHOLDER_PATTERN.fullmatch(value) is not None


@typechecked
def fill_missing(sr: pd.Series, placeholder: str) -> pd.Series:
    """``sr`` with its missing values replaced by ``placeholder`` (a category of a pandas categorical)."""
    missing = sr.isna()
    if isinstance(sr.dtype, pd.CategoricalDtype):
        if placeholder not in sr.cat.categories:
            sr = sr.cat.add_categories([placeholder])
    elif pd.api.types.is_bool_dtype(sr.dtype) or pd.api.types.is_numeric_dtype(sr.dtype):
        sr = sr.astype(object)
    return sr.mask(missing, placeholder)


def restore_missing(sr: pd.Series) -> pd.Series | None:
    """``sr`` with every placeholder turned into a missing value; None when it holds no placeholder."""
    dtype = sr.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        found = [category for category in dtype.categories if is_placeholder(category)]
        return sr.cat.remove_categories(found) if found else None
    if not (pd.api.types.is_object_dtype(dtype) or isinstance(dtype, pd.StringDtype)):
        return None
    try:
        distinct: Iterable[object] = pd.unique(sr.dropna())
        found = [value for value in distinct if is_placeholder(value)]
        if not found:
            return None
        flags = sr.isin(found)
    except TypeError:  # unhashable values: test one by one
        flags = sr.map(is_placeholder).astype(bool)
        if not flags.any():
            return None
    return sr.mask(flags, np.nan)


@typechecked
def placeholders_of_meta(df_meta: Any, df: Any, columns: list[str] | None) -> dict[str, str]:
    """The concerned columns of ``df`` with missing values whose meta holds a placeholder category, with it."""
    if df_meta is None or not isinstance(df, pd.DataFrame):
        return {}
    fills: dict[str, str] = {}
    for name in list(df.columns) if columns is None else columns:
        if name in fills or name not in df.columns:
            continue
        try:
            meta = df_meta.get(name)
            categories = getattr(meta, "categories", None)
        except (MetaNotExtractedError, TypeError):
            continue
        placeholder = next((c for c in categories or [] if is_placeholder(c)), None)
        column = df[name]
        if placeholder is not None and isinstance(column, pd.Series) and column.isna().any():
            fills[name] = placeholder
    return fills


def restore_placeholders(df: pd.DataFrame, df_meta: Any) -> pd.DataFrame:
    """``df`` with the placeholder categories of ``df_meta``'s columns turned back into missing values.

    Only columns whose meta holds a placeholder category are looked at; the frame is
    changed in place and returned.
    """
    for name in list(df.columns):
        try:
            categories = getattr(df_meta.get(name), "categories", None)
        except (MetaNotExtractedError, TypeError):
            continue
        if not any(is_placeholder(c) for c in categories or []):
            continue
        column = df[name]
        if isinstance(column, pd.Series):
            cleaned = restore_missing(column)
            if cleaned is not None:
                df[name] = cleaned
    return df
