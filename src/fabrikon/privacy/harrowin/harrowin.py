"""The linkage attack: groups of an original table whose sensitive values a table held by an attacker reveals.

Rows are grouped by their values in the key columns, the columns on which an attacker
can link two tables. A group is vulnerable when its distribution of some sensitive
column differs from that column's distribution over its whole table by more than
``t_closeness`` (an Earth Mover's distance scaled by half the column's range). The
attack (``LinkageAttack.get_attacks``) bins both tables at the attacker's quantiles,
finds the vulnerable groups of each, and reports every group of the original table
that is vulnerable in both and whose sensitive values the attacker's table reproduces
within ``k_distance``: an attacker who links on the key columns learns them.

The result holds raw sensitive values of the original table: treat it like the
original data and never log it. Importing this module does not import TensorFlow.
"""

from __future__ import annotations

import logging
from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.common.check import SDKCheck
from fabrikon.insight.metrics import EarthMoversDistanceBinned
from fabrikon.util.typecheck import check_type, typechecked

__all__ = ["LinkageAttack"]

logger = logging.getLogger(__name__)

# The most bins a histogram of a sensitive column gets. numpy's "auto" rule can ask for
# millions of bins when a few values lie far from a narrow bulk.
_MAX_BINS = 1000


def _float_values(sr: pd.Series) -> np.ndarray:
    """A sensitive column as float64, NaN where missing; pandas' error for values that are not numbers."""
    return np.asarray(pd.to_numeric(sr).to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)


def _check_finite(df: pd.DataFrame, columns: list[str], table: str) -> None:
    """Refuse a sensitive column of ``df`` holding an infinite value: distances of distributions need finite ones."""
    for col in columns:
        values = _float_values(df[col])
        infinite = np.isinf(values)
        if infinite.any():
            raise ValueError(
                "Sensitive column %.200r of %s holds infinite values (%d, such as %r): the linkage attack compares "
                "distributions of finite numbers; replace them or mark them missing"
                % (col, table, int(infinite.sum()), float(values[infinite][0]))
            )


def _bin_edges(values: np.ndarray, low: float, high: float) -> np.ndarray:
    """numpy's "auto" bin edges of ``values`` over [low, high], or ``_MAX_BINS`` even bins where it would ask for more.

    "auto" takes the narrower of the Freedman-Diaconis and Sturges widths, so it asks
    for more than ``_MAX_BINS`` bins exactly when the Freedman-Diaconis width does.
    """
    if values.size > 0:
        q75, q25 = np.percentile(values, [75, 25])
        fd_width = 2.0 * (q75 - q25) * values.size ** (-1.0 / 3.0)
        if fd_width > 0 and (high - low) / fd_width > _MAX_BINS:
            return np.linspace(low, high, _MAX_BINS + 1)
    return np.histogram_bin_edges(values, bins="auto", range=(low, high))


class LinkageAttack:
    """Finds the groups of an original table whose sensitive values an attacker's table reveals.

    Args:
        df_orig: The original table, kept as given (not copied).
        t_closeness: A group is vulnerable when its scaled distance from its whole table
            in some sensitive column is greater than this.
        k_distance: A group is attacked in a sensitive column when the scaled distance
            between its values in the attacker's table and in the original is at most this.
        max_n_vulnerable: The most rows a group of the original may have and still be vulnerable.
        key_columns: The columns an attacker links on (a list of names, or None for none).
        sensitive_columns: The numeric columns whose values are to be protected (a list
            of names, or None for none).

    The three thresholds are converted to floats (an integer is accepted).

    Raises:
        TypeError: a threshold cannot be converted to a float, or ``key_columns`` or
            ``sensitive_columns`` is neither a list nor None.
        ValueError: "Key columns must be in DataFrame.", "Sensitive columns must be in
            DataFrame." or "Sensitive columns can't also be key columns." (see the setters).
    """

    def __init__(
        self,
        df_orig: pd.DataFrame,
        t_closeness: float,
        k_distance: float,
        max_n_vulnerable: float,
        key_columns: list[str] | None = None,
        sensitive_columns: list[str] | None = None,
    ) -> None:
        check_type(key_columns, "key_columns", list, optional=True)
        check_type(sensitive_columns, "sensitive_columns", list, optional=True)
        self._df_orig = df_orig
        self.t_closeness = float(t_closeness)
        self.k_distance = float(k_distance)
        self.max_n_vulnerable = float(max_n_vulnerable)
        self._sensitive_columns: list[str] = []
        self._key_columns: list[str] = []
        self.key_columns = key_columns
        self.sensitive_columns = sensitive_columns

    # --- settings ---------------------------------------------------------------------------

    @property
    def df_orig(self) -> pd.DataFrame:
        """A copy of the original table restricted to ``columns``, in that order."""
        return self._df_orig[self.columns].copy()

    @property
    def key_columns(self) -> list[str]:
        """A copy of the key column names.

        Setting it to None or an empty sequence clears them; otherwise every name must be
        a column of the original and none a sensitive column. A refused value leaves the
        previous list in place; an accepted one is kept as a new list.

        Raises:
            ValueError: "Key columns must be in DataFrame." or "Key columns can't also be sensitive columns."
        """
        return list(self._key_columns)

    @key_columns.setter
    def key_columns(self, cols: Sequence[str] | None) -> None:
        self._key_columns = self._checked_columns(cols, "Key", "sensitive", self._sensitive_columns)

    @property
    def sensitive_columns(self) -> list[str]:
        """A copy of the sensitive column names; set as ``key_columns`` is, with "Sensitive" in the messages.

        Raises:
            ValueError: "Sensitive columns must be in DataFrame." or "Sensitive columns can't also be key columns."
        """
        return list(self._sensitive_columns)

    @sensitive_columns.setter
    def sensitive_columns(self, cols: Sequence[str] | None) -> None:
        self._sensitive_columns = self._checked_columns(cols, "Sensitive", "key", self._key_columns)

    def _checked_columns(self, cols: Sequence[str] | None, kind: str, other_kind: str, others: list[str]) -> list[str]:
        if cols is None or len(cols) == 0:
            return []
        if not all(col in self._df_orig.columns for col in cols):
            raise ValueError(f"{kind} columns must be in DataFrame.")
        if any(col in others for col in cols):
            raise ValueError(f"{kind} columns can't also be {other_kind} columns.")
        return list(cols)

    @property
    def columns(self) -> list[str]:
        """A new list: the key columns, then the sensitive columns."""
        return self._key_columns + self._sensitive_columns

    # --- binning and vulnerable groups -----------------------------------------------------

    def get_quantiles(self, df_attack: pd.DataFrame, n_bins: int) -> dict[str, np.ndarray]:
        """The bin edges of the numeric key columns of ``df_attack``: its quantiles at k / ``n_bins``.

        A key column of floats or signed integers with more than ``n_bins`` distinct
        values gets its quantiles at the levels k / ``n_bins`` (k = 0 to ``n_bins``,
        rounded to three decimals), repeated values removed; other key columns get no entry.

        Returns:
            A new dict from key column name to an increasing float64 array of edges.

        Raises:
            TypeError: ``n_bins`` is not exactly an int.
            ValueError: ``n_bins`` is below 1.
            KeyError: a key column is missing from ``df_attack``.
        """
        check_type(n_bins, "n_bins", int)
        if n_bins < 1:
            raise ValueError("Argument 'n_bins' must be at least 1, got %d" % n_bins)
        levels = [round(k / n_bins, 3) for k in range(n_bins + 1)]
        quantiles: dict[str, np.ndarray] = {}
        for col in self._key_columns:
            sr = df_attack[col]
            if sr.dtype.kind in "fi" and sr.nunique() > n_bins:
                quantiles[col] = np.asarray(pd.unique(np.asarray(sr.quantile(levels), dtype=np.float64)))
        return quantiles

    @staticmethod
    @typechecked
    def bin_df(df: pd.DataFrame, quantiles: dict[str, Any]) -> pd.DataFrame:
        """Replace, in place, each listed column's values by the midpoint of their bin; returns ``df``.

        Bins are closed on the right and the smallest edge belongs to the first bin. Each
        bin is labelled with the midpoint of its edges. A value outside the edges (below
        the smallest or above the largest) and a missing value become missing, so such a
        row belongs to no group; columns without an entry are left as they are.

        Raises:
            TypeError: ``quantiles`` is not exactly a dict.
            KeyError: a listed column is missing from ``df``.
            ValueError: an entry has fewer than two edges.
        """
        for col, entry in quantiles.items():
            edges = np.asarray(entry, dtype=np.float64)
            if edges.ndim != 1 or edges.size < 2:
                raise ValueError(
                    "The bin edges of column %.200r must hold at least two values, got %.200r" % (col, entry)
                )
            values = _float_values(df[col])
            midpoints = (edges[:-1] + edges[1:]) / 2
            bins = np.searchsorted(edges[1:-1], values, side="left")
            binned = midpoints[np.minimum(bins, midpoints.size - 1)]
            outside = (values < edges[0]) | (values > edges[-1])
            binned[np.isnan(values) | outside] = np.nan
            df[col] = binned
        return df

    def get_vulnerable(self, df: pd.DataFrame, limit_n: bool = True) -> tuple[pd.DataFrame, pd.DataFrame]:
        """The vulnerable groups of ``df`` (grouped by the key columns) and their closeness table.

        A group is vulnerable when it has at least one row (at most ``max_n_vulnerable``
        rows while ``limit_n`` is true) and, in some sensitive column, the Earth Mover's
        distance between its histogram and the whole column's, divided by half the
        column's range, is greater than ``t_closeness``. The histograms use numpy's
        "auto" bins over the column's range (at most 1000 bins). A sensitive column with
        a single value or without any value never makes a group vulnerable. Rows with a
        missing key value belong to no group.

        Returns:
            (vulnerable-group table, closeness table). The first is indexed by the key
            columns (one level per key column, ascending) with one row per vulnerable
            group and, for every other column of ``df``, the list of the group's values in
            row order. The second holds, per vulnerable group (rows) and sensitive column
            (columns, ascending), the group's scaled distance where it exceeds
            ``t_closeness``; it is an empty DataFrame when no group is vulnerable.

        Raises:
            ValueError: no key column is set, or a sensitive column holds an infinite value.
            KeyError, ValueError, TypeError: a key or sensitive column is missing from
                ``df``, or a sensitive column is not numeric (pandas' or numpy's error).
        """
        keys = self._key_columns
        if not keys:
            raise ValueError("A linkage attack needs at least one key column to group rows on; 'key_columns' is empty")
        others = [col for col in df.columns if col not in keys]
        _check_finite(df, self._sensitive_columns, "the given table")

        # Per sensitive column: its values, half its range and the whole column's histogram, once.
        columns: list[tuple[str, float, np.ndarray, np.ndarray]] = []
        for col in self._sensitive_columns:
            values = _float_values(df[col])
            present = values[~np.isnan(values)]
            if present.size == 0:
                continue
            low, high = float(present.min()), float(present.max())
            scale = (high - low) / 2
            if not scale > 0:
                continue
            edges = _bin_edges(present, low, high)
            whole, _ = np.histogram(present, bins=edges)
            columns.append((col, scale, edges, whole))

        records: list[dict[str, Any]] = []
        vulnerable: list[tuple[Hashable, dict[str, list]]] = []
        grouped = df.groupby(keys if len(keys) > 1 else keys[0], observed=True, sort=True, dropna=True)
        for key, group in grouped:
            n = len(group)
            if n == 0 or (limit_n and n > self.max_n_vulnerable):
                continue
            key_values = key if len(keys) > 1 else (key,)
            different = False
            for col, scale, edges, whole in columns:
                group_values = _float_values(group[col])
                group_counts, _ = np.histogram(group_values[~np.isnan(group_values)], bins=edges)
                distance = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)(group_counts, whole)
                if distance / scale > self.t_closeness:
                    records.append({"sensitive_col": col, "t": distance / scale, **dict(zip(keys, key_values))})
                    different = True
            if different:
                vulnerable.append((key, {col: group[col].tolist() for col in others}))

        index_names = keys if len(keys) > 1 else keys[0]
        if not vulnerable:
            empty_index = pd.MultiIndex.from_tuples([], names=keys) if len(keys) > 1 else pd.Index([], name=keys[0])
            return pd.DataFrame(index=empty_index, columns=others), pd.DataFrame()
        group_keys = [key for key, _ in vulnerable]
        index = (
            pd.MultiIndex.from_tuples(group_keys, names=keys) if len(keys) > 1 else pd.Index(group_keys, name=keys[0])
        )
        groups = pd.DataFrame([cells for _, cells in vulnerable], index=index, columns=others)
        closeness = pd.DataFrame(records).pivot(index=index_names, columns="sensitive_col", values="t")
        return groups, closeness

    # --- the attack -------------------------------------------------------------------------

    def get_attacks(self, df_attack: pd.DataFrame, n_bins: int = 25) -> pd.DataFrame | None:
        """The groups of the original whose sensitive values ``df_attack`` reveals, or None.

        Both tables are binned at the quantiles of ``df_attack`` (``get_quantiles``,
        ``bin_df``); the vulnerable groups of the original (at most ``max_n_vulnerable``
        rows each) and of the attacker's table (of any size) are found. A group key in
        both is attacked in a sensitive column when it exceeds ``t_closeness`` there in
        both tables and the Earth Mover's distance between the two tables' values of the
        group, divided by half the column's joint range, is at most ``k_distance``.

        Args:
            df_attack: The attacker's table, holding at least the key and sensitive columns.
            n_bins: The number of quantile bins of the numeric key columns, at least 1.

        Returns:
            None when no group is attacked. Otherwise a new frame indexed by the key
            columns (ascending), one row per attacked group; its columns have two levels:
            the sensitive column (level named "sensitive_column", ascending) and the fields
            "attack_values", "k_dist", "original_values", "t_attack", "t_orig" (the group's
            values in both tables, the scaled distance between them, and the group's
            closeness in both tables). A cell is missing where the group is not attacked
            in that column.

        Raises:
            TypeError: ``n_bins`` is not exactly an int.
            ValueError: ``n_bins`` below 1, no key column set, or a sensitive column of
                either table holds an infinite value.
            KeyError: a column of ``columns`` is missing from ``df_attack``.
        """
        check_type(n_bins, "n_bins", int)
        columns = self.columns
        keys = self._key_columns
        _check_finite(self._df_orig, self._sensitive_columns, "the original table")
        _check_finite(df_attack, self._sensitive_columns, "the attacker's table")
        quantiles = self.get_quantiles(df_attack[columns], n_bins)
        df_orig = self.bin_df(self.df_orig, quantiles)
        vulnerable_orig, t_orig = self.get_vulnerable(df_orig, limit_n=True)
        df_att = self.bin_df(df_attack[columns].copy(), quantiles)
        vulnerable_attack, t_attack = self.get_vulnerable(df_att, limit_n=False)

        bounds: dict[str, tuple[float, float]] = {}
        for col in self._sensitive_columns:
            present = np.concatenate([_float_values(df_orig[col]), _float_values(df_att[col])])
            present = present[~np.isnan(present)]
            if present.size:
                bounds[col] = (float(present.min()), float(present.max()))

        records: list[dict[str, Any]] = []
        for key, attack_row in vulnerable_attack.iterrows():
            if key not in vulnerable_orig.index:
                continue
            orig_row = vulnerable_orig.loc[key]
            key_values = key if len(keys) > 1 else (key,)
            for col in self._sensitive_columns:
                attack_values, original_values = attack_row[col], orig_row[col]
                attack_present = _present(attack_values)
                original_present = _present(original_values)
                if attack_present.size == 0 or original_present.size == 0 or col not in bounds:
                    continue
                low, high = bounds[col]
                scale = (high - low) / 2
                if not scale > 0:
                    continue
                edges = _bin_edges(np.concatenate([attack_present, original_present]), low, high)
                attack_counts, _ = np.histogram(attack_present, bins=edges)
                original_counts, _ = np.histogram(original_present, bins=edges)
                distance = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)(
                    pd.Series(original_counts), pd.Series(attack_counts)
                )
                k_dist = distance / scale
                if not k_dist <= self.k_distance:
                    continue
                closeness_orig = _cell(t_orig, key, col)
                closeness_attack = _cell(t_attack, key, col)
                if closeness_orig is None or closeness_attack is None:
                    continue
                records.append(
                    {
                        "sensitive_column": col,
                        "original_values": original_values,
                        "attack_values": attack_values,
                        "k_dist": k_dist,
                        "t_orig": closeness_orig,
                        "t_attack": closeness_attack,
                        **dict(zip(keys, key_values)),
                    }
                )

        if not records:
            return None
        attacks = pd.DataFrame(records).pivot(index=keys if len(keys) > 1 else keys[0], columns="sensitive_column")
        return attacks.swaplevel(0, 1, axis=1).sort_index(axis=1)


def _present(values: list) -> np.ndarray:
    """The values of a group's list that are not missing, in order, as float64."""
    array = np.asarray(pd.to_numeric(pd.Series(values, dtype=object)), dtype=np.float64)
    return array[~np.isnan(array)]


def _cell(table: pd.DataFrame, key: Hashable, col: str) -> float | None:
    """The closeness table's value for (group, column), or None where it has none."""
    if col not in table.columns or key not in table.index:
        return None
    value = table.at[key, col]
    return None if pd.isna(value) else float(value)
