"""The whole-table transformer: a table into the numeric columns a model learns from, and back.

``DataFrameTransformer`` is a bag of column transformers bound to the table's
``DataFrameMeta``. Around the children's work the meta rewrites its annotated column
groups: it converts the frame before the children transform it and reverts the frame
after they have inverted it. ``from_meta`` builds one for a table model through the
transformer factory; ``to_dict`` and ``from_dict`` save and rebuild it, fitted state
included, as plain values.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from fabrikon.metadata.base import Meta
from fabrikon.transformer.base import BagOfTransformers, Transformer
from fabrikon.util.typecheck import check_type, typechecked

__all__ = ["DataFrameTransformer"]


class DataFrameTransformer(BagOfTransformers):
    """The transformer of a whole table.

    Args:
        meta: The table's ``DataFrameMeta``; held by reference, never changed here.
        name: The transformer's label.
        transformers: The column transformers (None for none yet).

    Raises:
        TypeError: ``name`` is neither a ``str`` nor None, or ``transformers`` neither a
            ``list`` nor None.
        ValueError: ``name`` is None.

    ``transform`` and ``inverse_transform`` (the base's, see ``_transform`` and
    ``_inverse_transform``) take the keywords ``max_workers`` and ``inplace``: without
    ``inplace`` they work on a deep copy, so the caller's frame is not changed.
    ``DataFrameTransformer.from_dict`` (the base's) rebuilds one from its dict form, with
    its meta and fitted children.
    """

    @typechecked
    def __init__(self, meta: Any, name: str | None = "df", transformers: list[Transformer] | None = None) -> None:
        if name is None:
            # The message reads oddly, but callers match it word for word.
            raise ValueError("name must not be a string, not None")
        super().__init__(name, transformers=transformers)
        self.meta = meta

    def _fit(self, df: pd.DataFrame) -> None:
        """Fit every child on ``df`` inside the meta's unfolding of it."""
        with self.meta.unfold(df=df):
            super()._fit(df)

    @typechecked
    def _transform(
        self, df: pd.DataFrame, max_workers: int | None = None, inplace: bool = False, **kwargs: Any
    ) -> pd.DataFrame:
        """The transformed table (``transform``).

        Args:
            df: A frame in the table's raw column form.
            max_workers: Passed to the bag (1 or None: one child after the other).
            inplace: Work on ``df`` itself instead of a deep copy.
            **kwargs: Passed on to every child.

        Raises:
            TypeError: ``max_workers`` is neither an ``int`` nor None.
            ValueError: ``max_workers`` is below 1.
        """
        if not inplace:
            df = df.copy(deep=True)
        self.meta.convert_df_for_children(df)
        return super()._transform(df, max_workers=max_workers, **kwargs)

    @typechecked
    def _inverse_transform(
        self, df: pd.DataFrame, max_workers: int | None = None, inplace: bool = False, **kwargs: Any
    ) -> pd.DataFrame:
        """The table in its raw column form, from a transformed frame (``inverse_transform``).

        Args:
            df: A frame in the transformed form.
            max_workers: Passed to the bag (1 or None: one child after the other).
            inplace: Work on ``df`` itself instead of a deep copy.
            **kwargs: Passed on to every child (``produce_nans`` among them).

        Raises:
            TypeError: ``max_workers`` is neither an ``int`` nor None.
            ValueError: ``max_workers`` is below 1.
        """
        if not inplace:
            df = df.copy(deep=True)
        df = super()._inverse_transform(df, max_workers=max_workers, **kwargs)
        self.meta.revert_df_from_children(df)
        return df

    @classmethod
    def from_meta(cls, meta: Any, config: Any = None) -> DataFrameTransformer:
        """The transformer the factory builds for a table model.

        Args:
            meta: The table's ``DataFrameModel`` (its column models carry their metas).
            config: A ``MetaTransformerConfig``, or None for the defaults.
        """
        from fabrikon.transformer.factory import TransformerFactory

        return TransformerFactory(config=config).create_transformers(meta)

    @typechecked
    def to_dict(self) -> dict[str, Any]:
        """The plain dict form: the bag's (class name, name, fitted flag, children) plus the meta's dict form."""
        d = super().to_dict()
        d["meta"] = self.meta.to_dict()
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> DataFrameTransformer:
        meta_dict = d["meta"]
        check_type(meta_dict, "meta", dict)
        meta = Meta.from_name_and_dict(meta_dict["class_name"], meta_dict)
        return cls(meta, name=d["name"], transformers=cls._children_from_dict(d))
