"""Two tables linked by one key, learned through the number of children of every parent.

``TwoTableSynthesizer`` learns a first table of unique entities (one row per customer, say)
and a second table whose foreign-key column refers to them (their purchases). The link is
reduced to a count: the first table learns, as the extra column "fk_count", how many
second-table rows refer to each of its rows; the second table is learned without its
foreign-key column. Synthesis generates the first table, then as many second-table rows
as its counts add up to, and after them as many rows without a parent (a missing foreign
key) as keep their training share, in one call, and gives every parent's rows its key. The
distribution of children per parent is thus kept; the second table's rows do not depend
on the kind of parent they belong to. Both tables are described afresh from the frames
learned, with the column metas (their classes and settings), annotations (persons,
addresses ...) and association rules of the given metas.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from functools import partial
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.common.synthesizer import Synthesizer
from fabrikon.complex.brandolin import KeyNames, Link, check_links
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata import DataFrameMeta, Meta
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules import Association
from fabrikon.util.typecheck import argument_value_error, check_type, typechecked

__all__ = ["TwoTableSynthesizer"]

#: The column of the first table that holds the number of children of every row.
FK_COUNT = "fk_count"


@typechecked
def _get_foreign_key_count(df: pd.DataFrame, key: str) -> pd.Series:
    """The number of rows of ``df`` that hold each non-missing value of column ``key``, named "fk_count"."""
    counts = df[key].value_counts(dropna=True)
    counts.name = FK_COUNT
    counts.index.name = key
    return counts


@typechecked
def _join_foreign_key_count(df: pd.DataFrame, key: str, fk_count: pd.Series) -> pd.DataFrame:
    """A new frame: ``df`` with the count of every row's ``key`` (0 where none) as int64, ``key`` first, index 0..n-1.

    Raises:
        ValueError: ``df`` already has a column named as the counts.
    """
    if fk_count.name in df.columns:
        raise ValueError(
            "The first table already has a column %.200r, which holds the number of children of every row: "
            "rename it before learning." % (fk_count.name,)
        )
    # Looked up per row rather than joined on the index: a join would give the keys the counts' index
    # type (real numbers when a child's foreign key has missing values).
    counts = df[key].map(fk_count).fillna(0).astype("int64")
    joined = df.loc[:, [key, *(column for column in df.columns if column != key)]].reset_index(drop=True)
    joined[fk_count.name] = counts.to_numpy()
    return joined


def _grouped_columns(annotation: Any) -> list[str]:
    """The columns that an annotation meta groups: its children's names, or the columns its labels name."""
    return [child.name for child in annotation.children] or list(getattr(annotation, "column_keys", []))


def _refuse_rules_over(df_meta: DataFrameMeta, table: str, problem: Callable[[str], str | None]) -> None:
    """Refuse the first annotation or association rule of ``df_meta`` over a column that ``problem`` finds fault with.

    ``problem`` gives, for a column name, why the column cannot be learned (a clause that
    follows the column's name), or None.

    Raises:
        ValueError: "Annotation '<name>' of <table> groups the column '<column>', <problem>: ..." or
            "Association rule '<rule>' of <table> binds the column '<column>', <problem>: ...".
    """
    for name in df_meta.annotations:
        for column in _grouped_columns(df_meta[name]):
            reason = problem(column)
            if reason is not None:
                raise ValueError(
                    f"Annotation '{name}' of {table} groups the column '{column}', {reason}: leave '{column}' out "
                    "of the annotation."
                )
    for rule in df_meta.associations:
        for column in [*rule.associations, *rule.nan_associations]:
            reason = problem(column)
            if reason is not None:
                raise ValueError(
                    f"Association rule '{rule}' of {table} binds the column '{column}', {reason}: leave '{column}' "
                    "out of the rule."
                )


def _fresh_meta(meta: Any) -> Any:
    """A copy of a column or annotation meta with its class and settings and nothing learned; the original is kept."""
    form = meta.to_dict()
    form.update({key: None for key in ("num_rows", "nan_freq", "categories") if key in form})
    return Meta.from_name_and_dict(form["class_name"], form)


def _fresh_rule(rule: Association) -> Association:
    """A copy of an association rule over the same columns and memory budget, its combinations not yet learned."""
    fresh = Association(associations=list(rule.associations), nan_associations=list(rule.nan_associations))
    fresh.allocated_memory = rule.allocated_memory
    return fresh


def _described(df: pd.DataFrame, df_meta: DataFrameMeta) -> DataFrameMeta:
    """The meta of ``df`` with fresh copies of the column metas, annotations and association rules of ``df_meta``.

    A column that ``df_meta`` describes outside its annotations keeps the class and settings
    of its meta (a code read as text, say), learned afresh from ``df``; the other columns
    (the number of children) are described as the extractor chooses.
    """
    described = MetaExtractor.extract(df)
    for name in df_meta:
        if name in df.columns and name not in df_meta.annotations:
            described[name] = _fresh_meta(df_meta[name])
    for annotation in (_fresh_meta(df_meta[name]) for name in df_meta.annotations):
        names = _grouped_columns(annotation)
        annotation.children = [described[name] for name in names]
        described.annotate(annotation)
    described.associations = [_fresh_rule(rule) for rule in df_meta.associations]
    return described.extract(df)


def _pair(value: Any, name: str) -> tuple[Any, Any]:
    check_type(value, name, tuple)
    if len(value) != 2:
        raise argument_value_error(name, "hold two items (first table, second table)", shown=str(len(value)))
    return value[0], value[1]


class TwoTableSynthesizer(Synthesizer):
    """Learns two tables linked by a single key and generates them with the number of children of every parent.

    Every row of the first table is a unique entity with a primary key; the second table
    refers to it through a foreign-key column, one-to-one or one-to-many. The generated
    tables keep the referential integrity (every foreign key is the key of a generated
    first-table row) and the distribution of the number of second-table rows per
    first-table row. Second-table rows whose foreign key is missing in training are
    generated at their training share, after the rows of the parents, with a missing
    foreign key; rows whose foreign key names no first-table row are not generated.

    >>> metas = (MetaExtractor.extract(customers), MetaExtractor.extract(purchases))
    >>> synth = TwoTableSynthesizer(metas, keys=("customer_id", "purchase_id"))
    >>> synth.learn((customers, purchases))
    >>> customers_synth, purchases_synth = synth.synthesize(num_rows=1000)

    Args:
        df_metas: The metas of the first and the second table.
        keys: The first table's primary-key column, and the second table's primary-key column
            or None when it has none.
        relation: {first key: foreign-key column of the second table}; None when the
            foreign-key column bears the first key's name.

    Raises:
        TypeError: ``df_metas`` or ``keys`` is not exactly a tuple, ``relation`` neither None
            nor exactly a dict.
        ValueError: not two metas or two keys; ``relation`` does not hold exactly one pair whose
            key is the first key; a key or relation column is not a column of its table
            ("<name> is not a valid column name."); an annotation or association rule of the
            second meta names its foreign-key column, which the second table is learned without.
    """

    @typechecked
    def __init__(
        self,
        df_metas: tuple[DataFrameMeta, DataFrameMeta],
        keys: tuple[str, str | None],
        relation: dict[str, str] | None = None,
    ) -> None:
        first_meta, second_meta = _pair(df_metas, "df_metas")
        first_key, second_key = _pair(keys, "keys")
        if relation is None:
            relation = {first_key: first_key}
        if len(relation) != 1 or first_key not in relation:
            raise argument_value_error(
                "relation",
                "map the first key %.200r to the foreign-key column of the second table" % (first_key,),
                relation,
            )
        self.df_metas = df_metas
        self.keys = keys
        self.relation = relation
        # First, so that a foreign-key column grouped under an annotation is named as such.
        self._refuse_lost_rules()
        for column, key, meta in ((first_key, first_key, first_meta), (relation[first_key], second_key, second_meta)):
            if column not in meta:
                raise ValueError(f"{column} is not a valid column name.")
            if key is not None and key not in meta:
                raise ValueError(f"{key} is not a valid column name.")
        self._synthesizers = [VastmereSynthesizer(meta) for meta in df_metas]
        # How each table's generated keys are named (set by ``learn``, from the training keys).
        self._key_names: list[KeyNames | None] = [None, None]
        # The share of the second table's training rows whose foreign key is missing (set by ``learn``).
        self._missing_share = 0.0
        self._rng = np.random.default_rng()
        self._learned = False

    def __repr__(self) -> str:
        return f"TwoTableSynthesizer(df_metas={self.df_metas}, keys={self.keys}, relation={self.relation})"

    @property
    def _foreign_key(self) -> Any:
        return self.relation[self.keys[0]]

    def _refuse_lost_rules(self, frames: tuple[pd.DataFrame, pd.DataFrame] | None = None) -> None:
        """Refuse an annotation or association rule of the given metas over a column that is not learned.

        The second table is learned without its foreign-key column; with the training
        ``frames``, neither table learns a column its frame lacks.

        Raises:
            ValueError: naming the table, the annotation or rule, and the column.
        """
        foreign_key = self._foreign_key

        def problem(column: str, df: pd.DataFrame | None, second: bool) -> str | None:
            if second and column == foreign_key:
                return (
                    "its foreign key to the first table, which the second table is learned without (the first "
                    "table learns the number of children of each of its rows instead)"
                )
            if df is not None and column not in df.columns:
                return "which its training frame lacks"
            return None

        for position, (meta, table) in enumerate(zip(self.df_metas, ("the first table", "the second table"))):
            df = None if frames is None else frames[position]
            _refuse_rules_over(meta, table, partial(problem, df=df, second=position == 1))

    def _refuse_repeated_second_key(self, df_second: pd.DataFrame) -> None:
        """Refuse a second key that its training frame lacks or whose values repeat: it is the rows' own key.

        Raises:
            ValueError: naming the column and one repeated value.
        """
        second_key = self.keys[1]
        if second_key is None:
            return
        if second_key not in df_second.columns:
            raise ValueError(
                "The frame of the second table has no column %.200r (its primary key, the second of 'keys'); its "
                "columns are %.200r." % (second_key, list(df_second.columns))
            )
        keys = df_second[second_key].dropna()
        again = keys[keys.duplicated(keep="first")]
        if len(again):
            example = again.iloc[0]
            example = example.item() if isinstance(example, np.generic) else example
            raise ValueError(
                "Column %.200r of the second table, given as its primary key (the second of 'keys'), repeats %d "
                "value(s) in %d row(s) (e.g. %s): a primary key names one row. Give None as the second key when "
                "the second table has no key of its own."
                % (second_key, again.nunique(), len(again), "%.200r" % (example,))
            )

    def _build_relation(self, df: tuple[pd.DataFrame, pd.DataFrame]) -> tuple[pd.DataFrame, pd.DataFrame]:
        """(first table with its key first and "fk_count" last, second table without its foreign-key column).

        Raises:
            TypeError: ``df`` is not exactly a tuple.
            ValueError: ``df`` does not hold two frames, or the first already has a column "fk_count".
        """
        df_first, df_second = _pair(df, "df")
        counts = _get_foreign_key_count(df_second, self._foreign_key)
        df_first = _join_foreign_key_count(df_first, self.keys[0], counts)
        return df_first, df_second.drop(columns=self._foreign_key)

    @typechecked
    def learn(
        self,
        df_train: tuple[pd.DataFrame, pd.DataFrame],
        num_iterations: int | None = None,
        callbacks: Sequence[Any] | None = None,
        verbose: int = 1,
    ) -> None:
        """Learn both tables afresh: the first with the number of children of every row, the second without its key.

        Each table is described anew from its frame, with copies of the column metas (their
        classes and settings), annotations and association rules of its given meta (the
        given metas are not changed); what they hold is learned from the frames. Second-table
        rows whose foreign key is missing count for no first-table row; they are learned with
        the others, and their share of the second table is kept for synthesis.

        Args:
            df_train: (first table, second table); neither is changed.
            num_iterations: Training steps of each table; None trains until the loss stops improving.
            callbacks: Keras callbacks for both trainings.
            verbose: The progress display's level (see ``VastmereSynthesizer.learn``).

        Raises:
            TypeError: ``df_train`` is not exactly a tuple, ``num_iterations`` neither None nor
                exactly an int, ``verbose`` not exactly an int.
            ValueError: ``df_train`` does not hold two frames, or the first has a column "fk_count";
                the key column or the foreign-key column is missing from its frame, the key column
                holds missing values, or one of the two holds text where the other holds numbers;
                no row of the second table names a parent (its foreign keys are all missing, or
                none is a key of the first table), for no second-table row would be generated;
                an annotation or association rule names a column its frame lacks, or a rule cannot
                bind its columns as they are modelled (a column learned as continuous, or missing
                values of a column sampled directly); the second key is missing from the second
                frame or repeats a value. All checked before anything is learned.

        Warns:
            UserWarning: the first table repeats keys, or second-table rows hold foreign keys that
                no first-table row holds (one warning per table, with the counts and an example key).
        """
        check_type(verbose, "verbose", int)
        df_first, df_second = _pair(df_train, "df_train")
        check_links(
            [
                Link(
                    parent="the first table",
                    parent_df=df_first,
                    key=self.keys[0],
                    child="the second table",
                    child_df=df_second,
                    foreign_key=self._foreign_key,
                    orphans="they count for no row of the first table (and are learned all the same)",
                    repeats="each row of such a key is counted as the parent of all its children",
                    needs_parent=True,
                )
            ]
        )
        self._refuse_repeated_second_key(df_second)
        self._refuse_lost_rules((df_first, df_second))
        prepared = self._build_relation(df_train)
        metas = [_described(df, meta) for df, meta in zip(prepared, self.df_metas, strict=True)]
        self._learned = False
        for synth, meta in zip(self._synthesizers, metas, strict=True):
            synth._init_engine(meta, type_overrides=synth.type_overrides)
        # Both tables' rules are checked against their column models before either table learns.
        for synth in self._synthesizers:
            synth._check_association_models(list(synth.df_meta.associations))
        for synth, df in zip(self._synthesizers, prepared, strict=True):
            synth.learn(df, num_iterations=num_iterations, callbacks=callbacks, verbose=verbose)
        first_key, second_key = self.keys
        # The first table's keys in two groups: 0 for those that had children, 1 for the others.
        parents = df_first[first_key]
        groups = np.where(parents.isin(df_second[self._foreign_key].dropna()), 0, 1)
        self._key_names = [
            KeyNames(first_key, parents.tolist(), groups.tolist()),
            None if second_key is None else KeyNames(second_key, df_second[second_key].tolist()),
        ]
        self._missing_share = float(df_second[self._foreign_key].isna().mean()) if len(df_second) else 0.0
        self._learned = True

    fit = learn

    @typechecked
    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Callable[[int], None] | None = None,
    ) -> tuple[pd.DataFrame, pd.DataFrame]:
        """Generate the first table, for each of its rows as many second-table rows as its count, then rows without one.

        The second table's rows go to their parents in random order, so that the children's
        columns do not follow their parent, also where the second table's rows come along an
        axis (an evenly spaced id or time column). After the rows of the first table's counts
        (N of them), the second table gets
        round(s / (1 - s) * N) further rows with a missing foreign key, where s is the share
        of training rows whose foreign key is missing, so that they keep that share (none
        when ``produce_nans`` is false).

        Args:
            num_rows: The number of first-table rows.
            produce_nans: Whether missing values may be produced.
            progress_callback: Accepted; no progress is reported.

        Returns:
            (first table with unique keys and the key first, second table indexed from 0 with the
            foreign-key column last, its rows grouped by parent in the first table's order and
            followed by the rows without a parent). Without any row the second table is empty,
            with its columns. Keys learned as categories whose training values are all
            distinct are training keys, drawn without repetition (for first-table rows with
            children, first those that had children in training), and beyond them new keys in
            the layout all training keys share; formatted keys are drawn from their pattern, a
            repeated one drawn again (see ``KeyNames``).

        Raises:
            TypeError: ``num_rows`` is not exactly an int.
            ValueError: ``num_rows`` is below 1.
            RuntimeError: nothing was learned yet.

        Warns:
            UserWarning: keys renamed ``<key>_<n>`` beyond the training keys and their layout (or
                beyond the room of their pattern).
        """
        if not self._learned:
            raise RuntimeError("TwoTableSynthesizer has not learned yet: call learn() before synthesize().")
        first_synth, second_synth = self._synthesizers
        first_key, second_key = self.keys
        # The keys are named below (``_distinct_keys``); other columns' warnings point at this method's caller.
        df_first = first_synth._synthesize(num_rows, produce_nans, named_apart={first_key}, stacklevel=3)
        counts_column = df_first.pop(FK_COUNT)
        # The count is an integer column that may come back nullable or, from a density, with missing values.
        counts = pd.to_numeric(counts_column, errors="coerce").astype("float64").fillna(0.0).to_numpy()
        counts = np.clip(np.rint(counts), 0, None).astype(np.int64)
        # Parents with children are named after training keys that had children first (group 0).
        df_first[first_key] = self._distinct_keys(0, df_first[first_key], np.where(counts > 0, 0, 1))
        total = int(counts.sum())
        share = self._missing_share if produce_nans else 0.0
        # Rows without a parent, at the share of missing foreign keys in training.
        orphans = int(round(share / (1.0 - share) * total)) if total and share < 1.0 else 0
        apart = () if second_key is None else {second_key}
        rows = total + orphans
        df_second = second_synth._synthesize(max(rows, 1), produce_nans, named_apart=apart, stacklevel=3)
        if rows == 0:
            df_second = df_second.iloc[:0]
        parents = np.repeat(np.arange(len(df_first)), counts)
        # The second table's rows come in the order of their axis (an evenly spaced id or time
        # column): taken in that order, the children of the first parents would be the earliest.
        df_second = df_second.iloc[self._rng.permutation(len(df_second))].reset_index(drop=True)
        keys = df_first[first_key].array
        if orphans:
            df_second[self._foreign_key] = keys.take(np.concatenate([parents, np.full(orphans, -1)]), allow_fill=True)
        else:
            df_second[self._foreign_key] = keys.take(parents)
        # Over all rows, those without a parent too.
        if second_key is not None:
            df_second[second_key] = self._distinct_keys(1, df_second[second_key])
        return df_first, df_second

    def _distinct_keys(self, position: int, keys: pd.Series, groups: np.ndarray | None = None) -> pd.Series:
        """The generated keys of table ``position`` made distinct, after that table's training keys where learned so.

        ``groups`` holds the group of every row (for the first table: 0 with children, 1
        without), whose rows are named after the training keys of their group first.
        """
        synth, names = self._synthesizers[position], self._key_names[position]
        assert names is not None
        return names.name_rows(keys, synth._model_of_column(keys.name), self._rng, groups, stacklevel=4)

    sample = synthesize
