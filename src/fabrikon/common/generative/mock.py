"""A synthesizer that learns nothing: it produces rows by resampling a stored data frame.

:class:`MockSynthesizer` fulfils the synthesizer contract (``learn``,
``synthesize``, saved variables, export) without training an engine, so code
written against any synthesizer can be exercised quickly. ``learn`` stores the
training frame; ``synthesize`` draws rows from it uniformly with replacement.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.common.synthesizer import Synthesizer
from fabrikon.metadata import DataFrameMeta
from fabrikon.util.typecheck import typechecked

__all__ = ["MockSynthesizer"]


class MockSynthesizer(Synthesizer):
    """Resample the rows of the training frame instead of learning a model.

    Until ``learn`` runs, the resampling source is one row (index label 0) holding
    the float 1.0 in every column of the meta. The step counter stays at 0.

    Args:
        df_meta: The table meta; its ``columns`` name the columns of the source
            row before ``learn``.
        **kwargs: Passed on to the synthesizer base, which takes none besides its
            name (fixed to "mock_synthesizer" here).

    Raises:
        TypeError: ``df_meta`` has no columns (built without columns and never
            extracted), or a further keyword argument is given.
    """

    def __init__(self, df_meta: DataFrameMeta, **kwargs: Any):
        super().__init__(name="mock_synthesizer", **kwargs)
        self.df_meta = df_meta
        if df_meta.columns is None:
            raise TypeError(
                "Argument 'df_meta' has no columns (got the meta %.200r); extract it from a data frame first"
                % (df_meta.name,)
            )
        self._df = pd.DataFrame({column: np.array([1.0]) for column in df_meta.columns})
        self._rng = np.random.default_rng()

    @typechecked
    def learn(
        self,
        df_train: pd.DataFrame,
        num_iterations: int | None,
        callback: Callable[[object, int, dict], bool] | None = None,
        callback_freq: int = 0,
    ) -> None:
        """Make ``df_train`` (after :meth:`preprocess`) the resampling source; nothing is trained.

        ``num_iterations``, ``callback`` and ``callback_freq`` are accepted for the
        synthesizer contract and not used.

        Raises:
            TypeError: ``num_iterations`` is neither an int nor None, or
                ``callback_freq`` is not an int.
        """
        self._df = self.preprocess(df_train)

    @typechecked
    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Callable[[int], None] | None = None,
    ) -> pd.DataFrame:
        """Draw ``num_rows`` rows of the source uniformly at random with replacement.

        The drawn rows keep their index labels, so labels repeat.

        Args:
            num_rows: Number of rows to draw.
            produce_nans: When false, missing cells are filled within each column
                from the nearest earlier drawn row, else from the nearest later one;
                a column missing in every drawn row stays missing. Column dtypes
                are kept.
            progress_callback: Accepted for the synthesizer contract; not called.

        Raises:
            TypeError: ``num_rows`` is not an int.
            ValueError: ``num_rows`` is not positive, or the source has no rows.
        """
        if num_rows <= 0:
            raise ValueError(f"num_rows must be greater than zero, not {num_rows}.")
        if len(self._df) == 0:
            raise ValueError("Cannot draw rows: the data frame given to learn has no rows.")
        synthesized = self.postprocess(self._df.sample(n=num_rows, replace=True, random_state=self._rng))
        if produce_nans:
            return synthesized
        # Keep each column's dtype: without the option pandas 2.2 silently downcasts filled
        # object columns (and warns that it will stop doing so).
        with pd.option_context("future.no_silent_downcasting", True):
            return synthesized.ffill().bfill()

    def preprocess(self, df: pd.DataFrame) -> pd.DataFrame:
        """Prepare a training frame before it becomes the source; returns it unchanged."""
        return df

    def postprocess(self, df: pd.DataFrame) -> pd.DataFrame:
        """Finish drawn rows before they are returned; returns them unchanged."""
        return df
