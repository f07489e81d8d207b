"""The enumeration: the column model of an evenly spaced sequence, such as an id, a counter or a daily date.

Its sample of ``n`` rows is the arithmetic sequence that starts at the column's smallest
value and advances by the column's unit, unless a start or a step is given. Dates one a
month, a quarter or a year apart (month starts, quarter starts, year starts, month ends)
are not equally many days apart: they step along their calendar grid instead, a fixed
number of calendar months at a time.

The sequence itself learns nothing; what follows the axis in the other columns does. The
model holds a kernel density over the same column (``density``, one of its hidden
models), which a synthesizer's engine learns together with the other columns; the rows
it generates are then put in the order of their learned values and given the sequence
in that order.
"""

from __future__ import annotations

from typing import Any, Generic

import numpy as np
import pandas as pd

from fabrikon.metadata import Affine, AType, MetaNotExtractedError
from fabrikon.model.base import ContinuousModel, Model, SampleRequest
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.models.kde import KernelDensityEstimate
from fabrikon.util.calendar_grid import MONTHLY_GRIDS, grid_months, month_grid_points
from fabrikon.util.typecheck import argument_value_error, check_choice, typechecked

__all__ = ["Enumeration"]


class Enumeration(ContinuousModel[Affine[AType], AType], Generic[AType]):
    """Column model of an evenly spaced sequence: ``start``, ``start`` + ``step``, ``start`` + 2 ``step``, ...

    Args:
        meta: The column's ``Affine`` meta.
        start: The first value of every sample; None takes the meta's ``min``.
        step: The difference between consecutive values; None takes the column's unit,
            the smallest positive difference between its values.
        grid: For dates, a calendar grid that steps in months ("year start", "quarter
            start", "month start" or "month end"): the k-th value is the k-th point of that
            grid after the start, which must be one of its points (so month ends stay
            month ends). None: the sequence advances by ``step``. Not given with a ``step``.

    ``start``, ``step`` and ``grid`` are public attributes, read at every sample, and
    part of the saved form (a saved form without "grid" has none) and of the
    configuration ("grid" where one is set). Every sample starts again at the start value.

    Attributes:
        density: A ``KernelDensityEstimate`` over the same meta: the model a synthesizer's
            engine learns the column by, so that the rows can be ordered along the axis.
            It is the model's one hidden model and is not part of its saved form.

    Raises:
        TypeError: ``grid`` is neither a ``str`` nor None.
        ValueError: ``grid`` is not one of the grids named, or is given with a ``step``.
    """

    _saved_settings = ("start", "step", "grid")
    generates_own_values = True
    config_meta = Affine

    @typechecked
    def __init__(
        self, meta: Affine[AType], start: AType | None = None, step: AType | None = None, grid: str | None = None
    ) -> None:
        super().__init__(meta=meta)
        self.start = start
        self.step = step
        self.grid = grid
        self._check_grid()
        self.density: KernelDensityEstimate[AType] = KernelDensityEstimate(meta)

    def hidden_models(self, learned: bool = False) -> list[Model[Any]]:
        """The kernel density of the column (``density``), which a synthesizer's engine learns.

        Args:
            learned: Only those whose columns an engine learns (the density is one).
        """
        return [self.density]

    @property
    def min(self) -> AType | None:
        """``start`` when set, else the meta's ``min``."""
        return self.start if self.start is not None else self._meta.min

    @property
    def diff(self) -> AType:
        """``step`` when set, else the smallest positive difference between the column's values.

        Raises:
            ValueError: the column has no two different values.
        """
        if self.step is not None:
            return self.step
        try:
            return self.unit_meta.precision
        except ValueError:
            raise ValueError(
                f"Enumeration '{self.name}' has no step: its column has no two different values; give a step"
            ) from None

    def _check_grid(self) -> None:
        """Refuse a grid that does not step in months, or one given together with a step."""
        if self.grid is None:
            return
        check_choice(self.grid, "grid", MONTHLY_GRIDS, of=f"enumeration '{self.name}'")
        if self.step is not None:
            raise argument_value_error(
                ("step", "grid"),
                "not both be given",
                shown=f"step {self.step!r} and grid {self.grid!r}",
                of=f"enumeration '{self.name}'",
            )

    def get_config(self) -> dict[str, Any]:
        """The base's configuration, with "grid" only where one is set (a date axis of whole months)."""
        config = super().get_config()
        if self.grid is None:
            del config["grid"]
        return config

    def fit(self, df: pd.DataFrame) -> Enumeration[AType]:
        """Extract the meta from ``df`` if it never was; nothing else is learned.

        Returns:
            The model itself.
        """
        super().fit(df)
        return self

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """The first ``n`` values of the sequence; never missing values; conditions and rules are not used.

        Returns:
            A frame of one column named after the model, rows labelled 0 to ``n`` - 1:
            int64 for whole numbers, float64 for fractions, datetime64 for dates and
            timedelta64 for durations. A fractional step gives exactly ``n`` values too.

        Raises:
            ModelNotFittedError: the start or the step is not set and the meta was never extracted.
            TypeError: ``n`` is not an int or ``associations`` not a list.
            ValueError: ``n`` is negative, or the start or the step is not given and the column
                does not define it (no value, or no two different values); with a ``grid``, the
                start is not one of its points, a step is set too, or the sequence runs past the
                dates that "datetime64[ns]" holds.
        """
        n = request.n
        self._check_grid()
        try:
            start = self.min
            step = self.diff if self.grid is None else None
        except MetaNotExtractedError as error:
            raise ModelNotFittedError(f"Model ({self.name}) not fitted") from error
        if start is None:
            raise ValueError(f"Enumeration '{self.name}' has no start: its column holds no value; give a start")
        if self.grid is not None:
            return pd.DataFrame({self.name: self._along_grid(start, self.grid, n)})
        values: Any = np.asarray(start + np.arange(n) * step)  # type: ignore[call-overload, operator]  # numpy's stubs cannot combine the union of scalar types AType
        if values.dtype.kind == "i":
            values = values.astype(np.int64)
        return pd.DataFrame({self.name: values})

    def _along_grid(self, start: Any, grid: str, n: int) -> np.ndarray:
        """The first ``n`` points of the monthly ``grid`` from ``start`` (one of them) on, as "datetime64[ns]"."""
        first = np.asarray(start, dtype="datetime64[ns]").reshape(1)
        month, months = grid_months(first, grid)[0], MONTHLY_GRIDS[grid]
        try:
            # A point of the grid: the day of its month, in a month the grid holds (January for year starts).
            on_grid = month % months == 0 and month_grid_points(np.array([month]), grid)[0] == first[0]
            values = month_grid_points(month + np.arange(n, dtype=np.int64) * months, grid)
        except ValueError as error:
            day = np.datetime_as_string(first[0], unit="D")
            raise ValueError(f"Enumeration '{self.name}' cannot give {n} {grid}s from {day}: {error}") from None
        if not on_grid:
            of = f"enumeration '{self.name}'"
            raise argument_value_error("start", f"be a point of the grid {grid!r}", start, of=of)
        return values
