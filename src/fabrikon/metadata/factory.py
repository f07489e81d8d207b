"""The metadata extractor: the table meta of a data frame, with a column meta chosen for every column."""

from __future__ import annotations

import json
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.base import Nominal, ValueMeta
from fabrikon.metadata.cressworth import DataFrameMeta
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.value.bool import Bool, IntegerBool
from fabrikon.metadata.value.categorical import FormattedString, String, infer_format
from fabrikon.metadata.value.continuous import Float, Integer
from fabrikon.metadata.value.datetime import DateTime, TimeDelta, looks_like_dates
from fabrikon.metadata.value.lumbrica import JSON
from fabrikon.metadata.value.ordinal import OrderedString
from fabrikon.util.typecheck import argument_type_error, typechecked

__all__ = ["MetaExtractor", "refuse_complex_numbers"]

# Text with at most this many distinct values is categorical whatever the number of rows.
CATEGORICAL_MAX_DISTINCT = 10


class MetaExtractor:
    """Builds the table meta of a data frame, choosing the meta of each column by what it holds.

    ``extract`` can be called on the class or on an instance. The rules, applied to the
    non-missing values of each column in this order:

    - Ordered pandas categorical of texts: ``OrderedString`` (the declared order).
      Other categoricals are judged by the values of their categories.
    - Booleans (``bool``, ``boolean`` or objects that are all True/False): ``Bool``.
    - Durations (``timedelta64``): ``TimeDelta``.
    - Datetimes, naive or with a time zone (held as naive UTC): ``DateTime``.
    - Nothing unhashable (lists, dicts as values): the plain ``ValueMeta`` (missing-value share only).
    - Constant columns (at most one distinct value) that are not text or booleans: ``Nominal``,
      a categorical meta, so the one value is reproduced exactly.
    - Integers (any integer dtype, also nullable): ``IntegerBool`` when the values are exactly
      0 and 1, else ``Integer``.
    - Floats: when every value is a whole number and some values are missing (an integer
      column with gaps), as integers above; otherwise ``Float``.
    - Objects holding numbers only: as integers or floats above.
    - Text:
        - every text a JSON object: ``JSON`` with the metas of its flattened members;
        - one distinct text: ``String``;
        - dates (with a year and a month, not digits alone) or times of day ("14:35",
          "02:35 PM") in one format: ``DateTime`` with that ``date_format``, which writes
          them as they are written (month and day names included, so they never become
          codes of random letters; numbers without leading zeros and names in capitals
          where every text writes them so);
        - at most 10 distinct texts, or at most one distinct text per two values
          (categorical text): ``String``;
        - mostly distinct texts that all follow one pattern containing digits (codes,
          identifiers, phone numbers, hexadecimal hashes as a hashing mask leaves them,
          addresses and product names whose words come from a small vocabulary):
          ``FormattedString`` with that ``pattern``, the shares of its words and the
          length every value shares, generated anew from them;
        - other (free) text: ``String``.
    - Anything else (mixed objects, bytes): ``Nominal``.

    ``annotations`` are annotation metas (``Person``, ``Bank``, ``Company``, ...) over
    columns of ``df``; each takes the table's metas of its columns as children and is
    applied to the table meta. ``associations`` are the table's association rules, extracted
    with it.
    """

    @classmethod
    @typechecked
    def extract(
        cls,
        df: pd.DataFrame,
        annotations: list[ValueMeta] | None = None,
        associations: list[Association] | None = None,
    ) -> DataFrameMeta:
        """The extracted table meta of ``df``.

        Args:
            df: The frame; it is not changed.
            annotations: Annotation metas over columns of ``df``.
            associations: Association rules over columns of ``df``.

        Raises:
            TypeError: ``df`` is not a DataFrame, a column label is not a text, or an
                argument is not a list.
            ValueError: column labels repeat, an annotation names a column ``df`` lacks, or
                a column holds complex numbers (their imaginary parts would be lost).
        """
        if not isinstance(df, pd.DataFrame):
            raise argument_type_error("df", "DataFrame", df)
        labels = list(df.columns)
        for label in labels:
            if type(label) is not str:
                raise TypeError(f"Column labels must be texts to be described; got {label!r} ({type(label).__name__})")
        if len(set(labels)) != len(labels):
            repeated = sorted({label for label in labels if labels.count(label) > 1})
            raise ValueError(f"Column labels must be unique to be described; repeated: {repeated}")
        children = [cls._column_meta(df[label]) for label in labels]
        df_meta = DataFrameMeta(name="df", children=children, associations=list(associations or []))
        for annotation in annotations or []:
            names = [child.name for child in annotation.children] or list(getattr(annotation, "column_keys", []))
            absent = [name for name in names if name not in df_meta]
            if absent:
                raise ValueError(f"Annotation {annotation!r} names columns that are not in the frame: {absent}")
            annotation.children = [df_meta[name] for name in names]
            df_meta.annotate(annotation)
        return df_meta.extract(df)

    @classmethod
    def _column_meta(cls, sr: pd.Series) -> ValueMeta:
        """The unextracted meta chosen for the column ``sr``."""
        name = sr.name
        if isinstance(sr.dtype, pd.CategoricalDtype):
            categories = sr.dtype.categories
            if sr.dtype.ordered and all(isinstance(c, str) for c in categories):
                return OrderedString(name)
            if categories.dtype.kind in "iu" and sr.isna().any():
                # Whole-number categories with gaps: a nullable integer keeps both.
                sr = sr.astype("Int64" if categories.dtype.kind == "i" else "UInt64")
            else:
                sr = sr.astype(categories.dtype if categories.dtype != object else object)
        dtype = sr.dtype
        if pd.api.types.is_complex_dtype(dtype) or (
            pd.api.types.is_object_dtype(dtype)
            and pd.api.types.infer_dtype(sr, skipna=True) in ("complex", "mixed", "mixed-integer")
        ):
            refuse_complex_numbers(sr)
        if pd.api.types.is_bool_dtype(dtype):
            return Bool(name)
        if pd.api.types.is_timedelta64_dtype(dtype):
            return TimeDelta(name)
        if pd.api.types.is_datetime64_any_dtype(dtype):
            return DateTime(name)
        values = sr.dropna()
        try:
            n_distinct = values.nunique()
        except TypeError:
            return ValueMeta(name)
        if pd.api.types.is_numeric_dtype(dtype):
            return cls._numeric_meta(name, values, n_distinct, has_missing=len(values) < len(sr))
        kind = pd.api.types.infer_dtype(values, skipna=True)
        if kind == "boolean":
            return Bool(name)
        if kind in ("integer", "floating", "mixed-integer-float", "decimal"):
            numbers = pd.to_numeric(values)
            return cls._numeric_meta(name, numbers, n_distinct, has_missing=len(values) < len(sr))
        if kind in ("datetime", "datetime64", "date"):
            return DateTime(name)
        if kind == "timedelta":
            return TimeDelta(name)
        if kind == "string":
            return cls._text_meta(sr, values, n_distinct)
        return Nominal(name)

    @staticmethod
    def _numeric_meta(name: str, values: pd.Series, n_distinct: int, has_missing: bool) -> ValueMeta:
        if n_distinct <= 1:
            return Nominal(name)
        numbers = values.to_numpy(dtype="float64", na_value=np.nan)
        whole = bool(np.all(np.isfinite(numbers) & (np.floor(numbers) == numbers)))
        integer = pd.api.types.is_integer_dtype(values.dtype) or (whole and has_missing)
        if not integer:
            return Float(name)
        if n_distinct == 2 and set(np.unique(numbers).tolist()) == {0.0, 1.0}:
            return IntegerBool(name)
        return Integer(name)

    @staticmethod
    def _text_meta(sr: pd.Series, values: pd.Series, n_distinct: int) -> ValueMeta:
        name = sr.name
        if _all_json_objects(values, name):
            try:
                return JSON.from_series(sr)
            except (ValueError, TypeError):
                pass
        if n_distinct <= 1:
            return String(name)
        date_format = looks_like_dates(values)
        if date_format is not None:
            return DateTime(name, date_format=date_format)
        if n_distinct <= CATEGORICAL_MAX_DISTINCT or n_distinct <= len(values) / 2:
            return String(name)
        found = infer_format(values)
        # A class of digits, decimal or hexadecimal (digits that every value shares are written as such).
        if found is not None and "[0-9" in found.pattern:
            return FormattedString(
                name,
                pattern=found.pattern,
                word_shares=found.word_shares or None,
                length=found.length,
                number_ranges=found.number_ranges,
            )
        return String(name)


def refuse_complex_numbers(sr: pd.Series) -> None:
    """Raise ``ValueError`` naming the column when ``sr`` holds a complex number.

    A complex number would be learned as its real part alone, its imaginary part lost
    without a word but numpy's warning. Only complex and object columns are looked at.
    """
    if not (pd.api.types.is_complex_dtype(sr.dtype) or pd.api.types.is_object_dtype(sr.dtype)):
        return
    if pd.api.types.is_complex_dtype(sr.dtype):
        found = sr.dropna()
    else:
        found = sr[[isinstance(value, complex | np.complexfloating) for value in sr]]
    if len(found):
        raise ValueError(
            "Column %.200r holds complex numbers (such as %.200r), which cannot be learned: only their real parts "
            "would be kept. Give the real and the imaginary parts as two columns" % (sr.name, complex(found.iloc[0]))
        )


def _all_json_objects(values: pd.Series, name: Any) -> bool:
    """Whether every text of ``values`` is a JSON object (and there is at least one).

    Raises:
        ValueError: a text is nested too deeply for the JSON reader; the column ``name`` is named.
    """
    if len(values) == 0:
        return False
    for text in values:
        if not text.lstrip().startswith("{"):
            return False
        try:
            parsed: Any = json.loads(text)
        except ValueError:
            return False
        except RecursionError:
            raise ValueError("Column %.200r holds a JSON text nested too deeply to read" % (name,)) from None
        if type(parsed) is not dict:
            return False
    return True
