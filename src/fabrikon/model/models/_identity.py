"""What the identity models share in their own layer: rows counted from conditions, missing values by column metas."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from fabrikon.metadata.exceptions import MetaNotExtractedError
from fabrikon.model.base import check_sample_size
from fabrikon.util.person import add_column_nans
from fabrikon.util.typecheck import typechecked

__all__ = ["RowsOfConditions", "add_annotation_nans", "saved_annotation_meta"]


class RowsOfConditions:
    """Models that generate one row per condition row when conditions are given (persons, addresses)."""

    def _sample_size(self, n: int | None, conditions: pd.DataFrame | None) -> int:
        """The number of condition rows when conditions are given (``n`` is then ignored), else ``n``.

        Raises:
            ValueError: neither is given, or ``n`` is negative.
        """
        if conditions is not None:
            return len(conditions)
        if n is None:
            raise ValueError("One of 'n' or 'conditions' must be given.")
        check_sample_size(n)
        return n


@typechecked
def add_annotation_nans(
    df: pd.DataFrame, columns: list[str], meta: Any, share: float | None, rng: np.random.Generator
) -> None:
    """Make whole rows of ``columns`` missing at ``share``, then top up each column to its own meta's share.

    The rows are drawn once for all of ``columns``; then each column, in order, gets
    further missing values by :func:`add_column_nans` up to the share of missing values
    of ``meta[column]`` (a column the annotation ``meta`` has no extracted meta of is
    left as it is). ``df`` is changed in place.
    """
    if share is not None and share > 0 and columns:
        missing = rng.random(len(df)) < share
        for column in columns:
            values = df[column].astype(object)
            values[missing] = np.nan
            df[column] = values
    for column in columns:
        try:
            target = meta[column].nan_freq
        except (KeyError, MetaNotExtractedError):
            continue
        df[column] = add_column_nans(df[column], target, rng)


def saved_annotation_meta(meta_class: Any, meta_dict: object) -> Any:
    """The annotation meta of a saved model form, rebuilt by ``meta_class`` under the form's own "class_name".

    A form that is no dict has no class name; ``meta_class`` reports it.
    """
    class_name = meta_dict.get("class_name") if isinstance(meta_dict, dict) else None
    return meta_class.from_name_and_dict(class_name, meta_dict)
