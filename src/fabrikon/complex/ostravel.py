"""The regular panel time-series synthesizer.

:class:`TindrelSynthesizer` learns series observed on one grid of steps per entity
(prices per day, readings per hour): each entity is cut or padded to one length, or
windows of that length are drawn from its rows, and the deep state-space engine
learns the windows with the time column among the exogenous inputs. ``synthesize``
generates one entity for given time and exogenous values, new or given by its id,
optionally continuing a given history (warm-up) and keeping given values.
"""

from __future__ import annotations

from typing import Any, BinaryIO

import numpy as np
import pandas as pd

from fabrikon.complex.marquessa import StateSpaceSynthesizer, cut_or_pad, gather_panel
from fabrikon.config import DeepStateConfig
from fabrikon.model import DataFrameModel
from fabrikon.util.long_tables import rows_text, without_missing_ids
from fabrikon.util.typecheck import argument_value_error, check_scalar, check_type, typechecked

__all__ = ["TindrelSynthesizer"]

_EXOGENOUS_MESSAGE = (
    "Regular TindrelSynthesis requires the column specified by `time_idx` to be passed in as an exogneous "
    "variable. Please provide this column and the exogenous variables used to train the model in `df_exogenous`."
)


class TindrelSynthesizer(StateSpaceSynthesizer):
    """A Synthesizer for regular time-series data, utilising the DeepStateSpaceModel.

    Args:
        df: The panel: one row per entity and time step, each entity's rows in time order.
            It is not changed.
        id_idx: The column that tells the entities apart.
        time_idx: The time column; always an exogenous input.
        event_cols: The columns of the time-series measurements.
        const_cols: Columns constant per entity.
        exog_cols: Exogenous columns, given for learning and for synthesis.
        config: The configuration; None for the defaults.
        random_windows: Windows drawn at random from each entity's rows (with the
            synthesizer's own generator); 0 takes one window per entity, its first rows,
            padded when the entity is shorter.
        associations: Association rules over the event columns the network learns (see the base).

    Warns:
        UserWarning: rows without an id are left out, or the cut to ``max_time_steps`` leaves
            rows out (their count).

    Raises:
        TypeError: an argument is not of its exact type (see the base).
        ValueError: ``random_windows`` is negative, ``df`` holds no row, or an association rule
            binds a column the engine cannot draw within it (see the base).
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
        config: DeepStateConfig | None = None,
        random_windows: int = 0,
        associations: list | None = None,
    ) -> None:
        check_scalar(random_windows, "random_windows", min_value=0)
        self.random_windows = random_windows
        self.columns = df.columns
        super().__init__(
            df=df,
            id_idx=id_idx,
            time_idx=time_idx,
            event_cols=event_cols,
            const_cols=const_cols,
            exog_cols=exog_cols,
            sample_cols=None,
            config=config,
            continuous_only_time_idx=False,
            associations=associations,
        )

    # --- preparation ---------------------------------------------------------------------

    def preprocess_df(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame:
        """The prepared panel: entities in ascending id order, each as windows of one length T.

        T is the configured ``max_time_steps``, or the longest entity's row count when every
        entity is shorter; it becomes ``window_length``. An entity's rows keep their order.
        With ``pad`` false every entity keeps all its rows. Rows without an id are left out, and a
        ``UserWarning`` tells how many. When the cut (or the drawn windows) leaves rows of longer
        entities out, a ``UserWarning`` tells how many and the ``max_time_steps`` that keeps them all.

        Returns:
            A new frame with the input's columns, indexed by the id and "_step".
        """
        df = without_missing_ids(df, self.id_idx, type(self).__name__)
        entities = df.groupby(self.id_idx, sort=True).indices
        if not entities:
            raise ValueError(f"Argument 'df' holds no row with an id in column '{self.id_idx}'.")
        longest = max(len(positions) for positions in entities.values())
        steps = min(self.max_time_steps, longest)
        takes = []
        kept = 0  # rows that reach the panel at least once
        for entity, positions in entities.items():
            if not pad:
                takes.append((entity, positions))
            elif self.random_windows == 0:
                takes.append((entity, cut_or_pad(positions, steps)))
                kept += min(len(positions), steps)
            else:
                windows = np.concatenate([self._draw_window(positions, steps) for _ in range(self.random_windows)])
                takes.append((entity, windows))
                kept += len(np.unique(windows[windows >= 0]))
        if pad and self.random_windows == 0:
            learned = f"each entity's first {steps} rows (max_time_steps)"
            hint = (
                f"; {type(self).__name__}(random_windows=k) learns k windows drawn at random from each entity instead"
            )
            self._warn_rows_left_out(learned, kept, len(df), longest, hint)
        elif pad:
            windows_text = f"{self.random_windows} window{'s' if self.random_windows > 1 else ''}"
            learned = f"{windows_text} of {steps} rows (max_time_steps) drawn at random from each entity"
            self._warn_rows_left_out(learned, kept, len(df), longest)
        fill = self.const_cols if self.constant_fill else []
        panel, real, step = gather_panel(df, self.id_idx, takes, fill_columns=fill)
        if pad:
            self.window_length = steps
            self._real_rows = real
            step = step % steps
        panel.index = pd.MultiIndex.from_arrays([panel[self.id_idx].to_numpy(), step], names=[self.id_idx, "_step"])
        return panel

    def _draw_window(self, positions: np.ndarray, steps: int) -> np.ndarray:
        n = len(positions)
        if n > steps:
            # Every window can be drawn, the one that ends at the entity's last row included.
            offset = int(self._rng.integers(0, n - steps + 1))
            return positions[offset : offset + steps]
        return cut_or_pad(positions, steps)

    def _column_groups(self) -> tuple[list[str], list[str], list[str], list[str]]:
        """The groups: the id column; the constant columns; the event columns; the exogenous columns and the time."""
        exog = list(dict.fromkeys([*self.exog_cols, self.time_idx]))
        return [self.id_idx], list(self.const_cols), list(self.event_cols), exog

    def _split_df_model(self, df_model: DataFrameModel) -> tuple[DataFrameModel, ...]:
        """The group models of the columns of ``_column_groups``."""
        return self._group_models(df_model)

    # --- synthesis -----------------------------------------------------------------------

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
    ) -> pd.DataFrame:
        """Generate the series of one entity over the ``n`` steps of ``df_exogenous``.

        Args:
            n: Steps to generate, at least 1.
            produce_nans: The time-varying columns may hold missing values.
            id: The entity's id; None generates a new entity (and leaves the id column out).
            df_const: The entity's constant columns (one row); read only with an ``id``.
            df_sorrelind: Warm-up: the entity's latest rows, oldest first, with the time, the
                exogenous and the event columns; the series continues from them.
            df_exogenous: The time column and the exogenous columns of the steps, at least ``n`` rows.
            expression_rules: Rules applied to the result in order.
            df_overwrite: Given values of event columns, a row per step (at least ``n``); absent
                columns are generated, the given ones kept as given, missing cells included.

        Returns:
            ``n`` rows labelled 0 to n - 1 in the training columns' order; integer constant
            and event columns come back as integers (nullable where a value is missing).

        Raises:
            TypeError: ``n`` is not exactly an ``int`` or ``expression_rules`` not a list or None.
            ValueError: ``n`` is below 1, ``df_const`` is missing for a given id, ``df_exogenous``
                is missing or shorter than ``n``, the warm-up has no row, or an association rule
                binds a column the engine cannot draw within it (a saved model may hold one).
            KeyError: ``df_const`` lacks a constant column.
        """
        self._check_synthesis_arguments(n, expression_rules)
        max_workers = self._max_workers
        z_id = self._entity_code(id, df_const, max_workers)
        if df_exogenous is None:
            raise ValueError(_EXOGENOUS_MESSAGE)
        if len(df_exogenous) < n:
            raise argument_value_error(
                "df_exogenous", f"hold a row for each of the {n} steps", shown=rows_text(len(df_exogenous))
            )
        engine = self._engine
        exog_columns = list(dict.fromkeys([self.time_idx, *self.exog_cols]))
        x_sorrelind = None
        exogenous = df_exogenous.reset_index(drop=True)
        if df_sorrelind is not None:
            if len(df_sorrelind) == 0:
                raise argument_value_error("df_sorrelind", "hold at least one warm-up row", shown="0 rows")
            exogenous = pd.concat(
                [df_sorrelind[exog_columns], df_exogenous[exog_columns]], ignore_index=True
            ).reset_index(drop=True)
            warm_up = self.df_transformer_sorrelind.transform(df_sorrelind[self.event_cols], max_workers=max_workers)
            x_sorrelind = engine.df_value_sorrelind.unify_inputs(self._columns_of(warm_up))
        x_exog = self._exogenous_inputs(exogenous, max_workers, columns=exog_columns)
        data, gaps = self._generate(n, z_id, x_exog, x_sorrelind, df_overwrite, impute=False, max_workers=max_workers)
        df_synth = self._with_given_gaps(self._generated_frames(data, produce_nans, max_workers), gaps)
        df_synth = self._with_exogenous(df_synth, df_exogenous, n)
        return self._finish(df_synth, id, expression_rules)

    # --- saving and loading --------------------------------------------------------------

    @typechecked
    def export_model(
        self,
        fp: BinaryIO,
        title: str = "EventSynthesizer",
        description: str | None = None,
        author: str | None = None,
    ) -> None:
        """Save the synthesizer into a model container written to ``fp``.

        The default title is "EventSynthesizer", the title every state-space synthesizer's
        container has carried by default.

        Raises:
            TypeError: ``title`` is not a str, or ``description`` or ``author`` is neither a str nor None.
        """
        super().export_model(fp, title=title, description=description, author=author)

    @staticmethod
    def _from_dict(variables: dict) -> TindrelSynthesizer:
        """A regular-series synthesizer rebuilt from its saved variables.

        Raises:
            TypeError: ``variables`` is not exactly a ``dict``.
            KeyError: a saved part is missing.
        """
        check_type(variables, "variables", dict)
        return TindrelSynthesizer._restore(variables)

    @classmethod
    def import_model(cls, fp: BinaryIO | str) -> TindrelSynthesizer:
        """Load a regular-series synthesizer saved by ``export_model`` from a binary stream or a path.

        The file is read by the container's restricted loader, which runs no code; a
        ``TindrelSynthesizer`` is returned whatever class this is called on.

        Raises:
            IncompatibleSynthesizerVersion: the file has no version, one older than 2.8 or one newer
                than this package.
            BinaryDeserializeException: the file is no model container, names code, holds
                another kind of synthesizer or lacks a part of it (the file is named).
        """
        return TindrelSynthesizer._load(fp)  # type: ignore[return-value]
