"""The base class of every rule node.

A rule is a tree of nodes over the columns of a table. Every node writes itself as a
pandas expression text over a data frame of a given variable name and as an SQL text,
lists its leaves, and may hand out value generators that make generated rows satisfy
it. This module holds what all nodes share; the leaves live in
:mod:`fabrikon.metadata.rules.node` and the composite nodes in the comparator, logic
and case modules.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from fabrikon.util.typecheck import typechecked

__all__ = ["GenericRule"]


class GenericRule:
    """Base of every rule node.

    A node kind that cannot write one of the two text forms raises
    ``NotImplementedError`` from that operation. Equality is identity and every node
    is true unless a node kind says otherwise.
    """

    def __init__(self) -> None:
        self._df_meta: Any = None

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        """The pandas expression text of the node over the frame named ``df_name``."""
        raise NotImplementedError

    def to_sql_str(self) -> str:
        """The SQL expression text of the node."""
        raise NotImplementedError

    def get_children(self) -> list[GenericRule]:
        """The leaves of the node, as a new list the caller may extend."""
        return []

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> dict[str, Callable[[Any], Any]] | None:
        """Value generators by column name, or None; a node without generators gives an empty dict."""
        return {}

    def set_meta(self, df_meta: Any) -> None:
        """Give the node, and every rule it is made of, the meta of the table it is applied to.

        Value generators read the metas of their columns from it (whole or real numbers,
        known categories).
        """
        self._df_meta = df_meta
        for value in vars(self).values():
            for rule in value if isinstance(value, (list, tuple)) else (value,):
                if isinstance(rule, GenericRule) and rule is not self:
                    rule.set_meta(df_meta)

    @property
    def df_meta(self) -> Any:
        """The table meta given with :meth:`set_meta`, or None."""
        return getattr(self, "_df_meta", None)

    def _column_meta(self, column_name: str) -> Any:
        """The meta of one column from the table meta, or None when it is not known."""
        df_meta = self.df_meta
        if df_meta is None:
            return None
        try:
            return df_meta[column_name]
        except (KeyError, TypeError):
            return None

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"
