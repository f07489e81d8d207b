"""The variational engine of the single-table synthesizer.

:class:`VastmereEngine` is a variational autoencoder over the value layers of a table
(a :class:`~fabrikon.common.values.DataFrameValue`)::

    inputs --values--> embedding --input projection--> encoder --Gaussian head--> (mean, stddev)
    z = mean + stddev * noise --decoder--> hidden --output projection--> per-column outputs

Tensors travel as (rows, 1, features): the networks normalise over a time axis that is
always 1 here. The loss of a row is the sum of the value layers' own per-column losses
-- the cross-entropy of a categorical column, and the squared error of a scaled
continuous column read as a Gaussian negative log-likelihood whose scale the engine
learns per column (so that no column's fit is traded for the code at a fixed, guessed
noise level) -- plus the KL divergence of the row's code from the standard normal
prior, weighted by ``beta`` and warmed up linearly over the first ``kl_warmup_steps``
training steps, plus an optional caller-supplied loss and an L2 penalty on the weights.

The training step is a compiled Keras ``train_step``; with a differentially private
optimizer (TensorFlow Privacy) it hands the optimizer the per-row loss vector, from
which the optimizer clips and noises per-microbatch gradients. The logged
"total_loss", which early stopping and the learning-rate schedule watch, weighs the KL
term fully from the first step, so that epochs during the warm-up compare on the same
scale as those after it.

Missing numbers (NaN) of continuous columns are fed as 0 and take no part in the loss:
the missing-value indicator columns carry where they are.

Sampling draws codes from the prior and decodes them in a compiled function; the
column values are drawn from the decoded outputs (numbers with their learned noise,
categories from their probabilities), jointly for the columns bound by association
rules. Codes drawn between the codes of the training rows decode to numbers pulled
toward the middle of their column, so every drawn continuous number is mapped to the
mean and spread its column has in the training rows (on its scaled form; moving
averages over the training steps, measured against a large draw after training; none
after private training). The saved form is ``{"config", "weights"}``: the engine
settings, the table value's config, and the encoder's and decoder's class names (found
again among the classes of the network registry) and configs; a file saved before the
map was kept gets none.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import tensorflow as tf

from fabrikon.common.encodings import VariationalEncoding
from fabrikon.common.generative.generative import Generative
from fabrikon.common.module import module_registry, tensorflow_name_scoped
from fabrikon.common.transformations import BatchNorm, DenseTransformation, Transformation
from fabrikon.common.values import ContinuousValue, DataFrameValue, DateValue
from fabrikon.util.registry import UnknownClassError
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_scalar, check_type, typechecked

__all__ = ["VastmereEngine", "UnknownNetworkClassError"]

#: Variances of the latent code are floored at this in the KL term.
_MIN_VARIANCE = 1e-6

#: Weight of the earlier steps in the moving averages of the training numbers' mean and variance.
_MOMENTUM = 0.99

#: Codes drawn to measure the synthetic numbers' spread after training.
_CALIBRATION_DRAWS = 20_000

#: Bounds of the learned noise scale of a continuous column (on its scaled form).
_MIN_LOG_SCALE = float(np.log(1e-2))
_MAX_LOG_SCALE = float(np.log(10.0))


class UnknownNetworkClassError(UnknownClassError, KeyError):
    """A saved engine names an encoder or decoder class that the network registry does not hold."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _is_private(optimizer: Any) -> bool:
    # TensorFlow Privacy's Keras optimizers are classes made on the fly around a Keras
    # optimizer; what they share is the DP query they clip and noise gradients with.
    return hasattr(optimizer, "_dp_sum_query")


def _column(x: tf.Tensor, rows: tf.Tensor) -> tf.Tensor:
    """``x`` (one number per row) as a (rows, 1) column."""
    if x.shape.rank == 2 and x.shape[1] == 1:
        return x
    return tf.reshape(x, shape=(rows, 1))


def _network_classes() -> dict[str, type]:
    return {cls.__name__: cls for cls in module_registry.values() if isinstance(cls, type)}


def _network_form(network: Any, argument: str) -> dict:
    classes = _network_classes()
    if classes.get(type(network).__name__) is not type(network):
        raise TypeError(
            "Argument '%s' must be a network of the network registry to be saved; got %.200s"
            % (argument, type(network).__name__)
        )
    return {"class_name": type(network).__name__, "config": network.get_config()}


def _network_from_form(form: dict, argument: str) -> Any:
    classes = _network_classes()
    class_name = form["class_name"]
    if class_name not in classes:
        raise UnknownNetworkClassError(
            "Unknown network class %.200r in the saved %s; expected one of: %s"
            % (class_name, argument, ", ".join(sorted(classes)))
        )
    return classes[class_name](**form["config"])


def _network_width(network: Any, attribute: str, argument: str) -> int:
    width = getattr(network, attribute, None)
    if type(width) is not int or width < 1:
        raise argument_value_error(argument, "be a network with a positive integer '%s'" % attribute, width)
    return width


def _traced_once_per_engine(function: Any) -> Any:
    # Every engine traces its own sampling functions once (their input signature is fixed).
    # TensorFlow counts traces by code object, across engines, and would warn about
    # "frequent retracing" once a process has built a few synthesizers; that is not a fault.
    function._omit_frequent_tracing_warning = True
    return function


class _EngineLosses:
    """The engine's loss read-out: ``compute_loss(xs)`` gives the named losses of a feed dict."""

    __slots__ = ("_engine",)

    def __init__(self, engine: VastmereEngine) -> None:
        self._engine = engine

    def compute_loss(self, xs: dict) -> dict:
        """The losses of the rows of ``xs`` (value and child-value names to tensors of shape rows by 1).

        Returns:
            Scalar tensors, means over the rows: each value's loss under its name followed by
            "-loss", then "reconstruction_loss", "kl_loss", "regularization_loss",
            "custom_loss" (only while a custom loss is set) and "total_loss". The networks run
            in inference mode; the code is drawn as in training, so the figures are estimates.

        Raises:
            TypeError: ``xs`` is not exactly a ``dict``.
            KeyError: an input of a value is missing.
        """
        check_type(xs, "xs", dict)
        _, losses = self._engine._row_losses(self._engine._as_tensors(xs), training=False)
        return losses


class VastmereEngine(Generative):
    """A variational autoencoder over the value layers of a table.

    Args:
        name: the model name.
        df_value: the value layers of the columns the engine learns.
        encoder: a network (a layer mapping (..., ``input_size``) to (..., ``output_size``))
            applied to the input embedding, projected first to the encoder's ``input_size``.
        decoder: a network whose ``input_size`` is the width of the latent code; its output is
            projected to the values' output width.
        beta: weight of the KL term.
        kl_warmup_steps: training steps over which the KL weight rises linearly from 0 to
            ``beta``; 0 applies ``beta`` from the first step.
        l2_regularization: factor of the squared L2 norm of the weights added to the loss.
        learn_output_scale: learn a noise scale per continuous value (the scale of its
            Gaussian likelihood) and add that noise to sampled numbers; false keeps the plain
            squared error and samples the decoded numbers as they are.

    Attributes:
        df_value, encoder, decoder: as given.
        latent_size: width of the latent code (the decoder's ``input_size``).
        encoding: the Gaussian head from the encoder's output to the code's mean and
            standard deviation.
        output_log_scale: the learned log noise scales of the continuous values, in value
            order (kept between log 0.01 and log 10).
        data_mean, data_variance: the mean and variance of every continuous value's present
            training numbers on their scaled form (moving averages over the training steps).
        output_shift, output_gain: the affine map, per continuous value, that gives the
            synthetic numbers those; 0 and 1 until measured after training (and with a
            private optimizer, whose training releases no such figures).
        epsilon: the differential-privacy budget spent by training (set by the privacy
            callback), or None.

    Raises:
        TypeError: ``name`` is not exactly a ``str``, ``df_value`` is not a
            ``DataFrameValue``, or ``beta``, ``kl_warmup_steps``, ``l2_regularization`` or
            ``learn_output_scale`` is not exactly of its type.
        ValueError: a network has no positive integer width, or ``beta``,
            ``kl_warmup_steps`` or ``l2_regularization`` is negative.
    """

    def __init__(
        self,
        name: str,
        df_value: DataFrameValue,
        encoder: Transformation,
        decoder: Transformation,
        beta: float = 1.0,
        kl_warmup_steps: int = 1000,
        l2_regularization: float = 1e-6,
        learn_output_scale: bool = True,
    ) -> None:
        if not isinstance(df_value, DataFrameValue):
            raise argument_type_error("df_value", "DataFrameValue", df_value)
        check_type(beta, "beta", float)
        check_type(kl_warmup_steps, "kl_warmup_steps", int)
        check_type(l2_regularization, "l2_regularization", float)
        check_type(learn_output_scale, "learn_output_scale", bool)
        for argument, number in (
            ("beta", beta),
            ("kl_warmup_steps", kl_warmup_steps),
            ("l2_regularization", l2_regularization),
        ):
            check_scalar(number, argument, min_value=0)
        encoder_input = _network_width(encoder, "input_size", "encoder")
        encoder_output = _network_width(encoder, "output_size", "encoder")
        latent_size = _network_width(decoder, "input_size", "decoder")
        decoder_output = _network_width(decoder, "output_size", "decoder")
        super().__init__(name=name, df_value=df_value)
        self.beta = beta
        self.kl_warmup_steps = kl_warmup_steps
        self.l2_regularization = l2_regularization
        self.learn_output_scale = learn_output_scale
        self.latent_size = latent_size
        self.input_projection = DenseTransformation(
            name="input-projection",
            input_size=df_value.learned_input_size(),
            output_size=encoder_input,
            corrander=False,
            activation="none",
        )
        self.encoder = encoder
        self.encoding = VariationalEncoding(input_size=encoder_output, encoding_size=latent_size, beta=beta)
        self.decoder = decoder
        self.output_projection = DenseTransformation(
            name="output-projection",
            input_size=decoder_output,
            output_size=df_value.learned_output_size(),
            corrander=False,
            activation="none",
        )
        # One noise scale per continuous value (its number), log-parametrised: the value's
        # squared error becomes a Gaussian likelihood of that scale, and sampling adds the noise.
        scaled = self._scaled_values() if learn_output_scale else []
        object.__setattr__(self, "_scaled_keys", [key for key, _ in scaled])
        self.output_log_scale = self.add_weight(
            name="output_log_scale",
            shape=(len(scaled),),
            dtype=tf.float32,
            initializer="zeros",
            trainable=True,
        )
        # The spread of every continuous column on its scaled form, in the training rows
        # (moving averages of the mean and variance of its present values) and in the
        # synthetic draws: synthesis maps every drawn number through the affine map that
        # gives the draws the data's mean and spread. The draws' spread falls short when the
        # decoder's outputs are pulled toward the middle between the codes it learned; the
        # map is measured again on a large draw after training ("calibration_due").
        num_scaled = len(scaled)
        self.data_mean = self.add_weight(
            name="data_mean", shape=(num_scaled,), dtype=tf.float32, initializer="zeros", trainable=False
        )
        self.data_variance = self.add_weight(
            name="data_variance", shape=(num_scaled,), dtype=tf.float32, initializer="ones", trainable=False
        )
        self.output_shift = self.add_weight(
            name="output_shift", shape=(num_scaled,), dtype=tf.float32, initializer="zeros", trainable=False
        )
        self.output_gain = self.add_weight(
            name="output_gain", shape=(num_scaled,), dtype=tf.float32, initializer="ones", trainable=False
        )
        self.calibration_due = tf.Variable(False, dtype=tf.bool, trainable=False, name="calibration_due")
        # Training steps taken, for the KL warm-up; saved with the weights, so a loaded
        # engine continues where it stopped.
        self.training_steps = tf.Variable(0, dtype=tf.int64, trainable=False, name="training_steps")
        self.total_loss_tracker = tf.keras.metrics.Mean(name="total_loss")
        self.reconstruction_loss_tracker = tf.keras.metrics.Mean(name="reconstruction_loss")
        self.kl_loss_tracker = tf.keras.metrics.Mean(name="kl_loss")
        self.regularization_loss_tracker = tf.keras.metrics.Mean(name="regularization_loss")
        self.custom_loss_tracker = tf.keras.metrics.Mean(name="custom_loss")
        self.epsilon = None
        # Plain Python state, kept out of Keras' attribute tracking.
        object.__setattr__(self, "_custom_loss_fn", None)
        object.__setattr__(self, "_custom_loss_weight", 1.0)
        object.__setattr__(self, "_generate_fn", None)
        object.__setattr__(self, "_decode_fn", None)
        # Every variable exists now; nothing is built on the first call.
        self.built = True

    def _scaled_values(self) -> list[tuple[str, Any]]:
        """(key, value) of every value whose output is one number with a squared-error loss."""
        return [
            (key, value)
            for key, value in self.df_value.items()
            if isinstance(value, (ContinuousValue, DateValue)) and value.learned_output_size() == 1
        ]

    def _value_weight(self, value: Any) -> float:
        return float(value.date.weight if isinstance(value, DateValue) else value.weight)

    def _output_scales(self) -> tf.Tensor:
        """The noise scale of every position of the network output: the learned scale or 0."""
        scales = tf.exp(tf.clip_by_value(self.output_log_scale, _MIN_LOG_SCALE, _MAX_LOG_SCALE))
        pieces = []
        for key, value in self.df_value.items():
            if key in self._scaled_keys:
                pieces.append(scales[self._scaled_keys.index(key)][None])
            else:
                pieces.append(tf.zeros((value.learned_output_size(),), dtype=tf.float32))
        return tf.concat(pieces, axis=0) if pieces else tf.zeros((0,), dtype=tf.float32)

    def _with_noise(self, y: tf.Tensor) -> tf.Tensor:
        if not self._scaled_keys:
            return y
        return y + self._output_scales() * tf.random.normal(shape=tf.shape(y), dtype=tf.float32)

    # Losses.

    @property
    def ml_full(self) -> _EngineLosses:
        """The loss read-out: ``ml_full.compute_loss(xs)`` gives the named losses of a feed dict."""
        return _EngineLosses(self)

    def set_custom_loss(self, custom_loss_fn: Callable[..., Any] | None, custom_loss_weight: float = 1.0) -> None:
        """Add ``custom_loss_weight`` times ``custom_loss_fn`` to the training loss; None adds nothing.

        The callable is called with a batch's input dict, the output dict (each value's
        slice of the network output by value name: logits for categorical values) and
        ``df_value``; it returns one loss per row (or a scalar).

        Raises:
            TypeError: ``custom_loss_fn`` is neither callable nor None, or ``custom_loss_weight``
                is not exactly a ``float``.
        """
        if custom_loss_fn is not None and not callable(custom_loss_fn):
            raise argument_type_error("custom_loss_fn", "callable or None", custom_loss_fn)
        check_type(custom_loss_weight, "custom_loss_weight", float)
        object.__setattr__(self, "_custom_loss_fn", custom_loss_fn)
        object.__setattr__(self, "_custom_loss_weight", custom_loss_weight)
        # The compiled training step holds the loss it was traced with.
        self.train_function = None

    def _kl_weight(self) -> tf.Tensor:
        beta = tf.constant(self.beta, dtype=tf.float32)
        if self.kl_warmup_steps == 0:
            return beta
        progress = tf.cast(self.training_steps, tf.float32) / float(self.kl_warmup_steps)
        return beta * tf.minimum(progress, 1.0)

    def _regularization_variables(self) -> list[tf.Variable]:
        variables: list[tf.Variable] = []
        for value in self.df_value.values():
            variables.extend(value.regularization_losses)
        for layer in (self.input_projection, self.encoder, self.encoding, self.decoder, self.output_projection):
            variables.extend(layer.regularization_losses)
        return variables

    def _clean_inputs(self, xs: dict) -> tuple[dict, dict]:
        """Inputs with missing numbers set to 0, and the presence masks of those values' losses."""
        cleaned = dict(xs)
        masks = {}
        for key in self.df_value:
            x = xs.get(key)
            if isinstance(x, tf.Tensor) and x.dtype.is_floating:
                present = tf.math.is_finite(x)
                cleaned[key] = tf.where(present, x, tf.zeros_like(x))
                masks[key + "-loss"] = tf.cast(present, tf.float32)
        return cleaned, masks

    def _encode(self, xs: dict, training: bool) -> tuple[tf.Tensor, tf.Tensor]:
        embedding = self.df_value.unify_inputs(xs)
        hidden = self.encoder(self.input_projection(embedding), training=training)
        mean, stddev = self.encoding(hidden)
        return mean, stddev

    def _decode_logits(self, z: tf.Tensor, training: bool) -> tf.Tensor:
        return self.output_projection(self.decoder(z, training=training))

    def _outputs_by_value(self, y: tf.Tensor) -> dict:
        sizes = [value.learned_output_size() for value in self.df_value.values()]
        return dict(zip(self.df_value.keys(), tf.split(y, num_or_size_splits=sizes, axis=-1)))

    def _moving_weight(self) -> tf.Tensor:
        """The weight of the earlier steps in a moving average: a plain mean over the first steps."""
        steps = tf.cast(self.training_steps, tf.float32)
        return tf.minimum(_MOMENTUM, steps / (steps + 1.0))

    def _track_data(self, xs: dict, masks: dict) -> None:
        """Move the continuous columns' mean and variance toward those of a training batch's present values."""
        for index, key in enumerate(self._scaled_keys):
            if not isinstance(self.df_value[key], ContinuousValue):
                continue  # a date keeps its draws as decoded
            x = tf.reshape(tf.cast(xs[key], tf.float32), shape=(-1,))
            present = tf.reshape(masks.get(key + "-loss", tf.ones_like(x)), shape=(-1,))
            count = tf.reduce_sum(present)
            mean = tf.reduce_sum(x * present) / tf.maximum(count, 1.0)
            variance = tf.reduce_sum(tf.square(x - mean) * present) / tf.maximum(count, 1.0)
            keep = tf.where(count > 1.0, self._moving_weight(), 1.0)
            for variable, value in ((self.data_mean, mean), (self.data_variance, variance)):
                updated = keep * variable[index] + (1.0 - keep) * tf.stop_gradient(value)
                variable.assign(tf.tensor_scatter_nd_update(variable, [[index]], updated[None]))
        self.calibration_due.assign(True)

    def _calibrate(self) -> None:
        """Measure the draws' mean and spread per continuous column and set the map to the data's."""
        if not self._scaled_keys or not bool(self.calibration_due.numpy()):
            return
        y = self._compiled_decode()(self._draw_codes(tf.constant(_CALIBRATION_DRAWS, dtype=tf.int64)))
        y = tf.reshape(y, shape=(_CALIBRATION_DRAWS, -1))
        positions = self._output_positions()
        shift, gain = self.output_shift.numpy(), self.output_gain.numpy()
        data_mean, data_sd = self.data_mean.numpy(), np.sqrt(np.maximum(self.data_variance.numpy(), 0.0))
        for index, key in enumerate(self._scaled_keys):
            if not isinstance(self.df_value[key], ContinuousValue):
                continue
            drawn = y[:, positions[key]].numpy().astype(np.float64)
            spread = float(drawn.std())
            gain[index] = data_sd[index] / spread if spread > 0 else 1.0
            shift[index] = data_mean[index] - gain[index] * float(drawn.mean())
        self.output_shift.assign(shift)
        self.output_gain.assign(gain)
        self.calibration_due.assign(False)

    def _output_positions(self) -> dict:
        positions, start = {}, 0
        for key, value in self.df_value.items():
            positions[key] = start
            start += value.learned_output_size()
        return positions

    def _calibrated(self, y: tf.Tensor) -> tf.Tensor:
        """Drawn outputs with every continuous column's numbers mapped to the data's mean and spread."""
        if not self._scaled_keys:
            return y
        shifts, gains = [], []
        for key, value in self.df_value.items():
            width = value.learned_output_size()
            if key in self._scaled_keys:
                index = self._scaled_keys.index(key)
                shifts.append(self.output_shift[index][None])
                gains.append(self.output_gain[index][None])
            else:
                shifts.append(tf.zeros((width,), dtype=tf.float32))
                gains.append(tf.ones((width,), dtype=tf.float32))
        return tf.concat(shifts, axis=0) + tf.concat(gains, axis=0) * y

    def _draw_codes(self, n: tf.Tensor) -> tf.Tensor:
        """``n`` codes (n by 1 by latent size) from the prior."""
        return tf.random.normal(shape=tf.stack([n, 1, self.latent_size]), dtype=tf.float32)

    def _loss_matrix(self, losses: dict, masks: dict, rows: tf.Tensor) -> tuple[list[str], tf.Tensor]:
        """The values' losses side by side: their names, and a (rows, values) matrix of per-row losses.

        A value's loss comes per row (rows, 1), with more numbers per row (summed), or, from
        a value that reduces, as a scalar (the same for every row). The columns of the scaled
        values become their Gaussian negative log-likelihoods, and the losses of missing
        numbers are masked out, for all columns at once.
        """
        names = list(losses)
        columns = []
        for loss in losses.values():
            loss = tf.cast(loss, tf.float32)
            if not loss.shape.rank:
                loss = loss + tf.zeros(shape=(rows, 1), dtype=tf.float32)
            elif loss.shape.rank != 2 or loss.shape[1] != 1:
                loss = tf.reduce_sum(tf.reshape(loss, shape=(rows, -1)), axis=1, keepdims=True)
            columns.append(loss)
        if not columns:
            return names, tf.zeros(shape=(rows, 0), dtype=tf.float32)
        matrix = tf.concat(columns, axis=1)
        keys = [name[: -len("-loss")] for name in names]
        scaled = [key in self._scaled_keys for key in keys]
        if any(scaled):
            # weight * squared error -> weight * Gaussian negative log-likelihood of the learned scale.
            log_scales = tf.clip_by_value(self.output_log_scale, _MIN_LOG_SCALE, _MAX_LOG_SCALE)
            unscaled = len(self._scaled_keys)  # the index of a log scale of 0 for the other columns
            index = [self._scaled_keys.index(key) if is_scaled else unscaled for key, is_scaled in zip(keys, scaled)]
            log_scale = tf.gather(tf.concat([log_scales, tf.zeros((1,), dtype=tf.float32)], axis=0), index)
            weights = [
                self._value_weight(self.df_value[key]) if is_scaled else 0.0 for key, is_scaled in zip(keys, scaled)
            ]
            divisor = tf.where(tf.constant(scaled), 2.0 * tf.exp(2.0 * log_scale), 1.0)
            matrix = matrix / divisor + tf.constant(weights, dtype=tf.float32) * log_scale
        if any(name in masks for name in names):
            present = tf.ones(shape=(rows, 1), dtype=tf.float32)
            matrix = matrix * tf.concat(
                [_column(masks[name], rows) if name in masks else present for name in names], axis=1
            )
        return names, matrix

    def _row_losses(self, xs: dict, training: bool) -> tuple[tf.Tensor, dict]:
        """The per-row objective (rows,) that training minimises, and the named losses (means over the rows)."""
        xs, masks = self._clean_inputs(xs)
        mean, stddev = self._encode(xs, training=training)
        if training and not _is_private(self.optimizer):
            self._track_data(xs, masks)
        z = mean + stddev * tf.random.normal(shape=tf.shape(stddev), dtype=tf.float32)
        y = self._decode_logits(z, training=training)
        rows = tf.shape(mean)[0]

        names, losses = self._loss_matrix(self.df_value.loss(y=y, inputs=xs), masks, rows)
        named: dict[str, tf.Tensor] = dict(zip(names, tf.unstack(tf.reduce_mean(losses, axis=0), num=len(names))))
        reconstruction = tf.reduce_sum(losses, axis=1)

        variance = tf.maximum(tf.square(stddev), _MIN_VARIANCE)
        kl_terms = tf.square(mean) + variance - 1.0 - tf.math.log(variance)
        kl = 0.5 * tf.reduce_sum(tf.reshape(kl_terms, shape=(rows, -1)), axis=1)

        regularization = tf.constant(0.0, dtype=tf.float32)
        if self.l2_regularization > 0:
            variables = self._regularization_variables()
            if variables:
                # l2_loss is half the sum of squares, in one operation.
                regularization = 2.0 * self.l2_regularization * tf.add_n([tf.nn.l2_loss(v) for v in variables])
        rest = reconstruction + regularization

        named["reconstruction_loss"] = tf.reduce_mean(reconstruction)
        named["kl_loss"] = tf.reduce_mean(kl)
        named["regularization_loss"] = regularization
        if self._custom_loss_fn is not None:
            custom = tf.cast(self._custom_loss_fn(xs, self._outputs_by_value(y), self.df_value), tf.float32)
            custom = tf.reshape(custom, shape=(rows,)) if custom.shape.rank else custom + tf.zeros((rows,))
            rest = rest + self._custom_loss_weight * custom
            named["custom_loss"] = tf.reduce_mean(custom)
        # The reported total weighs the KL term fully, so that epochs compare on one scale
        # while the weight warms up; the gradient follows the warmed-up objective.
        named["total_loss"] = tf.reduce_mean(rest + self.beta * kl)
        return rest + self._kl_weight() * kl, named

    # Training.

    def compile(self, optimizer: Any = "rmsprop", jit_compile: Any = None, **kwargs: Any) -> None:
        """Keras ``compile`` with the optimizer the engine trains with.

        Raises:
            ValueError: the optimizer is differentially private and a network normalises its
                batches (normalising mixes the rows, so per-row gradients would not be private).
        """
        if _is_private(optimizer):
            normalising = [layer.name for layer in self._flatten_layers() if isinstance(layer, BatchNorm)]
            if normalising:
                raise ValueError(
                    "Differentially private training needs networks without batch normalisation "
                    "(corrander false); the engine holds %s" % ", ".join(sorted(set(normalising)))
                )
        super().compile(optimizer=optimizer, jit_compile=jit_compile, **kwargs)
        self._build_optimizer()

    def _build_optimizer(self) -> None:
        """Create the optimizer's slots for the engine's variables now, before the first step.

        A training function that creates variables on its first call is traced a second
        time; with the slots in place the step is traced once.
        """
        optimizer = self.optimizer
        variables = self.get_trainable_variables()
        if hasattr(optimizer, "_create_all_weights"):  # the optimizers of the legacy interface (private ones)
            with tf.init_scope():
                optimizer._create_all_weights(variables)
        elif hasattr(optimizer, "build"):
            optimizer.build(variables)

    def _train_on(self, xs: dict) -> dict:
        with tf.GradientTape() as tape:
            per_row, named = self._row_losses(xs, training=True)
            # A private optimizer clips per-row (per-microbatch) gradients: it needs the
            # unreduced losses. Any other optimizer takes their mean.
            loss = per_row if _is_private(self.optimizer) else tf.reduce_mean(per_row)
        self.optimizer.minimize(loss, self.get_trainable_variables(), tape=tape)
        self.training_steps.assign_add(1)
        return named

    def train_step(self, data: Any) -> dict:
        """One compiled training step on a batch (a dict of column tensors); returns the running losses."""
        xs = data[0] if isinstance(data, tuple) else data
        named = self._train_on(dict(xs))
        self.total_loss_tracker.update_state(named["total_loss"])
        self.reconstruction_loss_tracker.update_state(named["reconstruction_loss"])
        self.kl_loss_tracker.update_state(named["kl_loss"])
        self.regularization_loss_tracker.update_state(named["regularization_loss"])
        logs = {
            "total_loss": self.total_loss_tracker.result(),
            "reconstruction_loss": self.reconstruction_loss_tracker.result(),
            "kl_loss": self.kl_loss_tracker.result(),
            "regularization_loss": self.regularization_loss_tracker.result(),
        }
        if "custom_loss" in named:
            self.custom_loss_tracker.update_state(named["custom_loss"])
            logs["custom_loss"] = self.custom_loss_tracker.result()
        for key, value in self.df_value.items():
            loss_name = key + "-loss"
            metric = getattr(value, "loss_metric", None)
            if metric is not None and loss_name in named:
                metric.update_state(named[loss_name])
                logs[loss_name] = metric.result()
        return logs

    @tensorflow_name_scoped
    @typechecked
    def learn(self, xs: dict) -> tuple[dict[str, tf.Tensor], Any]:
        """One training step on ``xs`` (column name -> tensor of shape batch by 1) with the compiled optimizer.

        Returns:
            The named losses of the step (before the update) and the optimizer's step count.

        Raises:
            TypeError: ``xs`` is not exactly a ``dict``.
            RuntimeError: the engine is not compiled.
        """
        if self.optimizer is None:
            raise RuntimeError("The engine %r must be compiled with an optimizer before it learns" % self.name)
        named = self._train_on(self._as_tensors(xs))
        return named, self.optimizer.iterations

    # Encoding, decoding and sampling.

    @staticmethod
    def _as_tensors(xs: dict) -> dict:
        return {key: tf.convert_to_tensor(x) if not isinstance(x, (list, tuple)) else x for key, x in xs.items()}

    def encode(self, xs: dict) -> tuple[tf.Tensor, tf.Tensor]:
        """The latent codes of the rows of ``xs``: (means, standard deviations), each rows by 1 by latent size.

        Raises:
            TypeError: ``xs`` is not exactly a ``dict``.
            KeyError: an input of a value is missing.
        """
        check_type(xs, "xs", dict)
        cleaned, _ = self._clean_inputs(self._as_tensors(xs))
        return self._encode(cleaned, training=False)

    def call(self, inputs: dict, training: Any = None, deterministic: bool = False) -> dict:
        """Reconstruct the rows of ``inputs`` (column name -> tensor of shape rows by 1).

        With ``deterministic`` the code is the mean, every categorical value takes its most
        likely category and every continuous value its decoded number; otherwise the code is
        drawn and the values are sampled (numbers with their learned noise).

        Returns:
            Output column name -> one-dimensional tensor of one value per row.
        """
        check_type(inputs, "inputs", dict)
        cleaned, _ = self._clean_inputs(self._as_tensors(inputs))
        mean, stddev = self._encode(cleaned, training=False)
        z = mean if deterministic else mean + stddev * tf.random.normal(shape=tf.shape(stddev))
        y = self._decode_logits(z, training=False)
        if not deterministic:
            y = self._with_noise(y)
        return self.df_value.output_tensors(y, sample=not deterministic)

    def _compiled_decode(self) -> Callable[[tf.Tensor], tf.Tensor]:
        """The compiled draw of network outputs for codes: decoded, with the continuous values' noise."""
        if self._decode_fn is None:
            function = tf.function(
                lambda z: self._with_noise(self._decode_logits(z, training=False)),
                input_signature=[tf.TensorSpec(shape=(None, 1, self.latent_size), dtype=tf.float32)],
            )
            object.__setattr__(self, "_decode_fn", _traced_once_per_engine(function))
        return self._decode_fn

    def _compiled_generate(self) -> Callable[[tf.Tensor], dict]:
        if self._generate_fn is None:

            def generate(n: tf.Tensor) -> dict:
                z = self._draw_codes(n)
                y = self._calibrated(self._with_noise(self._decode_logits(z, training=False)))
                return self.df_value.output_tensors(y, sample=True)

            function = tf.function(generate, input_signature=[tf.TensorSpec(shape=(), dtype=tf.int64)])
            object.__setattr__(self, "_generate_fn", _traced_once_per_engine(function))
        return self._generate_fn

    def decode(self, z: Any) -> dict:
        """Output column values decoded from latent codes ``z`` (rows by 1 by latent size), sampled as in synthesis.

        Returns:
            Output column name -> one-dimensional tensor of one value per row of codes.

        Raises:
            ValueError: ``z`` does not have the shape rows by 1 by latent size.
        """
        z = tf.cast(tf.convert_to_tensor(z), tf.float32)
        if z.shape.rank != 3 or z.shape[1] != 1 or z.shape[2] != self.latent_size:
            raise argument_value_error(
                "z", "have the shape (rows, 1, %d)" % self.latent_size, z, shown=str(tuple(z.shape))
            )
        return self.df_value.output_tensors(self._compiled_decode()(z), sample=True)

    @tensorflow_name_scoped
    def synthesize(self, n: Any, association_rules: list | None = None) -> dict:
        """Generate ``n`` rows: codes drawn from the prior, decoded, values sampled (numbers at the data's spread).

        Args:
            n: the number of rows: a 0-d integer tensor or an ``int``, at least 0.
            association_rules: rules whose columns (all among ``df_value``) are drawn jointly,
                so that only the combinations each rule allows occur; None or empty for none.

        Returns:
            Output column name -> one-dimensional tensor of ``n`` values; the same keys on every call.

        Raises:
            TypeError: ``association_rules`` is neither a list nor None.
            ValueError: ``n`` is negative, or from the rules' joint draw (a rule without
                binding mask, or one that allows no combination).
        """
        check_type(association_rules, "association_rules", list, optional=True)
        n = tf.cast(tf.convert_to_tensor(n), tf.int64)
        if n.shape.rank != 0:
            raise argument_value_error("n", "be a scalar", n, shown="shape %s" % (tuple(n.shape),))
        check_scalar(int(n), "n", min_value=0)
        self._calibrate()
        if not association_rules:
            return self._compiled_generate()(n)
        y = self._calibrated(self._compiled_decode()(self._draw_codes(n)))
        return self._in_value_order(self.df_value.output_tensors(y, sample=True, association_rules=association_rules))

    def _in_value_order(self, outputs: dict) -> dict:
        # Columns drawn by rules come first from the table value; keep one order for every call.
        ordered = {key: outputs[key] for key in self.df_value if key in outputs}
        ordered.update((key, tensor) for key, tensor in outputs.items() if key not in ordered)
        return ordered

    # The saved form.

    def get_config(self) -> dict:
        """The engine settings, the table value's config and the networks' class names and configs.

        Raises:
            TypeError: the encoder or decoder is not of a class in the network registry.
        """
        config = super().get_config()
        config.update(
            encoder=_network_form(self.encoder, "encoder"),
            decoder=_network_form(self.decoder, "decoder"),
            beta=self.beta,
            kl_warmup_steps=self.kl_warmup_steps,
            l2_regularization=self.l2_regularization,
            learn_output_scale=self.learn_output_scale,
        )
        return config

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> VastmereEngine:
        """Rebuild an engine from :meth:`to_dict`'s form, ready to synthesize, encode and decode.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            KeyError: an entry is missing.
            UnknownNetworkClassError: a network's class name is not among the registry's classes.
            ValueError: the weights do not fit the rebuilt engine.
        """
        config = d["config"]
        engine = cls(
            name=config["name"],
            df_value=DataFrameValue.from_config(config["df_value"]),
            encoder=_network_from_form(config["encoder"], "encoder"),
            decoder=_network_from_form(config["decoder"], "decoder"),
            beta=config["beta"],
            kl_warmup_steps=config["kl_warmup_steps"],
            l2_regularization=config["l2_regularization"],
            learn_output_scale=config["learn_output_scale"],
        )
        weights = [np.asarray(w) for w in d["weights"]]
        added = (
            engine.data_mean,
            engine.data_variance,
            engine.output_shift,
            engine.output_gain,
            engine.calibration_due,
        )
        if len(weights) == len(engine.weights) - len(added):
            # Saved before the engine kept its codes' moments: those sample from the prior.
            for index, variable in enumerate(engine.weights):
                if any(variable is a for a in added):
                    weights.insert(index, variable.numpy())
        engine.set_weights(weights)
        return engine
