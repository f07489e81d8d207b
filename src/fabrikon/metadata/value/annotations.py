"""Annotation metas: one meta for a group of columns that together describe one entity.

``Person``, ``Bank`` and ``Company`` each name the columns of their group by role
(``labels`` / ``params``) and hold the column metas of those columns as children. In a
table meta an annotation stands in the place of its columns (``DataFrameMeta.annotate``).
The annotation's own column holds, per row, the tuple of the group's values (missing
when every value of the row is missing); ``revert_df_from_children`` packs the group's
columns into it and ``convert_df_for_children`` unpacks it again, so nothing is lost
either way.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from operator import itemgetter
from typing import Any, ClassVar, TypeVar

import numpy as np
import pandas as pd

from fabrikon.metadata.base import Nominal, ValueMeta
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_type, typechecked

__all__ = [
    "Annotation",
    "PersonLabels",
    "BankLabels",
    "AddressLabels",
    "Person",
    "Bank",
    "Company",
    "Address",
    "COMPANY_LABELS",
]

COMPANY_LABELS = ("name", "suffix", "country", "full_name")


def _check_label_fields(labels: object) -> None:
    for field in dataclasses.fields(labels):  # type: ignore[arg-type]
        check_type(getattr(labels, field.name), field.name, str, optional=True)


@dataclasses.dataclass
class PersonLabels:
    """The column of each attribute of a person (None where the table has no such column)."""

    gender: str | None = None
    title: str | None = None
    firstname: str | None = None
    lastname: str | None = None
    fullname: str | None = None
    email: str | None = None
    username: str | None = None
    password: str | None = None
    mobile_number: str | None = None
    home_number: str | None = None
    work_number: str | None = None
    country: str | None = None

    def __post_init__(self) -> None:
        _check_label_fields(self)


@dataclasses.dataclass
class BankLabels:
    """The columns of the parts of a bank account: bank identifier, sort code and account number."""

    bic: str | None = None
    sort_code: str | None = None
    account: str | None = None

    def __post_init__(self) -> None:
        _check_label_fields(self)


@dataclasses.dataclass
class AddressLabels:
    """The column of each part of an address (None where the table has no such column)."""

    street: str | None = None
    city: str | None = None
    postcode: str | None = None
    country: str | None = None
    full_address: str | None = None

    def __post_init__(self) -> None:
        _check_label_fields(self)


class Annotation(Nominal[str, ValueMeta]):
    """Base of the annotation metas: a group of columns under one name.

    Subclasses give ``params``, the mapping from role label to column name; the group's
    columns (``column_keys``) are its values in order. The children are the column metas
    of those columns; the categories of an annotation are empty (its values are generated,
    not drawn from the data).

    Raises:
        ValueError: children are given whose names are not exactly the group's columns.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[str] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
    ) -> None:
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)
        self._check_children()

    @property
    def params(self) -> dict[str, str]:
        """Role label mapped to column name, for the roles the table has."""
        raise NotImplementedError

    @property
    def column_keys(self) -> list[str]:
        """The names of the group's columns, in role order."""
        return list(dict.fromkeys(self.params.values()))

    def _check_children(self) -> None:
        names = [child.name for child in self.children]
        if names and sorted(names) != sorted(self.column_keys):
            raise ValueError(
                f"The children of {self!r} ({names}) are not the columns its labels name ({self.column_keys})"
            )

    def _in_group_form(self, df: pd.DataFrame) -> bool:
        keys = self.column_keys
        return bool(keys) and all(key in df.columns for key in keys) and (self.name in keys or self.name not in df)

    def _own_frame(self, df: pd.DataFrame) -> pd.DataFrame:
        if not self._in_group_form(df):
            return df
        packed = df.copy(deep=False)
        self.revert_df_from_children(packed)
        return packed

    def extract(self, df: pd.DataFrame) -> Annotation:
        """Extract the share of rows whose whole group is missing, and the children from their columns.

        ``df`` may hold the group's columns or the annotation's own column.
        """
        if self._categories is None:
            self.categories = []
        super().extract(self._own_frame(df))
        return self

    def update_meta(self, df: pd.DataFrame) -> Annotation:
        """Update the share of missing rows, the row count and the children with the rows of ``df``."""
        ValueMeta.update_meta(self, self._own_frame(df))
        return self

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Replace the group's columns of ``df`` (in place) by the annotation's own column of value tuples."""
        keys = self.column_keys
        if not keys:
            return
        arrays = [df[key].to_numpy(dtype=object) for key in keys]
        packed = np.fromiter(zip(*arrays), dtype=object, count=len(df))
        # A row whose every value is missing (None, NaN, NaT, NA; containers never are) packs to NaN.
        packed[np.logical_and.reduce([pd.isna(values) for values in arrays])] = np.nan
        positions = [df.columns.get_loc(key) for key in keys]
        before = sum(1 for i in range(min(positions)) if df.columns[i] not in keys)
        df.drop(columns=keys, inplace=True)
        df.insert(before, self.name, packed)

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Replace the annotation's own column of ``df`` (in place) by the group's columns."""
        keys = self.column_keys
        if not keys:
            return
        packed = df[self.name].to_numpy(dtype=object)
        types = np.fromiter(map(type, packed), dtype=object, count=len(packed))
        is_tuple = np.equal(types, np.asarray(tuple, dtype=object))
        # NaN is a float; tuple subclasses are rare
        others = np.flatnonzero(~is_tuple & np.not_equal(types, np.asarray(float, dtype=object)))
        is_tuple[others] = [isinstance(v, tuple) for v in packed[others]]
        rows = np.flatnonzero(is_tuple)
        tuples = packed[rows]
        columns = {}
        for i, key in enumerate(keys):
            values = np.full(len(packed), np.nan, dtype=object)
            if len(rows):
                values[rows] = np.fromiter(map(itemgetter(i), tuples), dtype=object, count=len(rows))
            columns[key] = pd.Series(values, index=df.index, dtype=object).infer_objects()
        position = df.columns.get_loc(self.name)
        df.drop(columns=[self.name], inplace=True)
        for i, key in enumerate(keys):
            df.insert(position + i, key, columns[key])

    def __repr__(self) -> str:
        return f"<Annotation: {type(self).__name__}(name={self.name})>"


LabelledType = TypeVar("LabelledType", bound="_LabelledAnnotation")


class _LabelledAnnotation(Annotation):
    """An annotation whose columns are named by a labels record, one field a role.

    Subclasses name the record's dataclass in ``_labels_type`` and say in
    ``_has_locales`` whether they hold (and save) locales.
    """

    _labels_type: ClassVar[type]
    labels: Any  # an instance of the class's _labels_type
    _has_locales: ClassVar[bool] = True

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[str] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        labels: object = None,
        locales: list[str] | None = None,
    ) -> None:
        if labels is not None and not isinstance(labels, self._labels_type):
            raise argument_type_error("labels", self._labels_type.__name__, labels)
        self.labels = labels if labels is not None else self._labels_type()
        if self._has_locales:
            self.locales = locales
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)

    @property
    def params(self) -> dict[str, str]:
        """Role label mapped to column name, for the roles the table has."""
        return {key: value for key, value in dataclasses.asdict(self.labels).items() if value is not None}

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form: that of a categorical meta plus "labels" (and "locales" where the class has them)."""
        d = super().to_dict()
        d.update(labels=dataclasses.asdict(self.labels))
        if self._has_locales:
            d.update(locales=None if self.locales is None else list(self.locales))
        return d

    @classmethod
    @typechecked
    def from_dict(cls: type[LabelledType], d: dict[str, object]) -> LabelledType:
        """Rebuild the meta from its dict form."""
        kwargs = cls._saved_kwargs(d)
        labels = d.get("labels")
        kwargs.update(labels=None if labels is None else cls._labels_type(**labels))  # type: ignore[arg-type]
        if cls._has_locales:
            kwargs.update(locales=d.get("locales"))
        return cls(**kwargs)


class Person(_LabelledAnnotation):
    """A person described by several columns (names, e-mail, phone numbers, gender, country, ...).

    Args:
        name: The annotation's name.
        children: The column metas of the labelled columns (set by the extractor when None).
        categories: Not used by persons; empty once extracted.
        nan_freq: The share of rows whose person columns are all missing.
        num_rows: The number of rows seen.
        labels: The column of each attribute.
        locales: Locale codes (such as "en_GB") to generate persons for, or None.

    Raises:
        TypeError: an argument is not of its exact type.
    """

    _labels_type = PersonLabels


class Bank(_LabelledAnnotation):
    """Bank details described by up to three columns: bank identifier, sort code and account number.

    Args:
        name: The annotation's name.
        children: The column metas of the labelled columns (set by the extractor when None).
        categories: Not used; empty once extracted.
        nan_freq: The share of rows whose bank columns are all missing.
        num_rows: The number of rows seen.
        labels: The column of each part.
    """

    _labels_type = BankLabels
    _has_locales = False

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[str] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        labels: BankLabels | None = None,
    ) -> None:
        super().__init__(
            name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows, labels=labels
        )


class Company(Annotation):
    """A company described by up to four columns, named by the labels "name", "suffix", "country" and "full_name".

    Args:
        name: The annotation's name.
        children: The column metas of the labelled columns (set by the extractor when None).
        categories: Not used; empty once extracted.
        nan_freq: The share of rows whose company columns are all missing.
        num_rows: The number of rows seen.
        params: Label mapped to column name.
        locales: Locale codes to generate companies for, or None to follow the country column.

    Raises:
        TypeError: an argument is not of its exact type.
        ValueError: ``params`` holds a label other than the four above.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[str] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        params: dict[str, str] | None = None,
        locales: list[str] | None = None,
    ) -> None:
        params = dict(params) if params is not None else {}
        for label, column in params.items():
            if label not in COMPANY_LABELS:
                raise argument_value_error("params", "name only the labels %s" % list(COMPANY_LABELS), label)
            check_type(column, f"params[{label!r}]", str)
        self._params = params
        self.locales = locales
        super().__init__(name=name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)

    @property
    def params(self) -> dict[str, str]:
        """Label mapped to column name (a copy)."""
        return dict(self._params)

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form: that of a categorical meta plus "params" and "locales"."""
        d = super().to_dict()
        d.update(params=dict(self._params), locales=None if self.locales is None else list(self.locales))
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> Company:
        """Rebuild the meta from its dict form."""
        return cls(**cls._saved_kwargs(d), params=d.get("params"), locales=d.get("locales"))  # type: ignore[arg-type]


class Address(_LabelledAnnotation):
    """An address described by up to five columns: street, city, postcode, country and full address.

    Args:
        name: The annotation's name.
        children: The column metas of the labelled columns (set by the extractor when None).
        categories: Not used; empty once extracted.
        nan_freq: The share of rows whose address columns are all missing.
        num_rows: The number of rows seen.
        labels: The column of each part.
        locales: Locale codes (such as "en_GB") to generate addresses for, or None.

    Raises:
        TypeError: an argument is not of its exact type.
    """

    _labels_type = AddressLabels
