"""The base of the assessors, which compare a synthesizer's output with its original data."""

from __future__ import annotations

from typing import Any

__all__ = ["Assessor"]


class Assessor:
    """Base of the assessors: holds the meta of the table being assessed.

    Args:
        df_meta: The ``DataFrameMeta`` of the assessed table (kept as given, not copied).
    """

    def __init__(self, df_meta: Any) -> None:
        self.df_meta = df_meta
