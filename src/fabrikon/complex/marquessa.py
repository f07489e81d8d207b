"""The common base of the panel time-series synthesizers: column groups, learning, saving and synthesis steps.

A panel is a long frame with one row per entity and time step, named by an
entity-id column and a time column. :class:`StateSpaceSynthesizer` prepares it
through its subclass (cut, padded or windowed to one length per entity), describes
and models it, splits its columns into four groups -- the entity id, the columns
constant per entity, the time-varying ("sorrelind") columns and the exogenous
columns -- each with its own model, transformer and value layer, and trains one
:class:`~fabrikon.common.generative.quorvale.DeepStateSpaceModel` on windows of it.
The subclasses (``TindrelSynthesizer`` for regular series, ``EventSynthesizer`` for
irregular events) supply the preparation, the split and ``synthesize``; the base
offers them the shared steps of synthesis (the entity code, given values, the
constant columns, the rules) and the saved form, which holds everything synthesis
needs as plain values.
"""

from __future__ import annotations

import copy
import dataclasses
import warnings
from collections.abc import Sequence
from typing import Any, BinaryIO

import numpy as np
import pandas as pd
import tensorflow as tf
from packaging.version import Version

from fabrikon.common.ashvelle import SimpleManager
from fabrikon.common.generative.quorvale import REAL_STEPS, Cluster, DeepStateSpaceModel
from fabrikon.common.synthesizer import (
    Synthesizer,
    check_saved_version,
    other_synthesizer_message,
    saved_synthesizer,
)
from fabrikon.common.values import CategoricalValue, ContinuousValue, ValueExtractor
from fabrikon.complex._association_checks import (
    learned_nan_association_problem,
    sampled_directly,
    unlearned_missing_values,
)
from fabrikon.config import DeepStateConfig
from fabrikon.metadata import DataFrameMeta
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model import DataFrameModel, ModelFactory
from fabrikon.model.kinds import is_self_generating_model
from fabrikon.transformer import DataFrameTransformer
from fabrikon.util.long_tables import outside_stacklevel, rows_text
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_scalar, check_type, typechecked

__all__ = ["StateSpaceSynthesizer", "cut_or_pad", "gather_panel"]

#: Saved models older than this are refused.
_MIN_COMPATIBLE_VERSION = Version("2.8")

_GROUPS = ("id", "const", "sorrelind", "exog")

#: The kinds of column a model generates by itself, which no network learns.
_SELF_GENERATED = "formatted texts, identifiers, enumerations and fake identities"


@typechecked
def cut_or_pad(positions: np.ndarray, steps: int) -> np.ndarray:
    """The first ``steps`` positions, or all of them followed by -1 (padding) up to ``steps``."""
    if len(positions) >= steps:
        return positions[:steps]
    return np.concatenate([positions, np.full(steps - len(positions), -1, dtype=positions.dtype)])


@typechecked
def gather_panel(
    df: pd.DataFrame,
    id_idx: str,
    takes: Sequence[tuple[Any, np.ndarray]],
    fill_columns: Sequence[str] = (),
) -> tuple[pd.DataFrame, np.ndarray, np.ndarray]:
    """Assemble a prepared panel from row positions of ``df``: entity after entity, window after window.

    Args:
        df: The source frame (its positions are what ``takes`` names).
        id_idx: The id column; it is set to the entity's id on every row, padded rows included.
        takes: Per entity, in order, its id and the positions of its rows, -1 for a padded row;
            the length of each is a multiple of the window length.
        fill_columns: Columns whose padded cells take the entity's first non-missing value.

    Returns:
        The panel (a new positional index), a boolean array that is true for the rows that
        come from ``df`` (not padding), and each row's step: its place in its entity's rows.
    """
    source = df.reset_index(drop=True)
    positions = np.concatenate([take for _, take in takes]) if takes else np.zeros(0, np.int64)
    real = positions >= 0
    panel = source.reindex(positions).reset_index(drop=True)
    ids = [entity for entity, take in takes for _ in range(len(take))]
    if len(ids) and (~real).any():
        panel[id_idx] = pd.Series(ids, dtype=source[id_idx].dtype).to_numpy()
        for column in fill_columns:
            firsts = source.groupby(id_idx, sort=False)[column].first()
            fill = pd.Series(ids).map(firsts)
            panel[column] = panel[column].where(real, fill.to_numpy())
            if not panel[column].isna().any() and panel[column].dtype != source[column].dtype:
                # Filled throughout: the column gets its own type back (padding made integers floats).
                panel[column] = panel[column].astype(source[column].dtype)
    steps = np.concatenate([np.arange(len(take)) for _, take in takes]) if takes else np.zeros(0, np.int64)
    return panel, real, steps


class StateSpaceSynthesizer(Synthesizer):
    """Base of the panel time-series synthesizers.

    Args:
        df: The long frame: one row per entity and time step. It is not changed.
        id_idx: The entity-id column.
        time_idx: The time column.
        event_cols: The time-varying columns.
        const_cols: The columns constant per entity.
        exog_cols: The exogenous columns (given for learning and for synthesis).
        sample_cols: Columns the event synthesizer replaces by cluster codes.
        config: The configuration; None for the defaults.
        continuous_only_time_idx: False sets the time meta's row count to the prepared rows per entity.
        associations: Association rules over categorical time-varying columns (and the
            missing values of time-varying columns) that the network learns.

    Warns:
        UserWarning: rows without an id are left out (their count).

    Raises:
        TypeError: ``id_idx`` or ``time_idx`` is not exactly a ``str``, a list argument not
            exactly a ``list`` or None, ``df`` no DataFrame or ``config`` no ``DeepStateConfig``.
        ValueError: ``df`` holds no row; or an association rule binds a column the engine
            cannot draw within it: a constant, exogenous or id column, a column of no group, one
            the network learns as numbers or does not learn (naming the rule, column and why).
        KeyError: a named column is not in ``df``.
        NotImplementedError: the base itself has no preparation.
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
        continuous_only_time_idx: bool = True,
        associations: list | None = None,
    ) -> None:
        if not isinstance(df, pd.DataFrame):
            raise argument_type_error("df", "DataFrame", df)
        if config is not None and not isinstance(config, DeepStateConfig):
            raise argument_type_error("config", "DeepStateConfig", config)
        super().__init__(name="statespace_synthesizer")
        config = config if config else DeepStateConfig()
        self.columns = df.columns
        self.id_idx = id_idx
        self.time_idx = time_idx
        self.const_cols = const_cols if const_cols else []
        self.event_cols = event_cols if event_cols else []
        self.exog_cols = exog_cols if exog_cols else []
        self.sample_cols = sample_cols if sample_cols else []
        self.associations = associations if associations else []
        self._check_columns(df)
        if len(df) == 0:
            raise argument_value_error("df", "hold at least one row", shown="0 rows")
        self._check_association_rules(self.associations)
        self.config = config
        self.bs = config.batch_size
        self.max_time_steps = config.max_time_steps
        self.constant_fill = config.constant_fill
        self.clusters: dict[str, Cluster] = {}
        self._rng = np.random.default_rng(config.seed)
        #: Steps of a training window: the configured maximum, or the longest entity when all are shorter.
        self.window_length = config.max_time_steps
        self._real_rows: np.ndarray | None = None
        self.df_processed = self.preprocess_df(df, pad=True)
        self.continuous_only_time_idx = continuous_only_time_idx
        self._init_engine()
        self._check_association_rules()

    def _check_columns(self, df: pd.DataFrame) -> None:
        named = [("id_idx", [self.id_idx]), ("time_idx", [self.time_idx])]
        named += [
            ("event_cols", self.event_cols),
            ("const_cols", self.const_cols),
            ("exog_cols", self.exog_cols),
            ("sample_cols", self.sample_cols),
        ]
        for argument, names in named:
            absent = [name for name in names if name not in df.columns]
            if absent:
                raise KeyError(f"Argument '{argument}' names columns that the frame does not have: {absent}")

    # --- hooks ---------------------------------------------------------------------------

    def preprocess_df(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame:
        """The prepared panel of ``df``; subclasses implement it."""
        raise NotImplementedError

    def _split_df_model(self, df_model: DataFrameModel) -> tuple[DataFrameModel, ...]:
        """The group models (id, const, sorrelind, exogenous) of ``df_model``; subclasses implement it."""
        raise NotImplementedError

    def _column_groups(self) -> tuple[list[str], list[str], list[str], list[str]]:
        """The columns of the groups id, const, sorrelind and exogenous; subclasses implement it."""
        raise NotImplementedError

    def _group_models(self, df_model: DataFrameModel) -> tuple[DataFrameModel, ...]:
        """The group models, named "id", "const", "sorrelind" and "exogenous", of the columns of ``_column_groups``."""
        names = ("id", "const", "sorrelind", "exogenous")
        return tuple(
            self._group_model(name, df_model, columns)
            for name, columns in zip(names, self._column_groups(), strict=True)
        )

    def _type_overrides(self) -> list:
        """Column models that replace the model builder's choice (none here)."""
        return []

    def _warn_rows_left_out(self, learned: str, kept: int, total: int, longest: int, hint: str = "") -> None:
        """Warn, naming the caller, that preparing the panel left ``total - kept`` of its ``total`` rows out.

        ``learned`` says which rows are learned; ``longest`` is the longest entity's row count,
        the ``max_time_steps`` that keeps every row; ``hint`` follows the message.
        """
        if kept >= total:
            return
        warnings.warn(
            f"{type(self).__name__} learns {learned}: {total - kept} of {total} rows are left out. "
            f"DeepStateConfig(max_time_steps={longest}), the longest entity's length, keeps them all{hint}.",
            UserWarning,
            stacklevel=outside_stacklevel(),
        )

    @staticmethod
    def _group_model(name: str, df_model: DataFrameModel, columns: Sequence[str]) -> DataFrameModel:
        """A group model named ``name`` over the very column models of ``df_model`` named by ``columns``."""
        group = DataFrameModel(DataFrameMeta(name=name))
        group.update({column: df_model[column] for column in columns})
        return group

    # --- construction --------------------------------------------------------------------

    def _init_engine(self) -> None:
        """Describe and model the prepared panel, split it into the groups, build the transformers and the engine."""
        config = self.config
        self.df_meta = MetaExtractor().extract(self.df_processed, associations=self.associations)
        if not self.continuous_only_time_idx:
            entities = len(self.df_meta[self.id_idx].categories)
            if entities:
                self.df_meta[self.time_idx].num_rows = len(self.df_processed) // entities
        factory = ModelFactory(config=config.model_builder_config)
        self.df_model = factory(self.df_meta, type_overrides=self._type_overrides() or None)
        self._set_groups(self.df_model)
        values = {}
        for group in _GROUPS:
            value_config = copy.deepcopy(config.value_factory_config)
            if group == "sorrelind":
                # Time-varying dates are learned as numbers alone; the transformer must agree.
                value_config.continuous_only_dates = True
            values[group] = ValueExtractor.extract(df_model=getattr(self, f"df_model_{group}"), config=value_config)
        for group in _GROUPS:
            transformer_config = copy.deepcopy(config.meta_transformer_config)
            if group == "sorrelind":
                transformer_config.continuous_only_dates = True
            transformer = DataFrameTransformer.from_meta(getattr(self, f"df_model_{group}"), config=transformer_config)
            setattr(self, f"df_transformer_{group}", transformer)
        self._combine_transformers()
        self._engine = DeepStateSpaceModel(
            df_value_id=values["id"],
            df_value_const=values["const"],
            df_value_sorrelind=values["sorrelind"],
            df_value_exog=values["exog"],
            engine_config=config,
        )

    def _set_groups(self, df_model: DataFrameModel) -> None:
        groups = tuple(self._split_df_model(df_model))
        if len(groups) != 4:
            raise ValueError(f"_split_df_model must return 4 group models, returned {len(groups)}")
        self.df_model_id, self.df_model_const, self.df_model_sorrelind, self.df_model_exog = groups

    def _combine_transformers(self) -> None:
        self.df_transformer = (
            self.df_transformer_id
            + self.df_transformer_const
            + self.df_transformer_sorrelind
            + self.df_transformer_exog
        )

    # --- association rules ---------------------------------------------------------------

    def _check_association_rules(self, rules: list | None = None) -> None:
        """Refuse an association rule that the engine cannot apply, naming the rule, the column and why.

        The engine draws a rule's columns jointly among the time-varying outputs it
        generates: each column of ``associations`` must be a categorical column of the
        time-varying group that the network learns, each column of ``nan_associations`` one
        whose missing values it learns. Constant columns are generated once per entity,
        without rules, and exogenous columns are given, never generated.

        Args:
            rules: The rules; None for those of the table meta. Before the engine is built
                only the groups of the columns of ``associations`` are checked: extracting a
                rule drops the nan associations over columns without missing values.

        Raises:
            ValueError: a rule binds such a column.
        """
        built = "_engine" in self.__dict__
        for rule in self.df_meta.associations if rules is None else rules:
            for column in rule.associations:
                problem = self._association_problem(column, built)
                if problem is not None:
                    raise ValueError(
                        f"Association rule '{rule}' binds column '{column}', which the synthesizer cannot draw within "
                        f"the rule: {problem} Leave '{column}' out of associations."
                    )
            for column in rule.nan_associations if built else []:
                problem = self._nan_association_problem(column)
                if problem is not None:
                    raise ValueError(f"Association rule '{rule}' {problem}")

    def _not_generated(self, column: str) -> str | None:
        """Why ``column`` is not among the generated time-varying columns (a sentence), or None when it is."""
        ids, const, sorrelind, exog = self._column_groups()
        if column in sorrelind:
            return None
        if column in ids:
            return "the column is the entity id, which is given or left out, never generated."
        if column in const:
            return (
                "the column is constant per entity: the synthesizer generates an entity's constant columns once, "
                "without association rules."
            )
        if column in exog:
            return "the column is exogenous: its values are given to synthesize, never generated."
        if column == self.time_idx:
            return "the column is the time column: an entity's times follow from its start and the time between events."
        if column in self.columns:
            return (
                "the column is in none of event_cols, const_cols and exog_cols: the synthesizer does not generate it."
            )
        return "the column is not in the table."

    def _association_problem(self, column: str, built: bool = True) -> str | None:
        """Why a rule cannot bind the categories of ``column`` (a sentence), or None when it can.

        Without the engine (``built`` false) only the column's group is looked at.
        """
        problem = self._not_generated(column)
        if problem is not None or not built:
            return problem
        model = self.df_model_sorrelind[column]
        value = self._engine.df_value_sorrelind.get(column)
        if isinstance(value, CategoricalValue):
            return None
        if is_self_generating_model(model):
            return sampled_directly(model, _SELF_GENERATED)
        if value is None:
            return "the column holds a single value or none, which the network does not learn."
        return f"the network learns the column as numbers ({type(value).__name__}), not as categories."

    def _nan_association_problem(self, column: str) -> str | None:
        """Why a rule cannot bind the missing values of ``column`` (to follow the rule), or None when it can."""
        problem = self._not_generated(column)
        if problem is not None:
            return (
                f"binds the missing values of column '{column}' (nan_associations), which the synthesizer cannot draw "
                f"within the rule: {problem} Leave '{column}' out of nan_associations."
            )
        model = self.df_model_sorrelind[column]
        if is_self_generating_model(model):
            return unlearned_missing_values(column, sampled_directly(model, _SELF_GENERATED))
        return learned_nan_association_problem(column, model, self._engine.df_value_sorrelind)

    def _group_transformers(self) -> list[DataFrameTransformer]:
        return [getattr(self, f"df_transformer_{group}") for group in _GROUPS]

    @property
    def _max_workers(self) -> int | None:
        return 1 if self.config.low_memory else None

    # --- learning ------------------------------------------------------------------------

    @typechecked
    def learn(self, epochs: int = 10, steps_per_epoch: int = 1000) -> Any:
        """Fit the models and transformers on the prepared panel and train the engine on its windows.

        Training runs ``epochs`` x ``steps_per_epoch`` batches of ``batch_size`` windows; a further
        call continues training. Padded steps are kept out of the loss.

        Returns:
            The Keras training history.

        Raises:
            TypeError: ``epochs`` or ``steps_per_epoch`` is not exactly an ``int``.
            ValueError: one of them is below 1, the synthesizer was loaded from a file and
                holds no training panel, or an association rule of the table meta binds a
                column the engine cannot draw within it (see the constructor).
        """
        check_scalar(epochs, "epochs", min_value=1)
        check_scalar(steps_per_epoch, "steps_per_epoch", min_value=1)
        if getattr(self, "df_processed", None) is None:
            raise ValueError("This synthesizer holds no training panel (it was loaded from a file); it cannot learn.")
        self._check_association_rules()
        df = self.df_processed
        max_workers = self._max_workers
        self._ranges = None
        self.df_model.fit(df)
        for transformer in self._group_transformers():
            transformer.fit(df)
        self.df_transformer._fitted = True
        transformed = self.df_transformer_id.transform(df, max_workers=max_workers)
        for transformer in self._group_transformers()[1:]:
            transformed = transformer.transform(transformed, max_workers=max_workers, inplace=True)
        real = self._real_rows if self._real_rows is not None else np.ones(len(df), bool)
        self._assign_frequencies(transformed, real)

        steps = self.window_length
        windows = len(df) // steps
        per_step = set(self.df_transformer_sorrelind.out_columns) | set(self.df_transformer_exog.out_columns)
        columns = [c for t in self._group_transformers() for c in t.out_columns if c in transformed.columns]
        examples: dict[str, np.ndarray] = {}
        for column in dict.fromkeys(columns):
            values = _numeric(transformed[column]).reshape(windows, steps)
            if column not in per_step:
                values = _window_min(values)
            examples[column] = values
        examples[REAL_STEPS] = real.reshape(windows, steps).astype(np.float32)

        buffer = 1 if (not self.config.shuffle or self.bs >= windows) else windows
        data = tf.data.Dataset.from_tensor_slices(examples).repeat()
        if buffer > 1:
            data = data.shuffle(buffer, seed=int(self._rng.integers(2**31)))
        data = data.batch(self.bs).prefetch(2)
        if not self._engine.built:
            self._engine.build([self.bs, steps, None])
        if not self._engine._is_compiled:
            # Compiled once: a further learn continues with the same optimizer and traced step.
            self._engine.compile(self._engine.optimizer)
        manager = SimpleManager("total_loss", steps=steps_per_epoch * epochs, verbose=1)
        history = self._engine.fit(
            data,
            epochs=epochs,
            steps_per_epoch=steps_per_epoch,
            verbose=0,
            callbacks=[manager, self._global_step_callback()],
        )
        self._calibrate(examples, windows, steps)
        return history

    def _calibrate(self, examples: dict, windows: int, steps: int) -> None:
        """Calibrate the engine's categorical draws on the exogenous inputs of up to 64 training windows."""
        engine = self._engine
        take = np.sort(self._rng.choice(windows, size=min(windows, 64), replace=False))
        x_exog = None
        if engine.df_value_exog.learned_input_size() > 0:
            inputs = {c: examples[c][take] for c in self.df_transformer_exog.out_columns if c in examples}
            x_exog = engine.df_value_exog.unify_inputs(inputs)
        engine.calibrate(steps, x_exog, examples[REAL_STEPS][take])

    def _assign_frequencies(self, transformed: pd.DataFrame, real: np.ndarray) -> None:
        """Give the time-varying categorical values the shares of their codes among the real rows."""
        for value in self._engine.df_value_sorrelind.values():
            if not isinstance(value, CategoricalValue) or value.name not in transformed:
                continue
            codes = pd.Series(transformed[value.name].to_numpy()[real]).dropna()
            shares = codes.value_counts(normalize=True)
            value.frequencies.assign([float(shares.get(code, 0.0)) for code in range(value.num_categories_with_nan)])

    # --- synthesis steps shared by the subclasses -----------------------------------------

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
        """Generate the series of one entity; subclasses implement it."""
        raise NotImplementedError

    def _check_synthesis_arguments(self, n: Any, expression_rules: Any) -> None:
        """Refuse a wrong ``n`` or ``expression_rules``, then an association rule the engine cannot apply."""
        check_type(n, "n", int)
        check_type(expression_rules, "expression_rules", list, optional=True)
        check_scalar(n, "n", min_value=1)
        # A saved model may hold a rule that the constructor would refuse.
        self._check_association_rules()

    @staticmethod
    def _columns_of(df: pd.DataFrame) -> dict:
        return {column: df[column].to_numpy() for column in df.columns}

    def _id_value(self, id: Any) -> Any:
        """The value of the id column that stands for ``id`` in the transformed panel."""
        return id

    #: What the constant group's columns are, as ``df_const`` must hold them.
    _const_columns_kind = "constant columns"

    def _const_column_note(self, column: str) -> str:
        """What ``column`` of the constant group holds, to follow its name where it is named missing, or ""."""
        return ""

    def _entity_code(self, id: Any, df_const: pd.DataFrame | None, max_workers: int | None) -> tf.Tensor:
        """The entity code (1, 1, latent): from the prior without ``id``, else from the entity encoder."""
        engine = self._engine
        if id is None:
            return engine.sample_id(bs=1)
        frame = pd.DataFrame({self.id_idx: [self._id_value(id)]})
        transformed = self.df_transformer_id.transform(frame)
        x_id = engine.df_value_id.unify_inputs(self._columns_of(transformed))
        if engine.df_value_const.learned_input_size() != 0:
            if df_const is None:
                names = [model.name for model in self.df_model_const.children]
                raise ValueError(
                    "df_const is None but df_value_const.learned_input_size != 0. Ensure that df_const is "
                    f"supplied with the column names {names}"
                )
            if len(df_const) != 1:
                raise argument_value_error("df_const", "hold the entity's one row", shown=rows_text(len(df_const)))
            # The columns the code is encoded from (a constant dropped by its transformer is not read).
            needed = [column for child in self.df_transformer_const if child.out_columns for column in child.in_columns]
            missing = [column for column in needed if column not in df_const.columns]
            if missing:
                lacking = ", ".join(f"'{column}'{self._const_column_note(column)}" for column in missing)
                raise KeyError(
                    f"Argument 'df_const' lacks the column{'s' if len(missing) > 1 else ''} {lacking}: it holds the "
                    f"entity's {self._const_columns_kind} {needed} in one row."
                )
            constants = self.df_transformer_const.transform(df_const, max_workers=max_workers)
            x_const = engine.df_value_const.unify_inputs(self._columns_of(constants))
            x_id = tf.concat([tf.cast(x_id, tf.float32), x_const], axis=-1)
        id_mu, id_sigma = engine._gaussian(engine.id_encoder, tf.expand_dims(x_id, axis=1))
        # One noise value, shape (1, 1), scales every dimension of the code's deviation.
        return id_mu + id_sigma * tf.random.normal(shape=tf.shape(id_mu)[:2])[..., tf.newaxis]

    def _given_values(
        self, df_overwrite: pd.DataFrame | None, n: int, max_workers: int | None
    ) -> tuple[tf.Tensor | None, tf.Tensor | None, dict[str, np.ndarray]]:
        """The given emissions of the steps, the mask of the output cells they may replace and the given gaps.

        Columns ``df_overwrite`` lacks are generated. Missing cells of the given columns are
        NaN in the given emissions, and the gaps name them: per given column, the steps
        where its given cell is missing. The caller's frame is not changed.
        """
        if df_overwrite is None:
            return None, None, {}
        if len(df_overwrite) < n:
            raise argument_value_error(
                "df_overwrite", f"hold a row for each of the {n} steps", shown=rows_text(len(df_overwrite))
            )
        given_labels = set(df_overwrite.columns)
        transformer = self.df_transformer_sorrelind
        unknown = [column for column in df_overwrite.columns if column not in transformer.in_columns]
        if unknown:
            warnings.warn(
                f"Argument 'df_overwrite' holds columns that are not time-varying columns of the synthesizer; "
                f"they are ignored: {[str(column) for column in unknown]}",
                UserWarning,
                stacklevel=5,  # the caller of synthesize (through its argument check)
            )
        frame = df_overwrite.iloc[:n].reset_index(drop=True).copy()
        for column in transformer.in_columns:
            if column not in frame.columns:
                frame[column] = np.nan
        transformed = transformer.transform(frame, max_workers=max_workers)
        values = self._engine.df_value_sorrelind
        x_overwrite = values.pass_inputs_to_y(self._columns_of(transformed))
        generated: set[str] = set()
        given_cells = np.ones((n, 0), bool)
        gaps: dict[str, np.ndarray] = {}
        for child in transformer:
            if not all(column in given_labels for column in child.in_columns):
                generated.update(child.out_columns)
            else:
                gaps.update({column: frame[column].isna().to_numpy() for column in child.in_columns})
        mask, present = [], []
        for name, value in values.items():
            width = value.learned_output_size()
            mask.extend([name not in generated] * width)
            # A given value is given where its input cell is; a missing cell is generated (its
            # missing-value indicator too).
            column = name[: -len("_nan")] if name.endswith("_nan") and name not in frame.columns else name
            source = frame[column] if column in frame.columns else None
            cell = np.ones(n, bool) if source is None else source.notna().to_numpy()
            present.append(np.repeat(cell[:, None], width, axis=1))
        given_cells = np.concatenate(present, axis=1) if present else given_cells
        x_overwrite = tf.where(tf.constant(given_cells), tf.cast(x_overwrite, tf.float32), np.nan)
        return x_overwrite, tf.constant(mask, dtype=tf.bool), {c: gap for c, gap in gaps.items() if gap.any()}

    def _exogenous_inputs(
        self, df_exogenous: pd.DataFrame, max_workers: int | None, columns: list | None = None
    ) -> tf.Tensor | None:
        """The exogenous group's network inputs for the rows of ``df_exogenous`` (its ``columns`` when given).

        None when the group learned no input; ``df_exogenous`` is not read then.
        """
        engine = self._engine
        if not engine.df_value_exog.learned_input_size() > 0:
            return None
        frame = df_exogenous if columns is None else df_exogenous[columns]
        transformed = self.df_transformer_exog.transform(frame, max_workers=max_workers)
        return engine.df_value_exog.unify_inputs(self._columns_of(transformed))

    def _generate(
        self,
        n: int,
        z_id: tf.Tensor,
        x_exog: tf.Tensor | None,
        x_sorrelind: tf.Tensor | None,
        df_overwrite: pd.DataFrame | None,
        impute: bool,
        max_workers: int | None,
    ) -> tuple[dict, dict[str, np.ndarray]]:
        """The engine's outputs for ``n`` steps of one entity (given values of ``df_overwrite`` kept), as arrays.

        Returns:
            The outputs by transformed column, and the given gaps to keep: per given column
            the steps whose given cell is missing (none when ``impute``, which generates them).
        """
        x_overwrite, mask, gaps = self._given_values(df_overwrite, n, max_workers)
        data = self._engine.synthesize(
            n=n,
            z_id=z_id,
            x_exog=x_exog,
            x_sorrelind=x_sorrelind,
            x_overwrite=x_overwrite,
            mask=mask,
            impute=impute,
            association_rules=self.df_meta.associations,
        )
        data = {name: value.numpy() if isinstance(value, tf.Tensor) else value for name, value in data.items()}
        return data, ({} if impute else gaps)

    @staticmethod
    def _with_given_gaps(df_synth: pd.DataFrame, gaps: dict[str, np.ndarray]) -> pd.DataFrame:
        """``df_synth`` with the given gaps missing: a given missing cell stays missing."""
        for column, gap in gaps.items():
            if column in df_synth.columns:
                df_synth[column] = df_synth[column].mask(gap)
        return df_synth

    @staticmethod
    def _with_exogenous(df_synth: pd.DataFrame, df_exogenous: pd.DataFrame, n: int) -> pd.DataFrame:
        """``df_synth`` with the columns of the first ``n`` rows of ``df_exogenous`` (labelled 0 to n - 1)."""
        given = df_exogenous.iloc[:n].reset_index(drop=True)
        return df_synth.assign(**{column: given[column] for column in given.columns})

    def _training_ranges(self) -> dict[str, tuple[float, float]]:
        """Per number column of the time-varying group: its training minimum and maximum, transformed.

        The ends of the column's range in the table meta go through the column's own
        transformer, so they are on the scale the engine generates on.
        """
        ranges = self.__dict__.get("_ranges")
        if ranges is not None:
            return ranges
        ranges = {}
        values = self._engine.df_value_sorrelind
        for child in self.df_transformer_sorrelind:
            for column in child.in_columns:
                if column not in child.out_columns or not isinstance(values.get(column), ContinuousValue):
                    continue
                meta = self.df_meta[column] if column in self.df_meta else None
                ends = [getattr(meta, "min", None), getattr(meta, "max", None)]
                if not all(_is_number(end) for end in ends):
                    continue
                scaled = child.transform(pd.DataFrame({column: ends}))[column].to_numpy(dtype=np.float64)
                if np.isfinite(scaled).all():
                    ranges[column] = (float(scaled.min()), float(scaled.max()))
        self._ranges = ranges
        return ranges

    def _within_training_ranges(self, frame: pd.DataFrame) -> pd.DataFrame:
        """``frame`` (transformed time-varying columns) with each number folded into its training range.

        A generated number beyond an end of the range is mirrored at that end (and kept at
        the other end should the mirror pass it): the columns never take values they never
        held, such as the 0 a non-negative column's scaler gives for any number below 0,
        nor pile up at the ends as a clip would make them.
        """
        for column, (low, high) in self._training_ranges().items():
            if column not in frame.columns:
                continue
            x = frame[column].to_numpy(dtype=np.float64, copy=True)
            x = np.where(x < low, 2.0 * low - x, x)
            x = np.where(x > high, 2.0 * high - x, x)
            frame[column] = np.clip(x, low, high)
        return frame

    def _generated_frames(self, data: dict, produce_nans: bool, max_workers: int | None) -> pd.DataFrame:
        """The time-varying columns (one row per step) with the constant columns in row 0.

        Generated numbers are kept within the ranges the columns held in training.
        """
        sorrelind = pd.DataFrame(
            {name: np.asarray(data[name]) for name in self.df_transformer_sorrelind.out_columns if name in data}
        )
        sorrelind = self._within_training_ranges(sorrelind)
        df_synth = self.df_transformer_sorrelind.inverse_transform(
            sorrelind, produce_nans=produce_nans, max_workers=max_workers
        )
        # One row even without learned constants: constant columns are restored into it.
        const = pd.DataFrame({name: np.asarray(data[name])[:1] for name in self._engine.df_value_const}, index=[0])
        const = self.df_transformer_const.inverse_transform(const, max_workers=max_workers)
        return df_synth.assign(**{column: const[column] for column in const.columns})

    @staticmethod
    def _apply_rules(df: pd.DataFrame, expression_rules: list | None) -> pd.DataFrame:
        for rule in expression_rules or []:
            df = rule.apply(df)
        return df

    def _finish(self, df: pd.DataFrame, id: Any, expression_rules: list | None) -> pd.DataFrame:
        """Constants on every row, the id column when an id is given, the training columns' order, the rules."""
        for column in self.const_cols:
            if column not in df.columns or not len(df):
                continue
            first = df[column].iloc[0]
            if not pd.isna(first):
                # A missing first value leaves the column missing throughout: nothing to spread.
                df[column] = df[column].where(df[column].notna(), first)
        if self.df_meta.columns is None:
            raise ValueError("The synthesizer's table meta records no columns; it cannot order its result.")
        df = self._with_integer_dtypes(df)
        if id is not None:
            df[self.id_idx] = id
            columns = list(self.columns)
        else:
            columns = [column for column in self.columns if column != self.id_idx]
        df = df.loc[:, [column for column in columns if column in df.columns]]
        return self._apply_rules(df, expression_rules)

    def _with_integer_dtypes(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` with each generated column of whole numbers in training as integers.

        A constant or event column whose table meta holds whole numbers (an integer
        column, which padding or a missing value may have made a float column in the
        panel) comes back as ``int64``, or as the nullable ``Int64`` where it has a missing
        value. Sample columns hold values drawn from the training rows, and exogenous ones
        the given values: they are left as they are.
        """
        for column in dict.fromkeys([*self.const_cols, *self.event_cols]):
            if column in self.sample_cols or column not in df.columns or column not in self.df_meta:
                continue
            if getattr(self.df_meta[column], "dtype", None) != "int64":
                continue
            if not pd.api.types.is_float_dtype(df[column].dtype):
                continue  # integers already, or values that are not numbers (kept as they are)
            whole = df[column].round()
            df[column] = whole.astype("Int64") if whole.isna().any() else whole.astype(np.int64)
        return df

    # --- saving and loading --------------------------------------------------------------

    def _get_variables(self) -> dict[str, Any]:
        """Everything synthesis needs, as plain values (with "name" and "global_step" of the base)."""
        variables = super()._get_variables()
        engine = self._engine.to_dict()
        variables.update(
            synthesizer_class=type(self).__name__,
            id_idx=self.id_idx,
            time_idx=self.time_idx,
            event_cols=list(self.event_cols) or None,
            const_cols=list(self.const_cols) or None,
            exog_cols=list(self.exog_cols) or None,
            sample_cols=list(self.sample_cols) or None,
            columns=[str(column) for column in self.columns],
            config=dataclasses.asdict(self.config),
            df_meta=self.df_meta.to_dict(),
            df_model=self.df_model.to_dict(),
            df_transformer_id=self.df_transformer_id.to_dict(),
            df_transformer_sorrelind=self.df_transformer_sorrelind.to_dict(),
            df_transformer_const=self.df_transformer_const.to_dict(),
            df_transformer_exog=self.df_transformer_exog.to_dict(),
            clusters={column: cluster.to_dict() for column, cluster in self.clusters.items()},
            engine=engine,
        )
        return variables

    @typechecked
    def _set_variables(self, variables: dict) -> None:
        """Restore the name and the step counter.

        Raises:
            TypeError: ``variables`` is not exactly a ``dict``.
        """
        super()._set_variables(variables)

    @classmethod
    def _restore(cls, variables: dict) -> StateSpaceSynthesizer:
        """A synthesizer of class ``cls`` rebuilt from its saved variables, without running the constructor.

        Raises:
            IncompatibleSynthesizerVersion: the file has no version, one older than 2.8 or one newer
                than this package.
            ValueError: the file holds another kind of synthesizer.
            KeyError: a saved part is missing.
        """
        check_type(variables, "variables", dict)
        version = variables.get("version")
        check_saved_version(version, _MIN_COMPATIBLE_VERSION)
        stored = saved_synthesizer(variables)
        if stored is not None and stored != cls.__name__:
            raise ValueError("The saved model " + other_synthesizer_message(stored, cls.__name__))
        synth = cls.__new__(cls)
        Synthesizer.__init__(synth, name="statespace_synthesizer")
        config = variables["config"]
        synth.config = DeepStateConfig(**config) if type(config) is dict else copy.deepcopy(config)
        synth.id_idx = variables["id_idx"]
        synth.time_idx = variables["time_idx"]
        for name in ("event_cols", "const_cols", "exog_cols", "sample_cols"):
            setattr(synth, name, list(variables[name] or []))
        synth.columns = pd.Index(variables["columns"])
        synth.df_meta = DataFrameMeta.from_dict(variables["df_meta"])
        synth.associations = synth.df_meta.associations
        synth.df_model = DataFrameModel.from_dict(variables["df_model"])
        synth._set_groups(synth.df_model)
        for group in _GROUPS:
            key = f"df_transformer_{group}"
            setattr(synth, key, DataFrameTransformer.from_dict(variables[key]))
        synth._combine_transformers()
        synth._engine = DeepStateSpaceModel.from_dict(variables["engine"])
        # Files of earlier versions carry the training window's length; it serves learning alone.
        synth.window_length = variables.get("window_length", synth.config.max_time_steps)
        synth.bs = synth.config.batch_size
        synth.max_time_steps = synth.config.max_time_steps
        synth.constant_fill = synth.config.constant_fill
        synth._rng = np.random.default_rng(synth.config.seed)
        synth.clusters = {column: Cluster.from_dict(saved) for column, saved in variables["clusters"].items()}
        synth.df_processed = None
        synth._real_rows = None
        synth.continuous_only_time_idx = True
        synth._set_variables(variables)
        return synth

    @typechecked
    def export_model(
        self,
        fp: BinaryIO,
        title: str | None = None,
        description: str | None = None,
        author: str | None = None,
    ) -> None:
        """Save the synthesizer into a model container written to ``fp`` (a binary stream open for writing).

        Args:
            fp: The stream.
            title: The container's title; None gives the class name.
            description: The container's description.
            author: The author; None gives "SDK-v<version>".

        Raises:
            TypeError: ``title``, ``description`` or ``author`` is neither a str nor None.
        """
        title = type(self).__name__ if title is None else title
        super().export_model(fp, title=title, description=description, author=author)

    @classmethod
    def import_model(cls, fp: BinaryIO | str) -> StateSpaceSynthesizer:
        """Load a synthesizer of this class saved by ``export_model`` from a binary stream or a path.

        The file is read by the container's restricted loader, which runs no code.

        Raises:
            IncompatibleSynthesizerVersion: the file has no version, one older than 2.8 or one newer
                than this package.
            BinaryDeserializeException: the file is no model container, names code, holds
                another kind of synthesizer or lacks a part of it (the file is named).
        """
        return cls._load(fp)

    @classmethod
    def _load(cls, fp: BinaryIO | str) -> StateSpaceSynthesizer:
        """A synthesizer rebuilt by ``cls._from_dict`` from the file ``fp``, its version and parts checked."""
        return cls._load_saved(fp, _MIN_COMPATIBLE_VERSION, cls._from_dict, cls.__name__)  # type: ignore[return-value]

    @classmethod
    def _from_dict(cls, variables: dict) -> StateSpaceSynthesizer:
        return cls._restore(variables)


def _is_number(x: Any) -> bool:
    """Whether ``x`` is a real number (a bool is not)."""
    return isinstance(x, int | float | np.integer | np.floating) and not isinstance(x, bool | np.bool_)


def _numeric(series: pd.Series) -> np.ndarray:
    """The column as a plain numpy array: codes as int64, numbers as float32 with NaN for missing ones."""
    if pd.api.types.is_integer_dtype(series.dtype) and not series.isna().any():
        return series.to_numpy(dtype=np.int64)
    if pd.api.types.is_integer_dtype(series.dtype):
        return series.fillna(0).to_numpy(dtype=np.int64)
    return pd.to_numeric(series, errors="coerce").to_numpy(dtype=np.float32, na_value=np.nan)


def _window_min(values: np.ndarray) -> np.ndarray:
    """The smallest non-missing value of each window (row), keeping a window axis of 1; missing when all are."""
    if np.issubdtype(values.dtype, np.integer):
        return values.min(axis=1, keepdims=True)
    result = np.full((values.shape[0], 1), np.nan, dtype=values.dtype)
    has_value = ~np.isnan(values).all(axis=1)
    result[has_value] = np.nanmin(values[has_value], axis=1, keepdims=True)
    return result
