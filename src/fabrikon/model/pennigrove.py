"""The table model: one column model per column of a table, fitted together and sampled in column order.

``DataFrameModel`` is a model over a whole ``DataFrameMeta`` and at the same time a
mutable mapping from column name to column model. Sampling goes column model by
column model; each sees the caller's conditions and every column sampled before it.
"""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Iterator, MutableMapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

import fabrikon.model
from fabrikon.metadata import DataFrameMeta
from fabrikon.model.base import Model, SampleRequest, check_sample_size
from fabrikon.util import axes_grid
from fabrikon.util.typecheck import typechecked

__all__ = ["DataFrameModel"]


class DataFrameModel(Model[DataFrameMeta], MutableMapping[str, Model[Any]]):
    """The column models of one table, in column order, as a mapping from column name to column model.

    Args:
        meta: The table meta. The model keeps a copy of it (``DataFrameMeta.copy``): names
            added or removed through the model never change the caller's meta, while the
            column metas themselves are shared.
        models: The column models, in order; None builds one per column of ``meta``
            with ``ModelBuilder`` (annotations with its ``_from_annotation``). Each model
            is keyed by its ``name``; of two with one name, the last is kept at the
            place of the first.

    Setting an item stores the model and its meta under the key (in the model's table
    meta); deleting an item removes both. Keys must be exactly ``str``.

    Two table models are equal only when they are the same object.
    """

    def __init__(self, meta: DataFrameMeta, models: Sequence[Model[Any]] | None = None) -> None:
        super().__init__(meta=meta.copy())
        if models is None:
            builder = fabrikon.model.factory.ModelBuilder()
            annotations = meta.annotations
            models = [
                builder._from_annotation(column_meta) if name in annotations else builder(column_meta)
                for name, column_meta in meta.items()
            ]
        self._children: dict[str, Model[Any]] = {model.name: model for model in models}

    # Identity semantics: the mapping protocol would otherwise compare the children only.
    __eq__ = object.__eq__
    __hash__ = object.__hash__

    def __repr__(self) -> str:
        return f"DataFrameModel(name={self.name}, columns={list(self._children)})"

    @property
    def num_rows(self) -> int | None:
        """The table's row count (the meta's ``num_rows``), None before extraction."""
        return self._meta.num_rows

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Seed every column model with its own stream spawned from ``seed`` (fresh entropy for None)."""
        super().set_seed(seed)
        sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
        for model, child_seed in zip(self.children, sequence.spawn(len(self))):
            model.set_seed(child_seed)

    def fit(self, df: pd.DataFrame) -> DataFrameModel:
        """Fit every column model on ``df`` in order, inside the table meta's ``unfold`` of ``df``.

        The table meta is extracted from ``df`` first when it never was. Column models
        fitted before one that fails stay fitted.

        Returns:
            The model itself.
        """
        super().fit(df=df)
        with self._meta.unfold(df=df):
            for model in self.children:
                model.fit(df=df)
        return self

    def update_model(self, df: pd.DataFrame) -> DataFrameModel:
        """Add the rows of ``df`` to the row count, then update every column model with them in order.

        Returns:
            The model itself.
        """
        self._meta.num_rows = (self._meta.num_rows or 0) + len(df)
        with self._meta.unfold(df=df):
            for model in self.children:
                model.update_model(df=df)
        return self

    def _sample_size(self, n: int | None, conditions: pd.DataFrame | None) -> int:
        """``n``, or the number of condition rows when ``n`` is None.

        Raises:
            ValueError: neither is given, or ``n`` is negative.
        """
        if n is None:
            if conditions is None:
                raise ValueError("One of 'n' or 'conditions' must not be None.")
            n = len(conditions)
        check_sample_size(n)
        return n

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """Sample every column model in order, each conditioned on the columns produced before it.

        Args:
            n: The number of rows; None takes the number of rows of ``conditions``.
            produce_nans: Whether the column models produce missing values.
            conditions: Columns already known for the rows (for example those an engine
                produced); labelled 0 to ``n`` - 1 on entry in their order, so that they line
                up with the sampled columns. The caller's frame is not changed.
            associations: Association rules, first checked by every column model.

        Returns:
            A frame of the sampled columns only, in column order, rows labelled 0 to
            ``n`` - 1; without column models a frame of ``n`` rows and no columns.

        Raises:
            ValueError: neither ``n`` nor ``conditions`` is given, or ``n`` is negative.
            TypeError: ``n`` is not an int or None, ``associations`` not a list or None.
        """
        n, produce_nans, conditions, associations = request
        if associations is not None:
            self.check_associations(associations)
        frames = []
        for model in self.children:
            frame = model.sample(n=n, produce_nans=produce_nans, conditions=conditions, associations=associations)
            if not frame.index.equals(pd.RangeIndex(len(frame))):
                frame = frame.reset_index(drop=True)
            frames.append(frame)
            conditions = pd.concat([conditions, frame], axis=1)
        if not frames:
            return pd.DataFrame(index=pd.RangeIndex(n))
        result = pd.concat(frames, axis=1)
        self._meta.revert_df_from_children(result)
        return result

    @typechecked
    def check_associations(self, associations: list) -> None:
        """Let every column model check the association rules, in order.

        Raises:
            TypeError: ``associations`` is not a list.
            ValueError: a column model refuses a rule.
        """
        for model in self.children:
            model.check_associations(associations)

    @property
    def children(self) -> list[Model[Any]]:
        """A new list of the column models, in order; setting it replaces them (the meta is not touched)."""
        return [self[name] for name in self]

    @children.setter
    def children(self, models: Sequence[Model[Any]]) -> None:
        self._children = {model.name: model for model in models}

    def plot(self, ax: Any = None, **kwargs: Any) -> Any:
        """Draw every column model in a panel of its own, side by side, titled with its column name.

        Args:
            ax: The axes to divide; a new figure 6 inches wide per column model and 8 high when None.

        Returns:
            The figure.
        """
        import matplotlib.pyplot as plt

        if ax is None:
            fig, ax = plt.subplots(figsize=(6 * len(self), 8))
        else:
            fig = ax.get_figure()
        if len(self) == 0:
            return fig
        models = self.children
        grid = axes_grid(ax, row_titles=[""], col_titles=[model.name for model in models], wspace=0.5, sharey=False)
        for position, model in enumerate(models):
            model.plot(grid[position])
        plt.tight_layout()
        return fig

    def diagnostics(self) -> dict[str, object]:
        """A new dict from every column model's name to its diagnostics, in order."""
        return {model.name: model.diagnostics() for model in self.children}

    @typechecked
    def __getitem__(self, k: str) -> Model[Any]:
        return self._children[k]

    def __iter__(self) -> Iterator[str]:
        return iter(self._children)

    def __len__(self) -> int:
        return len(self._children)

    @typechecked
    def __setitem__(self, k: str, v: Model[Any]) -> None:
        self._children[k] = v
        self._meta[k] = v.meta

    @typechecked
    def __delitem__(self, k: str) -> None:
        del self._children[k]
        del self._meta[k]

    def get_config(self) -> dict[str, Any]:
        """The column models' configurations grouped by their "type", each entry led by the column "name".

        Raises:
            KeyError: a column model's configuration has no "type".
        """
        grouped: defaultdict[str, list[dict[str, Any]]] = defaultdict(list)
        for model in self.children:
            config = model.get_config()
            model_type = config.pop("type")
            grouped[model_type].append(dict(name=model.name, **config))
        return dict(grouped)

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The saved form: "class_name", "meta" (the table meta's dict form) and "children" (name -> model dict)."""
        d: dict[str, object] = {"class_name": type(self).__name__, "meta": self._meta.to_dict()}
        d.update({"children": {model.name: model.to_dict() for model in self.children}})
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> DataFrameModel:
        """Rebuild a table model from its saved form; column models are rebuilt by their class names.

        Raises:
            TypeError: ``d`` is not a dict.
            KeyError: ``d`` lacks "meta" or "children".
            UnknownModelClassError: a column model's class is not registered.
        """
        meta = DataFrameMeta.from_dict(d["meta"])
        children = d["children"]
        if not isinstance(children, dict):
            raise TypeError(
                "Expected the 'children' of a table model dict to be a dict, got %.200s" % type(children).__name__
            )
        models = [Model.from_dict_with_class_name(child) for child in children.values()]
        return cls(meta=meta, models=models)
