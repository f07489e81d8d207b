"""The enumeration: the column model of an evenly spaced sequence, such as an id, a counter or a daily date.

It learns no distribution: ``n`` rows are the arithmetic sequence that starts at the
column's smallest value and advances by the column's unit, unless a start or a step is
given.
"""

from __future__ import annotations

from typing import Any, Generic

import numpy as np
import pandas as pd

from fabrikon.metadata import Affine, AType, MetaNotExtractedError
from fabrikon.model.base import ContinuousModel, SampleRequest
from fabrikon.model.exceptions import ModelNotFittedError

__all__ = ["Enumeration"]


class Enumeration(ContinuousModel[Affine[AType], AType], Generic[AType]):
    """Column model of an evenly spaced sequence: ``start``, ``start`` + ``step``, ``start`` + 2 ``step``, ...

    Args:
        meta: The column's ``Affine`` meta.
        start: The first value of every sample; None takes the meta's ``min``.
        step: The difference between consecutive values; None takes the column's unit,
            the smallest positive difference between its values.

    ``start`` and ``step`` are public attributes, read at every sample, and part of
    the saved form. Every sample starts again at the start value.
    """

    _saved_settings = ("start", "step")
    generates_own_values = True
    config_meta = Affine

    def __init__(self, meta: Affine[AType], start: AType | None = None, step: AType | None = None) -> None:
        super().__init__(meta=meta)
        self.start = start
        self.step = step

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
                does not define it (no value, or no two different values).
        """
        n = request.n
        try:
            start = self.min
            step = self.diff
        except MetaNotExtractedError as error:
            raise ModelNotFittedError(f"Model ({self.name}) not fitted") from error
        if start is None:
            raise ValueError(f"Enumeration '{self.name}' has no start: its column holds no value; give a start")
        values: Any = np.asarray(start + np.arange(n) * step)  # type: ignore[call-overload, operator]  # numpy's stubs cannot combine the union of scalar types AType
        if values.dtype.kind == "i":
            values = values.astype(np.int64)
        return pd.DataFrame({self.name: values})
