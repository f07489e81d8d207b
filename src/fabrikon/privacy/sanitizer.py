"""Synthetic rows of which none repeats an original row: a wrapper around a trained single-table synthesizer.

A :class:`Sanitizer` holds a trained ``VastmereSynthesizer`` and the original table.
It compares the synthesizer's rows with the original rows after binning both alike
(``fabrikon.privacy.utils``), drops the rows that coincide with an original row, and
generates further rows, a little more than the shortfall each time, until the
requested count is reached or the allowed number of extra rounds is spent. The
comparison itself, over every combination of a chosen number of columns, is the
native membership test ``fabrikon._native.unmatched_rows``.
"""

from __future__ import annotations

import logging
import numbers
from collections.abc import Callable
from itertools import combinations, islice
from typing import Any

import numpy as np
import pandas as pd

from fabrikon import _native
from fabrikon.common.synthesizer import Synthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata import DataFrameMeta
from fabrikon.privacy.utils import bin_codes, compute_bin_width
from fabrikon.util.typecheck import argument_type_error, check_type, typechecked

__all__ = ["Sanitizer"]

logger = logging.getLogger(__name__)

# Combinations handed to the native membership test at a time: bounds the memory of
# the combination array when the number of combinations is large.
_COMBINATIONS_PER_CALL = 4096


def _checked_n_col_intersect(n_col_intersect: int | None, n_columns: int) -> int:
    """The number of columns per combination: all columns for None; refuses values outside 1 to ``n_columns``."""
    if n_columns == 0:
        raise ValueError("Argument 'distances' names no column to compare the tables on, got an empty dict")
    if n_col_intersect is None:
        return n_columns
    if n_col_intersect > n_columns:
        raise ValueError(
            f"Given n_cols can't be larger than the number of learned columns ({n_columns}), given {n_col_intersect}"
        )
    if n_col_intersect < 1:
        raise ValueError("Argument 'n_col_intersect' must be at least 1, got %d" % n_col_intersect)
    return n_col_intersect


class Sanitizer(Synthesizer):
    """Generates synthetic data without any original row present in the output.

    Rows are compared after binning: floats are binned uniformly using
    ``distance_step``; for a value of 1e-03 a column's range is split into 1000
    (1 / 1e-03) bins, ignoring outliers (see ``fabrikon.privacy.utils.compute_bin_width``).
    Other columns are compared as categories, and a missing value is a value of its
    own, so a copy of an original row is recognised with its missing values.

    The sanitizer only synthesizes: it neither learns nor saves a model of its own
    (train and export the wrapped synthesizer).

    Args:
        synthesizer: A trained ``VastmereSynthesizer``, held as given (not copied).
        df_orig: The original table; a copy is kept.
        distance_step: The bin width as a share of a column's range, any real number
            strictly between 0 and 1.
        max_synthesis_attempts: The number of extra rounds after which ``synthesize``
            gives up (one round runs in any case when the first batch falls short).

    Attributes:
        synthesizer, df_orig, distance_step, max_synthesis_attempts: As given.
        float_decimal: 5.
        oversynthesis_ratio: 1.1: each extra round asks for 10 % more rows than the
            first batch's share of unique rows predicts.
        distances: Column name to bin width, None for a column compared as categories.

    Raises:
        TypeError: ``df_orig`` is not a DataFrame, ``distance_step`` not a real number or
            ``max_synthesis_attempts`` not exactly an int.
        AssertionError: ``distance_step`` is not strictly between 0 and 1.
    """

    # The base's table meta is unset on a sanitizer: reading ``df_meta`` raises the
    # base's AttributeError; the wrapped synthesizer has the meta.
    _df_meta = None

    def __init__(
        self,
        synthesizer: VastmereSynthesizer,
        df_orig: pd.DataFrame,
        distance_step: float = 0.001,
        max_synthesis_attempts: int = 3,
    ) -> None:
        if not isinstance(df_orig, pd.DataFrame):
            raise argument_type_error("df_orig", "DataFrame", df_orig)
        if not isinstance(distance_step, numbers.Real):
            raise argument_type_error("distance_step", "float", distance_step)
        check_type(max_synthesis_attempts, "max_synthesis_attempts", int)
        step = float(distance_step)
        if not 0 < step < 1:
            raise AssertionError("Argument 'distance_step' must lie strictly between 0 and 1, got %r" % distance_step)

        self.synthesizer = synthesizer
        self.df_orig = df_orig.copy()
        self.distance_step = step
        self.float_decimal = 5
        self.oversynthesis_ratio = 1.1
        self.max_synthesis_attempts = max_synthesis_attempts
        self.distances = compute_bin_width(df_orig, synthesizer.df_meta, synthesizer._df_model, step)

    @staticmethod
    @typechecked
    def find_unique(
        df_synth: pd.DataFrame,
        df_orig: pd.DataFrame,
        distances: dict[str, float | None],
        n_col_intersect: int | None = None,
        skip_categorical: bool = False,
        df_meta: DataFrameMeta | None = None,
    ) -> list:
        """Which rows of ``df_synth`` repeat no row of ``df_orig``, compared after binning.

        Every combination of ``n_col_intersect`` columns of ``distances`` is tested, in
        the order of ``itertools.combinations`` over the dict's keys: a synthetic row is
        unique (kept) when at least one combination gives it binned values that no
        original row has in those columns, and repeats the original (dropped) when
        every combination's values occur in some original row (not necessarily the
        same one). With the default, one combination of all columns, a row is dropped
        exactly when its binned values equal those of an original row, missing values
        included. Synthetic rows are never compared with each other. Neither frame is
        changed.

        Args:
            df_synth: The synthetic rows.
            df_orig: The original rows.
            distances: Column name to bin width, or None for a column compared as categories.
            n_col_intersect: The number of columns per combination, 1 to the number of
                columns of ``distances``; None for all.
            skip_categorical: Skip the combinations made only of categorical columns:
                they cannot make a row unique.
            df_meta: The table meta, or None; binning follows the columns' dtypes.

        Returns:
            A list of one bool per synthetic row, in row order: True for a unique row.

        Raises:
            TypeError: ``distances`` is not exactly a dict or ``n_col_intersect``
                neither an int nor None.
            ValueError: "Given n_cols can't be larger than the number of learned columns
                (...), given ..."; ``n_col_intersect`` below 1; ``distances`` empty or
                holding a width that is not a finite number > 0.
            KeyError: a column of ``distances`` is missing from either frame.
        """
        columns = list(distances)
        n_cols = _checked_n_col_intersect(n_col_intersect, len(columns))
        categorical = [distances[name] is None for name in columns]
        n_categorical = sum(categorical)
        if n_cols <= n_categorical:
            logger.warning(
                "%d/%d columns are categorical or have few unique values. For given 'n_cols=%d' there may be "
                "strong overlap between original and synthetic data-sets",
                n_categorical,
                len(columns),
                n_cols,
            )
        # Repeated original rows need no removal first: the membership test compares sets of projections.
        synth_codes, orig_codes = bin_codes(df_synth, df_orig, distances)

        unique = np.zeros(len(df_synth), dtype=bool)
        candidates = combinations(range(len(columns)), n_cols)
        while not unique.all():
            batch = list(islice(candidates, _COMBINATIONS_PER_CALL))
            if not batch:
                break
            chunk = []
            for combination in batch:
                if skip_categorical and all(categorical[j] for j in combination):
                    logger.debug(
                        "Skipping combination %s as it only contains categorical values",
                        tuple(columns[j] for j in combination),
                    )
                    continue
                chunk.append(combination)
            if chunk:
                unique |= _native.unmatched_rows(synth_codes, orig_codes, np.array(chunk, dtype=np.int32))
        return unique.tolist()

    @typechecked
    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Callable[[int], None] | None = None,
        n_col_intersect: int | None = None,
        skip_categorical: bool = False,
    ) -> pd.DataFrame:
        """A new table of exactly ``num_rows`` synthetic rows, none of which repeats an original row.

        The wrapped synthesizer generates ``num_rows`` rows; the rows that
        :meth:`find_unique` does not call unique are dropped. While rows are missing,
        an extra round generates the shortfall divided by the first batch's share of
        unique rows, times ``oversynthesis_ratio``, and keeps its unique rows; after
        ``max_synthesis_attempts`` rounds (at least one) the sanitizer gives up. When
        more rows than asked for are held, ``num_rows`` of them are drawn at random
        with numpy's process-wide generator (``np.random.seed`` repeats the pick).

        Args:
            num_rows: The number of rows, at least 1.
            produce_nans: Whether the wrapped synthesizer may produce missing values.
            progress_callback: Called with 0, then with the wrapped synthesizer's own
                reports for its first batch, then 99 and 100.
            n_col_intersect, skip_categorical: As for :meth:`find_unique`.

        Returns:
            A new DataFrame with the wrapped synthesizer's columns and the index 0 to ``num_rows`` - 1.

        Raises:
            TypeError: ``num_rows`` is not exactly an int, ``n_col_intersect`` neither an int nor None.
            ValueError: ``n_col_intersect`` outside 1 to the number of compared columns
                (before anything is generated); "All fabrikon samples are in the original
                dataset." when the first batch holds no unique row; "After <n> attempts, the
                number of fabrikon rows < 'num_rows' as there is an overlap between synthetic
                and original data." when the rounds are spent; the wrapped synthesizer's
                errors (such as a ``num_rows`` below 1).
        """
        _checked_n_col_intersect(n_col_intersect, len(self.distances))
        if progress_callback is not None:
            progress_callback(0)
        df_synth = self.synthesizer.synthesize(
            num_rows=num_rows, produce_nans=produce_nans, progress_callback=progress_callback
        )
        if progress_callback is not None:
            progress_callback(99)
        df_synth = self._unique_rows(df_synth, n_col_intersect, skip_categorical)
        fill_ratio = float(len(df_synth)) / float(num_rows)
        if fill_ratio == 0:
            raise ValueError("All fabrikon samples are in the original dataset.")

        attempt = 0
        while len(df_synth) < num_rows:
            attempt += 1
            n_additional = round((num_rows - len(df_synth)) / fill_ratio * self.oversynthesis_ratio)
            df_additional = self.synthesizer.synthesize(num_rows=n_additional, produce_nans=produce_nans)
            df_additional = self._unique_rows(df_additional, n_col_intersect, skip_categorical)
            df_synth = pd.concat([df_synth, df_additional], ignore_index=True)
            if attempt >= self.max_synthesis_attempts:
                break

        if progress_callback is not None:
            progress_callback(100)
        if len(df_synth) > num_rows:
            # The rows kept are drawn with pandas' default random state, numpy's process-wide
            # generator, which the caller may seed (np.random.seed) and the package never does.
            return df_synth.sample(num_rows).reset_index(drop=True)
        if len(df_synth) == num_rows:
            return df_synth.reset_index(drop=True)
        raise ValueError(
            "After "
            + str(attempt)
            + " attempts, the number of fabrikon rows < 'num_rows' as there is an overlap between synthetic and "
            "original data."
        )

    def _unique_rows(self, df: pd.DataFrame, n_col_intersect: int | None, skip_categorical: bool) -> pd.DataFrame:
        """The rows of ``df`` that :meth:`find_unique` calls unique, index labels kept."""
        unique = self.find_unique(
            df,
            self.df_orig,
            distances=self.distances,
            n_col_intersect=n_col_intersect,
            skip_categorical=skip_categorical,
        )
        return df[np.asarray(unique, dtype=bool)]

    def export_model(self, *args: Any, **kwargs: Any) -> None:
        """Not supported: a sanitizer holds no model of its own.

        Raises:
            NotImplementedError: always; export the wrapped synthesizer instead.
        """
        raise NotImplementedError(
            "A Sanitizer holds no model of its own; export the wrapped synthesizer (its 'synthesizer') instead"
        )
