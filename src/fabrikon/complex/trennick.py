"""The difference-based time-series synthesizer: long tables of entities learned as differences and transitions.

``TindrelDifferenceSynthesizer`` learns a long table (several rows per entity, ordered by a
time column) through a ``TindrelDifferenceTransformer``: one ``VastmereSynthesizer`` learns
the entities that have a single row, a second one learns the difference and transition
rows of the others. Synthesis generates both, regroups the difference rows into whole
sequences of the requested lengths and gives every generated entity one id.

``get_valid_kwargs`` shares one set of user keywords out among the callees: each receives
the keywords its own signature names. This module imports TensorFlow (through the
single-table synthesizer).
"""

from __future__ import annotations

import difflib
import inspect
import math
from collections.abc import Callable, Hashable
from typing import Any

import numpy as np
import pandas as pd
from packaging.version import Version

from fabrikon.common.synthesizer import Synthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.models.histogram import Histogram
from fabrikon.transformer.tindrel import TindrelDifferenceTransformer
from fabrikon.util.typecheck import typechecked

__all__ = ["TindrelDifferenceSynthesizer", "get_valid_kwargs"]

#: Rounds of generation the multi-row synthesizer gets to supply the rows of every requested row count.
_MAX_SYNTHESIS_ROUNDS = 10
#: The most difference rows asked for in one round.
_MAX_ROWS_PER_ROUND = 5_000_000
#: Rows asked for beyond the expected need, as a share of it.
_HEADROOM = 1.25


@typechecked
def get_valid_kwargs(
    kwargs: dict[Hashable, Any], function: Callable, force_remove: list[str] | None = None
) -> dict[Hashable, Any]:
    """The entries of ``kwargs`` that ``function`` accepts as keywords.

    Args:
        kwargs: The keywords; not changed.
        function: A function, bound method or class (then its constructor's parameters).
        force_remove: Names removed from the result even where ``function`` accepts them.

    Returns:
        A new dict: every entry when ``function`` takes arbitrary keywords, else those whose
        name is one of its parameters, in the order of ``kwargs``.

    Raises:
        TypeError: ``kwargs`` is not exactly a dict or ``force_remove`` not exactly a list
            or None; ``ValueError``/``TypeError`` of ``inspect.signature`` when the
            signature of ``function`` cannot be read.
    """
    parameters = inspect.signature(function).parameters
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values()):
        valid = dict(kwargs)
    else:
        valid = {key: value for key, value in kwargs.items() if key in parameters}
    for name in force_remove or []:
        valid.pop(name, None)
    return valid


def _refuse_unknown_kwargs(
    kwargs: dict[str, Any], callees: list[Callable], method: str, own: tuple[str, ...] = ()
) -> None:
    """Raise ``TypeError`` for a keyword that no parameter of ``callees`` names.

    A callee that takes arbitrary keywords names every keyword. ``own`` are the caller's own
    parameters: never among ``kwargs``, they are offered as the nearest name of a misspelt one.
    """
    known = set(own)
    for callee in callees:
        parameters = inspect.signature(callee).parameters
        if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values()):
            return
        known.update(name for name in parameters if name != "self")
    unknown = [key for key in kwargs if key not in known]
    if not unknown:
        return
    described = []
    for key in unknown:
        nearest = difflib.get_close_matches(str(key), sorted(known), n=1)
        described.append(f"'{key}'" + (f" (did you mean '{nearest[0]}'?)" if nearest else ""))
    many = len(unknown) > 1
    raise TypeError(
        f"{method}() got {'unexpected keyword arguments' if many else 'an unexpected keyword argument'} "
        + ", ".join(described)
        + f"; {'they are' if many else 'it is'} named by none of the calls the keywords are passed on to."
    )


def _learning_callees(synths: tuple[VastmereSynthesizer | None, ...]) -> list[Callable]:
    """The calls that the keywords of ``from_df``, ``extract`` and ``learn`` are passed on to."""
    learns = [(synth if synth is not None else VastmereSynthesizer).learn for synth in synths]
    return [MetaExtractor.extract, VastmereSynthesizer, *learns]


def _refuse_time_column_of_text(
    df: pd.DataFrame, time_column: str, columns_to_diff: list[str], cast_columns: list[str] | None
) -> None:
    """Raise ``ValueError`` when the differenced time column holds texts that are not converted to date-times.

    Such a column would be learned as categories, and its rebuilt times would follow no order.
    """
    if time_column not in columns_to_diff or time_column in (cast_columns or []) or time_column not in df.columns:
        return
    column = df[time_column]
    if not (column.dtype == object or isinstance(column.dtype, pd.StringDtype)):
        return
    present = column.dropna()
    if len(present) == 0 or not all(isinstance(value, str) for value in present):
        return
    raise ValueError(
        f"Column '{time_column}' (argument 'primary_tindrel_column') holds texts and is among 'columns_to_diff': "
        f"its steps would be learned as categories and the generated times would follow no order; list it in "
        f"'columns_to_cast_to_tindrel_datatypes' to learn it as date-times."
    )


class TindrelDifferenceSynthesizer(Synthesizer):
    """Synthesizer that can learn to generate data from a single tindrel tabular dataset.

    Build it with ``from_df`` (which extracts and learns), or construct it on a
    ``TindrelDifferenceTransformer`` and call ``extract`` and ``learn``. Keywords given to
    ``from_df``, ``extract``, ``learn`` and ``synthesize`` reach the metadata extractor and
    the two ``VastmereSynthesizer`` constructors, ``learn`` and ``synthesize`` calls whose
    signatures name them (``config``, ``num_iterations``, ``verbose``, ``produce_nans`` ...);
    a keyword that none of them names is refused with ``TypeError``, which suggests the
    nearest known keyword.

    Args:
        time_diff_transformer: The difference transform of the training table.

    Attributes:
        time_diff_transformer: The transformer.
        df_single_row: The rows of the training entities that have one row.
        df_multi_row_diff: The difference rows of the other entities.
        df_meta_single_row / df_meta_multi_row: The metas of the two frames (None before ``extract``;
            the single-row one stays None without one-row entities).
        synth_single_row / synth_multi_row: The single-table synthesizers of the two frames
            (None before ``extract``; the single-row one stays None without one-row entities).
    """

    _MIN_COMPATIBLE_VERSION = Version("2.2")

    def __init__(self, time_diff_transformer: TindrelDifferenceTransformer) -> None:
        _refuse_time_column_of_text(
            time_diff_transformer.df,
            time_diff_transformer.primary_tindrel_column,
            time_diff_transformer.columns_to_diff,
            time_diff_transformer.tindrel_columns,
        )
        super().__init__(name="tindrel_difference_synthesizer")
        self.time_diff_transformer = time_diff_transformer
        self.df_single_row = time_diff_transformer.df_1_entry_per_group
        self.df_multi_row_diff = time_diff_transformer.df_multi_entry_per_group_diff
        self.df_meta_single_row = None
        self.df_meta_multi_row = None
        self.synth_single_row: VastmereSynthesizer | None = None
        self.synth_multi_row: VastmereSynthesizer | None = None
        # Draws the missing values of entities' first rows in the columns not differenced.
        self._rng = np.random.default_rng()

    @classmethod
    @typechecked
    def from_df(
        cls,
        df: pd.DataFrame,
        primary_id_column: str,
        primary_tindrel_column: str,
        columns_to_diff: list[str],
        columns_to_cast_to_tindrel_datatypes: list[str] | None = None,
        **kwargs: Any,
    ) -> TindrelDifferenceSynthesizer:
        """A synthesizer of the long table ``df``, extracted and learned.

        Args:
            df: The long table (its date-time columns to convert are converted in place).
            primary_id_column: The entity id column.
            primary_tindrel_column: The time column ordering each entity's rows.
            columns_to_diff: The columns learned as differences or transitions.
            columns_to_cast_to_tindrel_datatypes: Columns converted to date-times first.
            **kwargs: Keywords for ``extract`` and ``learn`` (``config``, ``num_iterations`` ...).

        Warns:
            UserWarning: rows without an id are left out of the derived tables (their count), as
                are difference rows with a missing value.

        Raises:
            TypeError: an argument is of the wrong type, or a keyword is named by none of the calls
                of ``extract`` and ``learn`` (the nearest known keyword is suggested).
            ValueError: the time column is differenced and holds texts but is not listed in
                ``columns_to_cast_to_tindrel_datatypes``, or a listed column cannot be read as dates.
            AssertionError: a named column is missing, or no entity has several rows.
        """
        own = (
            "df",
            "primary_id_column",
            "primary_tindrel_column",
            "columns_to_diff",
            "columns_to_cast_to_tindrel_datatypes",
        )
        _refuse_unknown_kwargs(kwargs, _learning_callees((None, None)), "TindrelDifferenceSynthesizer.from_df", own)
        _refuse_time_column_of_text(df, primary_tindrel_column, columns_to_diff, columns_to_cast_to_tindrel_datatypes)
        transformer = TindrelDifferenceTransformer(
            df, primary_id_column, primary_tindrel_column, columns_to_diff, columns_to_cast_to_tindrel_datatypes
        )
        synth = cls(transformer)
        synth.extract(**dict(kwargs))
        synth.learn(**dict(kwargs))
        return synth

    def __repr__(self) -> str:
        return (
            "TindrelDifferenceSynthesizer(time_diff_transformer="
            + format(self.time_diff_transformer)
            + ", df_meta_single_row="
            + format(self.df_meta_single_row)
            + ", df_meta_multi_row="
            + format(self.df_meta_multi_row)
            + ", synth_single_row="
            + format(self.synth_single_row)
            + ", synth_multi_row="
            + format(self.synth_multi_row)
            + ", )"
        )

    # --- extraction and learning ----------------------------------------------------------------

    def extract(self, **kwargs: Any) -> None:
        """Describe the two frames and build an untrained single-table synthesizer for each.

        Raises:
            AssertionError: no training entity has more than one row.
            TypeError: a keyword is named by none of the calls of ``extract`` and ``learn``.
        """
        _refuse_unknown_kwargs(
            kwargs,
            _learning_callees((self.synth_single_row, self.synth_multi_row)),
            "TindrelDifferenceSynthesizer.extract",
        )
        if len(self.df_single_row) == 0:
            print("Note: No records with just 1 row exist in original data so no records with 1 row will be produced")
        else:
            self.df_meta_single_row = MetaExtractor.extract(self.df_single_row, **self._extract_kwargs(kwargs))
            self.synth_single_row = VastmereSynthesizer(self.df_meta_single_row, **self._constructor_kwargs(kwargs))
        if len(self.df_multi_row_diff) == 0:
            raise AssertionError(
                "No id in the '"
                + str(self.time_diff_transformer.primary_id_column)
                + "' column has more than 1 record associated with it, so this data is not real tindrel data and "
                "this synthesizer should not be used on it."
            )
        df_meta_multi_row = MetaExtractor.extract(self.df_multi_row_diff, **self._extract_kwargs(kwargs))
        constructor_kwargs = self._constructor_kwargs(kwargs)
        constructor_kwargs["type_overrides"] = self._with_discrete_row_count(
            df_meta_multi_row, constructor_kwargs.get("type_overrides")
        )
        synth_multi_row = VastmereSynthesizer(df_meta_multi_row, **constructor_kwargs)
        self.df_meta_multi_row = df_meta_multi_row
        self.synth_multi_row = synth_multi_row

    @staticmethod
    def _extract_kwargs(kwargs: dict[str, Any]) -> dict[Hashable, Any]:
        # The frame goes by position; the configuration is the synthesizers', not the extractor's.
        return get_valid_kwargs(kwargs, MetaExtractor.extract, force_remove=["df", "config"])

    @staticmethod
    def _constructor_kwargs(kwargs: dict[str, Any]) -> dict[Hashable, Any]:
        return get_valid_kwargs(kwargs, VastmereSynthesizer, force_remove=["df_meta"])

    def _with_discrete_row_count(self, df_meta: Any, type_overrides: list | None) -> list:
        """The overrides with a histogram for the row-count column, so only learned row counts are generated."""
        overrides = list(type_overrides or [])
        category_column = self.time_diff_transformer.category_column
        if not any(getattr(model, "name", None) == category_column for model in overrides):
            overrides.append(Histogram(df_meta[category_column]))
        return overrides

    def learn(self, **kwargs: Any) -> None:
        """Train both single-table synthesizers (one-row entities first); a further call continues training.

        Keywords: those of ``VastmereSynthesizer.learn`` (``num_iterations``, ``callbacks``,
        ``verbose``, ``custom_loss_fn``, ``custom_loss_weight``).

        Raises:
            AssertionError: ``extract`` has not run.
            TypeError: a keyword is named by none of the calls of ``extract`` and ``learn``.
        """
        _refuse_unknown_kwargs(
            kwargs,
            _learning_callees((self.synth_single_row, self.synth_multi_row)),
            "TindrelDifferenceSynthesizer.learn",
        )
        if self.synth_multi_row is None:
            raise AssertionError("Synthesizer has not been extracted. Call .extract() before .learn().")
        if self.synth_single_row is not None:
            print("Training single-row synthesizer")
            self.synth_single_row.learn(
                self.df_single_row, **get_valid_kwargs(kwargs, self.synth_single_row.learn, force_remove=["df_train"])
            )
        print("Training multi-row synthesizer")
        self.synth_multi_row.learn(
            self.df_multi_row_diff, **get_valid_kwargs(kwargs, self.synth_multi_row.learn, force_remove=["df_train"])
        )

    fit = learn

    # --- synthesis ------------------------------------------------------------------------------

    @typechecked
    def synthesize(
        self, num_rows: int | None = None, multi_row_category_counts: dict[int, int] | None = None, **kwargs: Any
    ) -> pd.DataFrame:
        """New entities: whole sequences of the requested lengths, then the one-row entities.

        Every generated entity carries one id, in ``unique_id_column`` ("UNIQUE_ID") and in the
        id column (numbers 1 to the number of entities; texts of them when the training ids
        are not numbers). Rows are labelled 0 to n - 1. Columns: "UNIQUE_ID", the columns
        not differenced (in the table's order, the id column among them), the categorical
        and then the continuous differenced columns.

        Entities' first rows are not learned as difference rows; with ``produce_nans`` (the
        default) each generated entity's first row takes the missing values, in the columns
        not differenced, of a training entity's first row drawn at random, so those columns
        keep the gaps of first rows at their training share.

        A column not differenced whose value is the same on every row of every training
        entity of several rows (exact equality, a missing value equal to a missing one; the
        one-row entities and the id column left out), such as a patient's sex, holds in
        each generated entity the value of the entity's first row, gaps included: an
        entity whose first row misses it misses it throughout. The other columns not
        differenced are drawn row by row.

        Args:
            num_rows: Number of one-row entities; None or 0 for as many as the training table has.
                Not used when the training table has no one-row entities.
            multi_row_category_counts: Row count k to the number of entities of k rows;
                None or empty for the training table's numbers (of the row counts that kept
                difference rows to learn from).
            **kwargs: Keywords of ``VastmereSynthesizer.synthesize`` (``produce_nans``, ``progress_callback``).

        Raises:
            TypeError: ``num_rows`` is not an int or None, or ``multi_row_category_counts`` not
                a dict or None, or holds keys or numbers that are not ints; a keyword is named by
                neither synthesize call.
            ValueError: a requested row count has no training entity with a difference row
                to learn from; the single-row synthesizer refuses ``num_rows``.
            AssertionError: ``extract`` has not run, or a requested number is not positive.
            RuntimeError: the multi-row synthesizer did not produce enough rows of some row
                count within 10 rounds of generation (the shortfall is named).
        """
        synthesizes = [
            (synth if synth is not None else VastmereSynthesizer).synthesize
            for synth in (self.synth_single_row, self.synth_multi_row)
        ]
        _refuse_unknown_kwargs(
            kwargs, synthesizes, "TindrelDifferenceSynthesizer.synthesize", ("num_rows", "multi_row_category_counts")
        )
        if self.synth_multi_row is None:
            raise AssertionError("Synthesizer has not been trained. Call .learn() before .synthesize().")
        transformer = self.time_diff_transformer
        given = bool(multi_row_category_counts)
        counts = multi_row_category_counts if given else self._learned_category_counts()
        self._check_counts(counts, given=given)
        counts = {k: counts[k] for k in sorted(counts)}
        num_single = num_rows or len(self.df_single_row)

        df_single = None
        if self.synth_single_row is not None:
            df_single = self.synth_single_row.synthesize(
                num_single, **get_valid_kwargs(kwargs, self.synth_single_row.synthesize, force_remove=["num_rows"])
            )
        multi_kwargs = get_valid_kwargs(kwargs, self.synth_multi_row.synthesize, force_remove=["num_rows"])
        df_multi = self._synthesize_difference_rows(counts, multi_kwargs)
        df_sequences = transformer.postprocess_tindrel_difference_method(df_multi, counts)
        if multi_kwargs.get("produce_nans", True):
            df_sequences = transformer._put_first_row_gaps(df_sequences, self._rng)
        df_sequences = transformer._hold_constants(df_sequences)
        return self._with_entity_ids(df_sequences, df_single, sum(counts.values()))

    def _learned_row_counts(self) -> set[int]:
        """The row counts of which the multi-row synthesizer learned difference rows."""
        column = self.df_multi_row_diff[self.time_diff_transformer.category_column]
        return {int(k) for k in column.dropna().unique().tolist()}

    def _learned_category_counts(self) -> dict[int, int]:
        """The training table's number of entities per row count, of the row counts learned.

        A row count whose entities all lost their difference rows to missing values (the
        transformer warned of it) has nothing to generate from and is left out.
        """
        learned = self._learned_row_counts()
        return {k: c for k, c in self.time_diff_transformer.category_counts.items() if k in learned}

    def _check_counts(self, counts: dict, given: bool) -> None:
        if given:
            for k, count in counts.items():
                if type(k) is not int or type(count) is not int:
                    raise TypeError(
                        "Argument 'multi_row_category_counts' must map row counts (int) to numbers of entities "
                        "(int), given %.200r" % (counts,)
                    )
        TindrelDifferenceTransformer._verify_category_counts_are_positive(counts)
        # Row counts of which no difference row was learned (no such entity, or only missing values) cannot be made.
        learned = self._learned_row_counts()
        known = sorted(k for k in self.time_diff_transformer.category_counts if k in learned)
        unknown = sorted(k for k in counts if k not in known)
        if unknown:
            asked = (
                "given %.200r" % (counts,) if given else "by default the training table's numbers %.200r" % (counts,)
            )
            raise ValueError(
                "Argument 'multi_row_category_counts' asks for entities of %s rows, but the synthesizer learned "
                "entities of several rows only of these row counts: %s; %s."
                % (", ".join(map(str, unknown)), known, asked)
            )

    def _synthesize_difference_rows(self, counts: dict[int, int], kwargs: dict[Hashable, Any]) -> pd.DataFrame:
        """Difference rows with at least c_k x (k + 1) rows of every requested row count k.

        The request is sized from the share of each row count among the training difference
        rows and topped up, for the row counts still short, in at most 10 rounds; only the
        rows the rebuilding uses are kept.
        """
        assert self.synth_multi_row is not None
        category_column = self.time_diff_transformer.category_column
        training_shares = self.df_multi_row_diff[category_column].value_counts(normalize=True)
        needed = {k: count * (k + 1) for k, count in counts.items()}
        kept: dict[int, list[pd.DataFrame]] = {k: [] for k in counts}
        have = dict.fromkeys(counts, 0)
        produced = dict.fromkeys(counts, 0)
        generated = 0
        distinct = list(self.synth_multi_row._distinct)
        for rounds in range(_MAX_SYNTHESIS_ROUNDS):
            short = {k: needed[k] - have[k] for k in counts if have[k] < needed[k]}
            if not short:
                break
            request = max(
                math.ceil(missing / self._expected_share(k, produced[k], generated, rounds, training_shares))
                for k, missing in short.items()
            )
            request = min(math.ceil(request * _HEADROOM) + 16, _MAX_ROWS_PER_ROUND)
            # Pairs of texts that were all distinct are drawn from their categories: the rows are drawn
            # in excess and picked by their row count, so they cannot be told apart from those dropped.
            df = self.synth_multi_row._synthesize(request, **kwargs, named_apart=distinct)
            generated += request
            row_counts = df[category_column]
            for k, missing in short.items():
                rows = df[row_counts == k]
                produced[k] += len(rows)
                # Rows at random, in their order: the generated rows are sorted along any enumerated
                # column, so the first ones would all be its earliest steps.
                if len(rows) > missing:
                    rows = rows.iloc[np.sort(self._rng.choice(len(rows), size=missing, replace=False))]
                kept[k].append(rows)
                have[k] += len(rows)
        short = {k: (needed[k] - have[k]) for k in counts if have[k] < needed[k]}
        if short:
            report = "; ".join(
                f"{k} rows: {have[k] // (k + 1)} of {counts[k]} entities ({have[k]} of {needed[k]} difference rows)"
                for k in short
            )
            raise RuntimeError(
                f"The multi-row synthesizer did not generate enough difference rows for the entities asked for in "
                f"{_MAX_SYNTHESIS_ROUNDS} rounds ({generated} rows): {report}."
            )
        return pd.concat([part for k in counts for part in kept[k]], ignore_index=True)

    @staticmethod
    def _expected_share(k: int, produced: int, generated: int, rounds: int, training_shares: pd.Series) -> float:
        """The share of generated difference rows expected to have row count ``k``.

        The share seen so far once rows of ``k`` were generated; before, the training share,
        halved for every round that brought none.
        """
        if produced > 0:
            return produced / generated
        return max(float(training_shares.get(k, 0.0)), 1e-9) * 0.5**rounds

    def _with_entity_ids(
        self, df_sequences: pd.DataFrame, df_single: pd.DataFrame | None, num_sequences: int
    ) -> pd.DataFrame:
        """Both parts stacked (rows 0 to n - 1), every entity with one number in the entity-number and id columns."""
        transformer = self.time_diff_transformer
        unique_id_column = transformer.unique_id_column
        parts = [df_sequences]
        if df_single is not None:
            df_single = df_single.copy()
            df_single.insert(
                0, unique_id_column, np.arange(num_sequences + 1, num_sequences + 1 + len(df_single), dtype=np.int64)
            )
            parts.append(df_single)
        result = pd.concat(parts, ignore_index=True)
        id_column = transformer.primary_id_column
        numbers = result[unique_id_column].to_numpy()
        id_dtype = transformer.df_augmented[id_column].dtype
        if pd.api.types.is_numeric_dtype(id_dtype) and not pd.api.types.is_bool_dtype(id_dtype):
            result[id_column] = numbers
        else:
            result[id_column] = numbers.astype(str).astype(object)
        return result

    sample = synthesize

    # --- saving: not supported ----------------------------------------------------------------------

    def export_model(self) -> None:  # type: ignore[override]
        """Not supported: a difference-based synthesizer is not saved."""
        raise NotImplementedError

    @classmethod
    def import_model(cls) -> None:  # type: ignore[override]
        """Not supported: a difference-based synthesizer is not loaded."""
        raise NotImplementedError

    @classmethod
    def check_model_dict_compatibility(cls) -> None:
        """Not supported."""
        raise NotImplementedError

    @staticmethod
    @typechecked
    def _from_dict(variables: dict) -> None:
        """Not supported."""
        raise NotImplementedError
