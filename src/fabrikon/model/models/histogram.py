"""The histogram: the column model of a categorical column, drawing categories at their observed shares."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Generic

import numpy as np
import pandas as pd

from fabrikon.metadata import MetaNotExtractedError
from fabrikon.metadata.base import Nominal
from fabrikon.metadata.base.morlaine import NType
from fabrikon.model.base import DiscreteModel, SampleRequest, missing_series
from fabrikon.model.exceptions import ModelNotFittedError

__all__ = ["Histogram"]


class Histogram(DiscreteModel[Nominal, NType], Generic[NType]):
    """A categorical column model: each category is drawn with the share it had among the non-missing values.

    Args:
        meta: The column's categorical meta.

    ``_probabilities`` maps each category (in the order of ``categories``, then values
    seen outside them) to its share; it is None until the model is fitted and is saved
    as "probabilities". Sampled values have the meta's dtype.
    """

    config_meta = Nominal

    def __init__(self, meta: Nominal) -> None:
        super().__init__(meta=meta)
        self._probabilities: dict[Any, float] | None = None

    def _values(self, df: pd.DataFrame) -> pd.Series:
        """The non-missing values of the column, in the meta's dtype where it has one."""
        values = df[self.name].dropna()
        dtype = self._meta.dtype
        if dtype != "object" and values.dtype != dtype:
            values = pd.Series(np.asarray(values).astype(dtype), index=values.index, name=values.name)
        return values

    def _counts(self, df: pd.DataFrame) -> dict[Any, int]:
        counts = self._values(df).value_counts(sort=False)
        return dict(zip(counts.index.to_numpy(), counts.to_numpy().tolist()))

    def _set_counts(self, counts: Mapping[Any, float]) -> None:
        """Turn counts by value into probabilities, keyed by the categories first, then by unseen values."""
        try:
            keys = list(self.categories)
        except (MetaNotExtractedError, ModelNotFittedError):  # no categories: the values seen are the categories
            keys = []
        remaining = dict(counts)
        weights = {key: float(remaining.pop(key, 0)) for key in keys}
        weights.update({key: float(count) for key, count in remaining.items()})
        total = sum(weights.values())
        self._probabilities = {key: (w / total if total > 0 else 0.0) for key, w in weights.items()}

    def fit(self, df: pd.DataFrame) -> Histogram[NType]:
        """Learn the share of every category among the non-missing values of the column.

        Returns:
            The model itself.
        """
        super().fit(df)
        self._set_counts(self._counts(df))
        return self

    def update_model(self, df: pd.DataFrame) -> Histogram[NType]:
        """Add the rows of ``df`` to what was learned; an unfitted model is fitted on them.

        Returns:
            The model itself.
        """
        if self._probabilities is None:
            super().update_model(df)
            return self.fit(df)
        previous = (self._meta.num_rows or 0) * (1.0 - (self.nan_freq or 0.0))
        super().update_model(df)
        counts: dict[Any, float] = {key: p * previous for key, p in self._probabilities.items()}
        for key, count in self._counts(df).items():
            counts[key] = counts.get(key, 0.0) + count
        self._set_counts(counts)
        return self

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """Draw ``n`` categories at their learned shares, within the association rules that bind the column.

        A rule's columns found in ``conditions`` (those sampled before, or given) fix the
        combinations a row may take: each row draws among the categories seen with its
        values, at their learned shares (evenly where those are all zero). A column that
        held no value at all when fitted yields missing values only.

        Returns:
            A frame of one column named after the model, rows labelled 0 to ``n`` - 1.

        Raises:
            ModelNotFittedError: the model has not been fitted.
            TypeError: ``n`` is not an int or ``associations`` not a list.
            ValueError: ``n`` is negative.
        """
        n, produce_nans, conditions, associations = request
        if self._probabilities is None:
            raise ModelNotFittedError(f"Model ({self.name}) not fitted")
        keys = list(self._probabilities)
        weights = np.array([self._probabilities[key] for key in keys], dtype=np.float64)
        dtype = object if self._meta.dtype == "object" else self._meta.dtype
        if len(keys) == 0 or not weights.sum() > 0:
            return missing_series(self.name, n, self._meta.dtype).to_frame()
        values = np.empty(len(keys), dtype=dtype)
        values[:] = keys
        rules = [rule for rule in associations or [] if self.name in rule.associations]
        if rules:
            drawn = values[self._draw_within_rules(keys, weights, n, conditions, rules)]
        else:
            drawn = values[self._rng.choice(len(keys), size=n, p=weights / weights.sum())]
        sr = pd.Series(drawn, name=self.name)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()

    def _draw_within_rules(
        self, keys: list[Any], weights: np.ndarray, n: int, conditions: pd.DataFrame | None, rules: list
    ) -> np.ndarray:
        """Positions in ``keys`` of ``n`` draws, each row limited to the categories its rule allows.

        A column is bound by one rule at most (``Association._validate_association_rules``).

        Raises:
            ValueError: a row's known values were never seen together with any category of the column.
        """
        rows = pd.DataFrame(index=pd.RangeIndex(n)) if conditions is None else conditions.reset_index(drop=True)
        categories, groups, allowed = rules[0].allowed_categories(self.name, rows.iloc[:n])
        position = {key: index for index, key in enumerate(keys)}
        # Values outside the rule's categories were never seen with the other columns.
        in_rule = np.zeros((len(allowed), len(keys)), dtype=bool)
        for column, category in enumerate(categories):
            index = position.get(category)
            if index is not None:
                in_rule[:, index] = allowed[:, column]
        drawn = np.empty(n, dtype=np.int64)
        for group in range(len(in_rule)):
            members = np.flatnonzero(groups == group)
            if len(members) == 0:
                continue
            if not in_rule[group].any():
                known = rows.iloc[int(members[0])].to_dict()
                raise ValueError(
                    f"No category of the column '{self.name}' was seen together with the values {known!r} that "
                    "its association rule fixes for a row; learn the rule's columns together or drop the rule."
                )
            cell_weights = np.where(in_rule[group], weights, 0.0)
            if not cell_weights.sum() > 0:  # allowed categories that all had a zero share are drawn evenly
                cell_weights = in_rule[group].astype(np.float64)
            drawn[members] = self._rng.choice(len(keys), size=len(members), p=cell_weights / cell_weights.sum())
        return drawn

    def plot(self, ax: Any = None, **kwargs: Any) -> Any:
        """Draw the share of every category as bars on ``ax`` (a new 7 x 4 inch figure when None).

        Returns:
            The figure of the axes.

        Raises:
            ModelNotFittedError: the model has not been fitted.
        """
        import matplotlib.pyplot as plt

        if self._probabilities is None:
            raise ModelNotFittedError(f"Model ({self.name}) not fitted")
        if ax is None:
            fig, ax = plt.subplots(figsize=(7, 4))
        else:
            fig = ax.get_figure()
        labels = [str(key) for key in self._probabilities]
        ax.bar(labels, list(self._probabilities.values()), **kwargs)
        ax.set_xlabel(self.name)
        ax.set_ylabel("probability")
        ax.tick_params(axis="x", labelrotation=90)
        return fig

    def get_weights(self) -> dict[str, object]:
        """{"probabilities": category -> share, or None while unfitted}."""
        return {"probabilities": None if self._probabilities is None else dict(self._probabilities)}

    def _set_weights(self, d: Mapping[str, object]) -> None:
        probabilities = d.get("probabilities")
        if probabilities is not None and not isinstance(probabilities, dict):
            raise TypeError(
                "Expected the 'probabilities' of a histogram dict to be a dict, got %.200s"
                % type(probabilities).__name__
            )
        self._probabilities = None if probabilities is None else {k: float(v) for k, v in probabilities.items()}
        self._fitted = self._probabilities is not None
