"""Which column models need learning: the rules shared by the value layers and the transformers.

A table's engine learns only the columns whose values it cannot make by itself. Two
kinds are left out on both sides (no value layer, and the transformer drops the column):
models that generate their column's values by themselves (sequences, formatted strings),
and columns that hold one value and no missing value, or no value at all.
"""

from __future__ import annotations

__all__ = ["is_constant_model", "is_self_generating_model", "model_categories"]


def is_self_generating_model(model: object) -> bool:
    """Whether the model makes its column's values by itself (sequences, formatted strings), so no model learns them.

    The model says so itself (``generates_own_values``).
    """
    return bool(getattr(model, "generates_own_values", False))


def model_categories(model: object) -> list[object]:
    """The categories of a column model: the model's own for a discrete model, its meta's otherwise."""
    from fabrikon.model.base import DiscreteModel

    if isinstance(model, DiscreteModel):
        return list(model.categories)
    return list(model.meta.categories)  # type: ignore[attr-defined]


def is_constant_model(model: object) -> bool:
    """Whether the model's column holds one value and no missing value, or no value at all.

    The categories are the model's for a discrete model (for a gender model: its keys)
    and the meta's otherwise.
    """
    categories = model_categories(model)
    nan_freq = getattr(model, "nan_freq", None) or 0.0
    return len(categories) == 0 or (len(categories) == 1 and nan_freq == 0.0)
