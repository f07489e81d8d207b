"""The synthesizers' refusals of association rules their engines cannot apply, in one wording.

An engine binds a column's missing values through the column's missing-value indicator,
one of the outputs it learns. A rule whose nan association names a column without such
an indicator would fail only when the first rows are drawn; the synthesizers refuse it
when they are built, and again before they learn or generate. These helpers give the
part of the refusal that follows the rule ("Association rule '<rule>' ...").
"""

from __future__ import annotations

from typing import Any

__all__ = ["learned_nan_association_problem", "sampled_directly", "unlearned_missing_values"]


def unlearned_missing_values(column: str, why: str) -> str:
    """The refusal of a nan association over ``column``, whose missing values the network does not learn.

    ``why`` is the sentence that says why.
    """
    return (
        f"binds the missing values of column '{column}' (nan_associations), but the network does not learn "
        f"where '{column}' is missing: {why} Leave '{column}' out of nan_associations."
    )


def sampled_directly(model: Any, kinds: str) -> str:
    """Why the network learns nothing of a column: ``model`` samples it, as it does the columns of ``kinds``."""
    return f"the column is sampled directly by {type(model).__name__}, as are {kinds}."


def learned_nan_association_problem(column: str, model: Any, df_value: Any) -> str | None:
    """Why a nan association cannot bind ``column``, a column the network learns, or None when it can.

    Args:
        column: The column.
        model: Its column model.
        df_value: The value layers of the engine's outputs (a ``DataFrameValue``).
    """
    if not (model.nan_freq or 0.0) > 0.0:
        return unlearned_missing_values(
            column,
            "the column has no missing values in the table the meta was extracted from (extracting the rule drops "
            "such a column).",
        )
    if column not in df_value or f"{column}_nan" not in df_value:
        return unlearned_missing_values(column, "the column holds no value at all.")
    return None
