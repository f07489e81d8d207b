"""Registries of classes by name: how a saved form finds the class that rebuilds it.

A saved form names its class (under "class_name"); the family's ``Registry`` turns that
name back into the class, never by importing a name read from a file. Each family
(metas, models, transformers, value layers, networks) keeps one registry, filled when
its classes are defined, and raises its own subclass of ``UnknownClassError`` for a name
it does not know. Two different classes of one family may not share a name; bases that
are never saved themselves are declared abstract by their family and stay out.
"""

from __future__ import annotations

import importlib
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, Generic, TypeVar

from fabrikon.util.typecheck import typechecked

__all__ = ["Registry", "UnknownClassError", "DuplicateClassNameError"]

T = TypeVar("T")


class UnknownClassError(ValueError):
    """A saved form names a class that is not registered (or not of the expected kind)."""


class DuplicateClassNameError(ValueError):
    """A second, different class was registered under a name its family already holds."""


def _qualified(obj: Any) -> str:
    return f"{getattr(obj, '__module__', '?')}.{getattr(obj, '__qualname__', repr(obj))}"


class Registry(Mapping[str, T], Generic[T]):
    """The classes of one family by name; read as a mapping from name to class.

    Args:
        family: The family's name in messages ("meta", "model", ...).
        error: The family's ``UnknownClassError`` subclass, raised by ``lookup``.
        where: Where names are read from, for messages ("a saved form").
        modules: Modules of the package that define classes of the family; imported on
            the first lookup of a name that is not registered yet.
    """

    @typechecked
    def __init__(
        self,
        family: str,
        error: type[Exception] = UnknownClassError,
        where: str = "a saved form",
        modules: Sequence[str] = (),
    ) -> None:
        self.family = family
        self.error = error
        self.where = where
        self._modules = tuple(modules)
        self._classes: dict[str, T] = {}

    def __getitem__(self, name: str) -> T:
        return self._classes[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._classes)

    def __len__(self) -> int:
        return len(self._classes)

    def __repr__(self) -> str:
        return f"Registry({self.family!r}, {len(self._classes)} classes)"

    @typechecked
    def register(self, cls: T, name: str | None = None) -> T:
        """Register ``cls`` under ``name`` (its class name when None) and return it.

        The same class again, or a class defined by the same module under the same
        qualified name (the module was loaded anew), replaces the entry.

        Raises:
            DuplicateClassNameError: another class is registered under that name; the
                first one stays.
        """
        key = cls.__name__ if name is None else name  # type: ignore[attr-defined]
        known = self._classes.get(key)
        if known is not None and known is not cls and _qualified(known) != _qualified(cls):
            raise DuplicateClassNameError(
                "A %s class is already registered under the name %.200r (%.200s); refusing %.200s"
                % (self.family, key, _qualified(known), _qualified(cls))
            )
        self._classes[key] = cls
        return cls

    def lookup(self, name: object, base: type | None = None) -> T:
        """The class registered under ``name``; with ``base``, it must be ``base`` or a subclass of it.

        Raises:
            UnknownClassError (the family's subclass): no class is registered under
                ``name``, or the class found is not a ``base``.
        """
        found = self._classes.get(name) if isinstance(name, str) else None
        if found is None and isinstance(name, str) and self._modules:
            for module in self._modules:
                importlib.import_module(module)
            found = self._classes.get(name)
        if found is None:
            raise self.error(
                "Unknown %s class name %.200r in %s; expected one of: %s"
                % (self.family, name, self.where, ", ".join(sorted(self._classes)))
            )
        if base is not None and not (isinstance(found, type) and issubclass(found, base)):
            raise self.error(
                "%s class %.200r of %s is not a %.200s" % (self.family.capitalize(), name, self.where, base.__name__)
            )
        return found
