"""The base of every meta: children by name, row count, registry by class name and plain dict forms.

A meta describes a column or a group of columns of a data frame. It holds its child
metas in order and gives read access to them as a mapping from child name to child.
Every subclass is registered under its class name when the class is defined; the dict
form written by ``to_dict`` carries that name under "class_name", and dict forms are
turned back into metas only through this registry, never by importing a name read
from a dict.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, ClassVar, Generic, TypeVar

import pandas as pd

from fabrikon.util.registry import Registry, UnknownClassError
from fabrikon.util.typecheck import typechecked

__all__ = ["Meta", "MetaType", "UnknownMetaClassError"]

MetaType = TypeVar("MetaType", bound="Meta[Any]", covariant=True)


class UnknownMetaClassError(UnknownClassError):
    """A dict form names a meta class that is not registered (or not of the expected family)."""


class Meta(Generic[MetaType], Mapping[str, MetaType]):
    """Base of all metas: a name, child metas in order and the number of rows seen.

    Args:
        name: The column, or group of columns, the meta describes.
        children: The child metas, in order; None for none.
        num_rows: The number of rows seen, None until known.

    Raises:
        TypeError: ``name`` is not exactly a ``str`` or ``num_rows`` not exactly an ``int`` (or None).

    The meta is a read-only mapping from child name to child meta. Two metas are equal
    only when they are the same object.
    """

    _registry: ClassVar[Registry[type[Meta[Any]]]] = Registry("meta", UnknownMetaClassError, "a meta dict")

    def __init_subclass__(cls, abstract: bool = False, **kwargs: Any) -> None:
        """Register the new meta class under its name, unless it is declared ``abstract``."""
        super().__init_subclass__(**kwargs)
        if not abstract:
            Meta._registry.register(cls)

    @typechecked
    def __init__(self, name: str, children: Sequence[MetaType] | None = None, num_rows: int | None = None) -> None:
        self.name = name
        self._children: dict[str, MetaType] = {}
        self.children = children if children is not None else []
        self.num_rows = num_rows

    # Identity semantics: the mapping protocol would otherwise compare children only.
    __eq__ = object.__eq__
    __hash__ = object.__hash__

    @property
    def children(self) -> list[MetaType]:
        """The child metas (a table meta's column metas) in order (a new list); setting it replaces them all."""
        return list(self._children.values())

    @children.setter
    def children(self, children: Sequence[MetaType]) -> None:
        self._children = {child.name: child for child in children}

    def __getitem__(self, key: str) -> MetaType:
        return self._children[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._children)

    def __len__(self) -> int:
        return len(self._children)

    def __repr__(self) -> str:
        return f"<Meta: {type(self).__name__}(name={self.name})>"

    def extract(self, df: pd.DataFrame) -> Meta[MetaType]:
        """Extract every child from ``df`` as the children see it, and count its rows.

        The children see a shallow copy of ``df`` converted by ``convert_df_for_children``;
        the caller's frame is not changed.
        """
        converted = self._converted(df)
        for child in self.children:
            child.extract(converted)
        self.num_rows = len(df)
        return self

    def update_meta(self, df: pd.DataFrame) -> Meta[MetaType]:
        """Update every child with the further rows of ``df`` and add them to the row count."""
        converted = self._converted(df)
        for child in self.children:
            child.update_meta(converted)
        self.num_rows = (self.num_rows or 0) + len(df)
        return self

    def _converted(self, df: pd.DataFrame) -> pd.DataFrame:
        if not self._has_own_conversion():
            return df
        converted = df.copy(deep=False)
        self.convert_df_for_children(converted)
        return converted

    def _has_own_conversion(self) -> bool:
        cls = type(self)
        return (
            cls.convert_df_for_children is not Meta.convert_df_for_children
            or cls.revert_df_from_children is not Meta.revert_df_from_children
        )

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form: "class_name", "name", "num_rows" and the children's dict forms in order."""
        return {
            "class_name": type(self).__name__,
            "name": self.name,
            "num_rows": None if self.num_rows is None else int(self.num_rows),
            "children": [child.to_dict() for child in self.children],
        }

    @classmethod
    @typechecked
    def children_from_dict(cls, d: dict[str, object]) -> list[Any]:
        """The children of the dict form ``d``, rebuilt through the registry of all metas, in order."""
        children = d.get("children") or []
        if not isinstance(children, list | tuple):
            raise TypeError("Expected the 'children' of a meta dict to be a list, got %.200s" % type(children).__name__)
        result = []
        for child in children:
            if not isinstance(child, dict):
                raise TypeError("Expected the dict form of a child meta, got %.200s" % type(child).__name__)
            if "class_name" not in child:
                raise KeyError("class_name")
            result.append(Meta.from_name_and_dict(child["class_name"], child))
        return result

    @classmethod
    def from_name_and_dict(cls, class_name: str, d: dict[str, object]) -> Any:
        """Rebuild a meta with the ``from_dict`` of the class registered under ``class_name``.

        Raises:
            UnknownMetaClassError: no meta class is registered under that name, or the class
                found is not ``cls`` or one of its subclasses.
        """
        return Meta._registry.lookup(class_name, cls).from_dict(d)

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> Meta[Any]:
        """Rebuild a meta of this class from its dict form."""
        return cls(name=d["name"], children=cls.children_from_dict(d), num_rows=d.get("num_rows"))  # type: ignore[arg-type]

    @classmethod
    def get_registry(cls) -> dict[str, type[Meta[Any]]]:
        """A new dict from registered class name to meta class."""
        return dict(Meta._registry)

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Change ``df`` in place from this meta's columns to its children's (nothing here)."""

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Change ``df`` in place from the children's columns back to this meta's (nothing here)."""

    @contextlib.contextmanager
    def unfold(self, df: pd.DataFrame) -> Iterator[pd.DataFrame]:
        """Convert ``df`` in place for the children on entry and revert it on exit; yields ``df`` itself."""
        self.convert_df_for_children(df)
        try:
            yield df
        finally:
            self.revert_df_from_children(df)

    def diagnostics(self) -> dict[str, object]:
        """Diagnostic information: class, name, row count and the children's diagnostics."""
        return {
            "class_name": type(self).__name__,
            "name": self.name,
            "num_rows": self.num_rows,
            "children": {child.name: child.diagnostics() for child in self.children},
        }
