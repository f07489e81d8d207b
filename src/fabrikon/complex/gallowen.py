"""Two linked tables learned through clusters of the parent rows' latent codes.

``TwoTableDeepSynthesizer`` learns a parent table with a primary key and a child table with
one or more foreign-key columns that refer to it. The parent is learned first; its rows are
encoded into the latent space of its synthesizer and clustered into at most 50 codes, and
the child learns, in every foreign-key column, the code of the parent row it refers to.
Synthesis generates parents (the first of them decoded from a point near every code, so
every code has a parent), groups them by code with the training scales, names them after
the training keys of their codes where the keys are learned as categories (those that
children named first, the busiest first), generates children with codes and gives each
child a synthetic parent of its code: the children keep their dependence on the kind of
parent they belong to. Where the parents are named after training keys, a child of a code
goes to one of the code's training keys that its column named, at that key's share of the
column's training children, and to the parent named after it: the foreign keys keep the
frequencies of their training keys. A parent table without a latent space (all its columns sampled directly, such as a
lookup table of codes and names) is clustered on its rows' numbers of children instead,
and its generated rows take the codes at the training rows' shares, so busy parents stay
busy.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.common.synthesizer import Synthesizer
from fabrikon.complex.brandolin import (
    MAX_CODES,
    Link,
    PrimaryKey,
    check_links,
    check_overrides,
    code_meta,
    code_overrides,
    kept_missing,
    key_features,
    learn_missing_codes,
    missing_share,
    parent_rows,
    warn_of_key_overrides,
)
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata import DataFrameMeta
from fabrikon.util.typecheck import argument_value_error, check_type, typechecked

__all__ = ["TwoTableDeepSynthesizer"]


def _pair(value: Any, name: str) -> tuple[Any, Any]:
    check_type(value, name, tuple)
    if len(value) != 2:
        raise argument_value_error(name, "hold two items (parent, child)", shown=str(len(value)))
    return value[0], value[1]


class TwoTableDeepSynthesizer(Synthesizer):
    """Learns a parent table and a child table whose foreign keys refer to it, and generates them linked.

    Args:
        df_metas: (parent table meta, child table meta), extracted. Neither is changed: the
            child synthesizer works on a copy whose foreign-key columns are code columns.
        primary_key: The parent's key column.
        foreign_keys: The child's columns that hold parent keys.
        type_overrides: Column models to use instead of the builder's choice, in the table(s)
            having a column of the model's name (not one that an annotation generates).
        config: The settings of both tables' synthesizers; None for the defaults.

    Raises:
        TypeError: ``df_metas`` is not exactly a tuple, ``primary_key`` not exactly a str,
            ``foreign_keys`` not exactly a list.
        ValueError: not two metas; "<name> is not a valid primary_key" or "<name> is not a
            valid foreign_key" for a column its table lacks; a type override names a column
            that an annotation generates, or one that neither table has (all checked before
            anything is built).
        MetaNotExtractedError: the parent's key column was never extracted.

    Warns:
        UserWarning: a type override names a foreign-key column, which learns codes with a
            model of its own: the override is not used.
    """

    @typechecked
    def __init__(
        self,
        df_metas: tuple[DataFrameMeta, DataFrameMeta],
        primary_key: str,
        foreign_keys: list,
        type_overrides: list | None = None,
        config: VastmereConfig | None = None,
    ) -> None:
        parent_meta, child_meta = _pair(df_metas, "df_metas")
        if primary_key not in parent_meta:
            raise ValueError(f"{primary_key} is not a valid primary_key")
        for fk in foreign_keys:
            if fk not in child_meta:
                raise ValueError(f"{fk} is not a valid foreign_key")
        if len(set(foreign_keys)) != len(foreign_keys):
            raise argument_value_error("foreign_keys", "name each column once", foreign_keys)
        if config is None:
            config = VastmereConfig()
        type_overrides = list(type_overrides) if type_overrides else []
        check_overrides(
            type_overrides,
            {"the parent table": parent_meta, "the child table": child_meta},
            "neither table has",
        )
        self._key = PrimaryKey(parent_meta[primary_key], [], codes=MAX_CODES)
        self._codes = self._key.codes
        self._primary_key = primary_key
        self._foreign_keys = foreign_keys
        self._synthesizer_a = VastmereSynthesizer(
            parent_meta, config=config, type_overrides=[m for m in type_overrides if m.name in parent_meta]
        )
        child_copy = child_meta.copy()
        for fk in foreign_keys:
            child_copy[fk] = code_meta(fk, self._codes)
        warn_of_key_overrides([m for m in type_overrides if m.name in child_copy], foreign_keys, "the child table")
        overrides_b = [m for m in type_overrides if m.name in child_copy and m.name not in foreign_keys]
        self._synthesizer_b = VastmereSynthesizer(
            child_copy, config=config, type_overrides=code_overrides(child_copy, foreign_keys, overrides_b)
        )
        self._rng = np.random.default_rng()
        # Foreign key -> the share of its training rows without a parent whose key is missing.
        self._missing_shares: dict[str, float] = {}
        self._learned = False

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Seed the clustering and the draws of parents by code (fresh entropy for None)."""
        sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
        own, key = sequence.spawn(2)
        self._rng = np.random.default_rng(own)
        self._key.set_seed(key)

    @property
    def df_metas(self) -> tuple[DataFrameMeta, DataFrameMeta]:
        """(parent meta, child meta) as the two table synthesizers hold them."""
        return self._synthesizer_a.df_meta, self._synthesizer_b.df_meta

    @property
    def _book(self) -> np.ndarray:
        """The codebook of the parent rows' whitened latent means, one row per code (set by ``learn``)."""
        return self._key._book

    def __repr__(self) -> str:
        return (
            f"TwoTableDeepSynthesizer(df_metas={self.df_metas}, primary_key={self._primary_key!r}, "
            f"foreign_keys={self._foreign_keys})"
        )

    @typechecked
    def learn(
        self,
        df_train: tuple[pd.DataFrame, pd.DataFrame],
        num_iterations: int | None = None,
        callbacks: Sequence[Any] | None = None,
        verbose: int = 1,
    ) -> None:
        """Learn the parent, cluster its rows' latent means, then learn the child with codes for keys.

        The parents are clustered on their latent means or, when all their columns are
        sampled directly, on their numbers of children. A child row whose foreign key is
        missing or names no parent learns a missing code. A further call continues both
        trainings and clusters the parents anew.

        Args:
            df_train: (parent table, child table); neither is changed.
            num_iterations: Training steps of each table; None trains until the loss stops improving.
            callbacks: Keras callbacks for both trainings.
            verbose: The progress display's level (see ``VastmereSynthesizer.learn``).

        Raises:
            TypeError: ``df_train`` is not exactly a tuple, ``num_iterations`` neither None nor
                exactly an int, ``verbose`` not exactly an int.
            ValueError: ``df_train`` does not hold two frames; the key column or a foreign-key
                column is missing from its frame, the key column holds missing values, or a
                foreign-key column holds text where the key column holds numbers (or the other
                way round). All checked before anything is learned.

        Warns:
            UserWarning: the parent table repeats keys, or child rows hold foreign keys that no
                parent row holds (one warning per table, with the counts and an example key).
        """
        check_type(verbose, "verbose", int)
        df_a, df_b = _pair(df_train, "df_train")
        check_links(
            [
                Link(
                    parent="the parent table",
                    parent_df=df_a,
                    key=self._primary_key,
                    child="the child table",
                    child_df=df_b,
                    foreign_key=fk,
                    orphans="they are learned without a parent (a missing code)",
                    repeats="the children of such a key are learned with the code of its last row",
                )
                for fk in self._foreign_keys
            ]
        )
        self._missing_shares = {fk: missing_share(df_b[fk], df_a[self._primary_key]) for fk in self._foreign_keys}
        self._synthesizer_a.learn(df_a, num_iterations=num_iterations, callbacks=callbacks, verbose=verbose)
        children = {fk: df_b[fk] for fk in self._foreign_keys}
        features = key_features(self._synthesizer_a, df_a, self._primary_key, list(children.values()))
        self._key.cluster(features, df_a[self._primary_key].tolist(), children)
        df_b = df_b.copy()
        for fk in self._foreign_keys:
            df_b[fk] = df_b[fk].map(self._key.map)
        learn_missing_codes(self._synthesizer_b, df_b, self._foreign_keys)
        self._synthesizer_b.learn(df_b, num_iterations=num_iterations, callbacks=callbacks, verbose=verbose)
        self._learned = True

    def _children(
        self, num_rows: int, produce_nans: Any, parent_keys: pd.Series, before: Sequence[pd.DataFrame] = ()
    ) -> pd.DataFrame:
        """``num_rows`` generated children, less those left out for a missing code that stands for no parent.

        Of the missing codes of a foreign key, the training share of missing keys (among the
        rows without a parent) stays missing; the rest stood for keys naming no parent, and
        their rows are left out. Columns that come back distinct give none of the values of
        the children generated ``before``.
        """
        synth = self._synthesizer_b
        taken = {name: {value for df in before for value in df[name]} for name in synth._distinct if before}
        df = synth._synthesize(num_rows, produce_nans, stacklevel=4, taken=taken)
        stays = {fk: kept_missing(df[fk], self._missing_shares[fk], self._rng) for fk in self._foreign_keys}
        orphans = np.zeros(len(df), dtype=bool)
        for fk, stay in stays.items():
            orphans |= df[fk].isna().to_numpy() & ~stay
        df = df.loc[~orphans].reset_index(drop=True)
        for fk, stay in stays.items():
            keys = self._key.draw_keys(df[fk], parent_keys, self._rng, referrer=fk)
            df[fk] = keys.mask(stay[~orphans]) if stay.any() else keys
        return df

    @typechecked
    def synthesize(
        self, num_rows: tuple[int, int], produce_nans: bool = True, max_retries: int = 10
    ) -> tuple[pd.DataFrame, pd.DataFrame]:
        """Generate the parent table and the child table, every child attached to a parent of its code.

        Args:
            num_rows: (parent rows, child rows); the parent count must be at least the number of codes.
            produce_nans: Whether missing values may be produced.
            max_retries: The most further child batches made when children without a parent
                (a missing code) were left out.

        Returns:
            (parent table with unique keys, child table indexed 0..n-1). Every foreign key is a
            key of the parent table, or missing as missing keys were in training; children
            whose code stood for a key naming no parent are left out. Keys learned as categories
            whose training values are all distinct are the training keys of the parents' codes,
            and the children of a code take its training keys that their column named at their
            shares of the column's training children (see ``PrimaryKey.draw_keys``); formatted
            keys are drawn from their pattern, a repeated one drawn again (see ``KeyNames``).

        Warns:
            UserWarning: the child table has fewer rows than asked, after ``max_retries`` further
                batches; parent keys renamed ``<key>_<n>``, beyond the training keys and their
                layout (or beyond the room of their pattern).

        Raises:
            TypeError: ``num_rows`` is not exactly a tuple, a count or ``max_retries`` not exactly an int.
            ValueError: not two counts, a count below 1, or fewer parent rows than codes.
            RuntimeError: nothing was learned yet.
        """
        num_rows_a, num_rows_b = _pair(num_rows, "num_rows")
        check_type(num_rows_a, "num_rows", int)
        check_type(num_rows_b, "num_rows", int)
        if not self._learned:
            raise RuntimeError("TwoTableDeepSynthesizer has not learned yet: call learn() before synthesize().")
        for count in (num_rows_a, num_rows_b):
            if count <= 0:
                raise ValueError(f"Given 'num_rows' must be greater than zero, given '{count}'.")
        if num_rows_a < self._key.codes:
            raise ValueError(f"Number of rows to synthesize for the parent table must be at least ({self._key.codes}).")
        df_1 = parent_rows(self._synthesizer_a, self._key, num_rows_a, produce_nans)
        parent_keys = df_1[self._primary_key]

        batches = [self._children(num_rows_b, produce_nans, parent_keys)]
        have = len(batches[0])
        attempts = 0
        while have < num_rows_b and attempts < max_retries:
            attempts += 1
            batch = self._children(num_rows_b - have, produce_nans, parent_keys, batches)
            batches.append(batch)
            have += len(batch)
        df_2 = pd.concat(batches, ignore_index=True).iloc[:num_rows_b].reset_index(drop=True)
        if len(df_2) < num_rows_b:
            warnings.warn(
                "Generated only %d of the %d child rows asked for: the child synthesizer gave rows without a "
                "parent code in %d batches." % (len(df_2), num_rows_b, attempts + 1),
                UserWarning,
                stacklevel=2,
            )
        return df_1, df_2
