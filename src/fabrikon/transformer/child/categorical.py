"""Integer codes of a categorical column, the form in which the model's categorical values take it.

Code 0 stands for a missing value and the codes 1 to K for the K categories, in their
order. The categories are given (the categories of the column's model, so that the
codes agree with the model's categorical value) or learned at fit.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.transformer.base import Transformer
from fabrikon.transformer.exceptions import TransformerNotFitError
from fabrikon.util.saved import plain_list
from fabrikon.util.typecheck import typechecked

__all__ = ["CategoricalTransformer"]

logger = logging.getLogger(__name__)


class CategoricalTransformer(Transformer):
    """Encodes one categorical column as int64 codes: 0 for missing, 1 to K for the categories.

    Args:
        name: The column.
        categories: The categories, in code order; None to learn them at ``fit`` (the
            distinct non-missing values, sorted where they can be compared).

    Raises:
        TypeError: ``name`` is not exactly a ``str``.

    A value that is not among the categories is encoded as missing (code 0); the number
    of such values is logged as a warning. The inverse turns codes 1 to K back into their
    categories and every other code (0, out of range, missing) into a missing value.
    """

    @typechecked
    def __init__(self, name: str, categories: Sequence[Any] | None = None) -> None:
        super().__init__(name)
        self._fixed = categories is not None
        self.categories: list[Any] | None = list(categories) if categories is not None else None

    def __repr__(self) -> str:
        count = None if self.categories is None else len(self.categories)
        return f"{type(self).__name__}(name={self.name}, num_categories={count})"

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the categories from the column unless they were given."""
        if not self._fixed:
            values = list(pd.unique(df[self.name].dropna()))
            try:
                values = sorted(values)
            except TypeError:
                pass
            self.categories = values

    def _index(self) -> pd.Index:
        if self.categories is None:
            raise TransformerNotFitError(f"{self!r} has not been fit.")
        return pd.Index(self.categories)

    def _check_ready(self) -> None:
        # Categories given to the constructor are all the transformer needs.
        self._index()

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column by its codes (int64); return ``df``."""
        column = df[self.name]
        positions = self._index().get_indexer(column)
        unknown = int(((positions < 0) & column.notna().to_numpy()).sum())
        if unknown:
            message = "%d value(s) of column %r are not among its categories: encoded as missing"
            logger.warning(message, unknown, self.name)
        df[self.name] = pd.Series(positions + 1, index=df.index, dtype="int64")
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the codes by their categories (missing for codes outside 1 to K); return ``df``."""
        categories = np.empty(len(self._index()), dtype=object)
        categories[:] = self.categories
        codes = pd.to_numeric(df[self.name], errors="coerce").to_numpy(dtype="float64", na_value=np.nan)
        valid = (codes >= 1) & (codes <= len(categories)) & (codes == np.floor(codes))
        values = np.empty(len(codes), dtype=object)
        values[:] = np.nan
        values[valid] = categories[codes[valid].astype("int64") - 1]
        df[self.name] = pd.Series(values, index=df.index).infer_objects()
        return df

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "categories" and whether they were given."""
        d = super().to_dict()
        d.update(categories=None if self.categories is None else plain_list(self.categories), fixed=self._fixed)
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> CategoricalTransformer:
        transformer = cls(d["name"], categories=d.get("categories"))
        transformer._fixed = bool(d.get("fixed", False))
        return transformer
