"""Transformers that take a column out of the frame before it reaches the model.

``DropColumnTransformer`` removes a column for good: it cannot be inverted.
``DropConstantColumnTransformer`` removes a column that holds one value and, on the way
back, adds the column again with that value in every row.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from fabrikon.transformer.base import Transformer
from fabrikon.transformer.exceptions import FittingError, NonInvertibleTransformError, TransformerNotFitError
from fabrikon.util.saved import plain_value
from fabrikon.util.typecheck import typechecked

__all__ = ["DropColumnTransformer", "DropConstantColumnTransformer"]


class DropColumnTransformer(Transformer):
    """Removes its column; the inverse raises ``NonInvertibleTransformError``.

    Args:
        name: The column to remove.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    usable_without_fit = True

    @typechecked
    def __init__(self, name: str) -> None:
        super().__init__(name=name)

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """A new frame without the column (a frame without it is returned equal); ``df`` is not changed."""
        return df.drop(self.name, axis=1, errors="ignore")

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises ``NonInvertibleTransformError``: the column's values are gone."""
        raise NonInvertibleTransformError(f"{self!r} is not invertible.")

    @property
    def out_columns(self) -> list[str]:
        """None: the column does not reach the model."""
        return []


class DropConstantColumnTransformer(Transformer):
    """Removes a column of one value and restores it, with that value in every row, on the way back.

    Args:
        name: The column.
        constant_value: The column's value; None means it is learned by ``fit``. Any other
            value (0, False and the empty text included) is kept and never replaced.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    # Dropping needs nothing; the way back checks for a constant itself.
    usable_without_fit = True

    @typechecked
    def __init__(self, name: str, constant_value: Any = None) -> None:
        super().__init__(name=name)
        self._constant_value = constant_value

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name}, constant_value={self._constant_value})"

    @property
    def constant_value(self) -> Any:
        """The column's constant value, or None while it is not known."""
        return self._constant_value

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the constant from the column when there is none yet.

        Raises:
            FittingError: the column has no non-missing value or more than one distinct one.
            KeyError: the column is absent (only when the constant is still to be learned).
        """
        if self._constant_value is None:
            counts = df[self.name].value_counts()
            if len(counts) != 1:
                raise FittingError()
            self._constant_value = counts.index[0]

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """A new frame without the column (a frame without it is returned equal); ``df`` is not changed."""
        return df.drop(self.name, axis=1, errors="ignore")

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Set the column to the constant in every row (appended when absent); changes and returns ``df``.

        Raises:
            TransformerNotFitError: there is no constant and the transformer was not fitted.
        """
        if self._constant_value is None and not self._fitted:
            raise TransformerNotFitError(f"{self!r} has not been fit.")
        df[self.name] = self._constant_value
        return df

    @property
    def out_columns(self) -> list[str]:
        """None: the column does not reach the model."""
        return []

    @classmethod
    def from_meta(cls, meta: Any) -> DropConstantColumnTransformer:
        """A transformer for the column of a categorical meta, its constant taken from the meta's categories.

        One category gives that category; no category gives numpy's ``nan`` (the column
        comes back entirely missing); more than one leaves the constant to ``fit``.
        """
        categories = meta.categories
        if categories is None or len(categories) > 1:
            constant = None
        elif len(categories) == 1:
            constant = categories[0]
        else:
            constant = np.nan
        return cls(meta.name, constant_value=constant)

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "constant_value"."""
        d = super().to_dict()
        d["constant_value"] = plain_value(self._constant_value)
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> DropConstantColumnTransformer:
        return cls(d["name"], constant_value=d.get("constant_value"))
