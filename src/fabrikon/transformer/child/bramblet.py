"""Standard scaling of one continuous column: centred, unit-variance values for the model and back.

The arithmetic is scikit-learn's ``StandardScaler``. What this transformer adds is the
sample it is fitted on (every distinct value weighted by the smaller of its own count
and the count of all other rows, so that one dominant value does not squeeze the
others), optional Gaussian noise, a float32 result for the model, and on the way back
a clamp at zero for columns that held no negative value when fitted.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from sklearn.preprocessing import StandardScaler as _SkStandardScaler

from fabrikon.config.transformers import StandardScalerTransformerConfig
from fabrikon.transformer.base import Transformer
from fabrikon.util.typecheck import typechecked

__all__ = ["StandardScaler"]

_STATE = ("mean_", "var_", "scale_", "n_samples_seen_", "n_features_in_")


def _finite(sr: pd.Series) -> pd.Series:
    """``sr`` with infinities as missing values: they have no place on a scale."""
    return sr.replace([np.inf, -np.inf], np.nan)


def _as_float(sr: pd.Series) -> np.ndarray:
    return sr.astype("float64").to_numpy().reshape(-1, 1)


class StandardScaler(Transformer):
    """Standard scaling of one continuous column.

    Args:
        name: The column.
        config: The scaler settings; None for the defaults.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.

    ``fit`` draws its sample from the column: every distinct non-missing value (as
    float32) repeated min(c, n - c) times, where c is its count and n the number of rows
    (missing ones included). A constant column, or one without any value, leaves no such
    sample; the scaler then is fitted on the distinct values themselves (the identity
    around the constant) or, without values, on 0 (the identity).

    Infinities count as missing values. ``transform`` writes float32 values (missing
    values stay missing); ``inverse_transform`` writes float64 values, and
    for a column that held no negative value at fit sets the results below 0 to 0.
    Noise (when the configuration asks for it) is drawn from the transformer's own
    random generator.
    """

    # Unfitted, scikit-learn's scaler raises its own not-fitted error, which callers know.
    usable_without_fit = True

    @typechecked
    def __init__(self, name: str, config: StandardScalerTransformerConfig | None = None) -> None:
        super().__init__(name=name)
        if config is None:
            config = StandardScalerTransformerConfig()
        self._transformer = _SkStandardScaler(with_mean=config.with_mean, with_std=config.with_std)
        self.noise = config.noise
        self._rng = np.random.default_rng()

    def __repr__(self) -> str:
        return (
            f'{type(self).__name__}(name="{self.name}", with_mean={self._transformer.with_mean}, '
            f'with_std="{self._transformer.with_std}", noise={self.noise})'
        )

    def _fit(self, df: pd.DataFrame) -> None:
        """Fit the scaler on the weighted sample of the column."""
        column = _finite(df.loc[:, self.name])
        self._nonnegative = bool((column[column.notna()] >= 0.0).all())
        values = column.astype("float32")
        n = len(df)
        counts = values.value_counts()
        weights = np.minimum(counts.to_numpy(), n - counts.to_numpy())
        distinct = counts.index.to_numpy(dtype="float32")
        sample = np.repeat(distinct, weights)
        if len(sample) == 0:
            sample = distinct if len(distinct) > 0 else np.zeros(1, dtype="float32")
        if self.noise:
            sample += self._rng.normal(loc=0.0, scale=self.noise, size=len(sample)).astype("float32")
        self._transformer.fit(sample.reshape(-1, 1))

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column by its scaled values (float32; missing stay missing); return ``df``."""
        column = _finite(df[self.name])
        if self.noise:
            column = column + self._rng.normal(loc=0.0, scale=self.noise, size=len(df))
        scaled = self._transformer.transform(_as_float(column)).ravel()
        df[self.name] = pd.Series(scaled, index=df.index).astype("float32")
        return df

    def _inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Replace the column by the unscaled values (float64), clamped at 0 for non-negative columns."""
        values = self._transformer.inverse_transform(_as_float(df[self.name])).ravel()
        if getattr(self, "_nonnegative", False):
            values[values < 0.0] = 0.0
        df[self.name] = pd.Series(values, index=df.index)
        return df

    @classmethod
    def from_meta(cls, meta: Any, config: StandardScalerTransformerConfig | None = None) -> StandardScaler:
        """A scaler for the column of ``meta`` (only its ``name`` is read)."""
        return cls(meta.name, config=config)

    def to_dict(self) -> dict[str, Any]:
        """The base dict form plus the settings and the fitted statistics."""
        d = super().to_dict()
        d.update(
            with_mean=bool(self._transformer.with_mean),
            with_std=bool(self._transformer.with_std),
            noise=self.noise,
            nonnegative=getattr(self, "_nonnegative", None),
            state={key: getattr(self._transformer, key) for key in _STATE if hasattr(self._transformer, key)},
        )
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> StandardScaler:
        config = StandardScalerTransformerConfig(with_mean=d["with_mean"], with_std=d["with_std"], noise=d["noise"])
        scaler = cls(d["name"], config=config)
        if d.get("nonnegative") is not None:
            scaler._nonnegative = bool(d["nonnegative"])
        for key, value in (d.get("state") or {}).items():
            if key in _STATE:
                setattr(scaler._transformer, key, value)
        return scaler
