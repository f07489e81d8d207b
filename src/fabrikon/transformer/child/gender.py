"""Gender keys of a gender or title column.

``GenderTransformer`` replaces every value of its column by the key ("F", "M", "NB" or
"A") under whose list the value is found; any other value becomes missing. The lists
come from a gender model's collections. The transformer learns nothing and is fitted
once built; its inverse leaves the keys in place.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from fabrikon.transformer.base import Transformer
from fabrikon.util.typecheck import typechecked

__all__ = ["GenderTransformer"]


class GenderTransformer(Transformer):
    """Maps the values of one column to the gender keys under which they are listed.

    Args:
        name: The column.
        collections: A dict from key to the list of values that stand for it; the dict's
            order counts: a value listed under several keys takes the key met last.

    Raises:
        TypeError: ``name`` is not exactly a ``str`` or ``collections`` not exactly a ``dict``.

    Values are compared as text, so the number 1 matches only a listed text "1"; missing
    values are compared by their text form too, and so stay missing unless a list holds
    that text.
    """

    @typechecked
    def __init__(self, name: str, collections: dict[str, list[str]]) -> None:
        super().__init__(name=name)
        self.collections = collections
        self._fitted = True

    def __repr__(self) -> str:
        return f'{type(self).__name__}(name="{self.name}", collections="{self.collections}")'

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column's values by their keys (others become missing); return ``df``."""
        value_map = {value: key for key, values in self.collections.items() for value in values}
        df[self.name] = df[self.name].astype(str).map(value_map)
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Return ``df`` unchanged: the column keeps its keys."""
        return df

    @property
    def in_columns(self) -> list[str]:
        """The one column read."""
        return [self.name]

    @classmethod
    def from_meta(cls, meta: Any) -> GenderTransformer:
        """A transformer for a gender model: its column ``name`` and its ``collections``."""
        return cls(meta.name, meta.collections)

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "collections" (key to list of texts)."""
        d = super().to_dict()
        d["collections"] = {key: list(values) for key, values in self.collections.items()}
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> GenderTransformer:
        return cls(d["name"], dict(d["collections"]))
