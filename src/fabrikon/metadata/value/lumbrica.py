"""Column meta of JSON texts holding objects: flattened into one column per member, and rebuilt exactly.

A column named js whose objects hold a member a and a member b holding an object with
the members c and d flattens into the columns js.a, js.b.c and js.b.d; the children of
the ``JSON`` meta are the column metas of these flattened columns. Rebuilding puts
every value back under its key path, so the objects come back with the same structure;
members whose value is missing (absent or null) are left out, and a row whose members
are all missing, or whose cell was missing, comes back missing.
"""

from __future__ import annotations

import datetime
import json
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.base import Nominal
from fabrikon.metadata.exceptions import MetaNotExtractedError
from fabrikon.metadata.missing import is_missing
from fabrikon.util.typecheck import typechecked

__all__ = ["JSON"]


def _json_default(value: Any) -> Any:
    """Plain forms of the numpy and pandas values that the JSON writer does not know."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, datetime.date | datetime.time):
        return value.isoformat()
    if isinstance(value, pd.Timedelta):
        return str(value)
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _set_path(obj: dict[str, Any], parts: list[str], value: Any) -> None:
    """Put ``value`` at the key path ``parts`` of ``obj``, creating the objects on the way.

    Where a key on the way already holds a plain value (keys with full stops make paths
    ambiguous), the rest of the path is kept as one dotted key at that level.
    """
    for i, part in enumerate(parts[:-1]):
        inner = obj.get(part)
        if inner is None:
            inner = obj[part] = {}
        elif not isinstance(inner, dict):
            obj[".".join(parts[i:])] = value
            return
        obj = inner
    obj[parts[-1]] = value


class JSON(Nominal[str, Nominal]):
    """Meta of a column of JSON texts that hold objects; its children describe the flattened members.

    Args:
        name: The column name.
        children: The metas of the flattened member columns (named column.key.key...).
        categories: The distinct JSON texts, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.

    Build one from data with ``from_series`` (a series of JSON texts) or ``from_dataframe``
    (the flattened columns).
    """

    dtype: str = "object"

    @property
    def params(self) -> dict[str, str]:
        """Each flattened column name mapped to the text "None"."""
        return {str(child.name): "None" for child in self.children}

    @property
    def labels(self) -> Sequence[str]:
        """The flattened column names; raises ``MetaNotExtractedError`` when there are none."""
        labels = list(self.keys())
        if not labels:
            raise MetaNotExtractedError
        return labels

    def extract(self, df: pd.DataFrame) -> JSON:
        """Extract the JSON texts as categories and the children from the flattened members."""
        super().extract(df)
        return self

    # --- flattening -----------------------------------------------------------------------

    @staticmethod
    def _is_dict(sr: pd.Series) -> bool:
        """Whether the first non-missing value of ``sr`` is an object (a dict)."""
        types = [type(value) for value in sr if not is_missing(value)]
        return bool(types) and types[0] is dict

    @staticmethod
    @typechecked
    def _unpack_json(name: str, col_index: int, df: pd.DataFrame) -> None:
        """Replace the column ``name`` of objects (at position ``col_index``) by one column per member, in place.

        Raises:
            ValueError: the column holds objects next to other values, or a member column
                name exists already.
        """
        rows: list[dict[Any, Any]] = []
        for value in df[name]:
            if is_missing(value):
                rows.append({})
            elif type(value) is dict:
                rows.append(value)
            else:
                raise ValueError(f"The member {name!r} holds objects next to other values; it cannot be flattened")
        keys = list(dict.fromkeys(key for row in rows for key in row))
        for j, key in enumerate(keys):
            values = pd.Series([row.get(key, np.nan) for row in rows], dtype=object).infer_objects()
            df.insert(col_index + j, f"{name}.{key}", values.to_numpy())
        df.drop(columns=[name], inplace=True)

    @staticmethod
    @typechecked
    def unpack_json(sr: pd.Series, name: str) -> pd.DataFrame | pd.Series:
        """The JSON texts of ``sr`` flattened into one column per member, named ``name``.key.key...

        Missing cells (and JSON nulls) give rows of missing values. ``sr`` itself is
        returned unchanged when a non-missing value is not a text or a text does not
        hold an object (a number, a string, a non-empty array).

        Raises:
            ValueError: a text is not valid JSON or is nested too deeply to read, or the
                flattened names collide.
        """
        rows: list[dict[str, Any]] = []
        for value in sr:
            if is_missing(value):
                rows.append({})
                continue
            if not isinstance(value, str):
                return sr
            try:
                parsed = json.loads(value)
            except RecursionError:
                raise ValueError("Column %.200r holds a JSON text nested too deeply to read" % (name,)) from None
            if parsed is None or parsed == []:
                rows.append({})
            elif type(parsed) is dict:
                rows.append(parsed)
            else:
                return sr
        keys = list(dict.fromkeys(key for row in rows for key in row))
        positions = pd.RangeIndex(len(rows))
        flat = pd.DataFrame(
            {f"{name}.{key}": pd.Series([row.get(key, np.nan) for row in rows], dtype=object) for key in keys},
            index=positions,
        ).infer_objects()
        flat.index = sr.index
        i = 0
        while i < flat.shape[1]:
            column = flat.columns[i]
            if JSON._is_dict(flat[column]):
                JSON._unpack_json(column, i, flat)
            else:
                i += 1
        return flat

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Replace the JSON column of ``df`` (in place) by one column per child, in the children's order.

        Each column is converted to its child's pandas dtype; a member that the frame's
        objects never hold gives a column of missing values. All columns are built before
        the frame is changed.

        Raises:
            KeyError: ``df`` has no column of the meta's name.
            ValueError: the column does not hold JSON objects, or a child's name is a column of ``df`` already.
        """
        position = df.columns.get_loc(self.name)
        flat = JSON.unpack_json(df[self.name], self.name)
        if not isinstance(flat, pd.DataFrame):
            raise ValueError(f"Column {self.name!r} does not hold JSON objects")
        columns = {}
        for child in self.children:
            if child.name in df.columns:
                raise ValueError(f"cannot insert {child.name}, already exists")
            column = flat[child.name] if child.name in flat.columns else pd.Series(np.nan, index=flat.index)
            columns[child.name] = column.astype(child.pd_dtype).array
        df.drop(columns=[self.name], inplace=True)
        for i, (key, values) in enumerate(columns.items()):
            df.insert(position + i, key, values)

    @classmethod
    def from_series(cls, sr: pd.Series) -> JSON:
        """A meta whose children are the metas the extractor chooses for the flattened members of ``sr``.

        Raises:
            ValueError: ``sr`` does not hold JSON objects.
        """
        from fabrikon.metadata.factory import MetaExtractor

        name = str(sr.name)
        flat = cls.unpack_json(sr, name)
        if not isinstance(flat, pd.DataFrame):
            raise ValueError(f"Column {name!r} does not hold JSON objects")
        df_meta = MetaExtractor().extract(flat)
        return cls(name=name, children=df_meta.children)  # type: ignore[arg-type]  # extracted column metas are typed as the base ValueMeta

    @classmethod
    @typechecked
    def from_dataframe(cls, name: str, df: pd.DataFrame) -> JSON:
        """A meta over the flattened columns of ``df`` whose names begin with ``name`` followed by a full stop."""
        from fabrikon.metadata.factory import MetaExtractor

        columns = [column for column in df.columns if str(column).startswith(f"{name}.")]
        df_meta = MetaExtractor().extract(df[columns])
        return cls(name=name, children=df_meta.children)  # type: ignore[arg-type]  # extracted column metas are typed as the base ValueMeta

    # --- rebuilding -------------------------------------------------------------------------

    @staticmethod
    @typechecked
    def _get_dict(columns: list, key_index: int) -> dict:
        """The dotted names of ``columns`` grouped by their first ``key_index`` + 1 parts.

        Each group maps to its distinct members (the first ``key_index`` + 2 parts). One
        name with at most ``key_index`` parts makes the whole result empty.
        """
        groups: dict[str, list[str]] = {}
        for parts in (column.split(".") for column in columns):
            if len(parts) <= key_index:
                return {}
            group = ".".join(parts[: key_index + 1])
            groups.setdefault(group, []).append(".".join(parts[: key_index + 2]))
        return {group: list(dict.fromkeys(members)) for group, members in groups.items()}

    @staticmethod
    @typechecked
    def repack_json(df: pd.DataFrame, keys: list, key_index: int = 0) -> None:
        """Pack the columns below each key of ``keys`` into one column of objects named by the key, in place.

        Every value goes to its key path below the key, so nested objects are rebuilt at
        every depth (``key_index``, the level of the keys, does not change the result). A
        row whose members are all missing gets ``pd.NA``. A key that is itself a column
        (possible only with keys that contain full stops) is left unpacked.
        """
        for key in keys:
            prefix = f"{key}."
            columns = [column for column in df.columns if str(column).startswith(prefix)]
            if not columns or key in df.columns:
                continue
            paths = [column[len(prefix) :].split(".") for column in columns]
            packed = []
            for record in df[columns].to_dict("records"):
                obj: dict[str, Any] = {}
                for column, parts in zip(columns, paths):
                    value = record[column]
                    if not is_missing(value):
                        _set_path(obj, parts, value)
                packed.append(obj if obj else pd.NA)
            position = df.columns.get_loc(columns[0])
            df.drop(columns=columns, inplace=True)
            df.insert(position, key, pd.Series(packed, dtype=object).to_numpy())

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Replace the child columns of ``df`` (in place) by the column of JSON texts, where the first stood.

        Every value is put back under its key path; missing members are left out and a
        row without any member comes back missing. The texts are built before the frame
        is changed.

        Raises:
            IndexError: the meta has no children.
            KeyError: a child column is missing from ``df``.
            ValueError: ``df`` already holds a column of the meta's name.
            TypeError: a value cannot be written as JSON.
        """
        keys = list(self.keys())
        first = keys[0]
        position = df.columns.get_loc(first)
        if self.name in df.columns:
            raise ValueError(f"cannot insert {self.name}, already exists")
        absent = [key for key in keys if key not in df.columns]
        if absent:
            raise KeyError(absent)
        skip = len(self.name) + 1
        work = df[keys].copy()
        work.columns = [str(key)[skip:] for key in keys]
        tops = [key for key in JSON._get_dict(list(work.columns), 0) if any(c.startswith(f"{key}.") for c in work)]
        JSON.repack_json(work, tops, 0)
        texts = np.empty(len(df), dtype=object)
        for row, record in enumerate(work.to_dict("records")):
            obj = {key: value for key, value in record.items() if not is_missing(value)}
            texts[row] = json.dumps(obj, default=_json_default) if obj else np.nan
        before = sum(1 for i in range(position) if df.columns[i] not in keys)
        df.drop(columns=keys, inplace=True)
        df.insert(before, self.name, texts)

    # --- saved form -------------------------------------------------------------------------

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of a categorical meta plus "labels" (each flattened column name to "None")."""
        d = super().to_dict()
        d.update(labels=self.params)
        return d
