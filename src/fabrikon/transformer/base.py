"""The transformer protocol: the base ``Transformer``, chains of steps and bags of independent children.

A transformer turns columns of a data frame into the form a model learns from and,
where it can, back again. Every transformer has a ``name`` (the column it works on,
or a label for a whole-table transformer), a fitted flag, ``fit``, ``transform``,
``inverse_transform`` and ``fit_transform``, and names the columns it reads
(``in_columns``) and leaves for the model (``out_columns``).

``SequentialTransformer`` runs steps one after the other on the same column;
``BagOfTransformers`` holds independent children, typically one chain per column.
Transformers save themselves as plain dicts (``to_dict``) that carry their class name
under "class_name"; ``Transformer.from_dict`` rebuilds them through the registry of
transformer classes, never by importing a name read from a dict.
"""

from __future__ import annotations

import logging
from collections.abc import Iterator
from typing import Any, ClassVar, Self

import pandas as pd

from fabrikon.transformer.exceptions import NonInvertibleTransformError, TransformerNotFitError
from fabrikon.util.registry import Registry, UnknownClassError
from fabrikon.util.typecheck import argument_value_error, check_type, typechecked

__all__ = [
    "Transformer",
    "SequentialTransformer",
    "BagOfTransformers",
    "UnknownTransformerClassError",
    "NonInvertibleTransformError",
    "TransformerNotFitError",
    "write_columns",
]

logger = logging.getLogger(__name__)

# The transformer layer's own modules that define transformer classes; imported on demand
# when a saved form names a class that is not registered yet. Masks sit a layer above and
# register themselves when fabrikon.privacy.masking is imported.
_TRANSFORMER_MODULES = ("fabrikon.transformer.child", "fabrikon.transformer.tressaly")


def write_columns(df: pd.DataFrame, columns: pd.DataFrame) -> None:
    """Write the columns of ``columns`` (on ``df``'s index) into ``df`` itself, by their names.

    A column that ``df`` holds is replaced where it stands; those it lacks are added after
    its last column, all in one step. Added one at a time, each would be inserted into a
    frame that the column transformers before have split into many blocks, which takes
    time on wide tables (pandas warns of it with a ``PerformanceWarning``).
    """
    new = [name for name in columns.columns if name not in df.columns]
    for name in columns.columns:
        if name not in new:
            df[name] = columns[name]
    if new:
        # pandas adds every missing column of a list given to ``loc`` in one step; each then
        # takes its values with their own dtype.
        df.loc[:, new] = columns[new]


class UnknownTransformerClassError(UnknownClassError):
    """A saved form names a transformer class that is not registered (or not of the expected kind)."""


class Transformer:
    """Base of every transformer.

    Args:
        name: The column the transformer works on; for a whole-table transformer, its label.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.

    The public ``fit``, ``transform`` and ``inverse_transform`` are the base's: ``fit``
    runs the class's ``_fit`` (its learning; the base learns nothing), then marks the
    transformer fitted and returns it; ``transform`` and ``inverse_transform`` first make
    sure the transformer can work (``_check_ready``: fitted, unless the class is
    ``usable_without_fit``), then run the class's ``_transform`` or ``_inverse_transform``.
    A class that defines no ``_inverse_transform`` cannot be inverted: the base raises
    ``NonInvertibleTransformError``.

    Every subclass is registered under its class name when it is defined. ``to_dict``
    writes "class_name", "name" and "fitted"; subclasses add their own state and read it
    back in ``_from_state``.
    """

    _registry: ClassVar[Registry[type[Transformer]]] = Registry(
        "transformer", UnknownTransformerClassError, "a saved form", _TRANSFORMER_MODULES
    )

    #: Whether ``transform`` and ``inverse_transform`` may run before ``fit``. Classes that
    #: learn nothing they need (or check their own state) set it true.
    usable_without_fit: ClassVar[bool] = False

    def __init_subclass__(cls, abstract: bool = False, **kwargs: Any) -> None:
        """Register the new transformer class under its name, unless it is declared ``abstract``."""
        super().__init_subclass__(**kwargs)
        if not abstract:
            Transformer._registry.register(cls)

    @typechecked
    def __init__(self, name: str) -> None:
        self.name = name
        self._fitted = False

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name})"

    def fit(self, df: pd.DataFrame) -> Self:
        """Learn from ``df`` (the class's ``_fit``), mark the transformer fitted and return it.

        A ``fit`` that fails leaves the fitted flag as it was.
        """
        self._fit(df)
        self._fitted = True
        return self

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn from ``df``; the base learns nothing."""

    def is_fitted(self) -> bool:
        """Whether ``fit`` has run (or the transformer was declared usable without it)."""
        return self._fitted

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Transform ``df`` and return the transformed frame (the class's ``_transform``).

        Raises:
            TransformerNotFitError: the transformer needs ``fit`` and has not been fitted.
        """
        if not self.usable_without_fit:
            self._check_ready()
        return self._transform(df, **kwargs)

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Undo ``transform`` (the class's ``_inverse_transform``).

        Raises:
            TransformerNotFitError: the transformer needs ``fit`` and has not been fitted.
            NonInvertibleTransformError: the transformer cannot be inverted.
        """
        if not self.usable_without_fit:
            self._check_ready()
        return self._inverse_transform(df, **kwargs)

    def fit_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Fit on ``df``, then return ``transform`` of it with the same keyword arguments."""
        self.fit(df)
        return self.transform(df, **kwargs)

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """The transformed frame; defined by every concrete transformer."""
        raise NotImplementedError(f"{type(self).__name__} does not define transform")

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """The frame with ``transform`` undone; this base raises ``NonInvertibleTransformError``."""
        raise NonInvertibleTransformError(f"{self!r} is not invertible.")

    def _inverse_in_chain(self, df: pd.DataFrame, previous: Transformer | None, **kwargs: Any) -> pd.DataFrame:
        """The inverse as a step of a chain whose step before it is ``previous`` (None for the first step).

        The base gives ``inverse_transform``. A step may instead hand ``previous`` its
        values in a form that spares work, where ``previous``'s inverse gives the same
        result from it.
        """
        return self.inverse_transform(df, **kwargs)

    def _check_ready(self) -> None:
        """Raise ``TransformerNotFitError`` while the transformer cannot work yet.

        The base asks for ``fit`` (or the fitted flag set directly); classes whose learned
        state can also be given (categories, a start date, edges) check that state instead.
        """
        if not self._fitted:
            raise TransformerNotFitError(f"{self!r} has not been fit.")

    @property
    def in_columns(self) -> list[str]:
        """The columns the transformer reads."""
        return [self.name]

    @property
    def out_columns(self) -> list[str]:
        """The columns the transformer leaves in the transformed frame for the model."""
        return [self.name]

    def __add__(self, other: object) -> BagOfTransformers:
        """A bag over the children of both operands (the operands themselves when they are not bags).

        The children are shared, not copied: fitting the sum fits the parts' children.
        The bag takes the left operand's name.
        """
        if not isinstance(other, Transformer):
            return NotImplemented
        return BagOfTransformers(name=self.name, transformers=[*_children_of(self), *_children_of(other)])

    # Saved form -----------------------------------------------------------------------

    @typechecked
    def to_dict(self) -> dict[str, Any]:
        """The plain dict form: "class_name", "name" and "fitted", extended by subclasses with their state."""
        return {"class_name": type(self).__name__, "name": self.name, "fitted": bool(self._fitted)}

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> Transformer:
        """Rebuild a transformer from its dict form, of the class named under "class_name".

        Called on ``Transformer`` it rebuilds any registered transformer; called on a
        subclass it accepts only that class or its subclasses.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            KeyError: "class_name" is missing.
            UnknownTransformerClassError: no transformer class of that name is registered,
                or the class found is not ``cls`` or a subclass of it.
        """
        check_type(d, "d", dict)
        # Masks name their class under "__class__" in their own saved form.
        target = cls.registered_class(d["class_name"] if "class_name" in d or "__class__" not in d else d["__class__"])
        if target is not cls:
            return target.from_dict(d)
        transformer = cls._from_state(d)
        transformer._fitted = bool(d.get("fitted", False))
        return transformer

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> Transformer:
        """A new transformer of this class with the state of ``d`` (the fitted flag is set by ``from_dict``)."""
        return cls(name=d["name"])

    @classmethod
    def registered_class(cls, class_name: object) -> type[Transformer]:
        """The transformer class registered under ``class_name``; it must be ``cls`` or a subclass of it."""
        return Transformer._registry.lookup(class_name, cls)


def _saved_child(child: Transformer) -> dict[str, Any]:
    """A child's saved form, carrying its class name so that its parent can rebuild it.

    A child whose own saved form names no class (some masks) is wrapped as
    ``{"class_name": ..., "saved": <its form>}``, so its own ``from_dict`` gets its form unchanged.
    """
    d = child.to_dict()
    if "class_name" not in d and "__class__" not in d:
        d = {"class_name": type(child).__name__, "saved": d}
    return d


def _child_from_saved(d: Any) -> Transformer:
    """Rebuild a child from what :func:`_saved_child` wrote."""
    if type(d) is dict and set(d) == {"class_name", "saved"}:
        return Transformer.registered_class(d["class_name"]).from_dict(d["saved"])
    return Transformer.from_dict(d)


def _children_of(transformer: Transformer) -> list[Transformer]:
    if isinstance(transformer, BagOfTransformers):
        return list(transformer.transformers)
    return [transformer]


def _checked_children(transformers: list[Transformer] | None) -> list[Transformer]:
    children = list(transformers) if transformers is not None else []
    for i, child in enumerate(children):
        if not isinstance(child, Transformer):
            raise TypeError(
                "Argument 'transformers' must hold transformers, got %.200s at position %d" % (type(child).__name__, i)
            )
    return children


def _unique(names: list[str]) -> list[str]:
    return list(dict.fromkeys(names))


class _SavedChildren:
    """The saved form of a transformer made of others (its ``transformers``, steps or children)."""

    transformers: list[Transformer]

    @typechecked
    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus "transformers", the steps' (or children's) dict forms in order."""
        d = super().to_dict()  # type: ignore[misc]
        d["transformers"] = [_saved_child(child) for child in self.transformers]
        return d

    @classmethod
    def _children_from_dict(cls, d: dict[str, Any]) -> list[Transformer]:
        children = d.get("transformers") or []
        check_type(children, "transformers", list)
        return [_child_from_saved(child) for child in children]


class SequentialTransformer(_SavedChildren, Transformer):
    """Steps that run one after the other on the same column.

    Args:
        name: The column (or a label) of the chain.
        transformers: The steps, in order.

    Raises:
        TypeError: ``name`` is not a ``str``, ``transformers`` not a ``list`` (or None), or
            a step is not a ``Transformer``.

    ``fit`` fits each step on the frame as the steps before it transformed it (on a
    shallow copy: the caller's frame is not changed); ``transform`` applies the steps in
    order and ``inverse_transform`` their inverses in reverse order. Item access by
    position gives the steps. The chain itself needs no ``fit``: each step checks that
    it can work.
    """

    usable_without_fit = True

    @typechecked
    def __init__(self, name: str, transformers: list[Transformer] | None = None) -> None:
        super().__init__(name)
        self.transformers = _checked_children(transformers)

    def __getitem__(self, i: int) -> Transformer:
        return self.transformers[i]

    def __len__(self) -> int:
        return len(self.transformers)

    def __iter__(self) -> Iterator[Transformer]:
        return iter(self.transformers)

    def __repr__(self) -> str:
        steps = ", ".join(repr(step) for step in self.transformers)
        return f"{type(self).__name__}(name={self.name}, transformers=[{steps}])"

    def _fit(self, df: pd.DataFrame) -> None:
        """Fit the steps in order, each on the output of the steps before it."""
        work = df.copy(deep=False)
        last = len(self.transformers) - 1
        for i, step in enumerate(self.transformers):
            step.fit(work)
            if i < last:
                work = step.transform(work)

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Apply the steps in order, each to the frame the step before returned."""
        for step in self.transformers:
            df = step.transform(df, **kwargs)
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Apply the steps' inverses in reverse order, each to the frame the one before returned."""
        steps = self.transformers
        for i in range(len(steps) - 1, -1, -1):
            df = steps[i]._inverse_in_chain(df, steps[i - 1] if i > 0 else None, **kwargs)
        return df

    @property
    def in_columns(self) -> list[str]:
        """The columns read by the steps, each once, in order of first appearance."""
        return _unique([c for step in self.transformers for c in step.in_columns])

    @property
    def out_columns(self) -> list[str]:
        """The columns named by the steps' ``out_columns``, each once, in order of first appearance."""
        return _unique([c for step in self.transformers for c in step.out_columns])

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> SequentialTransformer:
        chain = cls.__new__(cls)
        SequentialTransformer.__init__(chain, d["name"], transformers=cls._children_from_dict(d))
        return chain


class BagOfTransformers(_SavedChildren, Transformer):
    """Independent children, applied one after the other to the frame.

    Args:
        name: The bag's label.
        transformers: The children, in order (None for none).

    Raises:
        TypeError: ``name`` is not a ``str``, ``transformers`` not a ``list`` (or None), or
            a child is not a ``Transformer``.

    Steps that must run in order on one column belong in one ``SequentialTransformer``,
    which is then one child of the bag. ``transform`` applies the children in order and
    ``inverse_transform`` their inverses in reverse order, always on the calling thread:
    the children share one frame, so running them at the same time could not give the
    result of the sequential run. ``max_workers`` is accepted and checked for callers
    that pass it; 1 and None behave alike. A child that cannot be inverted
    (``NonInvertibleTransformError``, for example a dropped column) is skipped by the
    inverse: its columns stay as the frame has them. The bag itself needs no ``fit``:
    each child checks that it can work.
    """

    usable_without_fit = True

    @typechecked
    def __init__(self, name: str, transformers: list[Transformer] | None = None) -> None:
        super().__init__(name)
        self.transformers = _checked_children(transformers)

    def __iter__(self) -> Iterator[Transformer]:
        return iter(self.transformers)

    def __len__(self) -> int:
        return len(self.transformers)

    def _fit(self, df: pd.DataFrame) -> None:
        """Fit every child on ``df``."""
        for child in self.transformers:
            child.fit(df)

    @typechecked
    def _transform(self, df: pd.DataFrame, max_workers: int | None = None, **kwargs: Any) -> pd.DataFrame:
        """Apply every child's ``transform`` in order, passing the further keyword arguments on.

        Raises:
            TypeError: ``max_workers`` is not an ``int`` or None.
            ValueError: ``max_workers`` is below 1.
        """
        _check_workers(max_workers)
        for child in self.transformers:
            df = child.transform(df, **kwargs)
        return df

    @typechecked
    def _inverse_transform(self, df: pd.DataFrame, max_workers: int | None = None, **kwargs: Any) -> pd.DataFrame:
        """Apply every child's ``inverse_transform`` in reverse order, passing the keyword arguments on.

        Raises:
            TypeError: ``max_workers`` is not an ``int`` or None.
            ValueError: ``max_workers`` is below 1.
        """
        _check_workers(max_workers)
        for child in reversed(self.transformers):
            try:
                df = child.inverse_transform(df, **kwargs)
            except NonInvertibleTransformError:
                # Class and column only: the text forms of some transformers hold learned values.
                logger.debug("%s of column %r cannot be inverted; left as it is", type(child).__name__, child.name)
        return df

    @property
    def in_columns(self) -> list[str]:
        """The children's ``in_columns`` joined in child order."""
        return [c for child in self.transformers for c in child.in_columns]

    @property
    def out_columns(self) -> list[str]:
        """The children's ``out_columns`` joined in child order."""
        return [c for child in self.transformers for c in child.out_columns]

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name}, transformers={len(self.transformers)})"

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> BagOfTransformers:
        return cls(name=d["name"], transformers=cls._children_from_dict(d))


def _check_workers(max_workers: int | None) -> None:
    if max_workers is not None and max_workers < 1:
        raise argument_value_error("max_workers", "be at least 1 or None", max_workers)
