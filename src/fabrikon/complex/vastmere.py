"""The single-table synthesizer: learn one table of independent rows and produce new rows like them.

``VastmereSynthesizer`` builds a column model for every column of a table meta and
divides them between two sides:

- the shallow side, column models that generate their values themselves: enumerations,
  formatted strings, bank, person and address models, and categorical columns with more
  categories than the square root of the row count;
- the deep side, columns that a variational engine (``VastmereEngine``) learns jointly:
  continuous columns, the remaining categorical columns, ``DeepCategorical`` overrides,
  the hidden gender and country of person columns and postcode of address columns, and
  the kernel density of every enumerated column (an evenly spaced id or time axis).

An enumerated column is thus on both sides: its enumeration gives the sequence, and the
engine learns where along the axis each row lies. The generated rows are sorted by the
learned values of the first enumerated column and given the sequence in that order (see
``fabrikon.complex._enumerated``), so that the other columns follow the axis as they did
in training.

Learning fits the shallow models, fits the transformer of the deep columns, and trains
the engine on the transformed table in epochs of 50 steps. Synthesis lets the engine
generate the deep columns in batches, turns them back into table columns and completes
them with the shallow columns, conditioned on what the engine produced. The synthesizer
also encodes rows into latent codes, reconstructs rows deterministically (the imputer
builds on that), and saves itself to and loads itself from a model container (its saved
form is built and read in ``fabrikon.complex._vastmere_saved``).

A saved synthesizer is a dict of plain values; loading reads it through the container's
restricted unpickler and rebuilds every part through the registries of its family, so a
model file runs no code of its own when it is opened. With differential privacy on, the
epsilon reported covers the engine's training only: the column models and the transformer
keep exact statistics of the training table (categories, ranges, start dates, constants).
"""

from __future__ import annotations

import logging
import math
import warnings
from collections.abc import Callable, Collection, Mapping
from typing import Any, BinaryIO

import numpy as np
import pandas as pd
import tensorflow as tf
from packaging.version import Version

import fabrikon.common.transformations  # noqa: F401  (fills the network registry)
from fabrikon.common.ashvelle import LearningManager, SimpleManager
from fabrikon.common.generative.vastmere import VastmereEngine, dropout_for_rows, row_crowding
from fabrikon.common.module import module_registry
from fabrikon.common.optimizers import Optimizers
from fabrikon.common.solvenny import DifferentialPrivacyCallback
from fabrikon.common.synthesizer import IncompatibleSynthesizerVersion, Synthesizer, check_saved_version
from fabrikon.common.values import CategoricalValue, ValueExtractor
from fabrikon.complex._association_checks import (
    learned_nan_association_problem,
    sampled_directly,
    unlearned_missing_values,
)
from fabrikon.complex._enumerated import enumerated_columns, in_row_order, learned_keys, order_rows
from fabrikon.complex._vastmere_saved import distinct_categories, restore, saved_parts
from fabrikon.config import VastmereConfig
from fabrikon.metadata import DataFrameMeta
from fabrikon.metadata.factory import MetaExtractor, refuse_complex_numbers
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.rules.placeholders import fill_missing, placeholders_of_meta, restore_placeholders
from fabrikon.metadata.value import Float, Integer
from fabrikon.model import ContinuousModel, DataFrameModel, DiscreteModel, Model, ModelFactory
from fabrikon.model.distinct import TrainingValues, values_like
from fabrikon.model.models.deep_categorical import DeepCategorical
from fabrikon.model.models.enumeration import Enumeration
from fabrikon.model.models.histogram import Histogram
from fabrikon.transformer import DataFrameTransformer
from fabrikon.transformer.child._dates import format_dates
from fabrikon.transformer.child.dtype import DTypeTransformer
from fabrikon.transformer.exceptions import TransformerNotFitError
from fabrikon.transformer.factory import is_constant_model
from fabrikon.util.memory import MIN_BYTES_PER_VALUE, check_rows_fit
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_scalar, typechecked

__all__ = ["VastmereSynthesizer", "IncompatibleSynthesizerVersion"]

logger = logging.getLogger(__name__)

#: Training steps (batches) per epoch.
_STEPS_PER_EPOCH = 50
#: Epochs of a learning run without a number of iterations, stopped early before that.
_MAX_EPOCHS = 400
# Training steps run per call of the compiled step where every callback counts steps from the batch index:
# an epoch's in one call (between calls Keras's loop and the callbacks take ~3 ms of Python), a
# private step's ten (each takes a good part of a second, and the bar should move meanwhile).
_STEPS_PER_EXECUTION = 50
_PRIVATE_STEPS_PER_EXECUTION = 10

_UNFINISHED_WARNING = (
    "Model possibly hasn't finished learning. Consider calling synth.learn(df) again to improve modelling performance."
)


def _make_optimizer(config: VastmereConfig, solvenny: bool) -> Any:
    """The optimizer that the engine is compiled with: a differentially private one with ``solvenny``."""
    if solvenny:
        return Optimizers.optimizer_privacy(config.optimizer)(
            name="optimizer",
            learning_rate=config.learning_rate,
            noise_multiplier=config.noise_multiplier,
            num_microbatches=config.num_microbatches,
            l2_norm_clip=config.l2_norm_clip,
        )
    return Optimizers.optimizer(config.optimizer)(
        name="optimizer", learning_rate=config.learning_rate, clipnorm=config.clip_gradients
    )


def _check_synthesis_batch_size(batch_size: Any) -> None:
    # The configuration checks it when it is made; it is a plain record, so it may have changed since.
    if batch_size is not None and (type(batch_size) is not int or batch_size < 1):
        raise argument_value_error(
            "synthesis_batch_size", "be None or an integer of at least 1", batch_size, of="the configuration"
        )


class VastmereSynthesizer(Synthesizer):
    """Learns one table of independent rows and produces any number of new rows like them.

    Args:
        df_meta: The table's meta, extracted from the training table (its row count known).
        config: The settings; None for a ``VastmereConfig`` with all its defaults.
        type_overrides: Column models that replace the model builder's choice for their
            columns (each built on a column meta of ``df_meta``), for example a
            ``Histogram`` to learn a numeric column as categorical, or a
            ``DeepCategorical`` to let the engine learn a column of many categories.

    Attributes:
        config: The settings in force.
        type_overrides: The overrides given, or None.
        optimizer: The Keras optimizer the engine is trained with.

    Raises:
        TypeError: ``config`` is not a ``VastmereConfig``, ``type_overrides`` is neither
            a list nor None, or a column model is of no kind the synthesizer can learn or
            sample (naming the column).
        ValueError: the meta was not extracted from a table of at least one row.
        KeyError: ``config.network`` names no network of the registry.
        ValueError: an override names a column the table lacks, the optimizer name is
            unknown, or differential privacy is asked for without TensorFlow Privacy; or an
            association rule binds the missing values of a column whose missing values the
            engine does not learn (a column sampled directly, such as formatted text, an
            identifier or a categorical column of many categories).
    """

    _MIN_COMPATIBLE_VERSION = Version("2.8")

    @typechecked
    def __init__(
        self,
        df_meta: DataFrameMeta,
        config: VastmereConfig | None = None,
        type_overrides: list | None = None,
    ) -> None:
        super().__init__(name="synthesizer")
        if config is None:
            config = VastmereConfig()
        elif not isinstance(config, VastmereConfig):
            raise argument_type_error("config", "VastmereConfig", config)
        self.config = config
        self.type_overrides = type_overrides
        self._solvenny: bool = config.solvenny
        self._privacy_config: Any = None
        self._init_engine(df_meta, type_overrides)
        self._check_nan_associations(list(df_meta.associations))
        self._losses: dict[str, Any] = {}
        self._steps_per_epoch: int | None = None
        self._training_rows: int | None = None
        # The steps per call the engine was last compiled with.
        self._engine_steps_per_execution: int | None = None

    def __repr__(self) -> str:
        return f"{type(self).__name__}(df_meta={self._df_meta}, type_overrides={self.type_overrides})"

    @property
    def epsilon(self) -> float | None:
        """The privacy budget the engine's training has spent; None without differential privacy."""
        epsilon = getattr(self._engine, "epsilon", None)
        if not self._solvenny or epsilon is None:
            return None
        return float(epsilon)

    # --- set-up ---------------------------------------------------------------------------

    @typechecked
    def _init_engine(self, df_meta: DataFrameMeta, type_overrides: list | None = None) -> None:
        """Build (or rebuild) the column models, the two sides, the transformer, the networks, optimizer and engine.

        Whatever was learned before is discarded.
        """
        config = self.config
        factory = ModelFactory(config=config.model_builder_config)
        self.df_meta = df_meta
        self._df_model = factory(df_meta, type_overrides=type_overrides)
        self._df_model_shallow, self._df_model_deep = self._split_df_model(self._df_model)

        # The transformer drops constant columns and restores them on the way back, so the
        # engine never sees them: it learns the columns the transformer gives it.
        learned = DataFrameModel(DataFrameMeta(name="deep_models"))
        for name, model in self._df_model_deep.items():
            if not is_constant_model(model):
                learned[name] = model
        df_value = ValueExtractor.extract(df_model=learned, config=config.value_factory_config)
        self._df_transformer = DataFrameTransformer.from_meta(
            self._df_model_deep, config=config.meta_transformer_config
        )
        # The dtype steps of pandas categorical columns that the shallow models sample: the
        # transformer restores the dtype of the deep columns only. Made when learning.
        self._shallow_dtypes: dict[str, DTypeTransformer] = {}
        # The text columns learned as categories whose present training values are (nearly) all distinct:
        # generated after those values (``TrainingValues``) instead of drawn with repetition. Made when learning.
        self._distinct: dict[str, TrainingValues] = {}
        # The enumerated columns given their sequence in the row order of the first one's learned
        # values (their training values rose with its); the others go by their own. Made when learning.
        self._enumerations_in_row_order: list[str] = []

        # Batch normalisation mixes the rows of a batch, which per-row private gradients cannot allow.
        corrander = config.corrander and not self._solvenny
        network_kwargs: dict[str, Any] = {
            "name": "encoder",
            "input_size": config.capacity,
            "depths": config.residual_depths,
            "layer_sizes": [config.capacity] * config.num_layers if config.num_layers else None,
            "output_size": None if config.num_layers else config.capacity,
            "activation": config.activation,
            "corrander": corrander,
        }
        network_kwargs = {key: value for key, value in network_kwargs.items() if value is not None}
        network_class = module_registry[config.network]
        encoder = network_class(**network_kwargs)
        network_kwargs.update(name="decoder", input_size=config.latent_size)
        decoder = network_class(**network_kwargs)

        self.optimizer = _make_optimizer(config, self._solvenny)
        self._engine = VastmereEngine(name="vae", df_value=df_value, encoder=encoder, decoder=decoder)

    @typechecked
    def _get_data_feed_dict(self, df: pd.DataFrame) -> dict[str, tf.Tensor]:
        """The engine's input for the rows of ``df`` (in the transformed column layout): name -> tensor of rows x 1."""
        feed: dict[str, tf.Tensor] = {}
        for value in self._engine.df_value.values():
            for item in [value, *(getattr(value, "child_values", None) or [])]:
                feed[item.name] = tf.constant(df[item.name].to_numpy()[:, np.newaxis], dtype=item.dtype)
        return feed

    @typechecked
    def _get_losses(self, data: dict | None = None) -> dict:
        """The engine's named losses on ``data`` (a feed dict); without data, the stored losses."""
        if data is not None:
            return self._engine.ml_full.compute_loss(data)
        return self._losses

    @staticmethod
    def _split_df_model(df_model: DataFrameModel) -> tuple[DataFrameModel, DataFrameModel]:
        """Divide the column models of ``df_model`` between the shallow side and the deep side.

        Returns:
            (shallow ``DataFrameModel`` over "shallow_models", deep ``DataFrameModel`` over "deep_models");
            the models are those of ``df_model`` and the hidden models inside them, not copies. An
            enumeration is on the shallow side and its kernel density, under the same name, on the deep
            one, unless the deep side would learn nothing else (no column that could follow the axis).

        Raises:
            ValueError: the table's row count is unknown or zero.
            TypeError: a column model is of no kind the synthesizer can learn or sample.
            ValueError: two models of one side share a name.
        """
        num_rows = df_model.num_rows
        if not num_rows:
            raise argument_value_error(
                "df_meta",
                "be extracted from a table of at least one row (MetaExtractor.extract(df))",
                shown="a meta of %s rows" % ("unknown" if num_rows is None else num_rows),
            )
        shallow: list[Model[Any]] = []
        deep: list[Model[Any]] = []
        for model in df_model.values():
            if not isinstance(model, ContinuousModel | DiscreteModel):
                raise TypeError(
                    "Column %.200r is modelled by %.200s, which is neither a continuous nor a discrete column "
                    "model: the synthesizer can neither learn nor sample it"
                    % (getattr(model, "name", None), type(model).__name__)
                )
            # The model says whether it is sampled directly and which of its hidden models the engine learns.
            (shallow if model.sampled_directly(num_rows) else deep).append(model)
            deep.extend(model.hidden_models(learned=True))
        densities = [
            m
            for m in deep
            if m.name in df_model and isinstance(df_model[m.name], Enumeration) and m is not df_model[m.name]
        ]
        if all(is_constant_model(m) or any(m is d for d in densities) for m in deep):
            # Nothing that the engine learns could follow the axes: their sequences are all there is.
            deep = [m for m in deep if not any(m is d for d in densities)]
        annotations = df_model.meta.annotations
        return (
            VastmereSynthesizer._side("shallow_models", shallow, annotations),
            VastmereSynthesizer._side("deep_models", deep, annotations),
        )

    @staticmethod
    def _side(name: str, models: list[Model[Any]], annotations: list[str]) -> DataFrameModel:
        side = DataFrameModel(DataFrameMeta(name=name))
        for model in models:
            if model.name in side:
                raise ValueError(
                    "Two column models of the %s share the name %.200r (%.200s and %.200s)"
                    % (name, model.name, type(side[model.name]).__name__, type(model).__name__)
                )
            side[model.name] = model
        side.meta.annotations = [model.name for model in models if model.name in annotations]
        return side

    # --- learning ---------------------------------------------------------------------------

    def _has_nothing_to_learn(self) -> bool:
        # No deep column, or only constant ones, which the transformer drops and restores by itself.
        return self._engine.df_value.learned_input_size() == 0

    @typechecked
    def learn(
        self,
        df_train: pd.DataFrame,
        num_iterations: int | None = None,
        callbacks: list | None = None,
        verbose: int = 1,
        custom_loss_fn: Callable[..., Any] | None = None,
        custom_loss_weight: float = 1.0,
    ) -> None:
        """Learn the table ``df_train``; a further call continues training.

        Args:
            df_train: The training table, with the columns of the table meta.
            num_iterations: Training steps (batches) to run, rounded up to whole epochs of
                50 steps; None trains until the loss stops improving (at most 400 epochs).
            callbacks: Keras callbacks run besides the synthesizer's own; the list is not changed.
            verbose: 0 or above: the synthesizer's progress display at that level, Keras
                silent; below 0: the synthesizer silent, Keras at the absolute value.
            custom_loss_fn: A loss added to the engine's, called with a batch's inputs, the
                outputs and the table value (for example a ``PellowanLoss``); None for none.
            custom_loss_weight: The custom loss's weight.

        Raises:
            TypeError: an argument is of the wrong type.
            ValueError: ``num_iterations`` is negative; ``df_train`` holds no row, lacks a
                column of the meta or holds other values in a number column; or an
                association rule binds a column not modelled as categorical, or the missing
                values of a column whose missing values the engine does not learn.
        """
        if not isinstance(df_train, pd.DataFrame):
            raise argument_type_error("df_train", "DataFrame", df_train)
        if isinstance(custom_loss_weight, bool) or not isinstance(custom_loss_weight, int | float):
            raise argument_type_error("custom_loss_weight", "float", custom_loss_weight)
        if num_iterations is not None:
            check_scalar(num_iterations, "num_iterations", min_value=0)
        self._check_learn_frame(df_train)
        self._check_association_models(list(self.df_meta.associations))
        self._engine.set_custom_loss(custom_loss_fn, float(custom_loss_weight))
        df_train_pre = self.preprocess_df(df_train)
        data = self.create_tf_dataset(df_train_pre, prefetch_buffer_size=2)
        if data is None:
            return None
        self._steps_per_epoch = _STEPS_PER_EPOCH
        epochs = None
        if num_iterations is not None:
            epochs = self._calculate_epochs_from_iterations(num_iterations, _STEPS_PER_EPOCH)
        self.fit_engine(data, epochs=epochs, steps_per_epoch=_STEPS_PER_EPOCH, callbacks=callbacks, verbose=verbose)
        return None

    fit = learn

    def _check_learn_frame(self, df_train: pd.DataFrame) -> None:
        """Refuse a table lacking a column of the meta, holding complex numbers, or other values in a number column.

        A number column may hold values that are no numbers only as far as the meta counts
        missing values: a table the meta was not extracted from is otherwise learned wrong.

        Raises:
            ValueError: naming the column.
        """
        columns = [] if self.df_meta.columns is None else list(self.df_meta.columns)
        lacking = [name for name in columns if name not in df_train.columns]
        if lacking:
            raise argument_value_error(
                "df_train",
                "hold every column of the table meta (lacking %.200r)" % (lacking,),
                shown="a frame with the columns %.200r" % (list(df_train.columns),),
            )
        for name in columns:
            refuse_complex_numbers(df_train[name])
        if self.df_meta.num_rows is None or len(df_train) == 0:
            return
        for name in columns:
            meta = self.df_meta[name] if name in self.df_meta else None
            if not isinstance(meta, Integer | Float):
                continue
            column = df_train[name]
            unreadable = column.notna() & pd.to_numeric(column, errors="coerce").isna()
            if unreadable.sum() > meta.nan_freq * len(df_train) + 0.5:
                example = column[unreadable].iloc[0]
                raise argument_value_error(
                    "df_train",
                    "hold numbers in the column %.200r, as its meta (%s) says; extract the meta from this table "
                    "or correct the column" % (name, type(meta).__name__),
                    shown="%d values that are not numbers, such as %.200r" % (int(unreadable.sum()), example),
                )

    def preprocess_df(self, df_train: pd.DataFrame) -> pd.DataFrame:
        """Fit the shallow models and the transformer on ``df_train``, compile the engine; the transformed table."""
        df_train = self._fill_placeholders(df_train)
        self._shallow_fit(df_train)
        self._distinct = self._distinct_columns(df_train)
        self._enumerations_in_row_order = in_row_order(df_train, self._enumerated_columns(), self.df_meta)
        df_train_pre = self._fit_transform_df(df_train)
        self._build_engine(df_train_pre)
        return df_train_pre

    def _enumerated_columns(self) -> list[str]:
        """The enumerated columns that the engine learns too, in the table's order (none in an older saved model)."""
        return enumerated_columns(self.df_meta, self._df_model_shallow, self._df_model_deep)

    def _shallow_fit(self, df_train: pd.DataFrame) -> None:
        if self.df_meta.num_rows is None:
            self.df_meta.extract(df_train)
        self._df_model_shallow.fit(df=df_train)
        self._fit_shallow_dtypes(df_train)

    def _distinct_columns(self, df_train: pd.DataFrame) -> dict[str, TrainingValues]:
        """The text columns of ``df_train`` learned as categories whose present values are nearly all distinct.

        Such a column (codes of mixed forms, names) has no format for a model to draw from,
        and a histogram of it (or a ``DeepCategorical``) would repeat its values. Its values
        may miss, and a few (``fabrikon.util.shares.FEW``) of its present values may
        repeat an earlier one. The values are held in the order of the histogram's
        categories, as a loaded synthesizer holds them, so that it draws as this one does.
        """
        found = {}
        for name in [] if self.df_meta.columns is None else list(self.df_meta.columns):
            if name not in self._df_model or name not in df_train.columns:
                continue
            model = self._df_model[name]
            # The identity models' histograms (a person's country, say) draw at their shares.
            if type(model) is not Histogram and not isinstance(model, DeepCategorical):
                continue
            values = TrainingValues(name, df_train[name].tolist(), present=True)
            if not values.distinct or not all(isinstance(value, str) for value in values.training):
                continue
            categories = distinct_categories(model)
            if set(categories) == set(values.training):
                values = TrainingValues.from_counts(name, categories, values.repeats, values.present_share)
            found[name] = values
        return found

    def _fit_shallow_dtypes(self, df_train: pd.DataFrame) -> None:
        """Record the categorical dtypes (categories and order) of the columns the shallow models sample.

        A dtype recorded by an earlier learning run is kept, as the transformer keeps its own.
        """
        for name in [] if self.df_meta.columns is None else list(self.df_meta.columns):
            if name in self._df_model_deep or name not in df_train.columns:
                continue
            if not isinstance(df_train[name].dtype, pd.CategoricalDtype):
                continue
            transformer = self._shallow_dtypes.get(name)
            if transformer is None:
                # A column of an annotation (a person's, an address's) has no meta of its own here.
                meta = self.df_meta[name] if name in self.df_meta else None
                transformer = DTypeTransformer(name, "object") if meta is None else DTypeTransformer.from_meta(meta)
                self._shallow_dtypes[name] = transformer
            transformer.fit(df_train.loc[:, [name]])

    def _fit_transform_df(self, df_train: pd.DataFrame) -> pd.DataFrame:
        self._df_transformer.fit(df_train)
        df_train_pre = self._df_transformer.transform(df_train)
        return df_train_pre.loc[:, list(self._df_transformer.out_columns)]

    def _row_features(self, df_train_pre: pd.DataFrame) -> np.ndarray:
        """The transformed rows as features: numbers standardised, the engine's classes one-hot.

        Two different classes lie a distance of 1 apart, as do numbers a standard deviation
        apart. A missing number counts as the column's mean; a column of one value gives nothing.
        """
        classes = {value.name for value in self._engine.df_value.values() if isinstance(value, CategoricalValue)}
        features = []
        for name, column in df_train_pre.items():
            if name in classes:
                features.append(pd.get_dummies(column).to_numpy(dtype=np.float64) / np.sqrt(2.0))
            elif pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
                numbers = column.to_numpy(dtype=np.float64, na_value=np.nan)
                spread = np.nanstd(numbers) if np.isfinite(numbers).any() else 0.0
                if spread > 0:
                    standard = (numbers - np.nanmean(numbers)) / spread
                    features.append(np.where(np.isfinite(standard), standard, 0.0)[:, None])
        return np.concatenate(features, axis=1) if features else np.zeros((len(df_train_pre), 0))

    def _build_engine(self, df_train_pre: pd.DataFrame) -> None:
        if self._has_nothing_to_learn():
            return
        if int(self._engine.training_steps.numpy()) == 0:
            # The first learning run sets how much the engine drops by the rows it learns from.
            # How closely the rows crowd each other is measured only where it can change the rate.
            rows, crowding = len(df_train_pre), 1.0
            if dropout_for_rows(rows, 0.0) != dropout_for_rows(rows):
                crowding = row_crowding(self._row_features(df_train_pre), np.random.default_rng(0))
            self._engine.dropout = dropout_for_rows(rows, crowding)
        self._engine.compile(
            optimizer=self.optimizer, jit_compile=self.config.jit_compile, steps_per_execution=_STEPS_PER_EXECUTION
        )
        self._engine_steps_per_execution = _STEPS_PER_EXECUTION
        categorical = [value for value in self._engine.df_value.values() if isinstance(value, CategoricalValue)]
        with tf.name_scope("categorical_frequencies"):
            for value in categorical:
                shares = df_train_pre[value.name].value_counts(normalize=True)
                frequencies = [float(shares.get(index, 0.0)) for index in range(value.num_categories_with_nan)]
                value.frequencies.assign(frequencies)

    @typechecked
    def create_tf_dataset(
        self, df_train_pre: pd.DataFrame, shuffle_buffer: int | None = None, prefetch_buffer_size: int = 2
    ) -> tf.data.Dataset | None:
        """The endless training pipeline over the transformed table: shuffle, repeat, batch, prefetch.

        Every element is a full batch: a dict from column name to a tensor of batch size x 1.

        Returns:
            The dataset, or None when the engine has nothing to learn.

        Raises:
            TypeError: ``shuffle_buffer`` or ``prefetch_buffer_size`` is not an int.
            ValueError: the table holds no row.
        """
        if self._has_nothing_to_learn():
            return None
        num_rows = len(df_train_pre)
        if num_rows == 0:
            raise argument_value_error("df_train", "hold at least one row to learn from", df_train_pre, shown="0 rows")
        if shuffle_buffer is None:
            buffer_size = self.config.buffer_size
            shuffle_buffer = num_rows if buffer_size is None else min(num_rows, buffer_size)
        self._training_rows = num_rows
        with tf.name_scope("dataset"):
            # The row numbers are shuffled, repeated and batched, and each batch gathers its rows
            # from the columns at once: the rows come in the order a shuffle of the rows themselves
            # would give, without moving every row through the pipeline one by one.
            columns = {name: tf.constant(df_train_pre[name].to_numpy()[:, None]) for name in df_train_pre.columns}
            data = tf.data.Dataset.range(num_rows)
            data = data.shuffle(buffer_size=shuffle_buffer)
            data = data.repeat()
            # The data repeat before they are batched, so every batch is full; dropping the
            # remainder states it, so a private optimizer's microbatches always divide a batch.
            data = data.batch(self.config.batch_size, drop_remainder=True)
            data = data.map(lambda rows: {name: tf.gather(column, rows) for name, column in columns.items()})
            data = data.prefetch(prefetch_buffer_size)
        return data

    @typechecked
    def fit_engine(
        self,
        data: tf.data.Dataset,
        epochs: int | None = None,
        steps_per_epoch: int = _STEPS_PER_EPOCH,
        callbacks: list | None = None,
        verbose: int = 1,
    ) -> None:
        """Train the engine on ``data`` with the synthesizer's callbacks after the given ones.

        With ``epochs`` the run is stopped after ``epochs`` x ``steps_per_epoch`` steps;
        without, it runs at most 400 epochs, stopped early, and warns when all ran.
        """
        if self._has_nothing_to_learn():
            return
        keras_verbose = 0
        if verbose < 0:
            keras_verbose, verbose = -verbose, 0
        num_iterations = epochs * steps_per_epoch if epochs is not None else None
        all_callbacks = list(callbacks) if callbacks is not None else []
        all_callbacks.extend(self.create_callbacks(num_iterations, verbose=verbose))
        all_callbacks.append(self._global_step_callback())
        if self._solvenny and not any(isinstance(c, DifferentialPrivacyCallback) for c in all_callbacks):
            all_callbacks.append(self._privacy_callback())
        if epochs is None:
            epochs = _MAX_EPOCHS
        # Several steps run per call of the compiled step, so that Python and the callbacks run
        # once per call, not once per step. The synthesizer's callbacks count the steps a call
        # ran from the batch index; callbacks of the caller may expect to see every batch, so
        # with them each call runs one step.
        most = _PRIVATE_STEPS_PER_EXECUTION if self._solvenny else _STEPS_PER_EXECUTION
        steps_per_execution = 1 if callbacks else math.gcd(steps_per_epoch, most)
        if getattr(self, "_engine_steps_per_execution", None) != steps_per_execution:
            self._engine.compile(
                optimizer=self.optimizer,
                jit_compile=self.config.jit_compile,
                steps_per_execution=steps_per_execution,
            )
            self._engine_steps_per_execution = steps_per_execution
        steps_before = int(self.optimizer.iterations.numpy())
        self._engine.fit(
            data, steps_per_epoch=steps_per_epoch, epochs=epochs, callbacks=all_callbacks, verbose=keras_verbose
        )
        steps_run = int(self.optimizer.iterations.numpy()) - steps_before
        if num_iterations is None and steps_run == steps_per_epoch * epochs:
            warnings.warn(_UNFINISHED_WARNING, UserWarning, stacklevel=3)

    def _privacy_callback(self) -> DifferentialPrivacyCallback:
        """A callback that publishes the privacy budget spent on the engine, counting every step since the start."""
        callback = DifferentialPrivacyCallback(
            epsilon=math.inf,
            noise_multiplier=self.config.noise_multiplier,
            delta=None,
            batch_size=self.config.batch_size,
            data_size=self._training_rows or int(self.df_meta.num_rows or 0),
            verbose=False,
        )
        callback.steps = int(self._global_step.numpy())
        return callback

    @typechecked
    def create_callbacks(self, num_iterations: int | None, verbose: int = 1) -> list:
        """The synthesizer's training callbacks, all watching "total_loss".

        With ``num_iterations``: a ``SimpleManager`` that stops after that many steps;
        without: early stopping (``LearningManager``) and halving the learning rate on plateaus.
        """
        if num_iterations is not None:
            return [SimpleManager(monitor="total_loss", steps=num_iterations, verbose=verbose)]
        return [
            LearningManager(monitor="total_loss", min_delta=0.0001, patience=10, verbose=verbose),
            tf.keras.callbacks.ReduceLROnPlateau(monitor="total_loss", factor=0.5, patience=5),
        ]

    @staticmethod
    @typechecked
    def _calculate_epochs_from_iterations(num_iterations: int, steps_per_epoch: int = _STEPS_PER_EPOCH) -> int:
        """The fewest epochs of ``steps_per_epoch`` steps that cover ``num_iterations`` steps."""
        return (num_iterations + steps_per_epoch - 1) // steps_per_epoch

    @property
    def n_training_epochs(self) -> int | None:
        """Epochs trained since construction or loading (the optimizer's steps over 50); None before learning."""
        if self._steps_per_epoch is None:
            return None
        return int(int(self._engine.optimizer.iterations.numpy()) / self._steps_per_epoch)

    # --- synthesis --------------------------------------------------------------------------

    @typechecked
    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Callable[[int], None] | None = None,
    ) -> pd.DataFrame:
        """A new table of ``num_rows`` generated rows, with the table's columns in order, labelled 0 to n - 1.

        A text column learned as categories whose present training values were all distinct,
        or nearly so (a few of them, ``FEW``, repeating an earlier one), such as codes of mixed
        forms ("04G", "ALB") or names, comes back as its training values: its present rows
        take them without repetition (a repeated one as often as it occurred) while they
        last, then new values in the layout that all training values share (one length and
        one class of character at each position), if they share one; rows beyond both keep
        the value drawn from the column's categories, repeating another, with a warning.
        Missing values keep their training share.

        A table with enumerated columns (evenly spaced ids and time axes) comes back in the
        order of the first one's learned values, and every enumerated column holds its
        sequence in that order, one row per step from its first value; so the other columns
        follow the axis. With ``num_rows`` other than the training rows, the trend is
        stretched over the longer axis or squeezed into the shorter one.

        Args:
            num_rows: The number of rows, at least 1.
            produce_nans: Produce missing values at the shares of the training table.
            progress_callback: Called with integer percentages: 0, values up to 98 while the
                engine generates, then 100.

        Raises:
            TypeError: ``num_rows`` is not an int.
            ValueError: ``num_rows`` is below 1, or so large that the table cannot fit in the
                memory available (checked before anything is generated); a rule binds a
                column that is modelled as continuous or by no model, or the missing values
                of a column whose missing values the engine does not learn; ``synthesis_batch_size``
                is below 1.
            AssociatedRuleOverlap: a column occurs in two association rules.
            TransformerNotFitError: the synthesizer has not learned yet.

        Warns:
            UserWarning: values of a column whose training values were (nearly) all distinct repeat,
                beyond those values and their layout (their count and the column are named).
        """
        return self._synthesize(num_rows, produce_nans, progress_callback, stacklevel=3)

    sample = synthesize

    def _synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Callable[[int], None] | None = None,
        named_apart: Collection[str] = (),
        stacklevel: int = 2,
        taken: Mapping[str, Collection[Any]] | None = None,
    ) -> pd.DataFrame:
        """``synthesize``, leaving the columns ``named_apart`` as drawn (their caller names their values itself).

        ``stacklevel`` is the one the caller of this method would give ``warnings.warn``;
        ``taken`` holds, by column, the values that rows generated before took (not given again).
        The rows come back in the order of the enumerated columns' learned values (see ``synthesize``).
        """
        if progress_callback is not None:
            progress_callback(0)
        if num_rows <= 0:
            # "Given ... given" is the wording callers match; it stays as it is.
            raise ValueError(f"Given 'num_rows' must be greater than zero, given '{num_rows}'.")
        self._check_learned()
        _check_synthesis_batch_size(self.config.synthesis_batch_size)
        check_rows_fit(num_rows, MIN_BYTES_PER_VALUE * max(1, len(self.df_meta.columns)))
        rules = self.df_meta.associations
        if rules:
            Association._validate_association_rules(rules)
        self._check_association_models(rules)
        columns = self.df_meta.columns
        assert columns is not None
        if len(columns) == 0:
            return pd.DataFrame(index=pd.RangeIndex(num_rows))
        engine_rules, non_engine_rules = self._split_engine_non_engine_associations(list(rules))
        engine_rules = engine_rules + self._engine_parts_of_rules(non_engine_rules)
        keys: dict[str, pd.Series] = {}
        if self._engine.df_value.learned_output_size() > 0:
            outputs = self._engine_synthesize(num_rows, engine_rules, progress_callback)
            df = pd.DataFrame.from_dict({name: tensor.numpy() for name, tensor in outputs.items()})
            df = self._df_transformer.inverse_transform(df, produce_nans=produce_nans, inplace=True)
            keys = learned_keys(df, self._enumerated_columns(), self.df_meta)
        else:
            df = pd.DataFrame(index=pd.RangeIndex(num_rows))
            if len(self._df_model_deep) > 0:
                # Deep columns without engine outputs are constant: the transformer restores them.
                df = self._df_transformer.inverse_transform(df, produce_nans=produce_nans, inplace=True)
        df = self._shallow_synthesize(df_fabrikon=df, produce_nans=produce_nans)
        df = self._distinct_values(df, named_apart, taken or {}, stacklevel + 1)
        df = restore_placeholders(df, self.df_meta)
        df = self._finish_columns(df)
        df = order_rows(df, keys, self._enumerations_in_row_order)
        if progress_callback is not None:
            progress_callback(100)
        return df

    def _distinct_values(
        self, df: pd.DataFrame, named_apart: Collection[str], taken: Mapping[str, Collection[Any]], stacklevel: int
    ) -> pd.DataFrame:
        """``df`` whose columns learned from (nearly) all-distinct training values hold those as far as they reach.

        Only the present values are replaced: the missing ones stay where the column's model
        put them. A row beyond the training values and their layout keeps the value drawn for it.
        """
        for name, values in self._distinct.items():
            if name in named_apart or name not in df.columns:
                continue
            model = self._df_model[name]
            drawn = df[name]
            present = np.flatnonzero(drawn.notna().to_numpy())
            given, named = values.draw(len(present), model._rng, taken=taken.get(name, ()))
            chosen = drawn.astype(object).tolist()
            for row, value, has in zip(present, given, named, strict=True):
                if has:
                    chosen[row] = value
            rest = present[~named]
            df[name] = values_like(chosen, drawn)
            if len(rest):
                warnings.warn(
                    "%d of the %d generated values of column %.200r repeat another value (e.g. %.200r): %s."
                    % (
                        len(rest),
                        len(present),
                        name,
                        chosen[int(rest[0])],
                        "the %d training values are all taken and %s" % (len(values.training), values.no_room()),
                    ),
                    UserWarning,
                    stacklevel=stacklevel + 1,
                )
        return df

    def _finish_columns(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` with the written form of the learned columns: numbers rounded to their decimals, zones restored.

        Real numbers are rounded to the decimals their column was written with (``Float.decimals``),
        so whole numbers stay whole; zoned datetimes, which models that sample directly give as
        naive UTC, get their column's zone back; the dates such a model gives for a column of
        date texts (an enumeration of months, say) are written as texts in the column's format.
        """
        for name in df.columns:
            meta = self.df_meta[name] if name in self.df_meta else None
            column = df[name]
            decimals = getattr(meta, "decimals", None)
            if isinstance(meta, Float) and decimals is not None and column.dtype.kind == "f":
                df[name] = column.round(decimals)
            zone = getattr(meta, "time_zone", None)
            if zone is not None and column.dtype.kind == "M":
                if not isinstance(column.dtype, pd.DatetimeTZDtype):
                    column = column.dt.tz_localize("UTC")
                df[name] = column.dt.tz_convert(zone)
            date_format = getattr(meta, "date_format", None)
            if date_format is not None and column.dtype.kind == "M" and name in self._df_model_shallow:
                df[name] = format_dates(column, date_format)
        return df

    def _engine_synthesize(
        self, num_rows: int, engine_rules: list, progress_callback: Callable[[int], None] | None
    ) -> dict[str, tf.Tensor]:
        """The engine's outputs for ``num_rows`` rows: a remainder call first, then full batches."""
        batch_size = self.config.synthesis_batch_size

        def generate(n: int) -> dict[str, tf.Tensor]:
            return self._engine.synthesize(tf.constant(n, dtype=tf.int64), association_rules=engine_rules)

        if batch_size is None or batch_size > num_rows:
            result = generate(num_rows)
            if progress_callback is not None:
                progress_callback(98)
            return result
        collected: dict[str, list[tf.Tensor]] | None = None
        remainder = num_rows % batch_size
        if remainder > 0:
            first = generate(remainder)
            assert first is not None
            collected = {name: [tensor] for name, tensor in first.items()}
        n_batches = num_rows // batch_size
        for k in range(n_batches):
            batch = generate(batch_size)
            if collected is None:
                collected = {name: [tensor] for name, tensor in batch.items()}
            else:
                for name, tensor in batch.items():
                    collected[name].append(tensor)
            if progress_callback is not None:
                progress_callback(round((k + 1) * 98.0 / n_batches))
        assert collected is not None
        return {name: tf.concat(tensors, axis=0) for name, tensors in collected.items()}

    def _check_association_models(self, rules: list) -> None:
        """Refuse a rule that binds a column not modelled as categorical, or missing values the engine does not learn.

        The rule and the column are named.
        """
        for rule in rules:
            for column in rule.associations:
                model = self._model_of_column(column)
                if model is None:
                    raise ValueError(
                        f"Association rule '{rule}' contains a column '{column}' that is not a column of the "
                        "table or has no model in this synthesizer."
                    )
                if not isinstance(model, DiscreteModel):
                    raise ValueError(
                        f"Association rule '{rule}' contains a column '{column}' that is modeled as a continuous "
                        "column. If you want to use this column in an association rule, please override the model "
                        "type to be a DiscreteModel, such as Histogram.\n\n"
                        ">>> VastmereSynthesizer(\n"
                        "...     df_meta=df_meta,\n"
                        f"...     type_overrides=[Histogram(df_meta['{column}'])]\n"
                        "... )"
                    )
        self._check_nan_associations(rules)

    def _check_nan_associations(self, rules: list) -> None:
        """Refuse a rule whose nan associations the engine cannot bind (naming the rule, the column and why).

        The engine binds a column's missing values through the column's missing-value
        indicator, one of its outputs; a column sampled directly has none.
        """
        for rule in rules:
            for column in rule.nan_associations:
                problem = self._nan_association_problem(column)
                if problem is None:
                    continue
                if self._learnable_by_override(column):
                    problem += (
                        " Or let the network learn the column:\n\n"
                        ">>> VastmereSynthesizer(\n"
                        "...     df_meta=df_meta,\n"
                        f"...     type_overrides=[DeepCategorical(df_meta['{column}'])]\n"
                        "... )"
                    )
                raise ValueError(f"Association rule '{rule}' {problem}")

    def _nan_association_problem(self, column: str) -> str | None:
        """Why the engine cannot bind the missing values of ``column`` (a sentence to follow the rule), or None."""
        if column in self._df_model_deep and column not in self._enumerated_columns():
            return learned_nan_association_problem(column, self._df_model_deep[column], self._engine.df_value)
        model = self._model_of_column(column)
        if model is None:
            return (
                f"contains a nan association '{column}' that is not a column of the table or has no model in this "
                "synthesizer."
            )
        return unlearned_missing_values(
            column,
            sampled_directly(
                model,
                "formatted texts, identifiers, enumerations, fake identities and categorical columns of more "
                "categories than the square root of the row count",
            ),
        )

    def _learnable_by_override(self, column: str) -> bool:
        """Whether ``column`` is sampled directly for its many categories only (a ``DeepCategorical`` is learned)."""
        return column in self._df_model_shallow and isinstance(self._df_model_shallow[column], Histogram)

    def _model_of_column(self, column: str) -> Model[Any] | None:
        # An enumerated column's model is its enumeration; the density on the deep side is how the engine learns it.
        if column in self._df_model_shallow and isinstance(self._df_model_shallow[column], Enumeration):
            return self._df_model_shallow[column]
        if column in self._df_model_deep:
            return self._df_model_deep[column]
        if column in self._df_model_shallow:
            return self._df_model_shallow[column]
        model = None
        for annotation in self.df_meta.annotations:
            if column in self.df_meta[annotation]:
                model = self._df_model[annotation]
        return model

    @typechecked
    def _split_engine_non_engine_associations(self, association_rules: list) -> tuple[list, list]:
        """(rules whose columns are all values of the engine, the other rules), each in the given order."""
        df_value = self._engine.df_value
        engine_rules = [rule for rule in association_rules if all(name in df_value for name in rule.associations)]
        others = [rule for rule in association_rules if not any(rule is chosen for chosen in engine_rules)]
        return engine_rules, others

    def _check_learned(self) -> None:
        """Refuse to generate before the synthesizer has learned (or been loaded).

        Raises:
            TransformerNotFitError: saying so.
        """
        if not self._df_transformer.is_fitted():
            raise TransformerNotFitError(
                "The synthesizer has not learned yet: call learn(df) first, or load a learned one with import_model"
            )

    def _engine_parts_of_rules(self, non_engine_rules: list) -> list[Association]:
        """For each rule binding two or more engine columns and some shallow ones, a rule over its engine columns.

        Its mask allows the engine's combinations that some combination seen in training
        completes, so the shallow models can always complete a row within the whole rule.
        """
        df_value = self._engine.df_value
        parts = []
        for rule in non_engine_rules:
            axes = [axis for axis, name in enumerate(rule.associations) if name in df_value]
            if len(axes) < 2 or rule.binding_mask is None:
                continue
            mask = np.asarray(rule.binding_mask) != 0
            dropped = tuple(axis for axis in range(mask.ndim) if axis not in axes)
            part = Association(associations=[rule.associations[axis] for axis in axes])
            part.binding_mask = mask.any(axis=dropped).astype(np.int32)
            parts.append(part)
        return parts

    def _shallow_synthesize(self, df_fabrikon: pd.DataFrame, produce_nans: bool = True) -> pd.DataFrame:
        """Complete the rows of ``df_fabrikon`` (deep columns in table form) with the shallow columns.

        The shallow models are sampled conditioned on the given rows, each also seeing the
        columns sampled before it; a column that both hold is taken from the sample.

        Returns:
            The table's columns in the meta's order, rows labelled 0 to n - 1 in the order given.
        """
        _, non_engine_rules = self._split_engine_non_engine_associations(list(self.df_meta.associations))
        for rule in non_engine_rules:
            rule.lay_out(self.df_meta)
        df_fabrikon = df_fabrikon.reset_index(drop=True)
        sampled = self._df_model_shallow.sample(
            n=len(df_fabrikon), produce_nans=produce_nans, conditions=df_fabrikon, associations=non_engine_rules
        )
        sampled = sampled.reset_index(drop=True)
        for name, transformer in self._shallow_dtypes.items():
            if name in sampled.columns:
                sampled = transformer.inverse_transform(sampled)
        kept = df_fabrikon.drop(columns=[column for column in df_fabrikon.columns if column in sampled.columns])
        df = pd.concat([kept, sampled], axis=1)
        return df.loc[:, list(self.df_meta.columns)]

    # --- encoding ---------------------------------------------------------------------------

    def _encode(self, df_encode: pd.DataFrame) -> pd.DataFrame:
        """The latent codes of the rows of ``df_encode``: columns m_0 ... m_{L-1}, then s_0 ... s_{L-1}.

        The means come first, then the standard deviations; the rows are labelled 0 to n - 1.
        """
        df = df_encode.copy()
        df = self._df_transformer.transform(df=df, inplace=True)
        means, stddevs = self._engine.encode(xs=self._get_data_feed_dict(df), num_rows=len(df))
        num_rows, latent_size = int(means.shape[0]), int(means.shape[-1])
        codes = np.concatenate([np.asarray(means), np.asarray(stddevs)], axis=-1).reshape(num_rows, 2 * latent_size)
        names = [f"{letter}_{index}" for letter in "ms" for index in range(latent_size)]
        return pd.DataFrame.from_records(codes, columns=names)

    def _encode_deterministic(self, df_encode: pd.DataFrame, produce_nans: bool = False) -> pd.DataFrame:
        """The rows of ``df_encode`` sent through the engine's deterministic reconstruction.

        Deep columns are the engine's reconstruction; shallow columns are the given values,
        whose missing values are filled from a sample of the shallow models unless
        ``produce_nans``. An enumerated column, which the engine learns too, is a shallow
        one here: its given values stay. The result has the table's columns in order and the
        input's row labels.
        """
        self._check_learned()
        df_input = df_encode
        df_encode = self._fill_placeholders(df_encode)
        enumerated = self._enumerated_columns()
        df_encode = self._fill_enumerations(df_encode, enumerated)
        df = self._df_transformer.transform(df=df_encode.copy().reset_index(drop=True))
        if self._has_nothing_to_learn():
            # No column reaches the engine: nothing to reconstruct, the transformer restores the rest.
            df_recon = pd.DataFrame(index=pd.RangeIndex(len(df)))
        else:
            outputs = self._engine(self._get_data_feed_dict(df), deterministic=True)
            df_recon = pd.DataFrame.from_dict({name: tensor.numpy() for name, tensor in outputs.items()})
        df_recon = self._df_transformer.inverse_transform(df_recon, produce_nans=produce_nans, inplace=True)
        df_recon = df_recon.drop(columns=[name for name in enumerated if name in df_recon.columns])
        independent = df_input.reset_index(drop=True)
        independent = independent.loc[:, [column for column in independent.columns if column not in df_recon.columns]]
        if not produce_nans:
            sampled = self._df_model_shallow.sample(n=len(df_recon), produce_nans=False, conditions=df_recon)
            sampled = sampled.reset_index(drop=True).loc[:, list(independent.columns)]
            independent = independent.where(independent.notna(), sampled)
        df = pd.concat([df_recon.reset_index(drop=True), independent], axis=1).loc[:, list(self.df_meta.columns)]
        df = restore_placeholders(df, self.df_meta)
        df = self._finish_columns(df)
        df.index = df_input.index.copy()
        return df

    def _fill_enumerations(self, df: pd.DataFrame, enumerated: list[str]) -> pd.DataFrame:
        """``df`` (a copy when changed) whose missing values of enumerated columns are their middle given value.

        The engine reads where along the axis a row lies from its enumerated columns; a row
        without that value is read as lying in the middle of the rows given.
        """
        gaps = [name for name in enumerated if name in df.columns and df[name].isna().any()]
        if not gaps:
            return df
        df = df.copy()
        for name in gaps:
            order = learned_keys(df, [name], self.df_meta)[name]
            present = np.flatnonzero(order.notna().to_numpy())
            if len(present) == 0:
                continue
            middle = present[np.argsort(order.iloc[present].to_numpy(), kind="stable")[len(present) // 2]]
            df[name] = df[name].where(df[name].notna(), df[name].iloc[middle])
        return df

    def _fill_placeholders(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` (a copy when changed) with missing values of columns learned with missing values as a category.

        A table learned inside ``NanAsValidCategory`` holds a placeholder category for the
        missing values of its associated columns; rows given later carry plain missing values.
        """
        fills = placeholders_of_meta(self.df_meta, df, None)
        if fills:
            df = df.copy()
            for name, placeholder in fills.items():
                df[name] = fill_missing(df[name], placeholder)
        return df

    # --- saving and loading -----------------------------------------------------------------

    def _get_variables(self) -> dict[str, Any]:
        """The model dict without "version": every part of the synthesizer as plain values."""
        variables = super()._get_variables()
        variables.update(saved_parts(self))
        return variables

    @typechecked
    def _set_variables(self, variables: dict) -> None:
        """Check the saved name and restore the step counter."""
        super()._set_variables(variables)

    def diagnostics(self) -> dict[str, dict]:
        """Every column model's diagnostics by name, with "is_deep" telling its side (the deep side wins a name).

        An enumerated column is given by its enumeration, on the shallow side; the engine learns its density.
        """
        result: dict[str, dict] = {}
        enumerated = set(self._enumerated_columns())
        for side, is_deep in ((self._df_model_shallow, False), (self._df_model_deep, True)):
            for name, entry in side.diagnostics().items():
                if is_deep and name in enumerated:
                    continue
                entry["is_deep"] = is_deep
                result[name] = entry
        return result

    @typechecked
    def export_model(
        self,
        fp: BinaryIO,
        title: str = "VastmereSynthesizer",
        description: str | None = None,
        author: str | None = None,
    ) -> None:
        """Save the synthesizer into a model container written to ``fp`` (a binary stream open for writing).

        Every part is turned into its saved form before anything is written.

        Raises:
            TypeError: ``title`` is not a str, or ``description`` or ``author`` is neither a str nor None.
        """
        super().export_model(fp, title=title, description=description, author=author)

    @classmethod
    def import_model(cls, fp: BinaryIO | str) -> VastmereSynthesizer:
        """Load a synthesizer saved by ``export_model`` from a binary stream or a path.

        The file is read through the container's restricted loader, which refuses anything
        but plain values, so opening a file runs none of its code.

        Raises:
            IncompatibleSynthesizerVersion: the file has no version, one older than 2.8 or
                one newer than this package.
            BinaryDeserializeException: the file is not a model container, names code, holds
                another synthesizer (which, and the class that loads it, are named) or lacks
                a part of the synthesizer (the file and the part are named).
        """
        loaded = cls._load_saved(
            fp, cls._MIN_COMPATIBLE_VERSION, VastmereSynthesizer._from_dict, VastmereSynthesizer.__name__
        )
        assert isinstance(loaded, VastmereSynthesizer)
        return loaded

    @classmethod
    @typechecked
    def check_model_dict_compatibility(cls, d: dict) -> None:
        """Refuse a model dict without a version, with one older than 2.8 or newer than this package.

        Raises:
            IncompatibleSynthesizerVersion: as said, or the version is no version text.
        """
        check_saved_version(d.get("version"), cls._MIN_COMPATIBLE_VERSION)

    @staticmethod
    @typechecked
    def _from_dict(variables: dict) -> VastmereSynthesizer:
        """Rebuild a synthesizer from its model dict, sharing the column models between its table models.

        Raises:
            KeyError: "df_meta", "df_model", "df_model_shallow", "df_model_deep", "df_transformer"
                or "engine" is missing.
            TypeError: "config" is not a dict.
        """
        synth = VastmereSynthesizer.__new__(VastmereSynthesizer)
        Synthesizer.__init__(synth, name="synthesizer")
        restore(synth, variables)
        synth.optimizer = _make_optimizer(synth.config, synth._solvenny)
        return synth

    # --- construction from a table ----------------------------------------------------------

    @classmethod
    @typechecked
    def from_df(
        cls,
        df: pd.DataFrame,
        config: VastmereConfig | None = None,
        annotations: list | None = None,
        model_overrides: list | None = None,
    ) -> VastmereSynthesizer:
        """A synthesizer of the class called on, for the table ``df`` (its meta extracted here).

        Args:
            df: The table.
            config: The settings; None for the defaults.
            annotations: Annotation metas over columns of ``df`` (persons, addresses ...).
            model_overrides: Column models that replace the builder's choice (``type_overrides``).

        Raises:
            TypeError: ``annotations`` or ``model_overrides`` is neither a list nor None.
        """
        df_meta = MetaExtractor.extract(df, annotations=annotations)
        return cls(df_meta=df_meta, config=config, type_overrides=model_overrides)
