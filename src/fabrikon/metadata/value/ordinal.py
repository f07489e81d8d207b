"""Column meta of texts with a declared order: an ordered pandas categorical column.

``OrderedString`` takes its categories, and their order, from the column's categorical
dtype; one category is less than another when it comes earlier. Further frames merge
their ordered categories into the meta's order, and plain values not seen before are
added after the known ones, so the declared order is never lost.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import pandas as pd

from fabrikon.metadata.base import Ordinal, ValueMeta
from fabrikon.metadata.exceptions import ExtractionError
from fabrikon.util.typecheck import argument_type_error, typechecked

__all__ = ["OrderedString"]


def _ordered_categories(sr: pd.Series) -> list[Any] | None:
    dtype = sr.dtype
    if isinstance(dtype, pd.CategoricalDtype) and dtype.ordered:
        return dtype.categories.to_list()
    return None


class OrderedString(Ordinal[str]):
    """Meta of an ordered categorical text column; the categories are kept in the declared order.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The categories in their order, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
    """

    dtype: str = "object"

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[str] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
    ) -> None:
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)

    def extract(self, df: pd.DataFrame) -> OrderedString:
        """Take the categories, in order, from the column's ordered categorical dtype (when unset).

        Raises:
            ExtractionError: the meta has no categories and the column is not an ordered categorical.
        """
        if self._categories is None:
            categories = _ordered_categories(df[self.name])
            if categories is None:
                raise ExtractionError
            self.categories = categories
        super().extract(df=df)
        return self

    def merge_ordered_categories(self, ordered_cats1: Sequence[Any], ordered_cats2: Sequence[Any]) -> Sequence[Any]:
        """Two ordered lists of categories merged into one that keeps both orders.

        Shared categories keep their common order; in each gap between them come first the
        categories only in ``ordered_cats1``, then those only in ``ordered_cats2``. Where the
        two lists order shared categories differently, ``ordered_cats2`` decides and the
        categories only in ``ordered_cats1`` follow the shared one they came after.
        """
        if len(ordered_cats1) == 0:
            return ordered_cats2
        if len(ordered_cats2) == 0:
            return ordered_cats1
        position = {category: i for i, category in reversed(list(enumerate(ordered_cats2)))}
        merged: list[Any] = []
        start = 0
        for category in ordered_cats1:
            found = position.get(category)
            if found is not None:
                if found >= start:
                    merged.extend(ordered_cats2[start:found])
                    start = found + 1
                    merged.append(category)
            elif category not in merged:
                merged.append(category)
        merged.extend(ordered_cats2[start:])
        return list(dict.fromkeys(merged))

    def update_meta(self, df: pd.DataFrame) -> OrderedString:
        """Merge the ordered categories of ``df`` (if any) into the meta's order and update the share and count.

        Plain values not among the categories are added after them, in order of appearance.
        """
        new_categories = _ordered_categories(df[self.name]) or []
        merged = list(self.merge_ordered_categories(new_categories, self.categories))
        known = set(merged)
        unseen = [value for value in df[self.name].dropna().unique().tolist() if value not in known]
        self.categories = merged + list(dict.fromkeys(unseen))
        super().update_meta(df=df)
        return self

    @typechecked
    def less_than(self, x: str, y: str) -> bool:
        """Whether ``x`` stands before ``y`` in the categories.

        Raises:
            TypeError: ``x`` or ``y`` is not exactly a ``str``.
            ValueError: ``x`` or ``y`` is not a category.
        """
        for name, value in (("x", x), ("y", y)):
            if type(value) is not str:
                raise argument_type_error(name, "str", value)
        categories = self.categories
        return categories.index(x) < categories.index(y)

    def sort(self, sr: Sequence[str]) -> Sequence[str]:
        """A new list of ``sr`` in the order of the categories; an empty ``sr`` is returned itself.

        Raises:
            TypeError: two or more values are given and one is not exactly a ``str``.
            ValueError: a value is not a category.
        """
        if len(sr) == 0:
            return sr
        if len(sr) > 1:
            for value in sr:
                if type(value) is not str:
                    raise argument_type_error("x", "str", value)
        categories = self.categories
        position = {category: i for i, category in reversed(list(enumerate(categories)))}
        missing = [value for value in sr if value not in position]
        if missing:
            raise ValueError(f"{missing[0]!r} is not in list")
        return sorted(sr, key=position.__getitem__)
