"""Tables linked by primary and foreign keys: the keys, their latent clustering, and the multi-table synthesizer.

``ForeignKey`` names one link: a child column that holds key values of a parent's key
column. ``PrimaryKey`` gathers a parent key column with the child columns that refer to
it and carries what is learned about the link: the parent rows' latent encodings are
clustered into a small codebook, every parent key value gets the code of its row, points
near every code can be sampled, synthetic parents are named after the training keys of
their codes (``KeyNames``), those that children named first, and their keys are grouped
by code.

``MultiTableSynthesizer`` learns a set of tables whose foreign keys form no cycle. Every
table has a ``VastmereSynthesizer`` of its own; tables are learned and generated in
rounds, parents before their children. A child learns, in each foreign-key column, the
cluster code of the parent row it refers to instead of the key; after generation each
code is replaced by the key of a synthetic parent of that cluster, so every generated
foreign key joins a generated parent, and children keep their dependence on the kind
of parent they belong to. Where synthetic parents are named after training keys, a code
is replaced by one of its training keys that the column named, at that key's share of
the column's training children, so the foreign key keeps the frequencies of its keys.

The helpers at the end (unique keys, the naming of generated parents, drawing parents by
code, the code column meta, the rows decoded from latent points) are shared with the two
two-table synthesizers.
"""

from __future__ import annotations

import warnings
from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
from scipy.cluster.vq import kmeans, vq

from fabrikon.common.synthesizer import Synthesizer
from fabrikon.complex._enumerated import learned_keys, place_by_rank, within_training_axis
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata import DataFrameMeta
from fabrikon.metadata.rules.placeholders import restore_placeholders
from fabrikon.metadata.value import Integer
from fabrikon.model.distinct import TrainingValues, values_like
from fabrikon.model.factory import annotation_groups, generated_override
from fabrikon.model.models.deep_categorical import DeepCategorical
from fabrikon.model.models.histogram import Histogram
from fabrikon.model.models.string import FormattedStringModel
from fabrikon.util.typecheck import argument_type_error, check_scalar, check_type, typechecked

__all__ = ["ForeignKey", "PrimaryKey", "MultiTableSynthesizer", "check_links"]

#: The most cluster codes a parent key is given.
MAX_CODES = 50


class _KeyColumn:
    """The key column that a link starts from: its name and its meta (held as ``_pk``)."""

    _pk: Any

    @property
    def primary_key(self) -> Any:
        """The (parent) key column's name."""
        return self._pk.name

    @property
    def primary_meta(self) -> Any:
        """The (parent) key column's meta."""
        return self._pk


class ForeignKey(_KeyColumn):
    """The link of a child column to a parent's key column.

    Args:
        pk: The column meta of the parent's key column, taken from the parent's table meta.
        fk: The column meta of the child's column that holds parent keys, taken from the
            child's table meta.
        codes: Accepted for symmetry with ``PrimaryKey``; not used.

    Raises:
        TypeError: ``codes`` is not exactly an int.
    """

    @typechecked
    def __init__(self, pk: Any, fk: Any, codes: int = MAX_CODES) -> None:
        self._pk = pk
        self._fk = fk

    @property
    def foreign_key(self) -> Any:
        """The child column's name."""
        return self._fk.name

    @property
    def foreign_meta(self) -> Any:
        """The child column's meta."""
        return self._fk

    def __repr__(self) -> str:
        return f"ForeignKey({self.primary_key}<->{self.foreign_key})"


class PrimaryKey(_KeyColumn):
    """A parent key column, the child columns that refer to it, and the clustering that links them.

    Args:
        pk: The column meta of the parent's key column (extracted: its categories known).
        fks: The column metas of the referring child columns; the list itself is kept and grows
            with ``add_foreign_key``.
        codes: The most cluster codes; at most the number of the key's categories is used.

    Attributes:
        codes: The number of cluster codes (after ``cluster``: of the codebook obtained).
        catmap: Code -> the synthetic key values whose rows fall into it (``learn_catmap``).
        whiten_scales: The scale of every latent dimension of the clustered rows (None before
            ``cluster``); synthetic rows are scaled with these same scales.
        map: Key value -> code of its parent row (set by ``cluster``).

    Raises:
        TypeError: ``fks`` is not exactly a list or ``codes`` not exactly an int.
        MetaNotExtractedError: the key meta's categories are unknown.
    """

    @typechecked
    def __init__(self, pk: Any, fks: list, codes: int = MAX_CODES) -> None:
        self._pk = pk
        self._fks = fks
        self.codes = min(codes, len(pk.categories))
        self.catmap: dict[int, list[Any]] = {}
        self.whiten_scales: np.ndarray | None = None
        # Key positions by code, in step with ``catmap``: draws take the keys from the column itself.
        self._positions: dict[int, np.ndarray] = {}
        # Referring column -> the training keys it named, each with its number of children (set by ``cluster``).
        self._named_by: dict[Any, dict[Any, int]] = {}
        # The synthetic keys named after a training key, of whatever code (set by ``name_keys``).
        self._named_after: set[Any] = set()
        self._rng = np.random.default_rng()

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Replace the key's random generator (k-means starts, cluster samples) by one seeded with ``seed``."""
        self._rng = np.random.default_rng(seed)

    def add_foreign_key(self, fk: Any) -> None:
        """Add a referring child column (its meta)."""
        self._fks.append(fk)

    @property
    def foreign_keys(self) -> list[Any]:
        """A new list of the referring columns' names."""
        return [fk.name for fk in self._fks]

    @property
    def foreign_metas(self) -> list[Any]:
        """The list of the referring columns' metas (the list given to the constructor)."""
        return self._fks

    def _whiten(self, features: Any) -> np.ndarray:
        features = np.asarray(features, dtype=np.float64)
        if features.ndim != 2:
            raise ValueError(
                "Argument 'features' must be two-dimensional (rows by latent dimensions), got shape %s"
                % (features.shape,)
            )
        assert self.whiten_scales is not None
        return features / self.whiten_scales

    def cluster(
        self, features: Any, labels: Sequence[Any], children: Mapping[Hashable, pd.Series] | None = None
    ) -> None:
        """Cluster the parent rows' latent features into at most ``codes`` codes and give each key its row's code.

        Every dimension is scaled by its population standard deviation (1.0 when constant);
        with no more distinct rows than ``codes``, every distinct row is a code of its own.
        ``children`` holds the training values of every referring column, under a name of the
        caller's choice: within a code, synthetic parents are named first after the keys that
        children named, the busiest (over all columns) first (``name_keys``), and the children
        of a column go to the parents named after keys that the column named, at those keys'
        shares of the column's children (``draw_keys``).

        Raises:
            ValueError: ``features`` is not two-dimensional or holds no row, or from k-means
                (non-finite values).
        """
        features = np.asarray(features, dtype=np.float64)
        if features.ndim != 2 or features.shape[0] == 0:
            raise ValueError(
                "Argument 'features' must hold at least one row of latent features, got shape %s" % (features.shape,)
            )
        std_dev = features.std(axis=0)
        std_dev[std_dev == 0] = 1.0
        self.whiten_scales = std_dev
        whitened = features / std_dev
        distinct = np.unique(whitened, axis=0)
        if len(distinct) <= self.codes:
            # Every distinct row its own code: k-means started from repeated rows would merge some.
            book = distinct
        else:
            book, _ = kmeans(whitened, max(1, self.codes), rng=self._rng)
        categories, _ = vq(whitened, book)
        self._book = book
        self.codes = int(book.shape[0])
        self.map = dict(zip(labels, (int(c) for c in categories), strict=False))
        # The training parents' share of every code, for parents generated without latent features.
        self._shares = np.bincount(categories, minlength=self.codes) / len(categories)
        labels = list(labels)[: len(categories)]
        self._named_by = {}
        self._named_after = set()
        # The training key itself, also for a child value that only equals it (1.0 for 1).
        canonical = {key: key for key in self.map}
        busy: dict[Any, int] = {}
        for referrer, values in (children or {}).items():
            hits = pd.Series(values).value_counts()
            hits = hits[(hits > 0) & hits.index.isin(list(canonical))]
            named = [canonical[key] for key in hits.index]
            counts = self._named_by.setdefault(referrer, {})
            for key, count in zip(named, hits.to_numpy(), strict=True):
                counts[key] = counts.get(key, 0) + int(count)
                busy[key] = busy.get(key, 0) + int(count)
        order = {key: position for position, key in enumerate(canonical)}
        first = sorted(busy, key=lambda key: (-busy[key], order[key]))
        self._names = KeyNames(self.primary_key, labels, categories[: len(labels)], first=first)

    @typechecked
    def name_keys(self, features: Any, keys: pd.Series, model: Any = None, stacklevel: int = 2) -> pd.Series:
        """Distinct keys for synthetic parent rows, named after the training keys of the codes of their ``features``.

        ``keys`` is the key column as the parent's synthesizer generated it and ``model`` the
        column model that generated it; ``KeyNames`` tells the rule. The features are scaled
        with the scales of the clustered rows.

        Raises:
            ValueError: ``cluster`` was never called.

        Warns:
            UserWarning: some keys are renamed ``<key>_<n>``, beyond the training keys and their layout.
        """
        if self.whiten_scales is None:
            raise ValueError("Tried to name synthetic keys without calling cluster().")
        categories, _ = vq(self._whiten(features), self._book)
        named = self._names.name_rows(keys, model, self._rng, categories[: len(keys)], stacklevel=stacklevel + 2)
        self._named_after = set()
        if self._names.after_training(model):
            # Also a key named onto a row of another code: its children follow the key, not the row.
            values = pd.Series(named.to_numpy(dtype=object))
            self._named_after = set(values[values.map(self.map).notna()])
        return named

    def learn_catmap(self, features: Any, labels: Sequence[Any]) -> None:
        """Group the key values ``labels`` of synthetic rows by the codes of their ``features``.

        The features are scaled with the scales of the clustered rows.

        Raises:
            ValueError: ``cluster`` was never called.
        """
        self.catmap = {}
        self._positions = {}
        if self.whiten_scales is None:
            raise ValueError("Tried to learn the category map without calling cluster().")
        categories, _ = vq(self._whiten(features), self._book)
        labels = list(labels)
        count = min(len(labels), len(categories))
        if count == 0:
            return
        categories = categories[:count].astype(np.int64)
        order = np.argsort(categories, kind="stable")
        codes, starts = np.unique(categories[order], return_index=True)
        for code, rows in zip(codes, np.split(order, starts[1:]), strict=True):
            self._positions[int(code)] = rows
        # Codes in the order in which their first row comes, as the rows were walked.
        for code in sorted(self._positions, key=lambda c: self._positions[c][0]):
            self.catmap[code] = [labels[i] for i in self._positions[code]]

    @typechecked
    def sample_clusters(self, max_tries: int = 10000) -> np.ndarray:
        """One latent point near every codebook entry, in the scale of the clustered features.

        Row k lies within half the distance from centre k to its nearest other centre, so it
        falls back into code k. A codebook of one entry gives its centre.

        Raises:
            AttributeError: ``cluster`` was never called.
        """
        if self.whiten_scales is None:
            raise AttributeError("PrimaryKey %r has no codebook yet: call cluster() first." % (self.primary_key,))
        book = self._book
        n, d = book.shape
        out = np.zeros((n, d), dtype=np.float64)
        if n > 1:
            dist = np.linalg.norm(book[:, None, :] - book[None, :, :], axis=-1)
            np.fill_diagonal(dist, np.inf)
            half_nn = 0.5 * dist.min(axis=1)
        else:
            half_nn = np.zeros(n)  # no other centre: the centre itself is the only sure point of its code
        chunk = 1024
        for k in range(n):
            r_k = half_nn[k]
            tries = max(0, max_tries)
            found = None
            while tries > 0 and found is None:
                size = min(chunk, tries)
                z = self._rng.normal(scale=0.25 * r_k, size=(size, d))
                inside = np.flatnonzero(np.linalg.norm(z, axis=1) <= r_k)
                if len(inside):
                    found = z[inside[0]]
                tries -= size
            if found is None:
                v = self._rng.normal(size=d)
                norm = np.linalg.norm(v)
                found = 0.5 * r_k * v / norm if norm > 0 else np.zeros(d)
            out[k] = book[k] + found
        out *= self.whiten_scales
        return out

    @typechecked
    def spread_points(self, num_rows: int) -> np.ndarray:
        """Points of ``num_rows`` parents spread over the codes at the training parents' shares, in random order.

        For parents generated without latent features: each point is the centre of its code
        in the scale of the clustered features, so ``learn_catmap`` groups it under that
        code. Every code gets at least one point when ``num_rows`` is at least ``codes``; a
        code's number of points is its share of ``num_rows`` to within one.

        Raises:
            AttributeError: ``cluster`` was never called.
            ValueError: ``num_rows`` is negative.
        """
        if self.whiten_scales is None:
            raise AttributeError("PrimaryKey %r has no codebook yet: call cluster() first." % (self.primary_key,))
        check_scalar(num_rows, "num_rows", min_value=0)
        counts = _allotment(self._shares, num_rows)
        codes = self._rng.permutation(np.repeat(np.arange(len(counts)), counts))
        return self._book[codes] * self.whiten_scales

    def draw_keys(
        self, codes: pd.Series, keys: pd.Series, rng: np.random.Generator, referrer: Hashable = None
    ) -> pd.Series:
        """For every code, the key of a synthetic parent of that code.

        ``keys`` is the synthetic parents' key column given to ``learn_catmap``; the result
        holds its values (same dtype), indexed as ``codes``. ``referrer`` names the referring
        column as ``cluster`` was given it. Where parents are named after training keys
        (``name_keys``), a code's children go to the training keys of that code which the
        column named in training and a synthetic parent is named after, each drawn at its
        share of the column's training children among them, and then to that parent, also
        where the parent's row fell in another code: a foreign key keeps the frequencies of
        its training keys, as a category column does. A code without such a key draws its
        children uniformly among the synthetic parents of that code. A code with neither, a
        missing code or any other value first becomes a code drawn uniformly among those
        that have parents.

        Raises:
            ValueError: no code has synthetic parents.
        """
        if not self._positions:
            raise ValueError("Tried to draw keys of %r before any synthetic parent was grouped." % (self.primary_key,))
        favoured = self._favoured(keys, referrer)
        known = np.array(sorted(self._positions), dtype=np.int64)
        if pd.api.types.is_numeric_dtype(codes.dtype) and not pd.api.types.is_bool_dtype(codes.dtype):
            numbers = codes.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            numbers = pd.to_numeric(pd.Series(codes.to_numpy(dtype=object)), errors="coerce").to_numpy(np.float64)
        whole = np.isfinite(numbers) & (numbers == np.round(numbers))
        chosen = np.where(whole, numbers, -1).astype(np.int64)
        valid = whole & np.isin(chosen, np.union1d(known, np.array(list(favoured), dtype=np.int64)))
        if not valid.all():
            chosen[~valid] = rng.choice(known, size=int((~valid).sum()))
        positions = np.empty(len(chosen), dtype=np.int64)
        for code in np.unique(chosen):
            rows = np.flatnonzero(chosen == code)
            if int(code) in favoured:
                members, shares = favoured[int(code)]
                positions[rows] = members[rng.choice(len(members), size=len(rows), p=shares)]
            else:
                members = self._positions[int(code)]
                positions[rows] = members[rng.integers(0, len(members), size=len(rows))]
        return pd.Series(keys.array.take(positions), index=codes.index, name=codes.name)

    def _favoured(self, keys: pd.Series, referrer: Hashable) -> dict[int, tuple[np.ndarray, np.ndarray]]:
        """Code -> (positions in ``keys`` of its favoured parents, their shares), for ``draw_keys``.

        The favoured parents of a code are those named after the code's training keys that
        ``referrer`` named; a key's share is its number of the column's training children
        over those of the code's keys that have a namesake among the synthetic parents.
        """
        named = self._named_by.get(referrer, {})
        if not named or not self._named_after:
            return {}
        position_of = {}
        for position, key in enumerate(keys.to_numpy(dtype=object)):
            if key in self._named_after:
                position_of.setdefault(key, position)
        by_code: dict[int, list[tuple[int, int]]] = {}
        for key, count in named.items():
            if key in position_of:
                by_code.setdefault(self.map[key], []).append((position_of[key], count))
        favoured = {}
        for code, members in by_code.items():
            positions, counts = (np.array(column, dtype=np.int64) for column in zip(*members, strict=True))
            favoured[code] = positions, counts / counts.sum()
        return favoured

    def __repr__(self) -> str:
        return f"PrimaryKey({self.primary_key}<->[{self.foreign_keys}])"


def _allotment(shares: np.ndarray, total: int) -> np.ndarray:
    """Whole numbers adding up to ``total`` in the proportions ``shares``, each at least 1 when ``total`` allows.

    Each number is its share of ``total`` rounded up or down (largest remainders first),
    or 1 where the share rounds down to 0.
    """
    least = 1 if total >= len(shares) else 0
    quotas = np.asarray(shares, dtype=np.float64) * total
    counts = np.maximum(np.floor(quotas).astype(np.int64), least)
    while counts.sum() < total:
        counts[np.argmax(quotas - counts)] += 1
    while counts.sum() > total:
        over = np.where(counts > least, quotas - counts, np.inf)
        counts[np.argmin(over)] -= 1
    return counts


class Link:
    """One foreign key between two training frames, with the words its messages name the tables by.

    Args:
        parent: How messages name the parent table ("table 'customers'", "the first table").
        parent_df: The parent's training frame.
        key: The parent's key column.
        child: How messages name the child table.
        child_df: The child's training frame.
        foreign_key: The child's column that holds parent keys.
        orphans: What becomes of child rows whose key no parent row holds.
        repeats: What becomes of the children of a key that several parent rows hold.
        needs_parent: Whether a child table none of whose rows names a parent row is refused
            (its rows would all be learned apart from the parents, and none generated).

    Raises:
        TypeError: a text argument is not exactly a str.
    """

    @typechecked
    def __init__(
        self,
        parent: str,
        parent_df: pd.DataFrame,
        key: Any,
        child: str,
        child_df: pd.DataFrame,
        foreign_key: Any,
        orphans: str,
        repeats: str,
        needs_parent: bool = False,
    ) -> None:
        self.parent, self.parent_df, self.key = parent, parent_df, key
        self.child, self.child_df, self.foreign_key = child, child_df, foreign_key
        self.orphans, self.repeats = orphans, repeats
        self.needs_parent = needs_parent


def _key_kind(sr: pd.Series) -> str | None:
    """What a key column holds: "numbers", "text", "dates", or None (booleans, mixed or no values)."""
    values = sr.cat.categories if isinstance(sr.dtype, pd.CategoricalDtype) else sr
    inferred = pd.api.types.infer_dtype(values, skipna=True)
    if inferred in ("integer", "floating", "mixed-integer-float", "decimal", "integer-na"):
        return "numbers"
    if inferred in ("string", "bytes"):
        return "text"
    if inferred in ("datetime64", "datetime", "date"):
        return "dates"
    return None


def _example(values: pd.Series) -> str:
    value = values.iloc[0]
    return "%.200r" % (value.item() if isinstance(value, np.generic) else value,)


def _refuse_no_parent(link: Link) -> None:
    """Refuse the child table of ``link`` when none of its rows holds a key of the parent table.

    Raises:
        ValueError: naming the foreign-key column, with one foreign key and one parent key where there are any.
    """
    keys, foreign = link.parent_df[link.key], link.child_df[link.foreign_key]
    if foreign.isin(keys.dropna()).any():
        return
    present = foreign.dropna()
    if len(foreign) == 0:
        found = "%s has no rows" % link.child
    elif len(present) == 0:
        found = "all %d value(s) of its column %.200r are missing" % (len(foreign), link.foreign_key)
    else:
        found = "none of the %d present value(s) of its column %.200r is a value of the key column %.200r of %s" % (
            len(present),
            link.foreign_key,
            link.key,
            link.parent,
        )
        examples = ["foreign key %s" % _example(present)]
        if len(keys):
            examples.append("parent key %s" % _example(keys))
        found += " (e.g. %s)" % ", ".join(examples)
    raise ValueError(
        "No row of %s names a parent through its foreign-key column %.200r: %s, so no row of %s would be "
        "generated. Give the rows the keys of their parents." % (link.child, link.foreign_key, found, link.child)
    )


def check_links(links: Sequence[Link]) -> None:
    """Refuse training frames whose keys cannot link, and warn of keys that link partly; before anything is learned.

    Refused, in this order over all links: a key column or foreign-key column missing from
    its frame, a key column with missing values, and a key column and its foreign-key column
    of different kinds (text against numbers, say), which would never join. Whole numbers
    against whole floats (a key column with gaps) join and pass. Then, for a link that
    ``needs_parent``, a child table none of whose foreign keys is a parent key (all missing,
    or none among the parent's keys). Then one warning per
    parent table whose keys repeat and one per child table with rows whose foreign key no
    parent row holds, each with the counts and an example key.

    Raises:
        ValueError: as above, naming the table, the column, and the count or the dtypes.
    """
    for link in links:
        for label, df, column, role in (
            (link.parent, link.parent_df, link.key, "its key column"),
            (link.child, link.child_df, link.foreign_key, "its foreign key to %s" % link.parent),
        ):
            if column not in df.columns:
                raise ValueError(
                    "The frame of %s has no column %.200r (%s); its columns are %.200r."
                    % (label, column, role, list(df.columns))
                )
    for link in links:
        missing = int(link.parent_df[link.key].isna().sum())
        if missing:
            raise ValueError(
                "Key column %.200r of %s holds %d missing value(s) of %d: every parent row needs a key for its "
                "children to refer to it." % (link.key, link.parent, missing, len(link.parent_df))
            )
    for link in links:
        keys, foreign = link.parent_df[link.key], link.child_df[link.foreign_key]
        kinds = _key_kind(keys), _key_kind(foreign)
        if None not in kinds and kinds[0] != kinds[1]:
            raise ValueError(
                "Column %.200r of %s holds %s (dtype %s) but the key column %.200r of %s it refers to holds %s "
                "(dtype %s): no foreign key would join a parent. Give both columns the same type."
                % (link.foreign_key, link.child, kinds[1], foreign.dtype, link.key, link.parent, kinds[0], keys.dtype)
            )
    for link in links:
        if link.needs_parent:
            _refuse_no_parent(link)
    repeated: dict[tuple[str, Any], str] = {}
    orphaned: dict[str, list[str]] = {}
    for link in links:
        keys = link.parent_df[link.key]
        if (link.parent, link.key) not in repeated:
            again = keys[keys.duplicated(keep="first")]
            if len(again):
                repeated[(link.parent, link.key)] = (
                    "%d row(s) of %s repeat a value of its key column %.200r (%d distinct key(s) repeated; e.g. %s): "
                    "%s." % (len(again), link.parent, link.key, again.nunique(), _example(again), link.repeats)
                )
        foreign = link.child_df[link.foreign_key]
        orphans = foreign[foreign.notna() & ~foreign.isin(keys)]
        if len(orphans):
            orphaned.setdefault(link.child, []).append(
                "%d of %d row(s) of %s have a value of column %.200r that no row of %s holds as its key %.200r "
                "(e.g. %s): %s."
                % (
                    len(orphans),
                    len(foreign),
                    link.child,
                    link.foreign_key,
                    link.parent,
                    link.key,
                    _example(orphans),
                    link.orphans,
                )
            )
    for message in repeated.values():
        warnings.warn(message, UserWarning, stacklevel=3)
    for messages in orphaned.values():
        warnings.warn(" ".join(messages), UserWarning, stacklevel=3)


@typechecked
def check_overrides(overrides: Sequence[Any], tables: dict[str, DataFrameMeta], nowhere: str) -> None:
    """Refuse, before anything is built, type overrides that no table can use.

    Args:
        overrides: The caller's type overrides, in order.
        tables: How messages name each table ("table 'customers'") -> its meta.
        nowhere: How the message says that no table has a column ("no table has").

    Raises:
        ValueError: an override names a column that an annotation of a table generates
            (naming the column, the table and the annotation), or a column no table has.
    """
    generated = []
    for position, model in enumerate(overrides):
        for table, df_meta in tables.items():
            groups = annotation_groups(df_meta)
            if model.name in groups:
                generated.append(generated_override(position, model, groups[model.name], table))
    if generated:
        raise ValueError("\n".join(generated))
    unknown = [model.name for model in overrides if not any(model.name in df_meta for df_meta in tables.values())]
    if unknown:
        raise ValueError(f"Type overrides name columns that {nowhere}: {unknown}")


@typechecked
def warn_of_key_overrides(overrides: Sequence[Any], foreign_keys: Sequence[Any], table: str) -> None:
    """Warn that the caller's type overrides of foreign-key columns are not used (those columns learn codes)."""
    named = [model.name for model in overrides if model.name in foreign_keys]
    if named:
        warnings.warn(
            "The type override(s) of column(s) %.200r of %s are not used: a foreign-key column is learned as the "
            "cluster code of its parent row, with a model of its own." % (named, table),
            UserWarning,
            stacklevel=3,
        )


def code_meta(name: str, codes: int) -> Integer:
    """The meta of a column of cluster codes 0 to ``codes`` - 1, named ``name``, without missing values."""
    return Integer(
        name,
        categories=np.arange(codes, dtype=np.int64),
        unit_meta=Integer("diff_" + str(name), categories=np.array([0, 1], dtype=np.int64)),
        nan_freq=0.0,
    )


@typechecked
def code_overrides(df_meta: DataFrameMeta, code_columns: Sequence[str], overrides: list) -> list:
    """``overrides`` plus a categorical model learned by the engine for every code column the caller did not override.

    Codes are labels of clusters, not quantities (nearby codes stand for unrelated parents),
    and the engine must learn them with the other columns for the children to depend on
    the kind of their parent, however many codes there are.
    """
    named = {model.name for model in overrides}
    return [*overrides, *(DeepCategorical(df_meta[name]) for name in code_columns if name not in named)]


def unique_keys(keys: pd.Series) -> pd.Series:
    """``keys`` with every repeated or missing value replaced by a fresh one of the same type.

    The first occurrence of a value is kept. Fresh whole or real numbers continue after the
    largest key; fresh texts are a kept text followed by "_" and a counter.

    Raises:
        ValueError: repeated keys of a type that fresh values cannot be made for.
    """
    bad = keys.isna().to_numpy() | keys.duplicated(keep="first").to_numpy()
    if not bad.any():
        return keys
    kept = keys[~bad]
    count = int(bad.sum())
    if pd.api.types.is_numeric_dtype(keys.dtype) and not pd.api.types.is_bool_dtype(keys.dtype):
        start = 0 if kept.empty else int(np.floor(float(kept.max()))) + 1
        fresh: list[Any] = list(range(start, start + count))
    elif all(isinstance(value, str) for value in kept):
        used = set(kept)
        base = str(kept.iloc[0]) if len(kept) else "key"
        fresh, counter = [], 0
        while len(fresh) < count:
            counter += 1
            candidate = f"{base}_{counter}"
            if candidate not in used:
                fresh.append(candidate)
                used.add(candidate)
    else:
        raise ValueError(
            "Column %.200r holds repeated or missing key values of dtype %s, for which no unique keys can be made."
            % (keys.name, keys.dtype)
        )
    result = keys.copy()
    result.iloc[np.flatnonzero(bad)] = pd.Series(fresh, dtype=keys.dtype if fresh else None).to_numpy()
    return result


class KeyNames:
    """How the generated rows of a parent table are named: distinct keys, in the layout of the training keys.

    The rule depends on the key column's model. Keys learned as categories (a histogram)
    whose training values are all distinct are named after the training keys by the rule
    the single-table synthesizer names such columns by (``TrainingValues``): the rows
    of a code take the training keys of that code, those of ``first`` in their order and
    the others drawn without repetition while they last, then the training keys left over
    by the other codes, then new keys drawn in the layout that all training keys share, if
    they share one. Formatted
    keys (a pattern) keep the keys their model drew and draw a repeated one again from
    the pattern's unused values. Any other key keeps the keys generated, a repeated or
    missing one replaced by a fresh one (``unique_keys``). A key renamed ``<key>_<n>``
    (beyond the training keys, their layout or the pattern's room, or a repeated text of
    another key), or numbered past the largest training key, is warned of.

    Args:
        name: The key column's name.
        training: The training keys, in row order.
        codes: The code of every training key, in step with ``training``; None for keys
            without codes (one group).
        first: Training keys that name the rows of their code before the code's other keys,
            in this order (those that children named, say, the busiest first).
    """

    def __init__(
        self, name: Any, training: Sequence[Any], codes: Sequence[int] | None = None, first: Sequence[Any] = ()
    ) -> None:
        self.name = name
        self._values = TrainingValues(name, training, codes, first)
        #: Whether the training keys are all distinct and present: only then are keys named after them.
        self.distinct = self._values.distinct
        self.training: list[Any] = self._values.training
        self.groups: dict[int, list[Any]] = self._values.groups

    def after_training(self, model: Any) -> bool:
        """Whether the keys that ``model`` generates are named after the training keys (not only made distinct)."""
        return self.distinct and isinstance(model, Histogram)

    @property
    def layout(self) -> str | None:
        """The pattern of the layout all training keys share, or None (found at the first use)."""
        return self._values.layout

    @typechecked
    def name_rows(
        self,
        keys: pd.Series,
        model: Any,
        rng: np.random.Generator,
        codes: np.ndarray | None = None,
        stacklevel: int = 2,
    ) -> pd.Series:
        """Distinct keys for the generated rows whose keys, as generated, are ``keys``.

        Args:
            keys: The key column as the parent table's synthesizer generated it.
            model: The column model that generated it (None when unknown).
            rng: The generator of the draws.
            codes: The code of every row, in step with ``keys``; None for one group.
            stacklevel: Where a warning points: the ``stacklevel`` that the caller of this method
                would give ``warnings.warn``.

        Returns:
            The key column, of the dtype, index and name of ``keys``, every value distinct.

        Warns:
            UserWarning: some keys are renamed, with their count and the reason.
        """
        if self.after_training(model):
            return self._after_training(keys, rng, codes, stacklevel + 2)
        if isinstance(model, FormattedStringModel):
            return self._redrawn(keys, model, stacklevel + 2)
        result = unique_keys(keys)
        if result is not keys and not pd.api.types.is_numeric_dtype(keys.dtype):
            bad = np.flatnonzero(keys.isna().to_numpy() | keys.duplicated(keep="first").to_numpy())
            if not self.distinct:
                reason = "the training keys repeat, so no generated parent is named after them"
            else:
                reason = "their column model (%s) repeats them" % type(model).__name__
            self._warn(result, bad, reason, stacklevel + 1)
        return result

    def _after_training(
        self, keys: pd.Series, rng: np.random.Generator, codes: np.ndarray | None, stacklevel: int
    ) -> pd.Series:
        chosen, named = self._values.draw(len(keys), rng, codes)
        rest = np.flatnonzero(~named)
        if not len(rest):
            return values_like(chosen, keys)
        # Beyond every training key and the layout: repeats of a named key, renamed by ``unique_keys``.
        first = chosen[int(np.flatnonzero(named)[0])]
        for row in rest:
            chosen[row] = first
        result = unique_keys(values_like(chosen, keys))
        taken = "the %d training keys are all taken and %s" % (len(self.training), self._values.no_room())
        self._warn(result, rest, taken, stacklevel + 1)
        return result

    def _redrawn(self, keys: pd.Series, model: FormattedStringModel, stacklevel: int) -> pd.Series:
        bad = keys.isna().to_numpy() | keys.duplicated(keep="first").to_numpy()
        if not bad.any():
            return keys
        rows = np.flatnonzero(bad)
        drawn = model.sample_distinct(len(rows), exclude=set(keys[~bad].tolist()))
        values = keys.astype(object).tolist()
        for row, key in zip(rows, drawn, strict=False):
            values[row] = key
        rest = rows[len(drawn) :]
        for row in rest:
            values[row] = None
        result = values_like(values, keys)
        if len(rest):
            result = unique_keys(result)
            self._warn(result, rest, "their pattern %.200r has no room for more" % (model.pattern,), stacklevel + 1)
        return result

    def _warn(self, result: pd.Series, rows: np.ndarray, reason: str, stacklevel: int) -> None:
        example = result.iloc[int(rows[0])]
        example = example.item() if isinstance(example, np.generic) else example
        warnings.warn(
            "%d of the %d generated keys of column %.200r are named anew (e.g. %.200r): %s."
            % (len(rows), len(result), self.name, example, reason),
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def decode_rows(synth: VastmereSynthesizer, points: np.ndarray, produce_nans: Any) -> pd.DataFrame:
    """Table rows decoded from latent ``points`` (rows by latent size) as the synthesizer's own synthesis does.

    The rows keep the places of their points; an enumerated column gives its sequence in the
    rank order of its learned values.
    """
    outputs = synth._engine.decode(points.reshape(-1, 1, points.shape[1]))
    df = pd.DataFrame.from_dict({name: np.asarray(values) for name, values in outputs.items()})
    df = synth._df_transformer.inverse_transform(df, produce_nans=produce_nans, inplace=True)
    keys = learned_keys(df, synth._enumerated_columns(), synth.df_meta)
    df = synth._shallow_synthesize(df, produce_nans=produce_nans)
    df = place_by_rank(df, keys)
    return restore_placeholders(df, synth.df_meta)


def latent_features(synth: VastmereSynthesizer, df: pd.DataFrame) -> np.ndarray:
    """The latent means of the rows of ``df`` (rows by latent size).

    A table whose synthesizer has no engine columns (all its columns sampled directly) has no
    latent space: all its rows are alike, at the origin, and form one code.
    """
    if synth._has_nothing_to_learn():
        return np.zeros((len(df), synth.config.latent_size))
    return synth._encode(df).iloc[:, : synth.config.latent_size].to_numpy(dtype=np.float64)


def key_features(
    synth: VastmereSynthesizer, df: pd.DataFrame, key: Hashable, children: Sequence[pd.Series]
) -> np.ndarray:
    """What the rows of a parent table ``df`` are clustered on (rows by features).

    The latent means of its rows; for a table whose columns are all sampled directly (no
    latent space, a lookup table of codes and names, say), the number of children each row
    has in every referring column of ``children``, so that busy parents and quiet ones get
    codes of their own.
    """
    if not synth._has_nothing_to_learn():
        return latent_features(synth, df)
    keys = df[key]
    counts = [keys.map(child.value_counts()).fillna(0).to_numpy(dtype=np.float64) for child in children]
    return np.column_stack(counts) if counts else np.zeros((len(df), 1))


def missing_share(foreign: pd.Series, keys: pd.Series) -> float:
    """Of the child rows that name no parent, the share whose foreign key is missing (the rest name unknown keys).

    0.0 when every row names a parent.
    """
    missing = int(foreign.isna().sum())
    unmatched = int((foreign.notna() & ~foreign.isin(keys)).sum())
    return missing / (missing + unmatched) if missing + unmatched else 0.0


def learn_missing_codes(synth: VastmereSynthesizer, df_mapped: pd.DataFrame, code_columns: Sequence[str]) -> None:
    """Let a child synthesizer that has not learned yet generate missing codes, as often as ``df_mapped`` holds them.

    A code column is described without missing values when the tables are set up; its rows
    without a parent (a missing key, or one that names no parent) are known only with the
    training frame. The synthesizer is rebuilt, untrained, when a share changes; one that
    has learned keeps what it learned.
    """
    if synth._df_transformer.is_fitted() or len(df_mapped) == 0:
        return
    changed = False
    for column in code_columns:
        meta = synth.df_meta[column]
        share = float(df_mapped[column].isna().mean())
        if share != meta.nan_freq:
            meta.nan_freq = share
            changed = True
    if changed:
        synth._init_engine(synth.df_meta, synth.type_overrides)


@typechecked
def kept_missing(codes: pd.Series, share: float, rng: np.random.Generator) -> np.ndarray:
    """Which generated rows keep a missing foreign key: ``share`` of the rows whose code is missing, drawn at random.

    The training rows without a parent, learned as missing codes, had either a missing key
    or one that named no parent; only the first kind comes back missing.
    """
    missing = np.flatnonzero(codes.isna().to_numpy())
    stay = np.zeros(len(codes), dtype=bool)
    stay[rng.choice(missing, size=int(round(share * len(missing))), replace=False)] = True
    return stay


@typechecked
def parent_rows(synth: VastmereSynthesizer, pk: PrimaryKey, num_rows: int, produce_nans: Any) -> pd.DataFrame:
    """``num_rows`` generated rows of a parent table with unique keys, grouped by code in ``pk.catmap``.

    The first rows are decoded from a point near every code, so that every code has a parent.
    The keys are named by ``pk.name_keys``: keys learned as categories after the training
    keys of their rows' codes, those that children named first.
    """
    # The keys are named here; a warning of other columns points at the caller of the synthesizer's ``synthesize``.
    df_synth = synth._synthesize(num_rows, produce_nans, named_apart={pk.primary_key}, stacklevel=5)
    cluster_sample = None
    if not synth._has_nothing_to_learn():
        cluster_sample = pk.sample_clusters()
        kept = [pk.primary_key, *(name for name in synth._distinct if name != pk.primary_key)]
        df_synth = with_cluster_rows(df_synth, decode_rows(synth, cluster_sample, produce_nans), kept)
    if cluster_sample is None:
        # No latent space: the training parents were clustered on their children's counts (``key_features``).
        features = pk.spread_points(len(df_synth))
    else:
        # The rows lie along an enumerated axis where their learned values put them, within the training range.
        features = latent_features(synth, within_training_axis(df_synth, synth._enumerated_columns(), synth.df_meta))
        features[: len(cluster_sample)] = cluster_sample
    key_model = synth._model_of_column(pk.primary_key)
    # A warning points at the caller of the synthesizer's ``synthesize`` (both are wrapped by ``typechecked``).
    df_synth[pk.primary_key] = pk.name_keys(features, df_synth[pk.primary_key], key_model, stacklevel=5)
    pk.learn_catmap(features, df_synth[pk.primary_key])
    return df_synth


def with_cluster_rows(df_synth: pd.DataFrame, df_cluster: pd.DataFrame, kept: Sequence[Hashable]) -> pd.DataFrame:
    """``df_synth`` whose first rows are the decoded cluster rows, each keeping its generated values of ``kept``.

    ``kept`` holds the key, and the columns that come back distinct.
    """
    k = len(df_cluster)
    top = df_cluster.reset_index(drop=True).copy()
    for column in kept:
        top[column] = df_synth[column].iloc[:k].to_numpy()
    top = top.astype({column: df_synth[column].dtype for column in df_synth.columns}, errors="ignore")
    rest = df_synth.iloc[k:]
    return pd.concat([top.loc[:, list(df_synth.columns)], rest], ignore_index=True)


def _filtered(overrides: list, df_meta: DataFrameMeta, code_columns: Sequence[str]) -> list:
    """The overrides of the table's columns; a foreign-key column holds codes, which the synthesizer models itself."""
    return [model for model in overrides if model.name in df_meta and model.name not in code_columns]


class MultiTableSynthesizer(Synthesizer):
    """Learns and generates tables linked by foreign keys, keeping every link.

    Args:
        df_metas: Table name -> the table's extracted meta.
        foreign_keys: The links between the tables, built from column metas of those metas.
        type_overrides: Column models to use instead of the builder's choice, in every table
            that has a column of the model's name (not one that an annotation generates).
        config: The settings of every table's synthesizer (one object shared); None for the defaults.

    Attributes:
        dependencies: Child table -> the tables it refers to, in order of first reference.
        foreign_keys: The links given.
        df_metas: Table name -> this synthesizer's copy of its meta, with the attributes
            ``primary_key`` (a ``PrimaryKey`` or None) and ``foreign_keys`` (the
            ``PrimaryKey`` of every table referred to); a foreign-key column is described by a
            code column meta. The caller's metas are not changed.
        order: The tables in order of generation.
        rounds: The tables in rounds: each table after every table it refers to.

    Raises:
        TypeError: ``df_metas`` is not exactly a dict, ``foreign_keys`` not exactly a list, or
            ``type_overrides`` neither None nor exactly a list.
        ValueError: a type override names a column that an annotation generates, or one that
            no table has; the foreign keys form a cycle ("Encountered circular dependency in
            foreign keys."), a foreign key's column meta belongs to none of the tables, or two
            foreign keys refer to different columns of one table. Nothing is built before
            these checks.
        MetaNotExtractedError: a parent key column was never extracted.

    Warns:
        UserWarning: a type override names a foreign-key column, which learns codes with a
            model of its own: the override is not used.
    """

    @typechecked
    def __init__(
        self,
        df_metas: dict,
        foreign_keys: list,
        type_overrides: list | None = None,
        config: VastmereConfig | None = None,
    ) -> None:
        if config is None:
            config = VastmereConfig()
        type_overrides = list(type_overrides) if type_overrides else []
        check_overrides(type_overrides, {f"table {name!r}": meta for name, meta in df_metas.items()}, "no table has")
        self.dependencies: dict[Any, list[Any]] = {}
        self.foreign_keys = foreign_keys
        links = [self._link(fk, df_metas) for fk in foreign_keys]
        key_columns: dict[Any, Any] = {}
        for parent, child, fk in links:
            key_meta = key_columns.setdefault(parent, fk.primary_meta)
            if key_meta is not fk.primary_meta:
                raise ValueError(
                    "%r refers to column %.200r of table %.200r, whose key column is %.200r: the foreign keys of a "
                    "table must all refer to one key column." % (fk, fk.primary_key, parent, key_meta.name)
                )
            deps = self.dependencies.setdefault(child, [])
            if parent not in deps:
                deps.append(parent)
        self.order, self.rounds = self._rounds(list(df_metas), self.dependencies)

        copies = {}
        for name, meta in df_metas.items():
            copy = meta.copy()
            copy.primary_key = None
            copy.foreign_keys = []
            copies[name] = copy
        self.df_metas: dict[Any, DataFrameMeta] = copies
        code_columns: dict[Any, list[str]] = {name: [] for name in copies}
        # Child table -> (key, column) of every foreign-key column, in the order of the links.
        self._fk_columns: dict[Any, list[tuple[PrimaryKey, str]]] = {name: [] for name in copies}
        for parent, child, fk in links:
            parent_meta, child_meta = copies[parent], copies[child]
            pk = parent_meta.primary_key
            if pk is None:
                pk = PrimaryKey(fk.primary_meta, [])
                parent_meta.primary_key = pk
            pk.add_foreign_key(fk.foreign_meta)
            if not any(key is pk for key in child_meta.foreign_keys):
                child_meta.foreign_keys.append(pk)
            child_meta[fk.foreign_key] = code_meta(fk.foreign_key, pk.codes)
            if fk.foreign_key in code_columns[child]:
                raise ValueError(
                    "Column %.200r of table %.200r is given as a foreign key twice." % (fk.foreign_key, child)
                )
            code_columns[child].append(fk.foreign_key)
            self._fk_columns[child].append((pk, fk.foreign_key))
        self._code_columns = code_columns
        for name, meta in copies.items():
            warn_of_key_overrides([m for m in type_overrides if m.name in meta], code_columns[name], f"table {name!r}")
        self._synthesizers: dict[Any, VastmereSynthesizer] = {
            name: VastmereSynthesizer(
                meta,
                config=config,
                type_overrides=code_overrides(
                    meta, code_columns[name], _filtered(type_overrides, meta, code_columns[name])
                ),
            )
            for name, meta in copies.items()
        }
        self._rng = np.random.default_rng()
        # (child table, column) -> the share of its training rows without a parent whose key is missing.
        self._missing_shares: dict[tuple[Any, str], float] = {}
        self._learned = False

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Seed the draws of parents by code and of every key's clustering (fresh entropy for None)."""
        sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
        children = sequence.spawn(1 + len(self.df_metas))
        self._rng = np.random.default_rng(children[0])
        for child, meta in zip(children[1:], self.df_metas.values(), strict=True):
            if meta.primary_key is not None:
                meta.primary_key.set_seed(child)

    @staticmethod
    def _link(fk: Any, df_metas: dict) -> tuple[Any, Any, ForeignKey]:
        """(parent table, child table, key) of a foreign key, its tables found by its column metas."""
        if not isinstance(fk, ForeignKey):
            raise argument_type_error("foreign_keys", "list of ForeignKey", fk)

        def table_of(meta: Any, role: str) -> Any:
            for name, df_meta in df_metas.items():
                if any(column is meta for column in df_meta.children):
                    return name
            raise ValueError(
                "The %s column %.200r of %r is not a column meta of any of the given tables %.200r."
                % (role, getattr(meta, "name", meta), fk, list(df_metas))
            )

        parent = table_of(fk.primary_meta, "key")
        child = table_of(fk.foreign_meta, "foreign-key")
        return parent, child, fk

    @staticmethod
    def _rounds(tables: list[Any], dependencies: dict[Any, list[Any]]) -> tuple[list[Any], list[list[Any]]]:
        """(order, rounds) of the tables: round 0 without foreign keys, each later one after its parents.

        Raises:
            ValueError: the dependencies form a cycle.
        """
        order = [table for table in tables if table not in dependencies]
        unsorted = [table for table in tables if table in dependencies]
        rounds = [list(order)]
        while unsorted:
            to_move = [table for table in unsorted if all(parent in order for parent in dependencies[table])]
            if not to_move:
                raise ValueError("Encountered circular dependency in foreign keys.")
            rounds.append(to_move)
            order.extend(to_move)
            unsorted = [table for table in unsorted if table not in to_move]
        return order, rounds

    def _links(self, dfs: dict) -> list[Link]:
        """Every foreign key between the training frames ``dfs``, in the order of the tables and their links."""
        links = []
        for child, columns in self._fk_columns.items():
            for pk, column in columns:
                parent = self._table_of_key(pk)
                links.append(
                    Link(
                        parent=f"table {parent!r}",
                        parent_df=dfs[parent],
                        key=pk.primary_key,
                        child=f"table {child!r}",
                        child_df=dfs[child],
                        foreign_key=column,
                        orphans="they are learned without a parent (a missing code) and generated with parents of "
                        "codes drawn at random",
                        repeats="the children of such a key are learned with the code of its last row",
                    )
                )
        return links

    def _mapped_child(self, name: Any, df: pd.DataFrame) -> pd.DataFrame:
        """A copy of a child table with every foreign key replaced by the code of its parent row (missing if none)."""
        df = df.copy()
        for pk, column in self._fk_columns[name]:
            df[column] = df[column].map(pk.map)
        return df

    @typechecked
    def learn(self, dfs: dict, num_iterations: int | None = None) -> None:
        """Learn every table, parents before their children.

        A parent's rows are clustered on their latent means, or, when all its columns are
        sampled directly, on their numbers of children. A child row whose foreign key is
        missing or names no parent learns a missing code; of the missing codes generated, the
        training share of missing keys among those rows stays missing.

        Args:
            dfs: Table name -> the table's training frame (not changed).
            num_iterations: Training steps of every table's synthesizer; None trains until the
                loss stops improving.

        Raises:
            TypeError: ``dfs`` is not exactly a dict, ``num_iterations`` neither None nor exactly an int.
            KeyError: a table is missing from ``dfs`` (checked before anything is learned).
            ValueError: a key or foreign-key column is missing from its frame, a key column holds
                missing values, or a foreign-key column holds text where its key column holds
                numbers (or the other way round); checked before anything is learned.

        Warns:
            UserWarning: a parent table repeats keys, or a child table has rows whose foreign key
                no parent row holds (one warning per table, with the counts and an example key).
        """
        missing = [name for name in self.order if name not in dfs]
        if missing:
            raise KeyError("Argument 'dfs' lacks the tables %.200r" % (missing,))
        check_links(self._links(dfs))
        self._missing_shares = {
            (child, column): missing_share(dfs[child][column], dfs[self._table_of_key(pk)][pk.primary_key])
            for child, columns in self._fk_columns.items()
            for pk, column in columns
        }
        for round_ in self.rounds:
            for name in round_:
                df = dfs[name]
                if self.df_metas[name].foreign_keys:
                    df = self._mapped_child(name, df)
                synth = self._synthesizers[name]
                learn_missing_codes(synth, df, self._code_columns[name])
                synth.learn(df, num_iterations=num_iterations)
                pk = self.df_metas[name].primary_key
                if pk is not None:
                    children = {
                        (child, column): dfs[child][column]
                        for child, columns in self._fk_columns.items()
                        for key, column in columns
                        if key is pk
                    }
                    features = key_features(synth, df, pk.primary_key, list(children.values()))
                    pk.cluster(features, df[pk.primary_key].tolist(), children)
        self._learned = True

    @typechecked
    def synthesize(self, num_rows: dict, produce_nans: bool = True) -> dict:
        """Generate every table; every foreign key is the key of a generated parent row.

        Args:
            num_rows: Table name -> number of rows; a table with children needs at least as
                many rows as its key has codes.
            produce_nans: Whether missing values may be produced.

        Returns:
            Table name -> generated frame, in the order of the metas given to the constructor.
            Keys of tables with children are unique; keys learned as categories whose training
            values are all distinct are the training keys of the parents' codes (see
            ``KeyNames``), those that children named first, the busiest first, and the
            children's foreign keys keep the training keys' shares of children: within the
            code generated, a foreign key is a training key of that code that its column named,
            drawn at its share of the column's training children among those that name a
            generated parent (whose row may have fallen in another code), else a key of any
            generated parent of the code; or missing as missing keys were in training.

        Warns:
            UserWarning: parent keys renamed ``<key>_<n>``, beyond the training keys and their
                layout (or beyond the room of their pattern).

        Raises:
            TypeError: ``num_rows`` is not exactly a dict, or a count not exactly an int.
            KeyError: a table is missing from ``num_rows``.
            ValueError: a count is below 1, or a parent's count below its number of codes
                (checked before anything is generated).
            RuntimeError: nothing was learned yet.
        """
        if not self._learned:
            raise RuntimeError("MultiTableSynthesizer has not learned yet: call learn() before synthesize().")
        missing = [name for name in self.order if name not in num_rows]
        if missing:
            raise KeyError("Argument 'num_rows' lacks the tables %.200r" % (missing,))
        for name in self.order:
            count = num_rows[name]
            check_type(count, f"num_rows[{name!r}]", int)
            if count <= 0:
                raise ValueError(f"Given 'num_rows' must be greater than zero, given '{count}'.")
            pk = self.df_metas[name].primary_key
            if pk is not None and count < pk.codes:
                raise ValueError(f"Number of rows to synthesize for table {name} must be at least ({pk.codes}).")
        df_synths: dict[Any, pd.DataFrame] = {}
        for round_ in self.rounds:
            for name in round_:
                synth = self._synthesizers[name]
                meta = self.df_metas[name]
                pk = meta.primary_key
                if pk is not None:
                    df_synth = parent_rows(synth, pk, num_rows[name], produce_nans)
                else:
                    df_synth = synth.synthesize(num_rows[name], produce_nans=produce_nans)
                for parent_key, column in self._fk_columns[name]:
                    parent = df_synths[self._table_of_key(parent_key)]
                    stay = kept_missing(df_synth[column], self._missing_shares[(name, column)], self._rng)
                    keys = parent_key.draw_keys(
                        df_synth[column], parent[parent_key.primary_key], self._rng, referrer=(name, column)
                    )
                    df_synth[column] = keys.mask(stay) if stay.any() else keys
                df_synths[name] = df_synth
        return {name: df_synths[name] for name in self.df_metas}

    def _table_of_key(self, pk: PrimaryKey) -> Any:
        for name, meta in self.df_metas.items():
            if meta.primary_key is pk:
                return name
        raise KeyError(pk)
