"""Binning of one continuous or date-time column: each value is replaced by the bin that holds it.

The edges are learned once: equal-width bins (pandas ``cut``) or equal-frequency bins
(pandas ``qcut``) over the values without their outer tails, after which the two outer
edges are moved out to the minimum and maximum of the whole column, so that the tails
fall into the outer bins. The binning cannot be inverted.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from fabrikon.transformer.base import Transformer
from fabrikon.util.saved import plain_list
from fabrikon.util.typecheck import typechecked

__all__ = ["BinningTransformer"]


def _percentile_bounds(clean: pd.Series, p: float) -> tuple[Any, Any]:
    if pd.api.types.is_datetime64_any_dtype(clean.dtype):
        nanos = clean.astype("int64").to_numpy()
        lower, upper = np.percentile(nanos, [p, 100.0 - p])
        return pd.Timestamp(int(round(lower)), tz=clean.dt.tz), pd.Timestamp(int(round(upper)), tz=clean.dt.tz)
    lower, upper = np.percentile(clean.to_numpy(), [p, 100.0 - p])
    return lower, upper


def _widening(low: Any, high: Any) -> Any:
    """How far an outer edge moves out past the fitted extreme: 0.1 % of the range, as pandas ``cut`` widens."""
    if isinstance(low, pd.Timestamp):
        return max((high - low) * 0.001, pd.Timedelta(1, "ns"))
    span = float(high) - float(low)
    return span * 0.001 if span > 0 else max(abs(float(low)) * 0.001, 0.001)


class BinningTransformer(Transformer):
    """Replaces the values of one column by their bins.

    Args:
        name: The column.
        bins: The number of bins asked of pandas.
        remove_outliers: The share of values, split equally between both ends, set aside
            before the edges are computed; None or 0.0 sets nothing aside.
        quantile_based: Equal-frequency edges (``qcut``) instead of equal-width ones (``cut``).
        **kwargs: Further keyword arguments of pandas ``cut`` (and of ``qcut`` at fit).

    Raises:
        TypeError: ``name`` is not exactly a ``str``, ``bins`` not exactly an ``int``, or
            ``remove_outliers`` neither None nor exactly a ``float``.

    The smallest and the largest value seen at fit lie inside the outer bins: the outer
    edge on the open side of the intervals (the lower one for numbers, which pandas
    closes on the right, the upper one for dates, closed on the left) lies 0.1 % of the
    range past the extreme. Values outside the fitted range, and missing values,
    transform to missing values.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        bins: int,
        remove_outliers: float | None = 0.1,
        quantile_based: bool = False,
        **kwargs: Any,
    ) -> None:
        super().__init__(name)
        self.bins = bins
        self.remove_outliers = remove_outliers
        self.quantile_based = quantile_based
        self.kwargs = kwargs
        self._bins: list[Any] | pd.IntervalIndex | None = None

    def __repr__(self) -> str:
        extra = ", ".join(f"{key}={value}" for key, value in self.kwargs.items())
        return (
            f"{type(self).__name__}(name={self.name}, bins={self.bins}, remove_outliers={self.remove_outliers}, "
            f"quantile_based={self.quantile_based}, {extra})"
        )

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the bin edges from the column."""
        column = df[self.name].copy()
        clean = column.dropna()
        if self.remove_outliers:
            p = self.remove_outliers * 100.0 / 2
            lower, upper = _percentile_bounds(clean, p)
            if lower == upper:
                lower, upper = clean.min(), clean.max()
            clean = clean[(lower <= clean) & (clean <= upper)]
        binning = pd.qcut if self.quantile_based else pd.cut
        _, edges = binning(clean, self.bins, retbins=True, **self.kwargs)
        edges = list(edges)
        low, high = column.min(), column.max()
        if isinstance(edges[0], pd.Timestamp):
            # Intervals closed on the left: the maximum needs an upper edge above it.
            edges[0], edges[-1] = low, high + _widening(low, high)
            self._bins = pd.IntervalIndex.from_breaks(edges, closed="left")
        elif self.kwargs.get("right", True):
            # Intervals closed on the right: the minimum needs a lower edge below it.
            edges[0], edges[-1] = low - _widening(low, high), high
            self._bins = edges
        else:
            edges[0], edges[-1] = low, high + _widening(low, high)
            self._bins = edges

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column by its bins (a categorical column of intervals); return ``df``."""
        df[self.name] = pd.cut(df[self.name], bins=self._bins, **self.kwargs)
        return df

    @property
    def edges(self) -> list[Any] | None:
        """The learned edges (None before ``fit``)."""
        if self._bins is None:
            return None
        if isinstance(self._bins, pd.IntervalIndex):
            return [*self._bins.left, self._bins.right[-1]]
        return list(self._bins)

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus the settings and the learned edges."""
        d = super().to_dict()
        d.update(
            bins=self.bins,
            remove_outliers=self.remove_outliers,
            quantile_based=self.quantile_based,
            kwargs=dict(self.kwargs),
            edges=None if self._bins is None else plain_list(self.edges),
            dates=isinstance(self._bins, pd.IntervalIndex),
        )
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> BinningTransformer:
        binning = cls(d["name"], d["bins"], d["remove_outliers"], d["quantile_based"], **(d.get("kwargs") or {}))
        edges = d.get("edges")
        if edges is not None:
            if d.get("dates"):
                binning._bins = pd.IntervalIndex.from_breaks(pd.to_datetime(edges), closed="left")
            else:
                binning._bins = [float(edge) for edge in edges]
        return binning
