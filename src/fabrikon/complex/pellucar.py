"""The irregular event-sequence synthesizer.

:class:`EventSynthesizer` learns event logs: several events per entity, each with a
time, the entities not on one grid. Each entity's times become a start time (constant
for the entity, column ``<time>_0``) and the time since its previous event (column
``<time>_diff``, 0 for its first event); entities are cut or padded to one length.
The values of chosen sample columns are replaced by k-means cluster codes and drawn
back as real values of the generated cluster. ``synthesize`` generates one entity's
events, new or given by its id, keeping given event values.
"""

from __future__ import annotations

from typing import Any, BinaryIO

import numpy as np
import pandas as pd

from fabrikon.common.generative.quorvale import Cluster
from fabrikon.complex.marquessa import StateSpaceSynthesizer, _is_number, cut_or_pad, gather_panel
from fabrikon.config import DeepStateConfig
from fabrikon.metadata.base import Nominal
from fabrikon.metadata.value.continuous import written_decimals
from fabrikon.model import DataFrameModel
from fabrikon.model.models.histogram import Histogram
from fabrikon.util.long_tables import rows_text, without_missing_ids
from fabrikon.util.typecheck import argument_value_error, check_type, typechecked

__all__ = ["EventSynthesizer"]


class EventSynthesizer(StateSpaceSynthesizer):
    """A Synthesizer for irregular event sequences, utilising the DeepStateSpaceModel.

    Args:
        df: The events: one row per event, each entity's events in time order. It is not changed.
        id_idx: The column that tells the entities apart.
        time_idx: The events' times (datetimes, date texts or numbers).
        event_cols: Columns of the event data.
        const_cols: Columns constant per entity.
        exog_cols: Exogenous columns, given for learning and for synthesis.
        sample_cols: Columns whose values are learned as k-means cluster codes (over the
            means of the complete float64 columns per value) and drawn back as real values;
            the id column may be one of them.
        config: The configuration; None for the defaults.
        associations: Association rules over the event columns the network learns (see the base).

    Warns:
        UserWarning: events without an id are left out, or the cut to ``max_time_steps``
            leaves events out (their count).

    Raises:
        TypeError: an argument is not of its exact type (see the base).
        ValueError: ``df`` holds no event with an id, its times cannot be read as times, a
            sample column has no feature to be clustered by, or an association rule binds a
            column the engine cannot draw within it (see the base).
    """

    @typechecked
    def __init__(
        self,
        df: pd.DataFrame,
        id_idx: str,
        time_idx: str,
        event_cols: list | None = None,
        const_cols: list | None = None,
        exog_cols: list | None = None,
        sample_cols: list | None = None,
        config: DeepStateConfig | None = None,
        associations: list | None = None,
    ) -> None:
        super().__init__(
            df=df,
            id_idx=id_idx,
            time_idx=time_idx,
            event_cols=event_cols,
            const_cols=const_cols,
            exog_cols=exog_cols,
            sample_cols=sample_cols,
            config=config,
            associations=associations,
        )

    @property
    def start_column(self) -> str:
        """The column of each entity's start time: the time column's name and "_0"."""
        return self.time_idx + "_0"

    @property
    def delta_column(self) -> str:
        """The column of the time since the entity's previous event: the time column's name and "_diff"."""
        return self.time_idx + "_diff"

    # --- preparation ---------------------------------------------------------------------

    def preprocess_df(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame:
        """The prepared events: per entity (ascending ids) a start, the deltas, its rows cut or padded.

        Every entity gets L rows: the configured ``max_time_steps``, or the longest entity's
        count when all are shorter (``window_length``); with ``pad`` false each keeps its rows.
        The time column is replaced by the start and delta columns; the sample columns hold
        cluster codes. Rows without an id are left out, and a ``UserWarning`` tells how many; an
        entity's rows keep their order. When the cut leaves events of longer entities out, a
        ``UserWarning`` tells how many and the ``max_time_steps`` that keeps them all.

        Raises:
            ValueError: no row has an id, or the times cannot be read as times.
        """
        features = [c for c in df.columns if str(df[c].dtype) == "float64" and not df[c].isna().any()]
        for column in self.sample_cols:
            seed = int(self._rng.integers(2**32))
            self.clusters[column] = Cluster(column, features, codes=self.config.codes, seed=seed)
        for cluster in self.clusters.values():
            cluster.fit(df)

        df = without_missing_ids(df, self.id_idx, type(self).__name__)
        time, start, delta = self.time_idx, self.start_column, self.delta_column
        times = df[time]
        if not pd.api.types.is_numeric_dtype(times.dtype) or pd.api.types.is_bool_dtype(times.dtype):
            try:
                times = pd.to_datetime(times)
            except (ValueError, TypeError) as error:
                raise ValueError(f"Column '{time}' (argument 'time_idx') cannot be read as times: {error}") from None
        df = df.assign(**{time: times})
        by_entity = df.groupby(self.id_idx, sort=True)
        df[start] = by_entity[time].transform("min")
        deltas = by_entity[time].diff()
        first = by_entity.cumcount() == 0
        zero = pd.Timedelta(0) if pd.api.types.is_datetime64_any_dtype(times.dtype) else 0
        df[delta] = deltas.where(~first, zero)

        entities = by_entity.indices
        if not entities:
            raise ValueError(f"Argument 'df' holds no row with an id in column '{self.id_idx}'.")
        longest = max(len(positions) for positions in entities.values())
        steps = min(self.max_time_steps, longest)
        takes = [(entity, cut_or_pad(positions, steps) if pad else positions) for entity, positions in entities.items()]
        if pad:
            kept = sum(min(len(positions), steps) for positions in entities.values())
            self._warn_rows_left_out(f"each entity's first {steps} events (max_time_steps)", kept, len(df), longest)
        fill = [*self.const_cols, start] if self.constant_fill else []
        panel, real, step = gather_panel(df, self.id_idx, takes, fill_columns=fill)
        if pad:
            self.window_length = steps
            self._real_rows = real
        panel = panel.drop(columns=[time])
        panel.index = pd.MultiIndex.from_arrays([panel[self.id_idx].to_numpy(), step], names=[self.id_idx, "_step"])
        for cluster in self.clusters.values():
            panel = cluster.transform(panel)
        return panel

    def _type_overrides(self) -> list:
        # Cluster codes name clusters: they are learned as categories, never as numbers.
        return [Histogram(self.df_meta[column]) for column in self.clusters if column in self.df_meta]

    def _column_groups(self) -> tuple[list[str], list[str], list[str], list[str]]:
        """The groups: the id; the constants and the start; the events and the delta; the exogenous columns."""
        const = [*self.const_cols, self.start_column]
        return [self.id_idx], const, [*self.event_cols, self.delta_column], list(self.exog_cols)

    def _split_df_model(self, df_model: DataFrameModel) -> tuple[DataFrameModel, ...]:
        """The group models of the columns of ``_column_groups``."""
        return self._group_models(df_model)

    # --- synthesis -----------------------------------------------------------------------

    _const_columns_kind = "constant columns and start"

    def _const_column_note(self, column: str) -> str:
        if column == self.start_column:
            return f" (the entity's start: the time of its first event, the earliest in column '{self.time_idx}')"
        return ""

    def _id_value(self, id: Any) -> Any:
        if self.id_idx in self.clusters:
            custmap = self.clusters[self.id_idx].custmap or {}
            if id not in custmap:
                raise KeyError(f"Argument 'id' names an entity the synthesizer did not learn: {id!r}")
            return custmap[id]
        return id

    @typechecked
    def synthesize(
        self,
        n: int,
        produce_nans: bool = True,
        id: Any = None,
        df_const: pd.DataFrame | None = None,
        df_sorrelind: pd.DataFrame | None = None,
        df_exogenous: pd.DataFrame | None = None,
        expression_rules: list | None = None,
        df_overwrite: pd.DataFrame | None = None,
        impute: bool = False,
    ) -> pd.DataFrame:
        """Generate ``n`` events of one entity, with their times.

        Args:
            n: Events to generate, at least 1.
            produce_nans: The event columns may hold missing values (the times never do).
            id: The entity's id; None generates a new entity (and leaves the id column out).
            df_const: The entity's constant columns and its start (column ``<time>_0``) in one
                row; read only with an ``id``.
            df_sorrelind: Not taken by this synthesizer (given event values go in ``df_overwrite``).
            df_exogenous: The exogenous columns, a row per event (at least ``n``).
            expression_rules: Rules applied to the result in order.
            df_overwrite: Event values to keep, a row per event; absent columns are generated.
                The caller's frame is not changed.
            impute: Missing cells of the given columns are generated; without it they stay missing.

        Returns:
            ``n`` rows labelled 0 to n - 1 in the training columns' order. The first event
            falls on the start, each later one the previous one's time plus its delta, so
            the times never decrease; number times have the decimals of the training times
            (integers for integer times). Integer columns come back as integers.

        Raises:
            TypeError: ``n`` is not exactly an ``int`` or ``expression_rules`` not a list or None.
            ValueError: ``n`` is below 1, ``df_sorrelind`` is given, ``df_const`` is missing for
                a given id, ``df_exogenous`` is missing or shorter than ``n``, or an association
                rule binds a column the engine cannot draw within it (a saved model may hold one).
            KeyError: the id is clustered and names no learned entity, or ``df_const`` lacks a
                constant column or the start.
        """
        self._check_synthesis_arguments(n, expression_rules)
        if df_sorrelind is not None:
            raise ValueError(
                "Argument 'df_sorrelind' is not taken by EventSynthesizer; give event values to keep in 'df_overwrite'."
            )
        max_workers = self._max_workers
        z_id = self._entity_code(id, df_const, max_workers)
        x_exog = None
        if df_exogenous is not None:
            if len(df_exogenous) < n:
                raise argument_value_error(
                    "df_exogenous", f"hold a row for each of the {n} events", shown=rows_text(len(df_exogenous))
                )
            x_exog = self._exogenous_inputs(df_exogenous.reset_index(drop=True), max_workers)
        elif self.exog_cols:
            raise ValueError("Exogenous variables used to train the model must also be provided during synthesis.")
        data, gaps = self._generate(n, z_id, x_exog, None, df_overwrite, impute=impute, max_workers=max_workers)
        indicator = self.delta_column + "_nan"
        if indicator in data:
            # Every event has a delta: a missing one would give the event no time.
            data[indicator] = np.ones_like(data[indicator])
        df_synth = self._with_given_gaps(self._generated_frames(data, produce_nans, max_workers), gaps)
        if df_exogenous is not None:
            df_synth = self._with_exogenous(df_synth, df_exogenous, n)
        df_synth[self.time_idx] = self._times(df_synth)
        df_synth = df_synth.drop(columns=[self.start_column, self.delta_column])
        df_synth = self._draw_samples(df_synth, id)
        return self._finish(df_synth, id, expression_rules)

    def _times(self, df: pd.DataFrame) -> pd.Series:
        """The events' times: the first at the start, each later one the previous one's plus its delta.

        The first event's delta counts as none, as in training (where it is 0), and so do
        negative or missing ones. Number times are rounded to the decimals the training
        times were written with, and come back as integers where those were integers.
        """
        deltas = df[self.delta_column].copy()
        start = df[self.start_column].iloc[0]
        if pd.api.types.is_timedelta64_dtype(deltas.dtype) or isinstance(start, pd.Timestamp | np.datetime64):
            deltas = pd.to_timedelta(deltas).fillna(pd.Timedelta(0)).clip(lower=pd.Timedelta(0))
            deltas.iloc[:1] = pd.Timedelta(0)
            return pd.to_datetime(start) + deltas.cumsum()
        deltas = pd.to_numeric(deltas).fillna(0).clip(lower=0).astype(np.float64)
        deltas.iloc[:1] = 0.0
        times = start + deltas.cumsum()
        decimals, whole = self._time_written_form()
        if decimals is not None:
            times = times.round(decimals)
            if whole and decimals == 0 and times.notna().all():
                times = times.astype(np.int64)
        return times

    def _time_written_form(self) -> tuple[int | None, bool]:
        """The decimals the training times were written with (None: unknown), and whether they were integers.

        Times are the start plus deltas, so they are written with the more decimals of the
        start and delta columns; they were integers when the start was. Both are read from
        the table meta: an integer column (0 decimals), a number column (its decimals) or
        one of a single value (the decimals of that value).
        """
        found = []
        for column in (self.start_column, self.delta_column):
            meta = self.df_meta[column] if column in self.df_meta else None
            found.append(_written_form(meta))
        (start_decimals, start_whole), (delta_decimals, _) = found
        if start_decimals is None or delta_decimals is None:
            return None, False
        decimals = max(start_decimals, delta_decimals)
        return decimals, start_whole and decimals == 0

    def _draw_samples(self, df: pd.DataFrame, id: Any) -> pd.DataFrame:
        """Real values of the generated cluster codes: one per entity for constant columns (seeded by a given id)."""
        for column in self.sample_cols:
            if column == self.id_idx or column not in df.columns or column not in self.clusters:
                continue
            cluster = self.clusters[column]
            if column in self.const_cols:
                code = df[column].dropna().iloc[0] if df[column].notna().any() else np.nan
                df[column] = [cluster.sample(code, seed=id)] * len(df)
            else:
                df[column] = [cluster.sample(code) for code in df[column]]
        return df

    # --- saving and loading --------------------------------------------------------------

    @typechecked
    def export_model(
        self,
        fp: BinaryIO,
        title: str = "EventSynthesizer",
        description: str | None = None,
        author: str | None = None,
    ) -> None:
        """Save the synthesizer, clusters included, into a model container written to ``fp``.

        Raises:
            TypeError: ``title`` is not a str, or ``description`` or ``author`` is neither a str nor None.
        """
        super().export_model(fp, title=title, description=description, author=author)

    @staticmethod
    def _from_dict(variables: dict) -> EventSynthesizer:
        """An event synthesizer rebuilt from its saved variables.

        Raises:
            TypeError: ``variables`` is not exactly a ``dict``.
            KeyError: a saved part is missing.
        """
        check_type(variables, "variables", dict)
        return EventSynthesizer._restore(variables)

    @classmethod
    def import_model(cls, fp: BinaryIO | str) -> EventSynthesizer:
        """Load an event synthesizer saved by ``export_model`` from a binary stream or a path.

        The file is read by the container's restricted loader, which runs no code; an
        ``EventSynthesizer`` is returned whatever class this is called on.

        Raises:
            IncompatibleSynthesizerVersion: the file has no version, one older than 2.8 or one newer
                than this package.
            BinaryDeserializeException: the file is no model container, names code, holds
                another kind of synthesizer or lacks a part of it (the file is named).
        """
        return EventSynthesizer._load(fp)  # type: ignore[return-value]


def _written_form(meta: Any) -> tuple[int | None, bool]:
    """The decimals (None: unknown) of the numbers of a column's meta, and whether they are integers."""
    if getattr(meta, "dtype", None) == "int64":
        return 0, True
    if getattr(meta, "dtype", None) == "float64":
        return getattr(meta, "decimals", None), False
    if not isinstance(meta, Nominal):
        return None, False
    categories = meta.categories
    if not categories or not all(_is_number(value) for value in categories):
        return None, False
    whole = all(isinstance(value, int | np.integer) for value in categories)
    return written_decimals(np.asarray(categories, dtype=np.float64)), whole
