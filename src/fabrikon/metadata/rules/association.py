"""Association rules: categorical columns that may take only the value combinations seen together in the data.

An ``Association`` binds a group of categorical columns, and optionally the
missing-value indicators of further columns, to the combinations that occur in the
training data. Its binding mask is a dense 0/1 array with one axis per associated
column (as long as that column's categories, in their order) followed by one axis of
length 2 per nan-associated column (0: value present, 1: value missing). The mask is
held within a memory budget that is checked before it is allocated.
"""

from __future__ import annotations

import math
import re
import warnings
from collections import Counter, defaultdict
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
import psutil

from fabrikon.metadata.base.meta import Meta
from fabrikon.metadata.missing import is_missing
from fabrikon.metadata.rules.exceptions import AssociatedRuleOverlap
from fabrikon.util.typecheck import typechecked

if TYPE_CHECKING:
    from fabrikon.metadata.base import Nominal
    from fabrikon.metadata.cressworth import DataFrameMeta

__all__ = ["Association"]

_MEMORY_UNITS = {
    "b": 1,
    "kb": 1000,
    "mb": 1000**2,
    "gb": 1000**3,
    "tb": 1000**4,
    "kib": 1024,
    "mib": 1024**2,
    "gib": 1024**3,
    "tib": 1024**4,
}
_MEMORY_ERROR = (
    "Memory must be (None or) a string comprising a positive number followed by "
    "b, kb, mb, gb, tb, kib, mib, gib, or tib"
)
_GIB = 1073741824


class Association:
    """A rule that the listed columns take only value combinations seen in the training data.

    Args:
        associations: Names of the associated categorical columns, in rule order.
        nan_associations: Names of columns whose missing-value indicator takes part in the rule.
        binding_mask: A binding mask, if one is known already.
        allocated_memory: The memory budget for the mask as a text such as "4GB" or "512 MiB";
            None takes the available virtual memory.

    Raises:
        TypeError: an argument is not of its exact type (a list of names, a text).
        AssociatedRuleOverlap: a column is named both as associated and as nan-associated.
        ValueError: the memory text cannot be read.
    """

    @typechecked
    def __init__(
        self,
        associations: list[str] | None = None,
        nan_associations: list[str] | None = None,
        binding_mask: np.ndarray | None = None,
        allocated_memory: str | None = None,
    ) -> None:
        self.associations = associations if associations is not None else []
        self.nan_associations = nan_associations if nan_associations is not None else []
        if set(self.associations).intersection(self.nan_associations):
            raise AssociatedRuleOverlap(
                "Cannot associate a column with its nan counterpart, we currently don't support the functionality "
                "where we associate a column A with B such that A_nan and B are also associated"
            )
        self.binding_mask = binding_mask
        self.allocated_memory: float | None = self.parse_allocated_memory(allocated_memory)

    @property
    def binding_mask(self) -> np.ndarray | None:
        """The allowed combinations as a 0/1 array, or None until extracted."""
        return self._binding_mask

    @binding_mask.setter
    def binding_mask(self, mask: np.ndarray | None) -> None:
        self._binding_mask = mask
        # The categories a mask is laid out over are known only for masks built here.
        self._mask_categories: list[list[Any]] | None = None

    def __repr__(self) -> str:
        return f"Association(associations={self.associations}, nan_associations={self.nan_associations})"

    @staticmethod
    @typechecked
    def parse_allocated_memory(allocated_memory: str | None) -> float:
        """The number of bytes of a memory text ("4GB", "512 MiB", "1.5kib"); None gives the available memory.

        Raises:
            ValueError: the text is not a positive number followed by one of the units
                b, kb, mb, gb, tb, kib, mib, gib or tib.
        """
        if allocated_memory is None:
            return float(psutil.virtual_memory().available)
        pieces = re.split(r"(?<=[\d\.])\s*(?=[bkmgtBKMGT])", allocated_memory)
        if len(pieces) != 2 or pieces[1].lower() not in _MEMORY_UNITS:
            raise ValueError(_MEMORY_ERROR)
        try:
            number = float(pieces[0])
        except ValueError:
            raise ValueError(_MEMORY_ERROR) from None
        memory = _MEMORY_UNITS[pieces[1].lower()] * number
        if not memory > 0:
            raise ValueError(_MEMORY_ERROR)
        return memory

    def extract(self, df: pd.DataFrame, df_meta: DataFrameMeta) -> Association:
        """Learn the binding mask from the training frame ``df`` over the extracted table meta ``df_meta``.

        Nan associations over columns without missing values are dropped. A mask that is
        already set is kept only while it matches the current categories of the columns;
        otherwise it is built anew from ``df``.

        Raises:
            ValueError: an associated column has no meta in ``df_meta``.
            KeyError: a column is missing from ``df``, or a nan association is not a column of ``df_meta``.
            MemoryError: the mask would exceed the memory budget.
        """
        association_metas = self._association_metas(df_meta)
        self.nan_associations = self._get_allowable_nan_associations(df_meta=df_meta)
        df_associated = self._associated_frame(df)
        self._validate_sufficient_memory_for_association(association_metas)
        self.binding_dict = self._get_binding_dict(association_metas=association_metas, df_associated=df_associated)
        categories = [list(meta.categories) for meta in association_metas]
        if self.binding_mask is not None and not self._mask_fits(categories):
            self.binding_mask = None
        mask = self._get_binding_mask(association_metas=association_metas, df_associated=df_associated)
        if mask is not self.binding_mask:
            self.binding_mask = mask
        self._mask_categories = categories
        return self

    def _association_metas(self, df_meta: DataFrameMeta) -> list[Any]:
        metas = []
        for name in self.associations:
            meta = _find_meta(df_meta, name)
            if meta is None:
                raise ValueError(
                    f"No meta describes the column '{name}' of {self!r} in the table meta '{df_meta.name}'"
                )
            metas.append(meta)
        return metas

    def _associated_frame(self, df: pd.DataFrame) -> pd.DataFrame:
        df_associated = df[self.associations].copy()
        for name in self.nan_associations:
            df_associated[f"{name}_nan"] = df[name].isna()
        return df_associated

    def _mask_fits(self, categories: list[list[Any]]) -> bool:
        mask = self.binding_mask
        shape = tuple(len(c) for c in categories) + (2,) * len(self.nan_associations)
        if mask is None or mask.shape != shape:
            return False
        return self._mask_categories is None or self._mask_categories == categories

    def _validate_sufficient_memory_for_association(self, association_metas: list[Nominal]) -> None:
        """Warn when the mask would take more than a sixteenth of the budget; refuse it above the budget.

        Raises:
            MemoryError: the estimated size of the mask exceeds ``allocated_memory``.
        """
        shape: list[tuple[Any, int]] = [(meta, len(meta.categories) + 1) for meta in association_metas]
        shape += [(name, 2) for name in self.nan_associations]
        memory_required = math.prod(factor for _, factor in shape) * 8
        if self.allocated_memory is not None:
            if memory_required > self.allocated_memory / 16:
                required = _memory_text(memory_required)
                if memory_required > self.allocated_memory:
                    raise MemoryError(
                        f"The memory required for the association {self!r} is more than {required} gb, where only "
                        f"{self.allocated_memory / _GIB:.2E} gb are allocated. Removing a column from the input list "
                        "of associations will reduce the memory requirement by the corresponding factor from the "
                        f"array: {shape}"
                    )
                warnings.warn(
                    f"The memory required for the association {self!r} is more than {required} gb. Removing a column "
                    "from the input list of associations will reduce the memory requirement by the corresponding "
                    f"factor from the array: {shape}",
                    RuntimeWarning,
                    stacklevel=3,
                )
        elif memory_required > _GIB:
            required = _memory_text(memory_required)
            warnings.warn(
                f"The memory required for the association {self!r} is more than {required} gb.To prevent this "
                f'warning when working with large datasets, pass a "memory allocation" parameter of at least 8 times '
                f"{required} gb",
                RuntimeWarning,
                stacklevel=3,
            )

    @typechecked
    def _get_binding_dict(self, association_metas: list, df_associated: pd.DataFrame) -> dict:
        """For every ordered pair of associated columns (a, b): {a: {b: {value of b: [values of a seen with it]}}}."""
        binding_dict: dict[str, dict[str, dict[Any, list[Any]]]] = {}
        for meta_a in association_metas:
            binding_dict[meta_a.name] = {}
            for meta_b in association_metas:
                if meta_b is meta_a:
                    continue
                column_b = df_associated[meta_b.name]
                groups = df_associated.groupby(meta_b.name, sort=False, dropna=True, observed=True)[meta_a.name]
                seen = {key: values for key, values in groups.unique().items()}
                entry: dict[Any, list[Any]] = {}
                for value in pd.unique(column_b):
                    found = None if is_missing(value) else seen.get(value)
                    entry[value] = [] if found is None else list(pd.Series(found).tolist())
                binding_dict[meta_a.name][meta_b.name] = entry
        return binding_dict

    @typechecked
    def _get_binding_mask(self, association_metas: list, df_associated: pd.DataFrame) -> np.ndarray:
        """The binding mask of ``df_associated`` (or the mask already set); the associated columns of
        ``df_associated`` are replaced by their category indices (1-based, 0 for missing or unknown)."""
        if self.binding_mask is not None:
            return self.binding_mask
        categories_to_idx = _create_categories_to_idx(association_metas)
        for name, mapping in categories_to_idx.items():
            df_associated[name] = _category_codes(df_associated[name], mapping)
        shape = [len(meta.categories) for meta in association_metas] + [2] * len(self.nan_associations)
        mask = np.zeros(shape, dtype=np.int32)
        if len(df_associated):
            mask[self._row_positions(df_associated)] = 1
        return mask

    def _row_positions(self, df_coded: pd.DataFrame) -> tuple[np.ndarray, ...]:
        """Mask positions of the rows of a coded frame; rows with a missing or unknown value leave none."""
        codes = [df_coded[name].to_numpy(dtype=np.int64) for name in self.associations]
        indicators = [df_coded[f"{name}_nan"].to_numpy(dtype=np.int64) for name in self.nan_associations]
        valid = np.ones(len(df_coded), dtype=bool)
        for column in codes:
            valid &= column > 0
        return tuple(column[valid] - 1 for column in codes) + tuple(column[valid] for column in indicators)

    @typechecked
    def _get_allowable_nan_associations(self, df_meta: Meta) -> list:
        """The names of ``nan_associations`` whose column has missing values; the others are reported and dropped.

        Raises:
            KeyError: a name is not a column of the table meta itself (one grouped under an
                annotation included), saying so.
        """
        for name in self.nan_associations:
            self._check_nan_association_column(df_meta, name)
        allowed = [name for name in self.nan_associations if df_meta[name].nan_freq > 0]
        if len(allowed) < len(self.nan_associations):
            dropped = [name for name in self.nan_associations if name not in allowed]
            print(
                "The following columns have no NaNs so no nan_association rules are being applied to them: "
                + str(dropped)
            )
        return list(allowed)

    def _check_nan_association_column(self, df_meta: Meta, name: str) -> None:
        # The synthesizer learns the missing values of the table's own columns; a column grouped
        # under an annotation (a person, an address ...) is generated with its group.
        if name in df_meta:
            return
        group = next((child for child in df_meta.children if _find_meta(child, name) is not None), None)
        if group is not None:
            raise KeyError(
                f"The nan association '{name}' of {self!r} is a column grouped under '{group.name}' "
                f"({type(group).__name__}), not a column of the table itself: nan_associations binds only the "
                "missing values of the table's own columns, and an annotation (a person, an address ...) generates "
                "its columns together"
            )
        raise KeyError(f"The nan association '{name}' of {self!r} is not a column of the table meta '{df_meta.name}'")

    # --- sampling one column within the rule ------------------------------------------------

    def lay_out(self, df_meta: DataFrameMeta) -> None:
        """Take the categories the mask is laid out over from ``df_meta`` when they are not known yet.

        A rule extracted here knows them; one read from a saved form learns them from its table meta.

        Raises:
            ValueError: an associated column has no meta in ``df_meta``, or the mask does not
                match the categories of its columns.
        """
        if self.binding_mask is None or self._mask_categories is not None:
            return
        categories = [list(meta.categories) for meta in self._association_metas(df_meta)]
        if not self._mask_fits(categories):
            raise ValueError(
                f"The binding mask of {self!r} does not match the categories of its columns; set its binding_mask "
                "to None and extract it again."
            )
        self._mask_categories = categories

    @typechecked
    def allowed_categories(self, column: str, conditions: pd.DataFrame) -> tuple[list[Any], np.ndarray, np.ndarray]:
        """The categories of ``column`` that the rule allows in each row, given the values known for the rows.

        Rule columns (and missing-value indicators of nan-associated columns) present in
        ``conditions`` fix their axis of the mask; the others, and missing or unknown values,
        leave every value of theirs open. A category is allowed when some combination seen
        in training holds it together with the fixed values.

        Returns:
            (the categories of ``column`` in mask order, the group of every row of
            ``conditions`` (int array), a bool array of groups x categories: the allowed ones).

        Raises:
            ValueError: the rule binds no such column, has no mask, or its layout is unknown (``lay_out``).
        """
        if column not in self.associations:
            raise ValueError(f"The column '{column}' is not bound by {self!r}")
        if self.binding_mask is None or self._mask_categories is None:
            raise ValueError(
                f"The binding mask of {self!r} is not extracted or its categories are unknown; extract the rule "
                "or lay it out over its table meta first."
            )
        mask = np.asarray(self.binding_mask) != 0
        own = self.associations.index(column)
        others = tuple(axis for axis in range(mask.ndim) if axis != own)
        fixed: list[tuple[int, np.ndarray]] = []
        for axis, name in enumerate(self.associations):
            if axis != own and name in conditions.columns:
                mapping = {category: position + 1 for position, category in enumerate(self._mask_categories[axis])}
                fixed.append((axis, _category_codes(conditions[name], mapping) - 1))
        for position, name in enumerate(self.nan_associations):
            if name in conditions.columns:
                fixed.append((len(self.associations) + position, conditions[name].isna().to_numpy(dtype=np.int64)))
        categories = list(self._mask_categories[own])
        if not fixed:
            return categories, np.zeros(len(conditions), dtype=np.int64), mask.any(axis=others)[np.newaxis, :]
        codes = np.stack([values for _, values in fixed], axis=1)
        combinations, inverse = np.unique(codes, axis=0, return_inverse=True)
        per_combination = np.empty((len(combinations), len(categories)), dtype=bool)
        for row, combination in enumerate(combinations):
            index: list[Any] = [slice(None)] * mask.ndim
            for (axis, _), code in zip(fixed, combination):
                if code >= 0:  # a missing or unknown value leaves its axis open
                    index[axis] = slice(code, code + 1)
            per_combination[row] = mask[tuple(index)].any(axis=others)
        return categories, inverse.reshape(-1).astype(np.int64), per_combination

    # --- keeping a mask in step with updated categories ------------------------------------

    def _categories_before_update(self, df_meta: DataFrameMeta) -> list[list[Any]] | None:
        """The categories the current mask is laid out over, read before the table meta is updated.

        Raises:
            ValueError: the mask does not match the current categories, so it cannot be carried over.
        """
        if self.binding_mask is None:
            return None
        categories = [list(meta.categories) for meta in self._association_metas(df_meta)]
        if not self._mask_fits(categories):
            raise ValueError(
                f"The binding mask of {self!r} does not match the categories of its columns; set its binding_mask "
                "to None and extract it again."
            )
        return categories

    def _update_binding_mask(self, df: pd.DataFrame, df_meta: DataFrameMeta, before: list[list[Any]] | None) -> None:
        """Carry the mask over to the updated categories and add the combinations of the rows of ``df``."""
        if before is None:
            return
        metas = self._association_metas(df_meta)
        categories = [list(meta.categories) for meta in metas]
        self._validate_sufficient_memory_for_association(metas)
        positions = []
        for meta, old, new in zip(metas, before, categories):
            found = _positions_in(old, new)
            if (found < 0).any():
                raise ValueError(
                    f"The categories of '{meta.name}' lost values that the binding mask of {self!r} holds; set its "
                    "binding_mask to None and extract it again."
                )
            positions.append(found)
        positions += [np.arange(2)] * len(self.nan_associations)
        mask = np.zeros([len(c) for c in categories] + [2] * len(self.nan_associations), dtype=np.int32)
        mask[np.ix_(*positions)] = self.binding_mask
        df_coded = self._associated_frame(df)
        for name, mapping in _create_categories_to_idx(metas).items():
            df_coded[name] = _category_codes(df_coded[name], mapping)
        if len(df_coded):
            mask[self._row_positions(df_coded)] = 1
        self.binding_mask = mask
        self._mask_categories = categories

    # --- several rules, saved form ----------------------------------------------------------

    @staticmethod
    @typechecked
    def _validate_association_rules(association_rules: list) -> None:
        """Refuse rules that share an associated column, or a nan-associated column.

        Raises:
            AssociatedRuleOverlap: naming the first column that occurs more than once.
        """
        for attribute in ("associations", "nan_associations"):
            names = [name for rule in association_rules for name in getattr(rule, attribute)]
            repeated = {name for name, count in Counter(names).items() if count > 1}
            if repeated:
                first = next(name for name in names if name in repeated)
                raise AssociatedRuleOverlap(
                    f"Column {first} occurs in more than one association which is currently not supported"
                )

    def to_dict(self) -> dict[str, object]:
        """The saved form: the two lists of names, the budget in bytes and the mask as nested lists (or None)."""
        return {
            "associations": list(self.associations),
            "nan_associations": list(self.nan_associations),
            "allocated_memory": None if self.allocated_memory is None else float(self.allocated_memory),
            "binding_mask": None if self.binding_mask is None else self.binding_mask.tolist(),
        }

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> Association:
        """Rebuild a rule from its saved form ("binding_mask" is required, every other key optional)."""
        mask = d["binding_mask"]
        budget = d.get("allocated_memory")
        associations = d.get("associations")
        nan_associations = d.get("nan_associations")
        rule = cls(
            associations=list(associations) if type(associations) is list else associations,
            nan_associations=list(nan_associations) if type(nan_associations) is list else nan_associations,
            binding_mask=None if mask is None else np.array(mask),
            allocated_memory=budget if isinstance(budget, str) else None,
        )
        if isinstance(budget, int | float) and not isinstance(budget, bool):
            rule.allocated_memory = float(budget)
        return rule


@typechecked
def _create_categories_to_idx(association_metas: list) -> dict[str, dict[Any, int]]:
    """For each meta, its categories mapped to their position + 1 (0 is kept for values outside them)."""
    result: dict[str, dict[Any, int]] = {}
    for meta in association_metas:
        mapping: defaultdict[Any, int] = defaultdict(int)
        for position, category in enumerate(meta.categories):
            mapping[category] = position + 1
        result[meta.name] = dict(mapping)
    return result


@typechecked
def _find_meta(meta: Meta, association: str) -> Meta | None:
    """The first meta named ``association`` in the tree of ``meta`` (depth first, ``meta`` itself first), or None."""
    if meta.name == association:
        return meta
    for child in meta.children:
        found = _find_meta(child, association)
        if found is not None:
            return found
    return None


def _category_codes(values: pd.Series, mapping: dict[Any, int]) -> np.ndarray:
    """The index of every value in ``mapping``; 0 for missing values and values outside it."""
    if not mapping:
        return np.zeros(len(values), dtype=np.int64)
    keys = pd.Index(list(mapping.keys()))
    indices = np.fromiter(mapping.values(), dtype=np.int64, count=len(mapping))
    if not keys.is_unique:
        mapped = pd.Series(values.to_numpy(dtype=object)).map(mapping)
        return mapped.fillna(0).to_numpy(dtype=np.int64)
    found = keys.get_indexer(values)
    return np.where(found >= 0, indices[found], 0)


def _positions_in(old: list[Any], new: list[Any]) -> np.ndarray:
    lookup = {value: position for position, value in enumerate(new)}
    return np.array([lookup.get(value, -1) for value in old], dtype=np.int64)


def _memory_text(memory_required: int) -> str:
    try:
        return f"{memory_required / _GIB:.2E}"
    except OverflowError:
        return "1.0E+" + str(math.floor(math.log10(memory_required)) + 1)
