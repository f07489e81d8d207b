"""The null mask: a column keeps its place in the table but no longer carries information."""

from __future__ import annotations

from typing import Any

import pandas as pd

from fabrikon.metadata.base import ValueMeta
from fabrikon.privacy.masking.base import Mask
from fabrikon.transformer.exceptions import NonInvertibleTransformError
from fabrikon.util.typecheck import typechecked

__all__ = ["NanMask"]


class NanMask(Mask):
    """Masks a column by nulling it out: every value becomes the empty string.

    For example, "some_example_value" becomes "". Missing values become "" too: keeping
    them would leave the column's pattern of gaps to be read. The masking cannot be undone.

    Args:
        name: The column to mask.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    _saved_settings = ()

    @typechecked
    def __init__(self, name: str) -> None:
        super().__init__(name=name)

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Write the empty string into every row of the column of ``df`` itself and return ``df``.

        A frame without the column gets it, as a column of empty strings.
        """
        self._put_column(df, pd.Series("", index=df.index, dtype=object))
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Always raises ``NonInvertibleTransformError``: nulled values cannot be recovered."""
        raise NonInvertibleTransformError

    @classmethod
    def from_meta(cls, meta: ValueMeta) -> NanMask:
        """A mask of the calling class for the column of ``meta``; only its name is read."""
        return cls(meta.name)
