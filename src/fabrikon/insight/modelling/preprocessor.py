"""Turn a table into a frame of numbers that scikit-learn models accept.

``ModellingPreprocessor`` encodes every categorical column as one column of integer
labels or as 0/1 indicator columns, and standardises every continuous column (after
imputing its missing values where there are any). Which columns are which, and how many
categories a column has, comes from the table's column models.

Categories are compared in one canonical text form: a whole number reads the same
whether it comes from an integer column or from a float column with gaps ("1", not
"1.0"), and a missing value is the category "nan". So an original and a synthetic
table that hold the same categories in columns of different dtypes encode alike. Dates
and durations are standardised as seconds.
"""

from __future__ import annotations

import logging
import math
import numbers
from typing import Any

import numpy as np
import pandas as pd
import sklearn
from packaging.version import Version
from sklearn.impute import SimpleImputer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import LabelEncoder, OneHotEncoder, StandardScaler

from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.value import DateTime
from fabrikon.metadata.value.datetime import TimeDelta, parse_datetimes
from fabrikon.model import ContinuousModel, DataFrameModel, DiscreteModel
from fabrikon.model.factory import ModelFactory
from fabrikon.util.typecheck import argument_type_error, typechecked

__all__ = ["ModellingPreprocessor"]

logger = logging.getLogger(__name__)

#: The category of a missing value.
NAN_CATEGORY = "nan"

_NOT_FITTED = "Preprocessor has not been fit yet. Call 'fit()' before "
_SECOND = np.timedelta64(1, "s")


def _canonical_text(value: Any) -> str:
    """One text per category, whatever the column's dtype: whole numbers without a fraction."""
    if value is None or value is pd.NA or value is pd.NaT:
        return NAN_CATEGORY
    if isinstance(value, bool | np.bool_):
        return str(bool(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, float | np.floating):
        number = float(value)
        if math.isnan(number):
            return NAN_CATEGORY
        return str(int(number)) if number.is_integer() else repr(number)
    if isinstance(value, np.datetime64 | np.timedelta64) and np.isnat(value):
        return NAN_CATEGORY
    return str(value)


def _category_texts(sr: pd.Series) -> np.ndarray:
    """The column's values in canonical text form, missing values as "nan"."""
    return np.asarray([_canonical_text(value) for value in sr.astype(object)], dtype=object)


def _numbers(sr: pd.Series, model: ContinuousModel) -> np.ndarray:
    """The column as float64 numbers; dates and durations in seconds, anything unreadable missing."""
    meta = model.meta
    if pd.api.types.is_datetime64_any_dtype(sr.dtype) or (
        isinstance(meta, DateTime) and not pd.api.types.is_numeric_dtype(sr.dtype)
    ):
        dates = parse_datetimes(sr, meta.date_format if isinstance(meta, DateTime) else None)
        return ((dates - pd.Timestamp(0)) / _SECOND).to_numpy(dtype=np.float64, na_value=np.nan)
    if pd.api.types.is_timedelta64_dtype(sr.dtype) or (
        isinstance(meta, TimeDelta) and not pd.api.types.is_numeric_dtype(sr.dtype)
    ):
        durations = pd.to_timedelta(sr, errors="coerce")
        return (durations / _SECOND).to_numpy(dtype=np.float64, na_value=np.nan)
    return pd.to_numeric(sr, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)


class ModellingPreprocessor:
    """Encodes a table's columns as numbers for scikit-learn models.

    A categorical column (its model a ``DiscreteModel``) is label-encoded into one column
    of integers when it is the target or has more categories than the square root of
    the row count its meta was extracted from; otherwise it is one-hot encoded into
    int8 columns named "{column}_{category}", one per category but the first in sorted
    order. A continuous column (a ``ContinuousModel``) is standardised, after imputing
    the mean for missing values when its model reports any or the fitted data has any.

    Call ``fit`` once, then ``transform`` any number of times.

    Args:
        target: The name of the target column (always label-encoded when categorical), or None.
        df_model: The column models that decide the encoding; None to build them from
            the data at ``fit``.

    Attributes:
        target: As given.
        df_model: The column models, set by ``fit`` when None was given.
        column_encoders: Column name to its fitted scikit-learn encoder.
        columns_mapping: Column name to the names of its output columns.
        is_fitted: Whether ``fit`` has completed.

    Raises:
        TypeError: ``target`` is neither a str nor None, or ``df_model`` is not a ``DataFrameModel``.
    """

    @typechecked
    def __init__(self, target: str | None, df_model: DataFrameModel | None = None) -> None:
        if df_model is not None and not isinstance(df_model, DataFrameModel):
            raise argument_type_error("df_model", "DataFrameModel", df_model)
        self.target = target
        self.df_model = df_model
        self.column_encoders: dict[str, Any] = {}
        self.columns_mapping: dict[str, list[str]] = {}
        self.is_fitted = False
        # The categories each categorical column was fitted with, in canonical text form.
        self._categories: dict[str, list[str]] = {}

    @property
    def _categorical(self) -> list[DiscreteModel]:
        """The categorical column models, in the order of ``df_model``."""
        if self.df_model is None:
            return []
        return [model for model in self.df_model.values() if isinstance(model, DiscreteModel)]

    @property
    def _continuous(self) -> list[ContinuousModel]:
        """The continuous column models, in the order of ``df_model``."""
        if self.df_model is None:
            return []
        return [model for model in self.df_model.values() if isinstance(model, ContinuousModel)]

    def _label_encoded(self, model: DiscreteModel) -> bool:
        if self.target and self.target == model.name:
            return True
        return len(model.meta.categories) > math.sqrt(model.meta.num_rows)

    def _one_hot_names(self, name: str) -> list[str]:
        encoder = self.column_encoders[name]
        return [f"{name}_{category}" for category in encoder.categories_[0][1:]]

    def fit(self, data: pd.DataFrame) -> None:
        """Learn one encoder per column of ``data`` that the column models describe.

        A second call only logs "Preprocessor has already been fitted." and changes nothing.

        Raises:
            TypeError: ``data`` is not a DataFrame.
        """
        if not isinstance(data, pd.DataFrame):
            raise argument_type_error("data", "DataFrame", data)
        if self.is_fitted:
            logger.info("Preprocessor has already been fitted.")
            return
        if self.df_model is None:
            self.df_model = ModelFactory()(MetaExtractor.extract(data))

        for model in self._categorical:
            name = model.name
            if name not in data.columns:
                continue
            logger.debug("Preprocessing value '%s'...", name)
            texts = _category_texts(data[name])
            categories = sorted(set(texts.tolist()))
            if self._label_encoded(model):
                encoder: Any = LabelEncoder().fit(np.asarray(categories, dtype=object))
                names = [name]
            else:
                encoder = OneHotEncoder(categories=[np.asarray(categories, dtype=object)], drop="first", dtype=np.int8)
                if Version(sklearn.__version__) >= Version("1.2"):
                    encoder.set_params(sparse_output=False)
                else:  # pragma: no cover - older scikit-learn
                    encoder.set_params(sparse=False)
                encoder.fit(texts.reshape(-1, 1))
                names = [f"{name}_{category}" for category in encoder.categories_[0][1:]]
            self._categories[name] = categories
            self.column_encoders[name] = encoder
            self.columns_mapping[name] = names

        for model in self._continuous:
            name = model.name
            if name not in data.columns:
                continue
            logger.debug("Preprocessing value '%s'...", name)
            values = _numbers(data[name], model).reshape(-1, 1)
            if (model.nan_freq is not None and model.nan_freq > 0) or np.isnan(values).any():
                # An empty column keeps its place (filled with 0) instead of being dropped.
                encoder = Pipeline([("imputer", SimpleImputer(keep_empty_features=True)), ("scaler", StandardScaler())])
            else:
                encoder = StandardScaler()
            self.column_encoders[name] = encoder
            encoder.fit(values)
            self.columns_mapping[name] = [name]

        self.is_fitted = True

    def transform(self, data: pd.DataFrame) -> pd.DataFrame:
        """The encoded columns of ``data``: categorical ones first, then continuous ones.

        Returns:
            A new frame with the output columns of every column of ``data`` that the
            column models describe, rows numbered from 0; an empty frame when there is none.

        Raises:
            TypeError: ``data`` is not a DataFrame.
            ValueError: the preprocessor has not been fitted, or a categorical column holds
                a category that was not seen when it was fitted (naming the column and
                the categories).
            KeyError: a column that was absent from the data given to ``fit``.
        """
        if not isinstance(data, pd.DataFrame):
            raise argument_type_error("data", "DataFrame", data)
        if not self.is_fitted:
            raise ValueError(_NOT_FITTED + "calling 'transform()'")
        data = data.copy()
        blocks: list[np.ndarray] = []
        names: list[str] = []

        for model in self._categorical:
            name = model.name
            if name not in data.columns:
                continue
            texts = _category_texts(data[name])
            encoder = self.column_encoders[name]
            unknown = sorted(set(texts.tolist()) - set(self._categories[name]))
            if unknown:
                raise ValueError(
                    "Column '%.200s' holds categories not seen when the preprocessor was fitted: %.500s."
                    % (name, ", ".join(repr(category) for category in unknown))
                )
            if self._label_encoded(model):
                blocks.append(encoder.transform(texts).reshape(-1, 1))
                names.append(name)
            else:
                blocks.append(encoder.transform(texts.reshape(-1, 1)))
                names.extend(self._one_hot_names(name))

        for model in self._continuous:
            name = model.name
            if name not in data.columns:
                continue
            values = _numbers(data[name], model).reshape(-1, 1)
            blocks.append(self.column_encoders[name].transform(values))
            names.append(name)

        if not blocks or not names:
            return pd.DataFrame()
        return pd.DataFrame(np.hstack(blocks), columns=names)

    def fit_transform(self, data: pd.DataFrame) -> pd.DataFrame:
        """``fit`` on ``data`` (no change when already fitted), then ``transform`` it."""
        self.fit(data)
        return self.transform(data)

    @property
    def processed_columns(self) -> np.ndarray:
        """The names of all output columns, in the order ``transform`` gives them.

        An empty array of texts when the fit encoded no column.

        Raises:
            ValueError: the preprocessor has not been fitted.
        """
        if not self.is_fitted:
            raise ValueError(_NOT_FITTED + "accessing 'processed_columns'")
        if not self.columns_mapping:
            return np.array([], dtype=str)
        return np.concatenate(list(self.columns_mapping.values()))

    @classmethod
    @typechecked
    def preprocess(cls, data: pd.DataFrame, target: str | None, df_model: DataFrameModel | None = None) -> pd.DataFrame:
        """``fit_transform`` of ``data`` by a new preprocessor with ``target`` and ``df_model``."""
        return cls(target=target, df_model=df_model).fit_transform(data)
