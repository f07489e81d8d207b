"""The kernel-density column model: a one-dimensional Gaussian kernel density estimate of a column's values.

It models numbers, date-times and durations (columns with an ``Affine`` meta). Each
value is measured as an offset from the column's minimum; date-times and durations in
whole nanoseconds. The kernel (SciPy's ``gaussian_kde``, bandwidth by Silverman's rule)
is saved as plain data, its training offsets and the name of its bandwidth rule, and
rebuilt from them. A column without two different values is a point mass.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Generic

import numpy as np
import pandas as pd
from scipy.stats import gaussian_kde

from fabrikon import _native
from fabrikon.metadata import Affine, AType
from fabrikon.metadata.value.datetime import DateTime, parse_datetimes
from fabrikon.model.base import ContinuousModel, SampleRequest, missing_series
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.util.typecheck import typechecked

__all__ = ["KernelDensityEstimate"]

_BANDWIDTH_RULES = ("silverman", "scott")


class _Kernel:
    """A Gaussian kernel density estimate over one-dimensional offsets.

    With fewer than two different offsets SciPy cannot fit a bandwidth; the kernel is
    then a point mass on the offsets (bandwidth 0), and with no offset at all it holds
    nothing and draws missing values.
    """

    def __init__(self, offsets: np.ndarray, bw_method: str = "silverman") -> None:
        if not isinstance(bw_method, str) or bw_method not in _BANDWIDTH_RULES:
            raise ValueError(f"Unknown bandwidth rule {bw_method!r} of a kernel; expected one of {_BANDWIDTH_RULES}")
        self.offsets = np.asarray(offsets).ravel()
        self.bw_method = bw_method
        self._values = self.offsets.astype(np.float64)
        self._kde: gaussian_kde | None = None
        self.bandwidth = 0.0
        if self._values.size >= 2 and self._values.min() < self._values.max():
            self._kde = gaussian_kde(self._values, bw_method=bw_method)
            self.bandwidth = float(np.sqrt(self._kde.covariance[0, 0]))
        self._mass: _native.GaussianKdeMass | None = None
        self._grid_step: int | None = None

    @property
    def dataset(self) -> np.ndarray:
        """The training offsets as a 1 x m array."""
        return self.offsets[None, :]

    def resample(self, n: int, rng: np.random.Generator) -> np.ndarray:
        """``n`` offsets drawn from the estimate, as float64 (NaN when the kernel holds nothing)."""
        if self._kde is not None:
            return self._kde.resample(size=n, seed=rng)[0]
        if self._values.size == 0:
            return np.full(n, np.nan)
        return self._values[rng.integers(self._values.size, size=n)]

    def cell_mass(self, queries: np.ndarray, half_width: float) -> np.ndarray:
        """The probability of the cell [y - w, y + w] around every query y (NaN gives NaN)."""
        queries = np.ascontiguousarray(queries, dtype=np.float64)
        if self._values.size == 0:
            return np.full(queries.shape, np.nan)
        if self._mass is None:
            self._mass = _native.GaussianKdeMass(self._values, self.bandwidth)
        return self._mass.cell_mass(queries, float(half_width))

    def integrate(self, low: float, high: float) -> float:
        """The probability between ``low`` and ``high`` (negative when ``high`` < ``low``)."""
        if self._kde is not None:
            return float(self._kde.integrate_box_1d(low, high))
        if high < low:
            return -self.integrate(high, low)
        return float(self.cell_mass(np.array([(low + high) / 2.0]), (high - low) / 2.0)[0])

    def density(self, points: np.ndarray) -> np.ndarray:
        """The density at every point; a point mass is infinite on its offsets and 0 elsewhere."""
        points = np.atleast_1d(np.asarray(points, dtype=np.float64))
        if self._kde is not None:
            return self._kde(points)
        if self._values.size == 0:
            return np.full(points.shape, np.nan)
        return np.where(np.isin(points, self._values), np.inf, 0.0)

    @property
    def grid_step(self) -> int:
        """The greatest common divisor of the whole-number offsets (1 when there is none above 0).

        Every training value lies on the grid of this step from the reference point.
        """
        if self._grid_step is None:
            step = int(np.gcd.reduce(np.abs(self.offsets.astype(np.int64)))) if self.offsets.size else 0
            self._grid_step = max(step, 1)
        return self._grid_step

    def to_dict(self) -> dict[str, object]:
        return {"offsets": self.offsets.copy(), "bw_method": self.bw_method}

    @classmethod
    def from_dict(cls, d: Mapping[str, object]) -> _Kernel:
        offsets = np.asarray(d["offsets"])
        if offsets.dtype.kind not in "iuf":
            raise TypeError("Expected the offsets of a saved kernel to be numbers, got dtype %s" % offsets.dtype)
        return cls(offsets, bw_method=d.get("bw_method", "silverman"))  # type: ignore[arg-type]


class KernelDensityEstimate(ContinuousModel[Affine[AType], AType], Generic[AType]):
    """Column model of numbers, date-times and durations: a Gaussian kernel density estimate of the values.

    Args:
        meta: The column's ``Affine`` meta (whole or floating-point numbers, date-times, durations).

    Values are modelled as offsets from the reference point, the meta's ``min`` (a zero
    of the meta's dtype when there is none). Whole numbers, date-times and durations
    are modelled in whole units of their unit meta (``kde_dtype`` "int64", nanoseconds
    for time); draws are rounded to the nearest point of the grid that all training
    values lie on (the greatest common divisor of their offsets: daily dates stay dates,
    whole hundreds stay whole hundreds). Floating-point columns are modelled as they are.

    A column without two different values (constant, single-valued or all missing) is
    a point mass instead of a failure: it samples its one value, or missing values
    when it had none.
    """

    config_meta = Affine

    def __init__(self, meta: Affine[AType]) -> None:
        super().__init__(meta=meta)
        self._kernel: _Kernel | None = None

    @property
    def kde_dtype(self) -> str:
        """The dtype of the kernel's offsets: "int64" for durations of any unit, else the unit meta's dtype.

        Raises:
            ValueError: the unit meta has no dtype.
            TypeError: the unit meta's dtype is not a text.
        """
        dtype = self.unit_meta.dtype
        if dtype is None:
            raise ValueError(f"The unit meta of column '{self.name}' has no dtype")
        if not isinstance(dtype, str):
            raise TypeError("Expected the dtype of a unit meta to be a str, got %.200s" % type(dtype).__name__)
        return "int64" if dtype.startswith("timedelta64") else dtype

    def _reference(self) -> Any:
        minimum = self.min
        if minimum is None:
            return np.zeros((), dtype=self._meta.dtype)
        return minimum

    def _meta_values(self, values: Any) -> np.ndarray:
        """``values`` as an array of the meta's dtype."""
        array = np.asarray(values)
        return array.astype(self._meta.dtype)

    def _offsets(self, df: pd.DataFrame, reference: Any) -> np.ndarray:
        sr = df[self.name]
        if isinstance(self._meta, DateTime):
            # Date texts are read in the column's own format, not just ISO.
            sr = parse_datetimes(sr, self._meta.date_format)
        values = self._meta_values(sr.dropna())
        return (values - reference).astype(self.kde_dtype)

    def _precision(self) -> float:
        """The column's precision in kernel units; one unit when the column has no two different values."""
        try:
            precision = self.unit_meta.precision
        except ValueError:
            return 1.0
        return float(np.asarray(precision).astype(self.kde_dtype))

    def fit(self, df: pd.DataFrame) -> KernelDensityEstimate[AType]:
        """Build the kernel over the non-missing values of the column of ``df`` (the meta is extracted first if needed).

        Returns:
            The model itself.
        """
        super().fit(df)
        self._kernel = _Kernel(self._offsets(df, self._reference()))
        return self

    def update_model(self, df: pd.DataFrame) -> KernelDensityEstimate[AType]:
        """Add the non-missing values of ``df`` to the kernel (the meta is updated first); an unfitted model is fitted.

        Earlier values keep their positions when the minimum moves; the bandwidth is
        recomputed over all values.

        Returns:
            The model itself.
        """
        if self._kernel is None:
            super().update_model(df)
            return self.fit(df)
        reference_before = self._reference()
        super().update_model(df)
        reference = self._reference()
        shift = np.asarray(reference_before - reference).astype(self.kde_dtype)
        earlier = (self._kernel.offsets + shift).astype(self.kde_dtype)
        self._kernel = _Kernel(np.concatenate([earlier, self._offsets(df, reference)]))
        return self

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """Draw ``n`` values from the kernel; conditions and association rules are not used.

        Returns:
            A frame of one column named after the model, in the column's dtype, rows
            labelled 0 to ``n`` - 1; with ``produce_nans`` it holds missing values at the
            column's share.

        Raises:
            ModelNotFittedError: the model has no kernel.
            TypeError: ``n`` is not an int or ``associations`` not a list.
            ValueError: ``n`` is negative.
        """
        n, produce_nans = request.n, request.produce_nans
        kernel = self._require_kernel()
        reference = self._reference()
        if kernel.offsets.size == 0:
            return missing_series(self.name, n, self._meta.dtype).to_frame()
        drawn = kernel.resample(n, self._rng)
        unit_dtype = self.unit_meta.dtype
        if np.dtype(self.kde_dtype).kind in "iu":
            step = kernel.grid_step
            values = (np.round(drawn / step) * step).astype(np.int64).astype(unit_dtype) + reference
        else:
            values = drawn.astype(unit_dtype) + reference
        sr = pd.Series(values, name=self.name)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()

    def _require_kernel(self) -> _Kernel:
        if self._kernel is None:
            raise ModelNotFittedError(f"Model ({self.name}) not fitted")
        return self._kernel

    def _query_offsets(self, x: Any, reference: Any) -> np.ndarray:
        """``x`` as float64 offsets in kernel units; missing values give NaN."""
        array = np.asarray(x)
        missing = np.asarray(pd.isna(array), dtype=bool)
        if missing.any() and array.dtype.kind == "f":
            array = np.where(missing, 0.0, array)
        offsets = (self._meta_values(array) - reference).astype(self.kde_dtype).astype(np.float64)
        return np.where(missing, np.nan, offsets)

    def probability(self, x: Any) -> Any:
        """The probability of ``x`` (a value, a sequence of values, or None for a missing value).

        For whole-number, date-time and duration columns it is the probability mass of a
        cell one ``precision`` wide centred on each value; for floating-point columns it
        is the density at each value. None gives the share of missing values.

        Returns:
            A float for a single value of a whole-number column, else an array of floats.

        Raises:
            ModelNotFittedError: the model has no kernel.
        """
        kernel = self._require_kernel()
        if x is None:
            return self.nan_freq
        offsets = self._query_offsets(x, self._reference())
        if np.dtype(self.kde_dtype).kind in "iu":
            mass = kernel.cell_mass(offsets.ravel(), self._precision() / 2.0).reshape(offsets.shape)
            return float(mass) if mass.ndim == 0 else mass
        return kernel.density(offsets.ravel())

    def integrate(self, low: Any, high: Any) -> float:
        """The probability of a value between ``low`` and ``high``, given in the column's values.

        Raises:
            ModelNotFittedError: the model has no kernel.
        """
        kernel = self._require_kernel()
        reference = self._reference()
        low_offset = float(self._query_offsets(low, reference))
        high_offset = float(self._query_offsets(high, reference))
        return kernel.integrate(low_offset, high_offset)

    def get_weights(self) -> dict[str, object]:
        """{"kernel": the training offsets and the bandwidth rule, or None while unfitted}."""
        return {"kernel": None if self._kernel is None else self._kernel.to_dict()}

    def _set_weights(self, d: Mapping[str, object]) -> None:
        kernel = d.get("kernel")
        if kernel is None:
            self._kernel = None
        elif isinstance(kernel, dict):
            self._kernel = _Kernel.from_dict(kernel)
        else:
            raise TypeError(
                "Expected the 'kernel' of a kernel-density dict to be a dict of offsets and bandwidth rule, "
                "got %.200s; pickled kernels are not loaded" % type(kernel).__name__
            )
        self._fitted = self._kernel is not None

    @typechecked
    def plot(self, ax: Any = None, kde_grid_num: int = 100, **kwargs: Any) -> Any:
        """Draw the estimated density (or cell probability) from ``min`` to ``max`` as a line.

        Args:
            ax: The axes to draw on; a new 7 x 4 inch figure when None.
            kde_grid_num: The number of points of the curve.
            **kwargs: Passed to seaborn's ``set_theme`` for this plot only.

        Returns:
            The figure of the axes.

        Raises:
            ValueError: the meta has no minimum or maximum.
            ModelNotFittedError: the model has no kernel.
        """
        import matplotlib as mpl
        import matplotlib.pyplot as plt
        import seaborn as sns

        minimum, maximum = self.min, self.max
        if minimum is None or maximum is None:
            raise ValueError(f"Column '{self.name}' has no minimum or maximum to plot between")
        with mpl.rc_context():
            sns.set_theme(**kwargs)
            if ax is None:
                fig, ax = plt.subplots(figsize=(7, 4))
            else:
                fig = ax.get_figure()
            kde_dtype = self.kde_dtype
            end = np.asarray(maximum - minimum).astype(kde_dtype)  # type: ignore[arg-type, operator]  # numpy's stubs cannot combine the union of scalar types AType
            grid = np.linspace(np.zeros((), dtype=kde_dtype), end, kde_grid_num)
            if np.dtype(kde_dtype).kind in "iu":
                grid = np.round(grid)
            grid = grid.astype(kde_dtype).astype(self.unit_meta.dtype) + minimum
            table = pd.DataFrame(
                {
                    self.name: pd.Series(grid, dtype=self._meta.dtype),
                    "pdf": pd.Series(self.probability(grid), dtype="float32"),
                }
            )
            sns.lineplot(data=table, x=self.name, y="pdf", ax=ax)
            for label in ax.get_xticklabels():
                label.set_rotation(90)
        return fig

    def diagnostics(self) -> dict[str, object]:
        """Diagnostic information of the model, with the kernel's size and bandwidth."""
        info = super().diagnostics()
        if self._kernel is not None:
            info.update(num_offsets=int(self._kernel.offsets.size), bandwidth=self._kernel.bandwidth)
        return info
