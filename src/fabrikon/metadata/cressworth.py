"""The table meta: the column metas of one data frame, with its indices, aliases, annotations and association rules.

``DataFrameMeta`` is a mutable mapping from column name to column meta. Annotation
metas (a person, a bank account, a company) stand in the place of the columns they
group; frames are converted between the table's columns and the annotations' own
columns by ``convert_df_for_children`` and ``revert_df_from_children``.
"""

from __future__ import annotations

from collections.abc import MutableMapping, Sequence
from typing import Any

import pandas as pd

from fabrikon.metadata.base import Affine, Meta, Nominal, ValueMeta
from fabrikon.metadata.exceptions import UnknownIndexMetaError
from fabrikon.metadata.rules.association import Association
from fabrikon.util.typecheck import typechecked

__all__ = ["DataFrameMeta"]


class DataFrameMeta(Meta[ValueMeta], MutableMapping[str, ValueMeta]):
    """Metadata of one table: a column meta per column, in order, plus what belongs to the table.

    Args:
        name: The table name.
        children: The column metas (each keyed by its own ``name``).
        id_index: The column that identifies the entity a row belongs to, if any.
        time_index: The column that holds the time of a row, if any.
        column_aliases: Column names mapped to aliases.
        columns: The column labels of the frame the meta describes.
        num_columns: The number of columns of that frame.
        num_rows: The number of rows of that frame.
        annotations: The names of the children that are annotation metas.
        associations: The association rules of the table.

    Raises:
        TypeError: an argument is not of exactly its annotated built-in type.
        ValueError: an index, annotation or alias name is not the name of a child.

    A child can be read as an attribute (``meta.age``) unless the name is one of the
    meta's own attributes or methods.
    """

    _internal_names_set = {
        "_children",
        "name",
        "id_index",
        "time_index",
        "column_aliases",
        "annotations",
        "columns",
        "num_columns",
        "num_rows",
    }

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        id_index: str | None = None,
        time_index: str | None = None,
        column_aliases: dict[str, str] | None = None,
        columns: pd.Index | None = None,
        num_columns: int | None = None,
        num_rows: int | None = None,
        annotations: list[str] | None = None,
        associations: list[Association] | None = None,
    ) -> None:
        child_names = [child.name for child in children] if children is not None else []
        annotations = annotations if annotations is not None else []
        column_aliases = column_aliases if column_aliases is not None else {}
        for name_ in [id_index, time_index, *annotations, *column_aliases.keys()]:
            if name_ is not None and name_ not in child_names:
                raise ValueError(
                    f"Children metas ({child_names}) don't match the given indices/aliases/annotations ({annotations})"
                )
        super().__init__(name=name, children=children)
        self.id_index = id_index
        self.time_index = time_index
        self.column_aliases = column_aliases
        self.columns = columns
        self.num_columns = num_columns
        self.num_rows = num_rows
        self.annotations = annotations
        self.associations: list[Association] = associations if associations else []

    # --- mapping and attribute access -----------------------------------------------------
    # ``children``, reading a child by name, iterating and the length are the base meta's.

    @typechecked
    def __setitem__(self, k: str, v: ValueMeta) -> None:
        self._children[k] = v

    @typechecked
    def __delitem__(self, k: str) -> None:
        del self._children[k]
        if k in self.annotations:
            self.annotations.remove(k)

    def __getattr__(self, name: str) -> Any:
        if name in DataFrameMeta._internal_names_set or name in DataFrameMeta.__dict__:
            return object.__getattribute__(self, name)
        children = self.__dict__.get("_children")
        if children is not None and name in children:
            return children[name]
        return object.__getattribute__(self, name)

    def __dir__(self) -> list[str]:
        own = set(super().__dir__())
        children = {
            name
            for name in self._children
            if isinstance(name, str) and name not in self._internal_names_set and name not in DataFrameMeta.__dict__
        }
        return sorted(own | children)

    def __repr__(self) -> str:
        return (
            f"DataFrameMeta(name='{self.name}', num_columns={self.num_columns}, num_rows={self.num_rows}, "
            f"annotations={self.annotations})"
        )

    # --- extraction -----------------------------------------------------------------------

    def extract(self, df: pd.DataFrame) -> DataFrameMeta:
        """Extract every column meta from ``df``, record its columns and rows, then extract the association rules.

        The caller's frame is not changed: the children see a shallow copy of it.
        """
        super().extract(df.copy(deep=False))
        self.columns = df.columns
        self.num_columns = len(df.columns)
        self.num_rows = len(df)
        for association in self.associations:
            association.extract(df, df_meta=self)
        return self

    def update_meta(self, df: pd.DataFrame) -> DataFrameMeta:
        """Update every column meta and the row count with the further rows of ``df``.

        Association rules with a binding mask get the value combinations of the new rows,
        laid out over the updated categories, so a mask never lags behind the categories.
        """
        snapshots = [association._categories_before_update(self) for association in self.associations]
        super().update_meta(df)
        for association, snapshot in zip(self.associations, snapshots):
            association._update_binding_mask(df, self, snapshot)
        return self

    # --- annotations ----------------------------------------------------------------------

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Change ``df`` in place from the table's columns to the annotations' own columns."""
        for name in self.annotations:
            self[name].revert_df_from_children(df)

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Change ``df`` in place from the annotations' own columns back to the table's columns."""
        for name in self.annotations:
            self[name].convert_df_for_children(df)

    def annotate(self, annotation: ValueMeta) -> None:
        """Put ``annotation`` in the place of the column metas it groups.

        Everything is checked before anything changes.

        Raises:
            ValueError: the annotation is already applied, its name is that of another
                column, or its children are not this table meta's own column metas.
            KeyError: one of its columns is not a child of this table meta.
        """
        if annotation.name in self.annotations:
            raise ValueError(f"Annotation {annotation} already applied.")
        names = list(annotation)
        for name in names:
            if name not in self._children:
                raise KeyError(name)
        if any(self._children[name] is not child for name, child in zip(names, annotation.children)):
            raise ValueError(f"The children of Annotation {annotation} aren't in this dataframe.")
        if annotation.name in self._children and annotation.name not in names:
            raise ValueError(
                f"Annotation {annotation} would replace the meta of the column '{annotation.name}', "
                "which it does not group."
            )
        for name in names:
            self.pop(name)
        self[annotation.name] = annotation
        self.annotations.append(annotation.name)

    def unannotate(self, annotation: ValueMeta) -> None:
        """Put the column metas of an applied annotation back (at the end) and remove the annotation.

        Raises:
            ValueError: no annotation of that name is applied.
        """
        if annotation.name not in self.annotations:
            raise ValueError(f"Annotation {annotation} cannot be stripped as it isn't in the DF Meta.")
        for name, child in annotation.items():
            self[name] = child
        self.pop(annotation.name)

    # --- indices --------------------------------------------------------------------------

    @property
    def id_meta(self) -> Nominal | None:
        """The meta of the identifier column, or None."""
        return None if self.id_index is None else self[self.id_index]  # type: ignore[return-value]  # a column meta found by name is typed as the base ValueMeta

    @property
    def time_meta(self) -> Affine | None:
        """The meta of the time column, or None."""
        return None if self.time_index is None else self[self.time_index]  # type: ignore[return-value]  # a column meta found by name is typed as the base ValueMeta

    @property
    def indices(self) -> list[Nominal]:
        """The index metas present: the id meta first, then the time meta."""
        return [meta for meta in (self.id_meta, self.time_meta) if meta is not None]

    def set_indices(self, df: pd.DataFrame) -> pd.DataFrame:
        """Put the index columns of ``df`` into its index (in place) and return ``df``.

        Raises:
            UnknownIndexMetaError: the meta has neither an id nor a time index.
        """
        indices = self.indices
        index_names = [meta.name for meta in indices]
        if not index_names:
            raise UnknownIndexMetaError
        if index_names != list(df.index.names):
            levels = [name for name in df.index.names if name is not None and name in self._children]
            if levels:
                df.reset_index(level=levels, inplace=True)
            arrays = [self._index_of(meta, df) for meta in indices]
            df.index = pd.MultiIndex.from_arrays(arrays, names=index_names)
        drop = [name for name in index_names if name in df.columns]
        if drop:
            df.drop(columns=drop, inplace=True)
        return df

    @staticmethod
    def _index_of(meta: Nominal, df: pd.DataFrame) -> pd.Index:
        index = meta.create_index(df)
        # A categorical index over the categories seen in training turns values it does not
        # know into missing ones, which would merge different entities: keep the values then.
        if isinstance(index, pd.CategoricalIndex) and index.isna().sum() > df[meta.name].isna().sum():
            index = pd.Index(df[meta.name], name=meta.name)
        return index

    def make_sorrelind(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` in time-series layout: one row per time, one column per pair of column and entity.

        ``df`` itself gets the index columns as its index and is sorted by entity, then time.

        Raises:
            UnknownIndexMetaError: the meta lacks an id or a time index.
        """
        if self.time_meta is None or self.id_meta is None:
            raise UnknownIndexMetaError
        self.set_indices(df)
        df.sort_index(inplace=True)
        return df.unstack(level=0)

    # --- summaries and saved form ---------------------------------------------------------

    def diagnostics(self) -> dict[str, object]:
        """The diagnostics of every child, by child name."""
        return {child.name: child.diagnostics() for child in self.children}

    def get_config(self) -> dict[str, Any]:
        """The children grouped by their registered type name: {type name: [{"name": child name}, ...]}."""
        by_class = {meta_class: name for name, meta_class in Meta.get_registry().items()}
        config: dict[str, list[dict[str, str]]] = {}
        for child in self.children:
            config.setdefault(by_class[type(child)], []).append({"name": child.name})
        return config

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form, of plain values only: the base keys plus indices, aliases, columns (a list),
        counts, annotations and the association rules' dict forms."""
        d = super().to_dict()
        d.update(
            id_index=self.id_index,
            time_index=self.time_index,
            column_aliases=dict(self.column_aliases),
            columns=None if self.columns is None else pd.Index(self.columns).tolist(),
            num_columns=None if self.num_columns is None else int(self.num_columns),
            num_rows=None if self.num_rows is None else int(self.num_rows),
            annotations=list(self.annotations),
            associations=[association.to_dict() for association in self.associations],
        )
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> DataFrameMeta:
        """Rebuild a table meta of the calling class, with its children and rules, from its dict form."""
        columns = d.get("columns")
        if columns is not None and not isinstance(columns, pd.Index):
            columns = pd.Index(columns)
        aliases = d.get("column_aliases")
        annotations = d.get("annotations")
        associations = d.get("associations")
        return cls(
            name=d["name"],
            num_rows=d.get("num_rows"),
            num_columns=d.get("num_columns"),
            children=cls.children_from_dict(d),
            id_index=d.get("id_index"),
            time_index=d.get("time_index"),
            column_aliases=dict(aliases) if type(aliases) is dict else aliases,
            columns=columns,
            annotations=list(annotations) if type(annotations) is list else annotations,
            associations=None if associations is None else [Association.from_dict(a) for a in associations],
        )

    def copy(self) -> DataFrameMeta:
        """A new plain ``DataFrameMeta`` over the same column metas and rules, with its own lists and dicts."""
        return DataFrameMeta(
            name=self.name,
            children=self.children,
            id_index=self.id_index,
            time_index=self.time_index,
            num_columns=self.num_columns,
            num_rows=self.num_rows,
            column_aliases=dict(self.column_aliases),
            annotations=list(self.annotations),
            associations=list(self.associations),
            columns=None if self.columns is None else self.columns.copy(),
        )
