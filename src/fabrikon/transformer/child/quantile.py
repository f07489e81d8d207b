"""Quantile scaling of one continuous column: values mapped through their empirical distribution.

The transformer learns up to ``n_quantiles`` quantiles of the column; a value is mapped
to its position in the empirical distribution (0 to 1, interpolated between the learned
quantiles) and, for the "normal" output, on to the standard normal scale. The inverse
runs the same maps backwards, so that it returns values within the fitted range.

A column of more values than quantiles gets most of its quantiles at evenly spaced
levels and a few at levels that halve the distance to either end, down to about one
value's share. The inverse interpolates linearly between quantiles, and with even
levels only, the outermost slice of a long-tailed column (a thousandth of the values,
from the last even quantile up to the largest value) would be filled evenly up to that
value: the synthetic column's spread grows by a half where a few values reach far out.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from scipy.special import ndtr, ndtri

from fabrikon.config.transformers import QuantileTransformerConfig
from fabrikon.transformer.base import Transformer
from fabrikon.transformer.exceptions import TransformerNotFitError
from fabrikon.util.typecheck import typechecked

__all__ = ["QuantileTransformer"]

# Positions at the very ends map to infinities on the normal scale; keep them inside.
_CLIP = 1e-7
_DISTRIBUTIONS = ("normal", "uniform")


def _levels(count: int, most: int) -> np.ndarray:
    """The levels (0 to 1, rising) at which the quantiles of ``count`` values are learned, at most ``most`` of them.

    Up to ``most`` values: one level per value. Beyond: the levels 2^-j and 1 - 2^-j
    finer than the even spacing, down to the last before one value's share, taken from
    the budget (at most half of it); the rest spaced evenly from 0 to 1.
    """
    if count <= most:
        return np.linspace(0.0, 1.0, count if count > 1 else 2)
    finest = int(np.floor(np.log2(count - 1)))
    tails = 2.0 ** -np.arange(int(np.floor(np.log2(max(most - 1, 1)))) + 1, finest + 1)
    tails = tails[: max(0, (most - 2) // 4)]  # at most half the budget over both ends
    even = np.linspace(0.0, 1.0, max(most - 2 * len(tails), min(most, 2)))
    return np.unique(np.concatenate([even, tails, 1.0 - tails]))


class QuantileTransformer(Transformer):
    """Maps one numeric column to a quantile-normalised scale and back.

    Args:
        name: The column.
        config: The quantile settings; None for the defaults.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
        ValueError: the configuration's ``output_distribution`` is neither "normal" nor
            "uniform", or its ``n_quantiles`` is below 1.

    ``transform`` writes float32 values and ``inverse_transform`` float64 values; missing
    values (and infinities) stay missing both ways. A column without values maps everything to the
    middle of the scale and back to 0.
    """

    @typechecked
    def __init__(self, name: str, config: QuantileTransformerConfig | None = None) -> None:
        super().__init__(name=name)
        if config is None:
            config = QuantileTransformerConfig()
        if config.output_distribution not in _DISTRIBUTIONS:
            given = config.output_distribution
            raise ValueError("'output_distribution' must be one of %s, got %.200r" % (", ".join(_DISTRIBUTIONS), given))
        if not isinstance(config.n_quantiles, int) or config.n_quantiles < 1:
            raise ValueError("'n_quantiles' must be a positive integer, got %.200r" % (config.n_quantiles,))
        self.n_quantiles = config.n_quantiles
        self.output_distribution = config.output_distribution
        self.quantiles: np.ndarray | None = None
        self.references: np.ndarray | None = None

    def __repr__(self) -> str:
        return (
            f'{type(self).__name__}(name="{self.name}", n_quantiles={self.n_quantiles}, '
            f'output_distribution="{self.output_distribution}")'
        )

    def _fit(self, df: pd.DataFrame) -> None:
        """Learn the quantiles of the column's non-missing values."""
        values = df[self.name].astype("float64").dropna().to_numpy()
        values = values[np.isfinite(values)]
        if len(values) == 0:
            self.references, self.quantiles = np.array([0.5]), np.array([0.0])
        else:
            self.references = _levels(len(values), self.n_quantiles)
            self.quantiles = np.quantile(values, self.references)

    def _check(self) -> tuple[np.ndarray, np.ndarray]:
        if self.quantiles is None or self.references is None:
            raise TransformerNotFitError(f"{self!r} has not been fit.")
        return self.quantiles, self.references

    def _check_ready(self) -> None:
        self._check()

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column by its quantile-normalised values (float32); return ``df``."""
        quantiles, references = self._check()
        x = df[self.name].astype("float64").to_numpy()
        x[~np.isfinite(x)] = np.nan
        # Average of interpolating upwards and downwards, so that repeated quantiles map to their middle.
        u = 0.5 * (np.interp(x, quantiles, references) - np.interp(-x, -quantiles[::-1], -references[::-1]))
        u = np.clip(u, _CLIP, 1.0 - _CLIP)
        if self.output_distribution == "normal":
            u = ndtri(u)
        u[np.isnan(x)] = np.nan
        df[self.name] = pd.Series(u, index=df.index).astype("float32")
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column by the values on the original scale (float64); return ``df``."""
        quantiles, references = self._check()
        u = df[self.name].astype("float64").to_numpy()
        if self.output_distribution == "normal":
            u = ndtr(u)
        x = np.interp(u, references, quantiles)
        x[np.isnan(u)] = np.nan
        df[self.name] = pd.Series(x, index=df.index)
        return df

    @classmethod
    def from_meta(cls, meta: Any, config: QuantileTransformerConfig | None = None) -> QuantileTransformer:
        """A quantile transformer for the column of ``meta`` (only its ``name`` is read)."""
        return cls(name=meta.name, config=config)

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus the settings and the learned quantiles."""
        d = super().to_dict()
        d.update(
            n_quantiles=self.n_quantiles,
            output_distribution=self.output_distribution,
            quantiles=self.quantiles,
            references=self.references,
        )
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> QuantileTransformer:
        config = QuantileTransformerConfig(n_quantiles=d["n_quantiles"], output_distribution=d["output_distribution"])
        transformer = cls(name=d["name"], config=config)
        for key in ("quantiles", "references"):
            if d.get(key) is not None:
                setattr(transformer, key, np.asarray(d[key], dtype="float64"))
        return transformer
