"""The generic tree of column metas, one class per measurement level.

``ValueMeta`` describes one column by its name, row count and share of missing
values. Each level below allows one more kind of operation on the values:
``Nominal`` names them (categories), ``Ordinal`` orders them (``min``, ``max``),
``Affine`` subtracts them (a unit meta of the gaps between neighbouring values),
``Scale`` combines them linearly (``precision``) and ``Ring`` computes with them.
The concrete value types (whole numbers, floats, booleans, ...) fix the numpy dtype
of a level in the modules of ``fabrikon.metadata.value``.
"""

from __future__ import annotations

from collections.abc import Sequence
from functools import cmp_to_key
from typing import Any, Generic, Self, TypeVar, Union, cast

import numpy as np
import pandas as pd

from fabrikon.metadata.base.meta import Meta
from fabrikon.metadata.exceptions import MetaNotExtractedError
from fabrikon.util.typecheck import typechecked

# Value types admitted by each level: typing.Union objects (flattened), which TypeVar bounds and
# callers inspect with typing.get_args.
RTypes = Union[np.int64, np.float64]  # noqa: UP007
STypes = Union[np.timedelta64, RTypes]  # noqa: UP007
ATypes = Union[np.datetime64, STypes]  # noqa: UP007
OTypes = Union[str, np.bool_, ATypes]  # noqa: UP007
NTypes = OTypes
DTypes = NTypes

RType = TypeVar("RType", bound=RTypes)
SType = TypeVar("SType", bound=STypes)
AType = TypeVar("AType", bound=ATypes)
OType = TypeVar("OType", bound=OTypes)
NType = TypeVar("NType", bound=NTypes)
DType = TypeVar("DType", bound=DTypes, covariant=True)
ValueMetaType = TypeVar("ValueMetaType", bound="ValueMeta[DTypes, Any]", covariant=True)
NominalType = TypeVar("NominalType", bound="Nominal", covariant=True)
OrdinalType = TypeVar("OrdinalType", bound="Ordinal", covariant=True)
AffineType = TypeVar("AffineType", bound="Affine", covariant=True)
ScaleType = TypeVar("ScaleType", bound="Scale", covariant=True)
RingType = TypeVar("RingType", bound="Ring", covariant=True)
ConversionType = TypeVar("ConversionType", bound="ColumnConversion")


def _count_nans(df: pd.DataFrame, name: str) -> int:
    return int(df[name].isna().sum())


class ColumnConversion:
    """Mixin of the value metas that read their column as their own values before they extract or update.

    Put it before the meta's level among the bases; ``_convert`` gives the one-column
    frame of the meta's column read as its values, and that frame is what the level
    extracts from or updates with.
    """

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        raise NotImplementedError

    def extract(self: ConversionType, df: pd.DataFrame) -> ConversionType:
        """Extract from the column read as the meta's values; returns the meta itself."""
        super().extract(self._convert(df))  # type: ignore[misc]
        return self

    def update_meta(self: ConversionType, df: pd.DataFrame) -> ConversionType:
        """Update with the column read as the meta's values; returns the meta itself."""
        super().update_meta(self._convert(df))  # type: ignore[misc]
        return self


class ValueMeta(Meta[ValueMetaType], Generic[DType, ValueMetaType]):
    """Metadata of one column: its name, the rows seen and the share of missing values.

    Args:
        name: The column name.
        children: Child metas, if any.
        nan_freq: The share of missing values (a float) or None while not extracted.
        num_rows: The number of rows seen, or None.

    Raises:
        TypeError: an argument is not of exactly its annotated built-in type.
    """

    dtype: str = "object"
    pd_dtype: Any = "object"

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMetaType] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
    ) -> None:
        super().__init__(name=name, children=children, num_rows=num_rows)
        self._nan_freq = nan_freq

    @property
    def nan_freq(self) -> float:
        """The share of missing values; raises ``MetaNotExtractedError`` before extraction."""
        if self._nan_freq is None:
            raise MetaNotExtractedError(f"Meta for {self.name} has not been extracted. Please call meta.extract().")
        return self._nan_freq

    @nan_freq.setter
    def nan_freq(self, value_to_set: None | float | np.float64) -> None:
        if isinstance(value_to_set, np.float64):
            value_to_set = value_to_set.item()
        self._nan_freq = value_to_set

    def extract(self, df: pd.DataFrame):
        """Compute the share of missing values of the column (if unset), then extract the children."""
        if self._nan_freq is None:
            n = len(df)
            self.nan_freq = _count_nans(df, self.name) / n if n > 0 else 0.0
        return super().extract(df)

    def update_meta(self, df: pd.DataFrame):
        """Merge the rows of ``df`` into the row count and the share of missing values.

        A meta that was never extracted is extracted from ``df`` instead.
        """
        try:
            prev_num_rows = self.num_rows or 0
            prev_nan_freq = self.nan_freq
            super().update_meta(df)
            num_nans = _count_nans(df, self.name)
            num_rows = self.num_rows or 0
            if num_rows == 0:
                share = 0.0
            elif prev_nan_freq > 0:
                share = (num_nans + prev_nan_freq * prev_num_rows) / num_rows
            else:
                share = num_nans / num_rows
            self.nan_freq = float(share)
        except MetaNotExtractedError:
            self.extract(df)
        return self

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form: that of ``Meta`` plus "nan_freq" (None while not extracted)."""
        d = super().to_dict()
        d.update(nan_freq=None if self._nan_freq is None else float(self._nan_freq))
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> Self:
        """Rebuild a meta of the calling class from its dict form ("name" is required)."""
        return cls(**cls._saved_kwargs(d))

    @classmethod
    def _saved_kwargs(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The constructor's keyword arguments read from a dict form; each level adds what it saves."""
        return {
            "name": d["name"],
            "children": ValueMeta.children_from_dict(d),
            "num_rows": d.get("num_rows"),
            "nan_freq": d.get("nan_freq"),
        }

    def diagnostics(self) -> dict[str, object]:
        """Diagnostic information of the meta, with its share of missing values."""
        info = super().diagnostics()
        info["nan_freq"] = self._nan_freq
        return info

    def __repr__(self) -> str:
        return f"<Generic[{self.dtype}]: {type(self).__name__}(name={self.name})>"


class Nominal(ValueMeta[NType, ValueMetaType]):
    """A categorical column: values that can be named but not ordered.

    The categories are the distinct non-missing values of the column, held as the
    elements of a numpy array of the class's ``dtype``, sorted whenever they compare.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMetaType] | None = None,
        categories: Sequence[NType] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
    ) -> None:
        super().__init__(name=name, children=children, num_rows=num_rows, nan_freq=nan_freq)
        self._categories = categories

    @property
    def categories(self) -> Sequence[NType]:
        """A new list of the categories; raises ``MetaNotExtractedError`` before extraction."""
        if self._categories is None:
            raise MetaNotExtractedError(f"Meta '{self.name}' hasn't been extracted yet.")
        return list(self._categories)

    @categories.setter
    def categories(self, c: Sequence[NType]) -> None:
        self._categories = c

    def _category_values(self, df: pd.DataFrame) -> list[Any]:
        return list(np.array(df[self.name].dropna().unique(), dtype=self.dtype))

    def _try_sort_categories(self) -> None:
        categories = self.categories
        values = np.asarray(categories) if categories else None
        if values is not None and values.dtype.kind in "biufmM" and type(categories[0]) is type(values[0]):
            # numpy scalars of one kind: numpy sorts them in the order sorted() gives, without a
            # Python comparison per pair.
            self.categories = list(np.sort(values))
            return
        try:
            self.categories = sorted(categories)
        except TypeError:
            pass

    def extract(self: NominalType, df: pd.DataFrame) -> NominalType:
        """Fill the categories from the column when unset, then extract the levels above."""
        if self._categories is None:
            self.categories = self._category_values(df)
            self._try_sort_categories()
        super().extract(df)
        return self

    def update_meta(self: NominalType, df: pd.DataFrame) -> NominalType:
        """Update the share of missing values and add the values not seen before to the categories."""
        super().update_meta(df)
        new_values = self._category_values(df)
        current = self.categories
        if not set(new_values).issubset(current):
            # Known categories first, then the new ones in order of appearance.
            self.categories = list(dict.fromkeys([*current, *new_values]))
            self._try_sort_categories()
        return self

    def create_index(self, df: pd.DataFrame) -> pd.Index:
        """The meta's column of ``df`` as a categorical index over the meta's categories."""
        return pd.CategoricalIndex(df[self.name], categories=self.categories, name=self.name)

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form: that of ``ValueMeta`` plus "categories" (None while not extracted)."""
        d = super().to_dict()
        d.update(categories=None if self._categories is None else list(self._categories))
        return d

    @classmethod
    def _saved_kwargs(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The keyword arguments of ``ValueMeta`` plus "categories"."""
        return {**super()._saved_kwargs(d), "categories": d.get("categories")}

    def diagnostics(self) -> dict[str, object]:
        """Diagnostic information of the meta, with its number of categories."""
        info = super().diagnostics()
        info["num_categories"] = None if self._categories is None else len(self._categories)
        return info

    def __repr__(self) -> str:
        return f"<Nominal[{self.dtype}]: {type(self).__name__}(name={self.name})>"


class Ordinal(Nominal[OType, ValueMeta]):
    """A categorical column whose values can be ordered; categories are kept ascending.

    ``min`` and ``max`` are the first and last category. The order comes from
    ``less_than``, which subclasses may replace.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[OType] | None = None,
        nan_freq: float | None = None,
        min: OType | None = None,  # accepted for callers; read from the categories
        max: OType | None = None,
        num_rows: int | None = None,
    ) -> None:
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)

    def extract(self: OrdinalType, df: pd.DataFrame) -> OrdinalType:
        """Extract as a categorical meta, then put the categories in ascending order."""
        super().extract(df)
        self.categories = self.sort(self.categories)
        return self

    def update_meta(self: OrdinalType, df: pd.DataFrame) -> OrdinalType:
        """Update as a categorical meta, then put the categories in ascending order."""
        super().update_meta(df)
        self.categories = self.sort(self.categories)
        return self

    @property
    def min(self) -> OType | None:
        """The first category, or None when there are none."""
        categories = self.categories
        return categories[0] if len(categories) > 0 else None

    @property
    def max(self) -> OType | None:
        """The last category, or None when there are none."""
        categories = self.categories
        return categories[-1] if len(categories) > 0 else None

    def less_than(self, x: OType, y: OType) -> bool:
        """Whether ``x`` comes before ``y``."""
        return x < y  # type: ignore[operator]  # categories of one meta compare with each other

    def _predicate(self, x: Any, y: Any) -> int:
        if self.less_than(x, y):
            return 1
        if x == y:
            return 0
        return -1

    def sort(self, sr: Sequence[OType]) -> Sequence[OType]:
        """A new list of ``sr`` in ascending order (stable); an empty ``sr`` is returned itself."""
        if len(sr) == 0:
            return sr
        return sorted(sr, key=cmp_to_key(self._predicate), reverse=True)

    def __repr__(self) -> str:
        return f"<Ordinal[{self.dtype}]: {type(self).__name__}(name={self.name})>"


class Affine(Ordinal[AType], Generic[AType]):
    """A column whose values can be subtracted: dates, durations, numbers.

    The unit meta describes the gaps between neighbouring values: its categories are the
    distinct differences of the sorted values, ascending.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[AType] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        unit_meta: Scale | None = None,
    ) -> None:
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)
        self._unit_meta = unit_meta

    def _gaps(self, df: pd.DataFrame) -> list[Any]:
        unit_meta = cast(Scale, self._unit_meta)
        values = self._as_dtype(df[self.name].dropna()).to_numpy()
        return self._distinct_gaps(values, unit_meta.dtype)

    @staticmethod
    def _distinct_gaps(values: np.ndarray, dtype: str) -> list[Any]:
        if len(values) < 2:
            return []
        gaps = np.diff(np.sort(values))
        return list(np.array(pd.unique(gaps), dtype=dtype)) if len(gaps) else []

    def extract(self: AffineType, df: pd.DataFrame) -> AffineType:
        """Build the unit meta's categories from the gaps of the column, then extract the levels above."""
        if self._unit_meta is None:
            self._unit_meta = self._create_unit_meta()
        self._unit_meta.categories = self._sorted_gaps(self._gaps(df))
        super().extract(df)
        return self

    def update_meta(self: AffineType, df: pd.DataFrame) -> AffineType:
        """Merge the rows of ``df``; the unit meta gains the gaps of the merged values, kept ascending.

        Besides the gaps within ``df``, the gaps between neighbouring values of the merged
        categories are added, so that the smallest gap (the precision) stays true over all
        rows seen.
        """
        if self._unit_meta is None:
            self._unit_meta = self._create_unit_meta()
        unit_meta = self._unit_meta
        new_gaps = self._gaps(df)
        try:
            current = unit_meta.categories
        except MetaNotExtractedError:
            current = []
        super().update_meta(df)
        merged = self._distinct_gaps(np.asarray(self.categories, dtype=self._values_dtype()), unit_meta.dtype)
        union = list(dict.fromkeys([*current, *new_gaps, *merged]))
        if not set(union).issubset(current):
            unit_meta.categories = self._sorted_gaps(union)
        return self

    def _values_dtype(self) -> Any:
        return object if self.dtype == "object" else self.dtype

    def _sorted_gaps(self, gaps: list[Any]) -> list[Any]:
        if len(gaps) == 0:
            return gaps
        unit_meta = cast(Scale, self._unit_meta)
        dtype = object if unit_meta.dtype == "object" else unit_meta.dtype
        return list(np.sort(np.array(gaps, dtype=dtype)))

    def _as_dtype(self, sr: pd.Series) -> pd.Series:
        """``sr`` converted to the class's dtype (through numpy when pandas cannot hold the unit)."""
        try:
            return sr.astype(self.dtype)
        except (TypeError, ValueError):
            return pd.Series(sr.to_numpy().astype(self.dtype), index=sr.index, name=sr.name)

    def _create_unit_meta(self) -> Scale:
        inner: Scale[Any] = Scale(f"{self.name}''")
        return Scale(f"{self.name}'", unit_meta=inner)

    @property
    def unit_meta(self) -> Scale:
        """The meta of the gaps between neighbouring values; raises ``MetaNotExtractedError`` while unset."""
        if self._unit_meta is None:
            raise MetaNotExtractedError
        return self._unit_meta

    def __repr__(self) -> str:
        return f"<Affine[{self.dtype}]: {type(self).__name__}(name={self.name})>"

    def sort(self, sr: Sequence[AType]) -> Sequence[AType]:
        """A new list of ``sr`` sorted ascending by numpy; an empty ``sr`` is returned itself."""
        if len(sr) == 0:
            return sr
        return list(np.sort(np.array(sr, dtype=self._values_dtype())))

    def create_index(self, df: pd.DataFrame) -> pd.Index:
        """The meta's column of ``df`` as a plain index, in row order, named after the column."""
        return pd.Index(df[self.name], name=self.name)

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form: that of ``Nominal`` plus "unit_meta" (the unit meta's dict form, or None)."""
        d = super().to_dict()
        d.update(unit_meta=None if self._unit_meta is None else self._unit_meta.to_dict())
        return d

    @classmethod
    def _saved_kwargs(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The keyword arguments of ``Nominal`` plus "unit_meta", its chain rebuilt from its dict form."""
        unit_dict = d.get("unit_meta")
        unit_meta = None
        if unit_dict is not None:
            if not isinstance(unit_dict, dict):
                raise TypeError("Expected the 'unit_meta' of a meta dict to be a dict, got %.200s" % type(unit_dict))
            unit_meta = Scale.from_name_and_dict(unit_dict["class_name"], unit_dict)
        return {**super()._saved_kwargs(d), "unit_meta": unit_meta}


class Scale(Affine[SType], Generic[SType]):
    """Values in a vector space: durations, whole and floating-point numbers.

    The unit meta of a scale is of the scale's own class. ``precision`` is the smallest
    positive category (read on a unit meta: the resolution of the column).
    """

    _precision: SType | None = None

    def _create_unit_meta(self: ScaleType) -> ScaleType:
        meta_class = type(self)
        inner = meta_class(f"{self.name}''")
        return meta_class(f"{self.name}'", unit_meta=inner)

    def __repr__(self) -> str:
        return f"<Scale[{self.dtype}]: {type(self).__name__}(name={self.name})>"

    @property
    def precision(self) -> SType:
        """The first category above zero (in stored order); while there are no categories, the given precision.

        Raises:
            ValueError: the categories hold nothing above zero, or there are neither
                categories nor a given precision.
        """
        if self._categories is not None:
            zero = np.array(0, dtype=self._values_dtype())
            for category in self._categories:
                if category > zero:
                    return category
            raise ValueError
        if self._precision is not None:
            return self._precision
        raise ValueError

    @precision.setter
    def precision(self, x: SType) -> None:
        self._precision = x


class Ring(Scale[RType], Generic[RType]):
    """Plain numbers."""

    def __repr__(self) -> str:
        return f"<Ring[{self.dtype}]: {type(self).__name__}(name={self.name})>"
