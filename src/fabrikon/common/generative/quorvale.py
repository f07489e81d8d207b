"""The deep state-space engine of the panel time-series synthesizers, and the key-value clustering.

:class:`DeepStateSpaceModel` learns series of many entities: a Gaussian code per
entity (from its id and constant columns), a recurrent transition that gives the
prior of each latent step, a bidirectional inference recurrence that gives its
posterior, and an emission network from a latent step to the time-varying columns.
It is trained on windows of the entities' series on an evidence lower bound whose
terms stay per window and step, so padded steps are kept out of it by a mask. It
generates by rolling the transition forward, step by step, for a batch of entities.

:class:`Cluster` replaces the values of a key column by k-means cluster codes over
per-value means of numeric features, and draws a real key value back from a code.

Saved forms are plain values: the configuration record as its dict form and the
engine's weights as the list of ``get_weights``, each checked against the rebuilt
engine's shape when restored.
"""

from __future__ import annotations

import dataclasses
import hashlib
from typing import Any

import numpy as np
import pandas as pd
import tensorflow as tf
from scipy.cluster import vq as cluster

from fabrikon.common.generative.generative import Generative
from fabrikon.common.optimizers import Optimizers
from fabrikon.common.transformations import DenseTransformation, GaussianEncoder, ResnetTransformation
from fabrikon.common.values import CategoricalValue, ContinuousValue, DataFrameValue
from fabrikon.config import DeepStateConfig
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_scalar, typechecked

__all__ = ["DeepStateSpaceModel", "Cluster", "REAL_STEPS"]

#: Input key of the training batches that marks real (1.0) and padded (0.0) steps.
REAL_STEPS = "__real_steps__"

#: Code of a missing-value indicator that marks a missing cell (1 marks a present one).
_MISSING_CODE = 2

#: Rounds of the calibration of the categorical draws, and the fewest new entities each round rolls out.
_CALIBRATION_ROUNDS = 8
_CALIBRATION_ENTITIES = 512

#: Smallest standard deviation the engine's Gaussians take, so that the divergences stay finite.
STDDEV_FLOOR = 1e-3

_NETWORKS = (
    "initial_network",
    "initial_network2",
    "id_encoder",
    "id_emission",
    "id_linear",
    "emission_network",
    "transition_rnn",
    "transition_network",
    "inference_rnn",
    "inference_network",
)
_GROUPS = ("df_value_id", "df_value_const", "df_value_sorrelind", "df_value_exog")


def _config_object(config: Any) -> DeepStateConfig:
    """A ``DeepStateConfig`` from a record or from its dict form."""
    if isinstance(config, DeepStateConfig):
        return config
    if type(config) is dict:
        return DeepStateConfig(**config)
    raise argument_type_error("engine_config", "DeepStateConfig or dict", config)


def _without_nans(x: Any) -> Any:
    # Missing numbers (the cells of padded steps) become 0, so that they cannot reach real steps
    # through the networks; the mask of real steps keeps them out of the loss.
    x = tf.convert_to_tensor(x)
    if x.dtype.is_floating:
        return tf.where(tf.math.is_nan(x), tf.zeros_like(x), x)
    return x


def _windows(input_dict: dict) -> tf.Tensor:
    """The number of windows (entities) of a batch dict: the leading size of its entries, 1 when it has none."""
    for entry in input_dict.values():
        entry = entry[0] if isinstance(entry, list | tuple) else entry
        return tf.shape(tf.convert_to_tensor(entry))[0]
    return tf.constant(1)


def _leaf_name(variable: tf.Variable) -> str:
    # The last part of a variable's name, without the scopes (which carry process-wide counters) and ":0".
    return variable.name.split("/")[-1].split(":")[0]


class DeepStateSpaceModel(Generative):
    """A Recurrent Deep State Space Model for Time Series Synthesis.

    It serves regular time series (e.g. stock prices) and event-based time series
    (e.g. user journeys).

    Args:
        df_value_id: Value layer of the entity-id column.
        df_value_const: Value layer of the columns constant per entity.
        df_value_sorrelind: Value layer of the time-varying columns.
        df_value_exog: Value layer of the exogenous columns.
        engine_config: The configuration (a ``DeepStateConfig``, or its dict form).

    Raises:
        TypeError: a value layer is not a ``DataFrameValue``, or ``engine_config`` is
            neither a ``DeepStateConfig`` nor a dict.
    """

    def __init__(
        self,
        df_value_id: DataFrameValue,
        df_value_const: DataFrameValue,
        df_value_sorrelind: DataFrameValue,
        df_value_exog: DataFrameValue,
        engine_config: DeepStateConfig,
    ) -> None:
        for name, value in (
            ("df_value_id", df_value_id),
            ("df_value_const", df_value_const),
            ("df_value_sorrelind", df_value_sorrelind),
            ("df_value_exog", df_value_exog),
        ):
            if not isinstance(value, DataFrameValue):
                raise argument_type_error(name, "DataFrameValue", value)
        config = _config_object(engine_config)
        merged = DataFrameValue(name="quilstead", values={}) + df_value_id + df_value_const
        merged = merged + df_value_sorrelind + df_value_exog
        super().__init__(name="quorvale_model", df_value=merged)
        object.__setattr__(self, "config", config)
        self.capacity = config.capacity
        self.dropout_rate = config.dropout_rate
        self.latent_size = config.latent_size
        self._set_trainable_variables(None)
        self.l2 = tf.keras.regularizers.l2(config.regularization_weight)
        latent, capacity = config.latent_size, config.capacity
        self.initial_network = DenseTransformation(
            name="id_init", input_size=latent, output_size=capacity, corrander=False, activation="none"
        )
        self.df_value_id = df_value_id
        self.df_value_const = df_value_const
        self.df_value_sorrelind = df_value_sorrelind
        self.df_value_exog = df_value_exog
        id_in = df_value_id.learned_input_size()
        const_in = df_value_const.learned_input_size()
        const_out = df_value_const.learned_output_size()
        self._ts_in = df_value_sorrelind.learned_input_size()
        self._ts_out = df_value_sorrelind.learned_output_size()
        self._exog_in = df_value_exog.learned_input_size()
        self.initial_network2 = DenseTransformation(
            name="id_init2", input_size=latent, output_size=capacity, corrander=False, activation="none"
        )
        self.id_encoder = GaussianEncoder(
            name="id_encoder",
            input_size=id_in + const_in,
            output_size=latent,
            capacity=config.id_capacity,
            num_layers=config.num_id_layers,
        )
        self.id_emission = ResnetTransformation(
            name="id_emission",
            input_size=latent,
            layer_sizes=[capacity, capacity],
            corrander=False,
            depths=2,
            activation="relu",
        )
        self.id_linear = DenseTransformation(
            name="id_linear", input_size=capacity, output_size=const_out, corrander=False, activation="none"
        )
        self.emission_network = GaussianEncoder(
            input_size=latent, output_size=self._ts_out, capacity=capacity, num_layers=1, name="emission"
        )
        self.transition_rnn = tf.keras.layers.LSTM(units=capacity, return_sequences=True, return_state=True)
        self.transition_network = GaussianEncoder(
            input_size=capacity,
            output_size=latent,
            capacity=capacity,
            num_layers=config.num_time_layers,
            name="transition",
        )
        self.inference_rnn = tf.keras.layers.Bidirectional(
            tf.keras.layers.LSTM(units=capacity // 2, return_sequences=True)
        )
        self.inference_network = GaussianEncoder(
            input_size=capacity,
            output_size=latent,
            capacity=capacity,
            num_layers=config.num_time_layers,
            name="inference",
        )
        self.built = False
        self.optimizer = Optimizers.optimizer("adam")(learning_rate=config.learning_rate, clipnorm=config.clipnorm)
        #: Added to every generated emission: shifts of the categorical logits that make new
        #: entities draw each class at its training share (set by :meth:`calibrate`; 0 until then).
        self.output_offsets = tf.Variable(tf.zeros([self._ts_out], tf.float32), trainable=False, name="output_offsets")
        #: Whether a roll-out feeds a gap drawn in a categorical column back as its missing
        #: class, as training showed it. Engines saved before this was done were calibrated on
        #: roll-outs that fed back the drawn class; they keep doing so, or their calibrated
        #: offsets would give a different missing share from the one they were saved with.
        self.categorical_gaps_as_learned = True

    # --- state ---------------------------------------------------------------------------

    def build(self, input_shape: Any) -> None:
        """Create every weight of the engine; ``input_shape`` is [batch size, window length, None].

        Every network is built (the entity encoder and decoder too), so that the engine holds
        all its weights before training or before saved weights are restored.
        """
        self.bs = input_shape[0]
        latent, capacity = self.latent_size, self.capacity
        recurrent_in = self._ts_in + latent + self._exog_in
        with tf.name_scope("emission"):
            self.emission_network.build((None, latent))
        with tf.name_scope("transition"):
            self.transition_rnn.build((None, None, recurrent_in))
            self.transition_network.build((None, capacity))
        with tf.name_scope("inference"):
            self.inference_rnn.build((None, None, recurrent_in + capacity))
            self.inference_network.build((None, capacity))
        with tf.name_scope("init"):
            self.initial_network.build((None, latent))
            self.initial_network2.build((None, latent))
            self.id_encoder.build((None, self.id_encoder.input_size))
            self.id_emission.build((None, latent))
            self.id_linear.build((None, capacity))
            # Layers that create weights only when first called do so now.
            z = tf.zeros((1, 1, latent))
            self.id_encoder(tf.zeros((1, 1, self.id_encoder.input_size)))
            self.id_linear(self.id_emission(z))
            self.emission_network(z)
            self.transition_network(tf.zeros((1, 1, capacity)))
            self.inference_network(tf.zeros((1, 1, capacity)))
            self.initial_network(z)
            self.initial_network2(z)
        self.built = True

    def _entity_inputs(self, input_dict: dict) -> tf.Tensor:
        """The id and constant inputs of the windows of ``input_dict``, side by side: (windows, 1, F_id).

        A group that learned no input adds nothing. When neither did (a table of one entity
        whose constants hold one value each), the result is one empty input, (1, 1, 0), that
        stands for every window: see :meth:`_entity_posterior`.
        """
        parts = [
            group.unify_inputs(input_dict)
            for group in (self.df_value_id, self.df_value_const)
            if group.learned_input_size() != 0
        ]
        if not parts:
            return tf.zeros((1, 1, 0), dtype=tf.float32)
        return parts[0] if len(parts) == 1 else tf.concat([tf.cast(part, tf.float32) for part in parts], axis=-1)

    def _entity_posterior(self, input_dict: dict, windows: tf.Tensor) -> tuple[tf.Tensor, tf.Tensor]:
        """Mean and deviation of the entity code of each of the ``windows`` windows: each (windows, 1, latent).

        Without any entity input every window has the same posterior; it is computed once
        and repeated (a network over an empty input of ``windows`` rows is not run, as some
        math libraries refuse products over an axis of length 0).
        """
        x_id = self._entity_inputs(input_dict)
        id_mu, id_sigma = self._gaussian(self.id_encoder, x_id)
        if self.id_encoder.input_size == 0:
            shape = tf.stack([windows, 1, tf.shape(id_mu)[-1]])
            id_mu, id_sigma = tf.broadcast_to(id_mu, shape), tf.broadcast_to(id_sigma, shape)
        return id_mu, id_sigma

    @typechecked
    def get_initial_state(self, input_dict: dict) -> list[tf.Tensor]:
        """The initial hidden and cell state of the transition recurrence for the entities of ``input_dict``.

        The id (and constant) inputs are encoded into the entity code's mean, from which the
        two initial networks give the states, each (entities, ``capacity``).

        Raises:
            TypeError: ``input_dict`` is not exactly a ``dict``.
        """
        x_id = self._entity_inputs(input_dict)
        if x_id.shape.rank == 2:
            x_id = tf.expand_dims(x_id, axis=1)
        id_mu, _ = self._gaussian(self.id_encoder, x_id)
        if self.id_encoder.input_size == 0:
            id_mu = tf.broadcast_to(id_mu, tf.stack([_windows(input_dict), 1, tf.shape(id_mu)[-1]]))
        return self._initial_state(id_mu)

    def _initial_state(self, z_id: tf.Tensor) -> list[tf.Tensor]:
        return [
            tf.reshape(self.initial_network(z_id), (-1, self.capacity)),
            tf.reshape(self.initial_network2(z_id), (-1, self.capacity)),
        ]

    @typechecked
    def sample_id(self, bs: int = 1) -> tf.Tensor:
        """``bs`` new entity codes from the standard normal: float32 of shape (``bs``, 1, ``latent_size``).

        Raises:
            TypeError: ``bs`` is not exactly an ``int``.
        """
        return tf.random.normal(shape=(bs, 1, self.latent_size), dtype=tf.float32)

    def get_trainable_variables(self) -> list[tf.Variable]:
        """The engine's trainable variables as they stand now (listed afresh on every call)."""
        variables = list(self.trainable_variables)
        self._set_trainable_variables(variables)
        return variables

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """The weights the L2 penalty applies to: the heads, the entity decoder and the value layers."""
        modules: list[Any] = [
            self.transition_network,
            self.emission_network,
            self.inference_network,
            self.id_emission,
            self.id_linear,
        ]
        for group in (self.df_value_sorrelind, self.df_value_const, self.df_value_exog):
            modules.extend(group.values())
        return [weight for module in modules for weight in module.regularization_losses]

    # --- loss and training ---------------------------------------------------------------

    @staticmethod
    def _gaussian(network: Any, x: tf.Tensor) -> tuple[tf.Tensor, tf.Tensor]:
        mu, sigma = network(x)
        return mu, tf.maximum(sigma, STDDEV_FLOOR)

    @staticmethod
    def _draw(mu: tf.Tensor, sigma: tf.Tensor) -> tf.Tensor:
        return mu + tf.random.normal(shape=tf.shape(sigma), dtype=tf.float32) * sigma

    def _convert(self, y: tf.Tensor, association_rules: list | None = None) -> tuple[dict, tf.Tensor]:
        """Column values of the emissions ``y`` (entities, 1, width) and their input encoding (entities, 1, F)."""
        rows = tf.shape(y)[0]
        if self._ts_out == 0:
            return {}, tf.zeros(tf.stack([rows, 1, 0]), dtype=tf.float32)
        values = self.df_value_sorrelind.output_tensors(y, association_rules=association_rules or None)
        if self._ts_in == 0:
            return values, tf.zeros(tf.stack([rows, 1, 0]), dtype=tf.float32)
        x = self.df_value_sorrelind.unify_inputs(self._as_learned(values))
        return values, tf.expand_dims(x, axis=1)

    def _as_learned(self, values: dict) -> dict:
        """``values`` as the engine learned them: a cell drawn missing holds what the transformers give a gap.

        In training a missing cell comes in as 0 (its indicator "<name>_nan" saying
        missing, code 2): a number as 0, a category as its missing class 0. The next step
        of a roll-out must see a drawn gap the same way, else a gap reaches it as a number
        or a class it never saw beside a gap (and a run of gaps, such as the first steps of
        an entity that reports late, breaks off). The values returned to the caller keep
        the drawn numbers and classes.
        """
        learned = dict(values)
        kinds = (ContinuousValue, CategoricalValue) if self.categorical_gaps_as_learned else (ContinuousValue,)
        for name in list(values):
            indicator = values.get(f"{name}_nan")
            if indicator is None or not isinstance(self.df_value_sorrelind.get(name), kinds):
                continue
            cell = tf.convert_to_tensor(values[name])
            missing = tf.reshape(tf.equal(tf.cast(indicator, tf.int64), _MISSING_CODE), tf.shape(cell))
            learned[name] = tf.where(missing, tf.zeros_like(cell), cell)
        return learned

    @typechecked
    def loss_func(self, input_dict: dict) -> dict:
        """The terms of the evidence lower bound of one batch of windows, each (windows, steps).

        Steps marked 0.0 under :data:`REAL_STEPS` (padding) contribute nothing to any data
        term; without that entry every step counts.

        Returns:
            "kl_loss", "id_kl_loss", "regularization_loss", then the time-varying values'
            "<name>-loss" and, when the constant group has outputs, the constant values'.

        Raises:
            TypeError: ``input_dict`` is not exactly a ``dict``.
        """
        input_dict = {name: _without_nans(value) for name, value in input_dict.items()}
        id_mu, id_sigma = self._entity_posterior(input_dict, _windows(input_dict))
        z_id = self._draw(id_mu, id_sigma)
        mu_theta_0, sigma_theta_0 = self._gaussian(self.emission_network, z_id)
        _, x_0 = self._convert(self._draw(mu_theta_0, sigma_theta_0))
        h_0 = self._initial_state(z_id)

        x = self.df_value_sorrelind.unify_inputs(input_dict)
        shape = tf.shape(x)
        batch, steps = shape[0], shape[1]
        u = tf.concat([x_0, x[:, :-1]], axis=1)
        z_rep = z_id * tf.ones(tf.stack([batch, steps, 1]), dtype=tf.float32)
        parts = [u, z_rep]
        inference_parts = [x, z_rep]
        if self._exog_in > 0:
            x_exog = self.df_value_exog.unify_inputs(input_dict)
            parts.append(x_exog)
            inference_parts.append(x_exog)
        trn_x = tf.concat(parts, axis=-1)
        if self.dropout_rate > 0:
            trn_x = tf.nn.dropout(trn_x, rate=self.dropout_rate, noise_shape=tf.stack([batch, steps, 1]))
        prior_hs, _, _ = self.transition_rnn(inputs=trn_x, initial_state=h_0)
        mu_gamma, sigma_gamma = self._gaussian(self.transition_network, prior_hs)

        inf_x = tf.concat([*inference_parts, prior_hs], axis=2)
        half = tf.zeros(tf.stack([batch, self.capacity // 2]), dtype=tf.float32)
        posterior_hs = self.inference_rnn(inf_x, initial_state=[half, half, half, half])
        mu_phi, sigma_phi = self._gaussian(self.inference_network, posterior_hs)
        z = self._draw(mu_phi, sigma_phi)
        mu_theta, sigma_theta = self._gaussian(self.emission_network, z)
        y = self._draw(mu_theta, sigma_theta)
        id_logits = self.id_linear(self.id_emission(z_id))

        real = input_dict.get(REAL_STEPS)
        real = tf.ones(tf.stack([batch, steps]), dtype=tf.float32) if real is None else tf.cast(real, tf.float32)
        kl = self.diagonal_normal_kl_divergence(mu_phi, sigma_phi, mu_gamma, sigma_gamma)
        ones = tf.ones_like(kl)
        losses: dict[str, tf.Tensor] = {"kl_loss": 1.0 * kl * real}
        id_kl = self.diagonal_normal_kl_divergence(id_mu, id_sigma, 0.0, 1.0)
        losses["id_kl_loss"] = tf.reshape(id_kl, (-1, 1)) * ones * real
        penalties = [self.l2(weight) for weight in self.regularization_losses]
        penalty = tf.add_n(penalties, name="regularization_loss") if penalties else tf.constant(0.0)
        losses["regularization_loss"] = penalty * ones
        for name, loss in self.df_value_sorrelind.loss(y, input_dict).items():
            losses[name] = tf.reshape(loss, tf.shape(kl)) * real
        if self.df_value_const.learned_output_size() != 0:
            for name, loss in self.df_value_const.loss(id_logits, input_dict).items():
                losses[name] = tf.reshape(loss, (-1, 1)) * ones * real
        return losses

    def compile(self, optimizer: Any = "rmsprop", **kwargs: Any) -> None:
        """Keras ``compile``; a built engine's optimizer gets its slots for every trainable weight now.

        A training function that creates variables on its first call is traced a second time;
        with the slots in place the step is traced once.
        """
        super().compile(optimizer=optimizer, **kwargs)
        if self.built:
            self.optimizer.build(self.trainable_variables)

    def train_step(self, data: Any) -> dict:
        """One optimizer update on the batch ``data``; returns the batch means of the loss terms.

        The update follows the gradient of the sum of every term over windows and steps.
        """
        with tf.GradientTape() as tape:
            loss_dict = self.loss_func(dict(data))
            total_loss = tf.add_n(list(loss_dict.values()), name="total_loss")
            objective = tf.reduce_sum(total_loss)
        variables = self.trainable_variables
        gradients = tape.gradient(objective, variables)
        pairs = [(g, v) for g, v in zip(gradients, variables, strict=True) if g is not None]
        self.optimizer.apply_gradients(pairs)
        loss_dict["total_loss"] = total_loss
        return {name: tf.reduce_mean(value) for name, value in loss_dict.items()}

    @staticmethod
    def diagonal_normal_kl_divergence(mu_1: Any, stddev_1: Any, mu_2: Any, stddev_2: Any) -> tf.Tensor:
        """The divergence of N(``mu_1``, ``stddev_1``²) from N(``mu_2``, ``stddev_2``²), summed over the last axis.

        Standard deviations below :data:`STDDEV_FLOOR` count as the floor.
        """
        cov_1 = tf.square(tf.maximum(tf.cast(stddev_1, tf.float32), STDDEV_FLOOR))
        cov_2 = tf.square(tf.maximum(tf.cast(stddev_2, tf.float32), STDDEV_FLOOR))
        diff = tf.cast(mu_1, tf.float32) - tf.cast(mu_2, tf.float32)
        return 0.5 * tf.reduce_sum(tf.math.log(cov_2 / cov_1) + (tf.square(diff) + cov_1 - cov_2) / cov_2, axis=-1)

    # --- generation ----------------------------------------------------------------------

    @staticmethod
    def _batched(x: Any, entities: int) -> tf.Tensor | None:
        if x is None:
            return None
        x = tf.cast(tf.convert_to_tensor(x), tf.float32)
        if x.shape.rank == 2:
            x = tf.expand_dims(x, axis=0)
        if x.shape[0] == 1 and entities > 1:
            x = tf.repeat(x, entities, axis=0)
        return x

    def _rollout(
        self,
        n: int,
        z_id: tf.Tensor,
        x_exog: Any,
        x_sorrelind: Any,
        association_rules: list | None,
        x_overwrite: Any,
        mask: Any,
        impute: bool = False,
    ) -> tuple[tf.Tensor, tf.Tensor, dict]:
        """Roll the transition forward for the entities of ``z_id``; the latent states, emissions and values.

        The step that produced a row is fed the exogenous row of the step it precedes, as
        in training: the primer with row 0, warm-up row t with row t + 1, generated step k
        with row T + k (T warm-up rows). Given cells that are missing are written only
        without ``impute``, and never fed back.
        Without association rules the loop runs compiled (``tf.function``), batched over the
        entities; each entity's draws and the order of the steps are those of the eager loop.

        Returns:
            z (entities, n, latent), y (entities, n, width) and the fed-back column values,
            each (entities, n).
        """
        check_scalar(n, "n", min_value=1)
        z_id = tf.convert_to_tensor(z_id, dtype=tf.float32)
        entities = int(z_id.shape[0])
        x_exog = self._batched(x_exog, entities)
        x_sorrelind = self._batched(x_sorrelind, entities)
        x_overwrite = self._batched(x_overwrite, entities)
        if mask is not None:
            mask = tf.convert_to_tensor(mask)
        if x_sorrelind is not None and x_sorrelind.shape[1] == 0:
            raise argument_value_error("x_sorrelind", "hold at least one warm-up row", shown="0 rows")
        if x_overwrite is not None and mask is None:
            raise argument_value_error("mask", "be given with 'x_overwrite'", None)
        warm_up = 0 if x_sorrelind is None else int(x_sorrelind.shape[1])
        if x_exog is not None and self._exog_in > 0 and int(x_exog.shape[1]) < warm_up + n:
            raise argument_value_error(
                "x_exog",
                f"hold a row for each of the {warm_up} warm-up and {n} generated steps",
                shown=f"{int(x_exog.shape[1])} rows",
            )

        if association_rules:
            # The joint draws of association rules read tensor values eagerly: the eager loop takes them.
            return self._roll(tf.constant(n), z_id, x_exog, x_sorrelind, x_overwrite, mask, impute, association_rules)
        return self._compiled_roll()(tf.constant(n), z_id, x_exog, x_sorrelind, x_overwrite, mask, impute)

    def _compiled_roll(self) -> Any:
        roll = self.__dict__.get("_roll_function")
        if roll is None:
            roll = tf.function(self._roll_without_rules, reduce_retracing=True)
            object.__setattr__(self, "_roll_function", roll)
        return roll

    def _roll_without_rules(
        self,
        n: tf.Tensor,
        z_id: tf.Tensor,
        x_exog: tf.Tensor | None,
        x_sorrelind: tf.Tensor | None,
        x_overwrite: tf.Tensor | None,
        mask: Any,
        impute: bool,
    ) -> tuple[tf.Tensor, tf.Tensor, dict]:
        return self._roll(n, z_id, x_exog, x_sorrelind, x_overwrite, mask, impute, None)

    def _roll(
        self,
        n: tf.Tensor,
        z_id: tf.Tensor,
        x_exog: tf.Tensor | None,
        x_sorrelind: tf.Tensor | None,
        x_overwrite: tf.Tensor | None,
        mask: Any,
        impute: bool,
        association_rules: list | None,
    ) -> tuple[tf.Tensor, tf.Tensor, dict]:
        """The roll-out itself, written for eager runs and for compilation alike (one step per iteration)."""
        use_exog = x_exog is not None and self._exog_in > 0
        rows = tf.shape(x_exog)[1] if use_exog else 0

        def step_input(x_prev: tf.Tensor, row: Any) -> tf.Tensor:
            parts = [x_prev, z_id]
            if use_exog:
                # The input formed after the last step is never used; its row is clamped into range.
                row = tf.minimum(row, rows - 1)
                parts.append(tf.cast(x_exog[:, row : row + 1], tf.float32))
            return tf.concat(parts, axis=-1)

        state_h, state_c = self._initial_state(z_id)
        mu_0, sigma_0 = self._gaussian(self.emission_network, z_id)
        first, x_prev = self._convert(self._draw(mu_0, sigma_0) + self.output_offsets, association_rules)
        h, state_h, state_c = self.transition_rnn(step_input(x_prev, 0), initial_state=[state_h, state_c])
        warm_up = 0
        if x_sorrelind is not None:
            warm_up = tf.shape(x_sorrelind)[1]
            for t in tf.range(warm_up):
                x_prev = tf.cast(x_sorrelind[:, t : t + 1], tf.float32)
                h, state_h, state_c = self.transition_rnn(step_input(x_prev, t + 1), initial_state=[state_h, state_c])
        zs = tf.TensorArray(tf.float32, size=n)
        ys = tf.TensorArray(tf.float32, size=n)
        values = {name: tf.TensorArray(value.dtype, size=n) for name, value in first.items()}
        for k in tf.range(n):
            z_t = self._draw(*self._gaussian(self.transition_network, h))
            y_t = self._draw(*self._gaussian(self.emission_network, z_t)) + self.output_offsets
            fed = y_t
            if x_overwrite is not None:
                given = tf.cast(x_overwrite[:, k : k + 1], tf.float32)
                present = tf.logical_not(tf.math.is_nan(given))
                condition = tf.cast(mask, tf.bool)
                if impute:
                    condition = tf.logical_and(condition, present)
                # Without imputing, a missing given cell is kept missing in the emission; the
                # roll-out itself continues from the generated value there (a missing number
                # would make every later step missing).
                fed = tf.where(tf.logical_and(condition, present), given, y_t)
                y_t = tf.where(condition, given, y_t)
            zs = zs.write(k, z_t[:, 0])
            ys = ys.write(k, y_t[:, 0])
            step_values, x_prev = self._convert(fed, association_rules)
            values = {name: array.write(k, tf.reshape(step_values[name], (-1,))) for name, array in values.items()}
            h, state_h, state_c = self.transition_rnn(
                step_input(x_prev, warm_up + k + 1), initial_state=[state_h, state_c]
            )
        z = tf.transpose(zs.stack(), (1, 0, 2))
        y = tf.transpose(ys.stack(), (1, 0, 2))
        return z, y, {name: tf.transpose(array.stack()) for name, array in values.items()}

    @typechecked
    def calibrate(self, n: int, x_exog: Any, real: Any, rounds: int = _CALIBRATION_ROUNDS) -> None:
        """Set :attr:`output_offsets` so that new entities draw each categorical class at its training share.

        A model whose latent steps are inferred from the observed steps in training draws
        rare classes (a missing-value indicator's gaps among them) less often when it rolls
        its prior forward. Each round rolls out new entities over the rows of ``x_exog``
        (each row repeated, so that a round draws at least :data:`_CALIBRATION_ENTITIES`
        entities) for ``n`` steps and shifts each time-varying categorical value's logits by
        the log ratio of its training shares (its ``frequencies``) to the shares drawn on the
        real steps.

        A shift of a class's logit moves its share by that ratio only where the class is
        drawn rarely and step by step on its own. Gaps that come in runs (the first steps
        of entities that report late) follow the state of their entity, and their share
        moves by a fraction of the ratio; and one entity's run is a large part of the share
        drawn. Hence the many entities of a round and the several rounds.

        Args:
            n: Steps of each roll-out.
            x_exog: Exogenous inputs (entities, n, F) of training windows, or None.
            real: (entities, n): 1 for the real steps of those windows, 0 for padded ones.
            rounds: Rounds of roll-out and shift.

        Raises:
            TypeError: ``n`` or ``rounds`` is not exactly an ``int``.
        """
        slices, start = {}, 0
        for name, value in self.df_value_sorrelind.items():
            width = value.learned_output_size()
            if isinstance(value, CategoricalValue):
                slices[name] = (start, width)
            start += width
        real = np.asarray(real) > 0
        if not slices or not real.any():
            return
        repeat = -(-_CALIBRATION_ENTITIES // real.shape[0])
        real = np.repeat(real, repeat, axis=0)
        if x_exog is not None:
            x_exog = tf.repeat(tf.convert_to_tensor(x_exog), repeat, axis=0)
        offsets = self.output_offsets.numpy()
        for _ in range(rounds):
            z_id = self.sample_id(bs=int(real.shape[0]))
            _, _, values = self._rollout(n, z_id, x_exog, None, None, None, None)
            for name, (begin, width) in slices.items():
                codes = np.asarray(values[name]).reshape(real.shape)[real].astype(np.int64)
                drawn = np.bincount(codes, minlength=width)[:width] / max(len(codes), 1)
                target = np.asarray(self.df_value_sorrelind[name].frequencies.numpy(), np.float64)[:width]
                # Only classes of the data are moved, by at most a factor e**2 per round.
                seen = np.arange(width) > 0
                seen &= target > 0
                shift = np.log(np.maximum(target, 1e-6)) - np.log(np.maximum(drawn, 1e-3))
                offsets[begin : begin + width] += np.where(seen, np.clip(shift, -2.0, 2.0), 0.0)
            self.output_offsets.assign(offsets)

    @typechecked
    def transition_loop(
        self,
        n: int,
        z_id: Any,
        x_exog: Any = None,
        x_sorrelind: Any = None,
        association_rules: list | None = None,
        x_overwrite: Any = None,
        mask: Any = None,
        impute: bool = False,
    ) -> tuple[tf.Tensor, tf.Tensor]:
        """Generate ``n`` steps for the entities of ``z_id`` (entities, 1, latent); returns (z, y).

        Args:
            n: Steps to generate, at least 1.
            z_id: The entity codes.
            x_exog: Exogenous inputs, (rows, F) or (entities, rows, F): a row for each warm-up
                and each generated step; None without exogenous columns.
            x_sorrelind: Warm-up rows of the series in the input encoding, oldest first, or None.
            association_rules: Rules handed to the output conversion.
            x_overwrite: Given emissions, a row per generated step; missing (NaN) cells are not given.
            mask: Boolean, broadcastable to one emission: the cells given values may replace.
            impute: Missing (NaN) given cells keep the generated value; without it every cell
                the mask selects takes the given value, a missing one included (the roll-out
                continues from the generated value there).

        Returns:
            z (entities, n, latent) and y (entities, n, output width): the emissions that were fed back.

        Raises:
            TypeError: ``n`` is not exactly an ``int`` or ``association_rules`` not a list or None.
            ValueError: ``n`` is below 1, the warm-up is empty, ``x_overwrite`` comes without
                ``mask``, or ``x_exog`` has too few rows.
        """
        z, y, _ = self._rollout(n, z_id, x_exog, x_sorrelind, association_rules, x_overwrite, mask, bool(impute))
        return z, y

    @typechecked
    def synthesize(
        self,
        n: int,
        z_id: Any,
        x_exog: Any,
        x_sorrelind: Any,
        x_overwrite: Any,
        mask: Any,
        impute: Any,
        association_rules: list | None,
    ) -> dict:
        """The generated columns of the entities of ``z_id``: the time-varying and the constant ones.

        Arguments as for :meth:`transition_loop`. Each time-varying column holds the values that
        were fed back during the roll-out, n per entity (entity after entity); each constant
        column one value per entity.

        Raises:
            TypeError, ValueError: as :meth:`transition_loop`.
        """
        _, _, values = self._rollout(n, z_id, x_exog, x_sorrelind, association_rules, x_overwrite, mask, bool(impute))
        result: dict[str, tf.Tensor] = {name: tf.reshape(value, (-1,)) for name, value in values.items()}
        if self.df_value_const.learned_output_size() != 0:
            z_id = tf.convert_to_tensor(z_id, dtype=tf.float32)
            result.update(self.df_value_const.output_tensors(self.id_linear(self.id_emission(z_id))))
        return result

    # --- saved form ----------------------------------------------------------------------

    def get_config(self) -> dict:
        """The four group value layers' configurations and the configuration record (the object itself)."""
        return {
            "df_value_id": self.df_value_id.get_config(),
            "df_value_const": self.df_value_const.get_config(),
            "df_value_sorrelind": self.df_value_sorrelind.get_config(),
            "df_value_exog": self.df_value_exog.get_config(),
            "engine_config": self.config,
        }

    @classmethod
    @typechecked
    def from_config(cls, d: dict) -> DeepStateSpaceModel:
        """A new, unbuilt engine from :meth:`get_config`'s result (the record may be in its dict form).

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            KeyError: a group value layer's entry is missing.
        """
        engine_config = d.get("engine_config", DeepStateConfig())
        groups = {key: DataFrameValue.from_config(d[key]) for key in _GROUPS}
        return cls(engine_config=_config_object(engine_config), **groups)

    def named_weights(self) -> dict[str, tf.Variable]:
        """Every weight of the engine under its path: "<network or group[/column]>/<position>/<name>".

        Saved forms of earlier versions of this package stored the weights by these paths.
        """
        named: dict[str, tf.Variable] = {}
        for attribute in _NETWORKS:
            for i, weight in enumerate(getattr(self, attribute).weights):
                named[f"{attribute}/{i}/{_leaf_name(weight)}"] = weight
        for group in _GROUPS:
            for column, value in getattr(self, group).items():
                for i, weight in enumerate(value.weights):
                    named[f"{group}/{column}/{i}/{_leaf_name(weight)}"] = weight
        return named

    def to_dict(self) -> dict:
        """The saved form, plain values: {"config": the configuration, its record as a dict; "weights": the list}.

        The weights are those of ``get_weights``, in its order. The record is stored as its
        dict form, as the model container's loader rebuilds no record object.
        """
        config = self.get_config()
        config["engine_config"] = dataclasses.asdict(self.config)
        config["categorical_gaps_as_learned"] = self.categorical_gaps_as_learned
        return {"config": config, "weights": self.get_weights()}

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> DeepStateSpaceModel:
        """Rebuild a trained engine: construct it, build it and set the saved weights.

        Args:
            d: {"config", "weights"} as :meth:`to_dict` writes it: the weights a list in the
                order of ``get_weights``, or (saved forms of earlier versions) a dict by the
                paths of :meth:`named_weights`.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            KeyError: "config", "weights" or "engine_config" is missing.
            ValueError: the saved weights are more or fewer than the engine's, lack a weight
                of the engine or hold one it does not have, or one's shape differs.
        """
        config = d["config"]
        weights = d["weights"]
        if type(weights) not in (list, dict):
            raise argument_type_error("weights", "list or dict", weights)
        engine = cls.from_config(config)
        # Saved forms without the entry come from engines that fed a drawn categorical gap back as its class.
        engine.categorical_gaps_as_learned = bool(config.get("categorical_gaps_as_learned", False))
        record = _config_object(config["engine_config"])
        engine.build([record.batch_size, config.get("window_length", record.max_time_steps), None])
        if isinstance(weights, dict):
            engine._set_named_weights(weights)
            return engine
        variables = engine.weights
        if len(weights) != len(variables):
            raise ValueError(
                "The saved weights do not fit the rebuilt engine: %d saved, the engine has %d"
                % (len(weights), len(variables))
            )
        for i, (value, variable) in enumerate(zip(weights, variables, strict=True)):
            value = np.asarray(value)
            if tuple(value.shape) != tuple(variable.shape):
                raise ValueError(
                    "The saved weight %d (%s) has shape %s; the engine's has %s"
                    % (i, _leaf_name(variable), tuple(value.shape), tuple(variable.shape))
                )
        engine.set_weights(weights)
        return engine

    def _set_named_weights(self, weights: dict) -> None:
        named = self.named_weights()
        missing = sorted(set(named) - set(weights))
        surplus = sorted(set(weights) - set(named))
        if missing or surplus:
            raise ValueError(
                "The saved weights do not fit the rebuilt engine: missing %s; not in the engine %s"
                % (missing[:10], surplus[:10])
            )
        for path, variable in named.items():
            value = np.asarray(weights[path])
            if tuple(value.shape) != tuple(variable.shape):
                raise ValueError(
                    "The saved weight %r has shape %s; the engine's has %s"
                    % (path, tuple(value.shape), tuple(variable.shape))
                )
            variable.assign(value)


def _stable_seed(seed: Any) -> int:
    """A seed for a generator from any value: equal texts give equal seeds in every process."""
    digest = hashlib.sha256(str(seed).encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "little")


class Cluster:
    """k-means clusters of the distinct values of a key column, described by per-value feature means.

    Args:
        idx: The key column.
        features: The numeric feature columns; the key column itself is left out.
        codes: The most clusters (fewer when there are fewer distinct keys).
        seed: Seed of the cluster's own random generator (k-means start, unseeded draws).

    Attributes:
        book: The codebook (clusters x features, whitened scale), None until fitted.
        custmap: Key value -> cluster code, None until fitted.
        catmap: Cluster code -> key values of that cluster (ascending), None until fitted.
    """

    @typechecked
    def __init__(self, idx: Any, features: Any, codes: int = 50, seed: int | None = None) -> None:
        check_scalar(codes, "codes", min_value=1)
        self.idx = idx
        self.features = [feature for feature in features if feature != idx]
        self.codes = codes
        self.book: np.ndarray | None = None
        self.custmap: dict | None = None
        self.catmap: dict | None = None
        self._fitted = False
        self._rng = np.random.default_rng(seed)

    def fit(self, df: pd.DataFrame) -> Cluster:
        """Cluster the key values of ``df`` by their feature means; a fitted cluster returns at once.

        Raises:
            ValueError: there is no feature, no key value, or a feature has no value at all.
            KeyError: a column is missing from ``df``.
        """
        if self._fitted:
            return self
        if not self.features:
            raise ValueError(
                f"Column '{self.idx}' cannot be clustered: the table has no complete float64 feature column "
                "to describe its values by."
            )
        means = df[[self.idx, *self.features]].groupby(self.idx, sort=True).mean()
        if len(means) == 0:
            raise ValueError(f"Column '{self.idx}' cannot be clustered: it holds no value.")
        complete = means.dropna()
        means = means.fillna(complete.mean() if len(complete) else means.mean())
        if means.isna().any().any():
            raise ValueError(f"Column '{self.idx}' cannot be clustered: a feature has no value for any key.")
        obs = cluster.whiten(means.to_numpy(dtype=np.float64))
        k = min(self.codes, len(means))
        self.book, _ = cluster.kmeans(obs, k, rng=self._rng)
        assigned, _ = cluster.vq(obs, self.book)
        keys = means.index.tolist()
        self.custmap = {key: int(code) for key, code in zip(keys, assigned, strict=True)}
        self.catmap = {}
        for key, code in self.custmap.items():
            self.catmap.setdefault(code, []).append(key)
        self._fitted = True
        return self

    def transform(self, df: pd.DataFrame) -> pd.DataFrame:
        """A copy of ``df`` whose key column holds the cluster codes (missing for unknown keys); ``df`` is kept."""
        if not self._fitted:
            raise ValueError(f"The cluster of column '{self.idx}' is not fitted.")
        df = df.copy()
        df[self.idx] = df[self.idx].map(self.custmap).astype("Int64")
        return df

    def _code(self, x: Any) -> int:
        """The cluster code nearest to ``x`` among the codes that hold key values."""
        codes = np.fromiter(self.catmap, dtype=np.int64)
        return int(codes[np.argmin(np.abs(codes - float(x)))])

    def sample(self, x: Any, seed: Any = None) -> Any:
        """A key value drawn from cluster ``x``; a missing ``x`` comes back as it is.

        With a ``seed`` the draw comes from a generator seeded by a stable digest of it, so
        equal seeds and codes give equal values; nothing process-wide is reseeded. A code
        without key values gives a value of the nearest code that has some.

        Raises:
            ValueError: the cluster is not fitted.
        """
        if x is None or (not isinstance(x, str) and pd.isna(x)):
            return x
        if not self._fitted:
            raise ValueError(f"The cluster of column '{self.idx}' is not fitted.")
        members = self.catmap[self._code(x)]
        rng = self._rng if seed is None else np.random.default_rng(_stable_seed(seed))
        return members[int(rng.integers(len(members)))]

    def to_dict(self) -> dict:
        """The plain saved form: key column, features, codes and the fitted maps."""
        return {
            "idx": self.idx,
            "features": list(self.features),
            "codes": self.codes,
            "book": None if self.book is None else np.asarray(self.book),
            "custmap": None if self.custmap is None else [list(self.custmap), list(self.custmap.values())],
            "fitted": self._fitted,
        }

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> Cluster:
        """Rebuild a cluster from :meth:`to_dict`'s form.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            KeyError: an entry is missing.
        """
        obj = cls(d["idx"], d["features"], codes=d["codes"])
        obj.book = d["book"]
        if d["custmap"] is not None:
            keys, codes = d["custmap"]
            obj.custmap = {key: int(code) for key, code in zip(keys, codes, strict=True)}
            obj.catmap = {}
            for key, code in obj.custmap.items():
                obj.catmap.setdefault(code, []).append(key)
        obj._fitted = bool(d["fitted"])
        return obj
