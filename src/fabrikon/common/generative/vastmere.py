"""The variational engine of the single-table synthesizer.

:class:`VastmereEngine` is a variational autoencoder over the value layers of a table
(a :class:`~fabrikon.common.values.DataFrameValue`)::

    inputs --values--> embedding --input projection--> encoder --Gaussian head--> (mean, stddev)
    z = mean + stddev * noise --decoder--> hidden --output projection--> per-column outputs

Tensors travel as (rows, 1, features): the networks normalise over a time axis that is
always 1 here. The loss of a row is the sum of the value layers' own per-column losses
-- the cross-entropy of a categorical column, and the squared error of a scaled
continuous column read as a Gaussian negative log-likelihood whose scale the engine
learns per column and, where no units are dropped, moves per row with the decoder's
hidden units (so that no column's fit is traded for the code at a fixed, guessed noise
level, and the few extreme rows of a long-tailed column, which lie close to their fellow
columns' numbers, are not drawn as loosely as the bulk) -- plus the KL divergence of the
row's code from the standard normal prior, weighted by ``beta`` and warmed up linearly
over the first ``kl_warmup_steps`` training steps, plus an optional caller-supplied loss
and an L2 penalty on the weights.
In training a share of the encoder's and of the decoder's output units is dropped in
every step (``dropout``): on a table of a few hundred rows the networks otherwise learn
to reconstruct every training row from a narrow code of its own, and the synthetic rows
drift toward copies of training rows.

The training step is a compiled Keras ``train_step``; with a differentially private
optimizer (TensorFlow Privacy) it hands the optimizer the per-row loss vector, from
which the optimizer clips and noises per-microbatch gradients. The logged
"total_loss", which early stopping and the learning-rate schedule watch, weighs the KL
term fully from the first step, so that epochs during the warm-up compare on the same
scale as those after it.

Missing numbers of continuous columns are fed as 0 and take no part in the loss nor in the
training numbers' quantiles: a number is missing where it is NaN or where its column's
missing-value indicator ("<name>_nan", which carries where the gaps are) says so, whatever
stand-in the transformer wrote into the cell.

Sampling draws codes from the prior, as a randomised Sobol sequence (spread evenly over
the prior, so that a draw's class shares vary less from draw to draw), and decodes them
in a compiled function; the column values are drawn from the decoded outputs (numbers
with their learned noise, categories from their probabilities, with every class's count
kept close to the sum of its probabilities over the rows), jointly for the columns bound
by association rules. Codes drawn between the codes of the training rows decode to
numbers pulled toward the middle of their column and to class shares a little off the
data's, so the draws are mapped back to the training rows' figures: every continuous
number through a monotone map that gives its column the training numbers' quantiles (on
the scaled form) and, beyond the outer ones, their mean distance past them, every
categorical column's logits with a bias per class that gives it the training rows' class
shares. The training figures are moving averages over the training steps (the quantiles
of every step those of the latest present numbers, so that a mostly missing column's few
numbers a batch are not read as its spread), the draws' are measured on a large draw after
training (a number weighed by the chance that it comes out present); nothing is
mapped after private training or while a custom loss steers the outputs. The saved form
is ``{"config", "weights"}``: the engine settings, the table value's config, and the
encoder's and decoder's class names (found again among the classes of the network
registry) and configs; a file saved before the maps were kept gets none, one of the
version that mapped numbers affinely gets that map.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import tensorflow as tf

from fabrikon.common.encodings import VariationalEncoding
from fabrikon.common.generative.generative import Generative
from fabrikon.common.module import module_registry, tensorflow_name_scoped
from fabrikon.common.optimizers import fused
from fabrikon.common.transformations import BatchNorm, DenseTransformation, Transformation
from fabrikon.common.values import CategoricalValue, ContinuousValue, DataFrameValue, DateValue
from fabrikon.util.registry import UnknownClassError
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_scalar, check_type, typechecked

__all__ = ["VastmereEngine", "UnknownNetworkClassError"]

#: Variances of the latent code are floored at this in the KL term.
_MIN_VARIANCE = 1e-6

#: Weight of the earlier steps in the moving averages of the training numbers' quantiles and class shares.
_MOMENTUM = 0.99

#: Present training numbers of every continuous value that a training step's quantiles are
#: measured on: the batch's and, up to this many, the latest ones before it. A mostly missing
#: column has a few present numbers in a batch, or one, and the quantiles of so few lie far
#: inside the column's (the outer ones at its two or three numbers' extremes): averaged over
#: the steps, they would squeeze its numbers toward the middle and onto the outer knots.
_RECENT_NUMBERS = 512

#: Codes drawn to measure the synthetic numbers' quantiles and class shares after training.
_CALIBRATION_DRAWS = 20_000

#: The levels at which a continuous column's draws are mapped to the training numbers'
#: quantiles: the middles of 32 equal slices (1.6% to 98.4%; knots further out would
#: follow the few extreme rows of a small table); beyond the outer ones the map goes on
#: straight, with the slope that moves the draws past an outer knot as far past it, on
#: average, as the training numbers lie past theirs.
_QUANTILE_LEVELS = (np.arange(32) + 0.5) / 32

#: The knots of the identity map (the map of an engine that measured nothing).
_IDENTITY_KNOTS = np.linspace(-1.0, 1.0, len(_QUANTILE_LEVELS))

#: Where a missing number sorts among a batch's numbers sorted downward: last.
_MISSING_LAST = -1e30

#: The class of a missing-value indicator ("<name>_nan") that says the value is present.
_PRESENT_CODE = 1

#: Uniform numbers are kept this far from 0 and 1 before they become normal ones.
_UNIFORM_FLOOR = 1e-7

#: The binary digits of the code draws' points that the random digital shift flips: 24.
_SOBOL_SCALE = float(2**24)

#: Rounds of the class-share correction: each moves the biases by the log ratio of the
#: data's shares to the draws' shares under the biases so far.
_CLASS_BIAS_ROUNDS = 8

#: Shares of classes absent from the training rows count as this in the class biases.
_MIN_CLASS_SHARE = 1e-6

#: Bounds of the learned noise scale of a continuous column (on its scaled form).
_MIN_LOG_SCALE = float(np.log(1e-2))
_MAX_LOG_SCALE = float(np.log(10.0))

#: Share of the networks' output units dropped in every training step, by default.
DEFAULT_DROPOUT = 0.2

#: The dropout rate for a table of at most ``_SMALL_TABLE_ROWS`` rows, and for one of at least ``_LARGE_TABLE_ROWS``.
_SMALL_TABLE_DROPOUT, _LARGE_TABLE_DROPOUT = 0.4, 0.0
_SMALL_TABLE_ROWS, _LARGE_TABLE_ROWS = 1_000, 10_000

#: The dropout rate of a table whose rows crowd each other, at most (a small table's).
_CROWDED_DROPOUT = DEFAULT_DROPOUT

#: Rows whose crowding (see :func:`row_crowding`) is at most the first get none of the
#: dropout added for spread-out rows, at least the second all of it, in proportion between.
_CROWDED_ROWS, _SPREAD_ROWS = 0.2, 0.35

#: Rows whose distances :func:`row_crowding` measures, at most (a random sample of them beyond).
_CROWDING_SAMPLE = 2_000


@typechecked
def dropout_for_rows(rows: int, crowding: float = 1.0) -> float:
    """The dropout rate to train on a table of ``rows`` rows whose rows crowd each other by ``crowding``.

    Training runs a number of steps of a fixed batch size whatever the table's size, so the
    fewer the rows, the more often every row is seen and the closer the networks come to
    reproducing it: a table of a few hundred rows is dropped at 0.4, one of ten thousand
    rows or more not at all, and the rate falls with the logarithm of the rows in between.
    Dropout costs a large table its strong relations: dropped units blur the codes of the
    few extreme rows of long-tailed columns, whose numbers then come apart (for no gain in
    closeness where every row is seen seldom). Where the rows crowd each other, new real
    rows lie as close to the training rows as a synthetic row drawn near them would, and
    the rate above 0.2 costs pair trends for nothing: a ``crowding`` of 0.2 or less is
    dropped at 0.2 at most, one of 0.35 or more at the full rate, one between at a share
    in proportion.

    Args:
        rows: the training rows, at least 0.
        crowding: from :func:`row_crowding`, at least 0; 1 (the default) counts as spread out.

    Raises:
        TypeError: ``rows`` is not an int or ``crowding`` not a float.
        ValueError: ``rows`` or ``crowding`` is negative.
    """
    check_scalar(rows, "rows", min_value=0)
    check_scalar(crowding, "crowding", min_value=0.0)
    if rows <= _SMALL_TABLE_ROWS:
        rate = _SMALL_TABLE_DROPOUT
    elif rows >= _LARGE_TABLE_ROWS:
        rate = _LARGE_TABLE_DROPOUT
    else:
        position = np.log(rows / _SMALL_TABLE_ROWS) / np.log(_LARGE_TABLE_ROWS / _SMALL_TABLE_ROWS)
        rate = _SMALL_TABLE_DROPOUT + position * (_LARGE_TABLE_DROPOUT - _SMALL_TABLE_DROPOUT)
    crowded = min(rate, _CROWDED_DROPOUT)
    share = min(1.0, max(0.0, (crowding - _CROWDED_ROWS) / (_SPREAD_ROWS - _CROWDED_ROWS)))
    return float(crowded + share * (rate - crowded))


def row_crowding(numbers: np.ndarray, rng: np.random.Generator) -> float:
    """How closely the rows of ``numbers`` (rows by features) crowd each other, from 0 up.

    The median distance from a row to its nearest other row over the typical distance
    between two rows (the median over the rows of a row's median distance to the others;
    Euclidean). Near 0 where every row has a near twin, as in a table of a few
    measurements of a few kinds of thing; about a half for rows spread over a dozen
    independent columns, less where the columns go together. Beyond 2,000 rows the
    distances are those of a random sample of 2,000 rows (drawn with ``rng``) to all rows.
    Fewer than two rows, or no features: 1; rows all alike: 0.
    """
    numbers = np.asarray(numbers, dtype=np.float64)
    if numbers.ndim != 2 or numbers.shape[0] < 2 or numbers.shape[1] == 0:
        return 1.0
    rows = numbers.shape[0]
    queries = np.arange(rows) if rows <= _CROWDING_SAMPLE else rng.choice(rows, _CROWDING_SAMPLE, replace=False)
    squares = np.einsum("ij,ij->i", numbers, numbers)
    nearest, between = [], []
    for chunk in np.array_split(queries, max(1, len(queries) // 500)):
        distances = squares[chunk, None] + squares[None, :] - 2.0 * numbers[chunk] @ numbers.T
        distances = np.sqrt(np.maximum(distances, 0.0))
        distances[np.arange(len(chunk)), chunk] = np.nan  # a row is not its own neighbour
        nearest.append(np.nanmin(distances, axis=1))
        between.append(np.nanmedian(distances, axis=1))
    typical = float(np.median(np.concatenate(between)))
    return float(np.median(np.concatenate(nearest)) / typical) if typical > 0 else 0.0


class UnknownNetworkClassError(UnknownClassError, KeyError):
    """A saved engine names an encoder or decoder class that the network registry does not hold."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _is_class_value(value: Any) -> bool:
    return isinstance(value, CategoricalValue)


def _as_column(x: Any, dtype: tf.DType) -> tf.Tensor:
    """A batch's column (rows by 1, or rows) as rows by 1 of ``dtype``."""
    x = tf.cast(x, dtype)
    return x if x.shape.rank == 2 else tf.reshape(x, (-1, 1))


def _quantile_knots(values: np.ndarray) -> np.ndarray:
    """Quantiles at ``_QUANTILE_LEVELS`` of every column of ``values`` (rows by columns), columns by levels."""
    return np.quantile(values, _QUANTILE_LEVELS, axis=0).T


def _weighted_quantile_knots(values: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Quantiles at ``_QUANTILE_LEVELS`` of ``values``, each counted by its weight (at least 0, summing to 1).

    Each value stands at the middle of its share of the sorted weights; with equal weights
    this is the interpolation of numpy's "hazen" quantiles.
    """
    order = np.argsort(values, kind="stable")
    ordered, share = values[order], weights[order]
    middles = np.cumsum(share) - 0.5 * share
    return np.interp(_QUANTILE_LEVELS, middles, ordered)


def _class_probabilities(logits: np.ndarray) -> np.ndarray:
    """The softmax of ``logits`` over the last axis (float64, each row's largest logit set to 0 first)."""
    moved = logits - logits.max(axis=-1, keepdims=True)
    probabilities = np.exp(moved)
    return probabilities / probabilities.sum(axis=-1, keepdims=True)


def _outer_slopes(drawn: np.ndarray, data: np.ndarray) -> np.ndarray:
    """The slopes of the map of knots ``drawn`` to ``data`` (the last axis) at its lowest and at its highest piece."""
    drawn, data = np.asarray(drawn, dtype=np.float64), np.asarray(data, dtype=np.float64)
    lowest = (data[..., 1] - data[..., 0]) / (drawn[..., 1] - drawn[..., 0])
    highest = (data[..., -1] - data[..., -2]) / (drawn[..., -1] - drawn[..., -2])
    return np.stack([lowest, highest], axis=-1)


def _is_private(optimizer: Any) -> bool:
    # TensorFlow Privacy's Keras optimizers are classes made on the fly around a Keras
    # optimizer; what they share is the DP query they clip and noise gradients with.
    return hasattr(optimizer, "_dp_sum_query")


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
        dropout: the share of the encoder's and of the decoder's output units dropped at
            random in every training step (none in inference), in [0, 1).

    Attributes:
        df_value, encoder, decoder: as given.
        latent_size: width of the latent code (the decoder's ``input_size``).
        encoding: the Gaussian head from the encoder's output to the code's mean and
            standard deviation.
        output_log_scale: the learned log noise scales of the continuous values, in value
            order; a row's log scales add the decoder's hidden units times
            ``output_log_scale_gain`` (hidden units by values; learned only while ``dropout``
            is 0), kept between log 0.01 and log 10.
        data_quantiles: every continuous value's present training numbers' quantiles at
            ``_QUANTILE_LEVELS`` on their scaled form (moving averages over the training
            steps of the quantiles of the latest ``_RECENT_NUMBERS`` present numbers), values
            by levels.
        drawn_quantiles, output_quantiles: the knots of the monotone map, per continuous
            value, from the synthetic draws' quantiles to the training numbers'; the identity
            until measured after training (and with a private optimizer, whose training
            releases no such figures).
        data_tail_excess: every continuous value's present training numbers' mean distance
            below its lowest and above its highest tracked quantile (a number within them
            counts 0; moving averages), values by 2; negative where nothing was measured yet.
        output_tail_slopes: the slopes of the map below its lowest and above its highest
            knot, values by 2.
        data_class_shares: the training rows' class shares of every categorical value, one
            after the other (moving averages; 0 until trained).
        output_bias: added to the network output before sampling: per class of a categorical
            value, the bias that gives the draws the training rows' class shares; 0 elsewhere.
        epsilon: the differential-privacy budget spent by training (set by the privacy
            callback), or None.

    Raises:
        TypeError: ``name`` is not exactly a ``str``, ``df_value`` is not a
            ``DataFrameValue``, or ``beta``, ``kl_warmup_steps``, ``l2_regularization`` or
            ``learn_output_scale`` or ``dropout`` is not exactly of its type.
        ValueError: a network has no positive integer width, ``beta``,
            ``kl_warmup_steps`` or ``l2_regularization`` is negative, or ``dropout`` lies
            outside [0, 1).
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
        dropout: float = DEFAULT_DROPOUT,
    ) -> None:
        if not isinstance(df_value, DataFrameValue):
            raise argument_type_error("df_value", "DataFrameValue", df_value)
        check_type(beta, "beta", float)
        check_type(kl_warmup_steps, "kl_warmup_steps", int)
        check_type(l2_regularization, "l2_regularization", float)
        check_type(learn_output_scale, "learn_output_scale", bool)
        check_type(dropout, "dropout", float)
        for argument, number in (
            ("beta", beta),
            ("kl_warmup_steps", kl_warmup_steps),
            ("l2_regularization", l2_regularization),
        ):
            check_scalar(number, argument, min_value=0)
        check_scalar(dropout, "dropout", min_value=0.0, max_value=1.0, include_max=False)
        encoder_input = _network_width(encoder, "input_size", "encoder")
        encoder_output = _network_width(encoder, "output_size", "encoder")
        latent_size = _network_width(decoder, "input_size", "decoder")
        decoder_output = _network_width(decoder, "output_size", "decoder")
        super().__init__(name=name, df_value=df_value)
        self.beta = beta
        self.kl_warmup_steps = kl_warmup_steps
        self.l2_regularization = l2_regularization
        self.learn_output_scale = learn_output_scale
        self.dropout = dropout
        self.latent_size = latent_size
        self._fused_updates = False  # set by compile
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
        # Each row's own noise scale around those: a long-tailed number lies close to its
        # fellow columns' at the few extreme rows and loosely in the bulk, and one scale per
        # column would spread the extreme rows' numbers as widely as the bulk's (the pairs'
        # relation lost where it shows most). The decoder's hidden units move every
        # continuous value's log scale by a learned linear amount; 0 at first (and for a file
        # saved before), the column's scale alone.
        self.output_log_scale_gain = self.add_weight(
            name="output_log_scale_gain",
            shape=(decoder_output, len(scaled)),
            dtype=tf.float32,
            initializer="zeros",
            trainable=True,
        )
        positions = self._output_positions()
        placement = np.zeros((len(scaled), df_value.learned_output_size()), dtype=np.float32)
        placement[np.arange(len(scaled)), [positions[key] for key, _ in scaled]] = 1.0
        object.__setattr__(self, "_scale_placement", placement)
        # What synthesis corrects after training, measured on a large draw ("calibration_due"):
        # codes drawn between the codes of the training rows decode to numbers pulled toward
        # the middle of their column, and to class shares a little off the data's. Every
        # continuous column's draws are mapped monotonically so that their quantiles at
        # ``_QUANTILE_LEVELS`` become the training numbers' (on the scaled form; moving
        # averages of every training batch's quantiles), and every categorical column's
        # logits get a bias per class that gives the draws the training rows' class shares
        # (moving averages). The knots start as the identity map, the biases at 0.
        num_scaled = len(scaled)
        knots = np.tile(_IDENTITY_KNOTS, (num_scaled, 1))
        object.__setattr__(self, "_class_keys", [key for key, value in df_value.items() if _is_class_value(value)])
        sizes = [df_value[key].learned_output_size() for key in self._class_keys]
        object.__setattr__(self, "_class_offsets", np.cumsum([0] + sizes[:-1]).astype(np.int32))
        num_classes = sum(sizes)
        for name in ("data_quantiles", "drawn_quantiles", "output_quantiles"):
            knots_weight = self.add_weight(
                name=name,
                shape=knots.shape,
                dtype=tf.float32,
                initializer=tf.constant_initializer(knots),
                trainable=False,
            )
            setattr(self, name, knots_weight)
        self.data_class_shares = self.add_weight(
            name="data_class_shares", shape=(num_classes,), dtype=tf.float32, initializer="zeros", trainable=False
        )
        self.output_bias = self.add_weight(
            name="output_bias",
            shape=(df_value.learned_output_size(),),
            dtype=tf.float32,
            initializer="zeros",
            trainable=False,
        )
        self.calibration_due = tf.Variable(False, dtype=tf.bool, trainable=False, name="calibration_due")
        # Beyond the outer knots the draws go on straight. With the slope of the outer piece,
        # draws of a tail heavier than the data's (a mix of rows of different noise scales
        # is) lie too far out, and a long-tailed column, read back through its quantiles,
        # takes up to a fifth too much spread. The training numbers' mean distance past
        # their outer quantiles (negative: not measured yet) sets the slopes instead.
        self.data_tail_excess = self.add_weight(
            name="data_tail_excess",
            shape=(num_scaled, 2),
            dtype=tf.float32,
            initializer=tf.constant_initializer(-1.0),
            trainable=False,
        )
        self.output_tail_slopes = self.add_weight(
            name="output_tail_slopes", shape=(num_scaled, 2), dtype=tf.float32, initializer="ones", trainable=False
        )
        # The latest present training numbers of every continuous value (a ring per value, the
        # next place to write and the places written), which the quantiles of a step are
        # measured on. Working state of training, not among the weights: an engine given
        # weights (a loaded one too) that learns on starts them anew.
        object.__setattr__(
            self, "_recent_numbers", tf.Variable(tf.zeros((num_scaled, _RECENT_NUMBERS)), trainable=False)
        )
        object.__setattr__(self, "_recent_next", tf.Variable(tf.zeros((num_scaled,), tf.int32), trainable=False))
        object.__setattr__(self, "_recent_count", tf.Variable(tf.zeros((num_scaled,), tf.int32), trainable=False))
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
        object.__setattr__(self, "_logged_metrics", {})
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

    def _log_scales(self, hidden: tf.Tensor, training: bool = False) -> tf.Tensor:
        """Every row's log noise scale of every continuous value (rows, 1, values), from the decoder's ``hidden``."""
        gain = self.output_log_scale_gain
        if training and self.dropout > 0.0:
            # Where units are dropped (tables of fewer than ten thousand rows) every row keeps
            # its column's scale: on a small table a scale of its own lets a row be drawn
            # tightly around its decoded numbers, and the synthetic rows come closer to the
            # training rows than new real rows lie. The gain is held where it is (a gradient of 0).
            gain = tf.stop_gradient(gain) + 0.0 * gain
        moved = tf.tensordot(hidden, gain, axes=1)
        return tf.clip_by_value(self.output_log_scale + moved, _MIN_LOG_SCALE, _MAX_LOG_SCALE)

    def _with_noise(self, y: tf.Tensor, log_scales: tf.Tensor) -> tf.Tensor:
        """``y`` with every continuous value's number drawn around it at the row's scale."""
        if not self._scaled_keys:
            return y
        scales = tf.tensordot(tf.exp(log_scales), tf.constant(self._scale_placement), axes=1)
        return y + scales * tf.random.normal(shape=tf.shape(y), dtype=tf.float32)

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
        """Inputs with missing numbers set to 0, and the presence masks of those values' losses.

        A number is present where it is finite and, for a column with a missing-value
        indicator ("<name>_nan" among the values), where the indicator says so (1): the
        transformer may already have written a stand-in number (0) into the missing cells,
        and those must count neither in the loss nor in the tracked quantiles, or a mostly
        missing column is learned and drawn as that one number.
        """
        cleaned = dict(xs)
        masks = {}
        for key in self.df_value:
            x = xs.get(key)
            if isinstance(x, tf.Tensor) and x.dtype.is_floating:
                present = tf.math.is_finite(x)
                indicator = xs.get(key + "_nan") if key + "_nan" in self.df_value else None
                if indicator is not None:
                    indicator = tf.reshape(tf.cast(indicator, tf.int64), tf.shape(x))
                    present = tf.logical_and(present, tf.equal(indicator, _PRESENT_CODE))
                cleaned[key] = tf.where(present, x, tf.zeros_like(x))
                masks[key + "-loss"] = tf.cast(present, tf.float32)
        return cleaned, masks

    def _encode(self, xs: dict, training: bool, num_rows: int | None = None) -> tuple[tf.Tensor, tf.Tensor]:
        if num_rows is not None and self.df_value.learned_input_size() == 0:
            # No value takes an input: every row is the same empty row of the given count.
            embedding = tf.zeros((num_rows, 1, 0), dtype=tf.float32)
        else:
            embedding = self.df_value.unify_inputs(xs)
        projected = self.input_projection(embedding, training=training)
        hidden = self._dropped(self.encoder(projected, training=training), training)
        mean, stddev = self.encoding(hidden)
        return mean, stddev

    def _decode_logits(self, z: tf.Tensor, training: bool) -> tf.Tensor:
        return self._decode(z, training)[0]

    def _decode(self, z: tf.Tensor, training: bool) -> tuple[tf.Tensor, tf.Tensor]:
        """The network outputs of codes ``z`` and every row's log noise scales of the continuous values."""
        hidden = self._dropped(self.decoder(z, training=training), training)
        return self.output_projection(hidden, training=training), self._log_scales(hidden, training)

    def _sampled(self, z: tf.Tensor) -> tf.Tensor:
        """The network outputs of codes ``z`` with the continuous values' noise (inference)."""
        return self._with_noise(*self._decode(z, training=False))

    def _dropped(self, hidden: tf.Tensor, training: bool) -> tf.Tensor:
        """``hidden`` with a ``dropout`` share of its units dropped in training (the rest scaled up)."""
        if not training or self.dropout == 0.0:
            return hidden
        return tf.nn.dropout(hidden, rate=self.dropout)

    def _outputs_by_value(self, y: tf.Tensor) -> dict:
        sizes = [value.learned_output_size() for value in self.df_value.values()]
        return dict(zip(self.df_value.keys(), tf.split(y, num_or_size_splits=sizes, axis=-1)))

    def _moving_weight(self) -> tf.Tensor:
        """The weight of the earlier steps in a moving average: a plain mean over the first steps."""
        steps = tf.cast(self.training_steps, tf.float32)
        return tf.minimum(_MOMENTUM, steps / (steps + 1.0))

    def _track_data(self, xs: dict, masks: dict) -> None:
        """Move the tracked quantiles and class shares toward those of a training batch (all columns at once)."""
        step = 1.0 - self._moving_weight()
        if self._scaled_keys:
            # Columns by rows (each column laid out as a row, no transposition): the batch's
            # present numbers join the latest ones, which are sorted downward; a place that
            # holds none sorts last and is not counted.
            columns = [tf.reshape(_as_column(xs[key], tf.float32), (1, -1)) for key in self._scaled_keys]
            present = [
                tf.reshape(_as_column(masks[key + "-loss"], tf.float32), (1, -1))
                if key + "-loss" in masks
                else tf.ones_like(column)
                for key, column in zip(self._scaled_keys, columns)
            ]
            x, present = self._recent_present(tf.concat(columns, axis=0), tf.concat(present, axis=0))
            # Interpolation between the order statistics around every level's position (counted
            # from the top): the k-th of m numbers lies at the level k / (m + 1) on average,
            # so the level q sits at q (m + 1) - 1 (kept within the numbers). A column with
            # fewer than two present numbers so far keeps its quantiles.
            levels = tf.constant(1.0 - _QUANTILE_LEVELS, tf.float32)
            ordered = tf.sort(tf.where(present > 0.0, x, _MISSING_LAST), direction="DESCENDING")
            count = tf.reduce_sum(present, axis=1)
            last = tf.maximum(count - 1.0, 0.0)[:, None]
            position = tf.clip_by_value(levels * (count + 1.0)[:, None] - 1.0, 0.0, last)
            below = tf.floor(position)
            upper = tf.gather(ordered, tf.cast(below, tf.int32), batch_dims=1)
            lower = tf.gather(ordered, tf.cast(tf.minimum(below + 1.0, last), tf.int32), batch_dims=1)
            quantiles = upper + (position - below) * (lower - upper)
            weight = tf.where(count > 1.0, step, 0.0)[:, None]
            self.data_quantiles.assign_add(weight * (tf.stop_gradient(quantiles) - self.data_quantiles))
            # The mean distance past the outer quantiles (as tracked now); the first measure
            # replaces the mark of none.
            lowest, highest = self.data_quantiles[:, :1], self.data_quantiles[:, -1:]
            number = tf.maximum(count, 1.0)
            below = tf.reduce_sum(present * tf.nn.relu(lowest - x), axis=1) / number
            above = tf.reduce_sum(present * tf.nn.relu(x - highest), axis=1) / number
            excess = tf.stop_gradient(tf.stack([below, above], axis=1))
            weight = tf.where(self.data_tail_excess < 0.0, tf.where(weight > 0.0, 1.0, 0.0), weight)
            self.data_tail_excess.assign_add(weight * (excess - self.data_tail_excess))
        if self._class_keys:
            # One count over every categorical column: each column's classes after the ones before.
            indices = tf.concat([_as_column(xs[key], tf.int64) for key in self._class_keys], axis=1)
            size = self.data_class_shares.shape[0]
            classes = tf.cast(indices, tf.int32) + self._class_offsets
            if self.jit_compile:
                # The length of bincount's result follows the largest value, which XLA would
                # have to know when it compiles (and so compile the step anew for every batch).
                # The counts are whole numbers either way, the same to the last bit.
                flat = tf.reshape(classes, (-1,))
                counts = tf.math.unsorted_segment_sum(tf.ones_like(flat, dtype=tf.float32), flat, size)
            else:
                counts = tf.math.bincount(classes, minlength=size, maxlength=size, dtype=tf.float32)
            shares = counts * (float(len(self._class_keys)) / tf.reduce_sum(counts))
            self.data_class_shares.assign_add(step * (shares - self.data_class_shares))
        self.calibration_due.assign(True)

    def set_weights(self, weights: Any) -> None:
        """Keras ``set_weights``; the latest present numbers kept for the tracked quantiles are forgotten."""
        super().set_weights(weights)
        self._recent_next.assign(tf.zeros_like(self._recent_next))
        self._recent_count.assign(tf.zeros_like(self._recent_count))

    def _recent_present(self, x: tf.Tensor, present: tf.Tensor) -> tuple[tf.Tensor, tf.Tensor]:
        """Keep a batch's present numbers (``x`` where ``present`` is 1; values by rows) among the latest.

        Returns the latest present numbers of every value, this batch's included, and the
        marks of the places that hold one (values by ``_RECENT_NUMBERS``).
        """
        size = _RECENT_NUMBERS
        count = tf.cast(tf.reduce_sum(present, axis=1), tf.int32)
        order = tf.cast(tf.cumsum(present, axis=1), tf.int32)  # 1 for a value's first present number, ...
        # Of more present numbers than places, the last ones are kept; the others (and every
        # missing number) go to a spare place past the end, which is cut off.
        kept = tf.logical_and(present > 0.0, order > count[:, None] - size)
        place = tf.where(kept, tf.math.floormod(self._recent_next[:, None] + order - 1, size), size)
        values = tf.broadcast_to(tf.range(tf.shape(x)[0])[:, None], tf.shape(place))
        indices = tf.reshape(tf.stack([values, place], axis=-1), (-1, 2))
        spare = tf.zeros_like(self._recent_numbers[:, :1])
        ring = tf.concat([self._recent_numbers, spare], axis=1)
        ring = tf.tensor_scatter_nd_update(ring, indices, tf.reshape(tf.stop_gradient(x), (-1,)))[:, :size]
        self._recent_numbers.assign(ring)
        self._recent_next.assign(tf.math.floormod(self._recent_next + count, size))
        self._recent_count.assign(tf.minimum(self._recent_count + count, size))
        held = tf.cast(tf.range(size)[None, :] < self._recent_count[:, None], tf.float32)
        return ring, held

    def _calibrate(self) -> None:
        """Measure the draws' quantiles and class shares and set the maps that give them the data's."""
        if self._custom_loss_fn is not None:
            # The caller's loss shapes the outputs on purpose: synthesis maps nothing back.
            self._reset_maps()
            return
        if not (self._scaled_keys or self._class_keys) or not bool(self.calibration_due.numpy()):
            return
        y = self._compiled_decode()(self._draw_codes(tf.constant(_CALIBRATION_DRAWS, dtype=tf.int64)))
        y = tf.reshape(y, shape=(_CALIBRATION_DRAWS, -1)).numpy().astype(np.float64)
        positions = self._output_positions()
        bias = np.zeros(y.shape[1])
        # Every categorical column's drawn class probabilities (classes 1 to n) under its bias.
        drawn_classes: dict[str, np.ndarray] = {}
        shares, start = self.data_class_shares.numpy().astype(np.float64), 0
        for key in self._class_keys:
            value = self.df_value[key]
            width = value.learned_output_size()
            # Drawn classes are 1 to n (the missing class 0 is put back by the transformer).
            target = np.maximum(shares[start + 1 : start + width], 0.0)
            start += width
            logits = value.sampling_logits(y[:, positions[key] : positions[key] + width]).numpy()[:, 1:]
            logits = logits.astype(np.float64)
            shift = np.zeros(width - 1)
            if target.sum() > 0:
                target = np.maximum(target / target.sum(), _MIN_CLASS_SHARE)
                for _ in range(_CLASS_BIAS_ROUNDS):
                    drawn = _class_probabilities(logits + shift).mean(axis=0)
                    shift += np.log(target) - np.log(np.maximum(drawn, 1e-300))
                    shift -= shift.mean()
                # The sampling logits divide the network's by the temperature.
                bias[positions[key] + 1 : positions[key] + width] = value.temperature * shift
            drawn_classes[key] = _class_probabilities(logits + shift)
        drawn_knots = np.tile(_IDENTITY_KNOTS, (len(self._scaled_keys), 1))
        data_knots = drawn_knots.copy()
        slopes = np.ones((len(self._scaled_keys), 2))
        tracked = self.data_quantiles.numpy().astype(np.float64)
        tail_excess = self.data_tail_excess.numpy().astype(np.float64)
        for index, key in enumerate(self._scaled_keys):
            if not isinstance(self.df_value[key], ContinuousValue):
                continue  # a date keeps its draws as decoded
            column = y[:, positions[key]]
            # The tracked quantiles are those of the present training numbers; the draws are
            # measured where they come out present too, each draw weighed by the chance that
            # its indicator says so (a draw whose number is dropped as missing was never
            # learned as a number). A column without missing values weighs every draw alike.
            indicator = drawn_classes.get(key + "_nan")
            weights = indicator[:, _PRESENT_CODE - 1] if indicator is not None else None
            if weights is not None and weights.sum() > 0:
                weights = weights / weights.sum()
                knots = _weighted_quantile_knots(column, weights)
            else:
                weights = np.full(len(column), 1.0 / len(column))
                knots = _quantile_knots(column[:, None])[0]
            # The drawn knots must rise strictly for the map to be one; the data's may be level (ties).
            spacing = 1e-6 * max(float(knots[-1] - knots[0]), 1e-6)
            drawn_knots[index] = np.maximum.accumulate(knots) + spacing * np.arange(len(knots))
            data_knots[index] = np.maximum.accumulate(tracked[index])
            drawn = drawn_knots[index]
            drawn_excess = (
                np.sum(weights * np.maximum(drawn[0] - column, 0.0)),
                np.sum(weights * np.maximum(column - drawn[-1], 0.0)),
            )
            slopes[index] = _outer_slopes(drawn, data_knots[index])
            for side in (0, 1):
                if tail_excess[index, side] >= 0.0 and drawn_excess[side] > 1e-9:
                    slopes[index, side] = tail_excess[index, side] / drawn_excess[side]
        self.drawn_quantiles.assign(drawn_knots)
        self.output_quantiles.assign(data_knots)
        self.output_tail_slopes.assign(slopes)
        self.output_bias.assign(bias)
        self.calibration_due.assign(False)

    def _reset_maps(self) -> None:
        knots = np.tile(_IDENTITY_KNOTS, (len(self._scaled_keys), 1))
        self.drawn_quantiles.assign(knots)
        self.output_quantiles.assign(knots)
        self.output_tail_slopes.assign(tf.ones_like(self.output_tail_slopes))
        self.output_bias.assign(tf.zeros_like(self.output_bias))

    def _output_positions(self) -> dict:
        positions, start = {}, 0
        for key, value in self.df_value.items():
            positions[key] = start
            start += value.learned_output_size()
        return positions

    def _calibrated(self, y: tf.Tensor) -> tf.Tensor:
        """Drawn outputs with the class biases added and every continuous number mapped to its data quantiles."""
        y = y + self.output_bias
        if not self._scaled_keys:
            return y
        positions = self._output_positions()
        width = self.df_value.learned_output_size()
        columns = [positions[key] for key in self._scaled_keys]
        numbers = tf.transpose(tf.reshape(tf.gather(y, columns, axis=-1), (-1, len(columns))))
        drawn, data = self.drawn_quantiles, self.output_quantiles
        # The piece of every number: between the knots around it, or the outer piece beyond them.
        upper = tf.clip_by_value(tf.searchsorted(drawn, numbers, side="right"), 1, len(_QUANTILE_LEVELS) - 1)
        x0, x1 = tf.gather(drawn, upper - 1, batch_dims=1), tf.gather(drawn, upper, batch_dims=1)
        y0, y1 = tf.gather(data, upper - 1, batch_dims=1), tf.gather(data, upper, batch_dims=1)
        mapped = y0 + (numbers - x0) * (y1 - y0) / (x1 - x0)
        slopes = self.output_tail_slopes
        mapped = tf.where(numbers < drawn[:, :1], data[:, :1] - (drawn[:, :1] - numbers) * slopes[:, :1], mapped)
        mapped = tf.where(numbers > drawn[:, -1:], data[:, -1:] + (numbers - drawn[:, -1:]) * slopes[:, 1:], mapped)
        # Back into place: the other positions keep their outputs.
        placement = np.zeros((len(columns), width), dtype=np.float32)
        placement[np.arange(len(columns)), columns] = 1.0
        kept = tf.constant(1.0 - placement.sum(axis=0), tf.float32)
        mapped = tf.reshape(tf.matmul(tf.transpose(mapped), tf.constant(placement)), tf.shape(y))
        return y * kept + mapped

    def _draw_codes(self, n: tf.Tensor) -> tf.Tensor:
        """``n`` codes (n by 1 by latent size) from the prior, spread evenly (a randomised Sobol sequence).

        The first ``n`` points of the Sobol sequence, its axes dealt to the code's axes in
        random order, are shifted by a random digital shift (their binary digits flipped
        where a random number's are) plus a random offset within the finest slice, and the
        rows are shuffled. Each code on its own follows the prior exactly (its axes
        independent), but the codes fill the prior far more evenly than independent ones do,
        in every axis and in the pairs and triples of axes where a class's region of the
        codes lies, so that a draw's share of any region, and with it the share of a class
        in the rows, varies less from draw to draw.
        """
        rows = tf.cast(n, tf.int32)
        # The first 2^24 points have at most 24 binary digits on every axis; further points
        # share their first 24 digits with earlier ones and differ by their offsets.
        points = tf.math.sobol_sample(self.latent_size, tf.maximum(rows, 1), dtype=tf.float64)[:rows]
        points = tf.gather(points, tf.random.shuffle(tf.range(self.latent_size)), axis=1)
        digits = tf.cast(tf.math.floormod(points * _SOBOL_SCALE, _SOBOL_SCALE), tf.int32)
        shift = tf.random.uniform([1, self.latent_size], maxval=int(_SOBOL_SCALE), dtype=tf.int32)
        shifted = tf.cast(tf.bitwise.bitwise_xor(digits, shift), tf.float64)
        uniform = (shifted + tf.random.uniform(tf.shape(shifted), dtype=tf.float64)) / _SOBOL_SCALE
        uniform = tf.gather(tf.cast(uniform, tf.float32), tf.random.shuffle(tf.range(rows)))
        codes = tf.math.ndtri(tf.clip_by_value(uniform, _UNIFORM_FLOOR, 1.0 - _UNIFORM_FLOOR))
        return tf.reshape(codes, tf.stack([rows, 1, self.latent_size]))

    def _loss_matrix(
        self, losses: dict, masks: dict, rows: tf.Tensor, log_scales: tf.Tensor
    ) -> tuple[list[str], tf.Tensor]:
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
            log_scales = tf.reshape(log_scales, (rows, len(self._scaled_keys)))
            unscaled = len(self._scaled_keys)  # the index of a log scale of 0 for the other columns
            index = [self._scaled_keys.index(key) if is_scaled else unscaled for key, is_scaled in zip(keys, scaled)]
            padded = tf.concat([log_scales, tf.zeros((rows, 1), dtype=tf.float32)], axis=1)
            log_scale = tf.gather(padded, index, axis=1)
            weights = [
                self._value_weight(self.df_value[key]) if is_scaled else 0.0 for key, is_scaled in zip(keys, scaled)
            ]
            divisor = tf.where(tf.constant(scaled), 2.0 * tf.exp(2.0 * log_scale), 1.0)
            matrix = matrix / divisor + tf.constant(weights, dtype=tf.float32) * log_scale
        if any(name in masks for name in names):
            present = tf.ones(shape=(rows, 1), dtype=tf.float32)
            matrix = matrix * tf.concat(
                [_as_column(masks[name], tf.float32) if name in masks else present for name in names], axis=1
            )
        return names, matrix

    def _row_losses(self, xs: dict, training: bool) -> tuple[tf.Tensor, dict]:
        """The per-row objective (rows,) that training minimises, and the named losses (means over the rows)."""
        xs, masks = self._clean_inputs(xs)
        mean, stddev = self._encode(xs, training=training)
        if training and not _is_private(self.optimizer):
            self._track_data(xs, masks)
        z = mean + stddev * tf.random.normal(shape=tf.shape(stddev), dtype=tf.float32)
        y, log_scales = self._decode(z, training=training)
        rows = tf.shape(mean)[0]

        names, losses = self._loss_matrix(self.df_value.loss(y=y, inputs=xs), masks, rows, log_scales)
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
        # XLA compiles TensorFlow's operations only, and a private optimizer's per-row
        # gradients are vectorised over the rows, which TensorFlow knows how to do for its
        # own operations only: both keep the engine's arithmetic in TensorFlow's operations.
        native = not jit_compile and not _is_private(optimizer)
        # Adam's updates as one native operation per variable (Keras's own optimizer and state).
        self._fused_updates = native and fused.fused_updates_apply(self.optimizer)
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
        variables = self.get_trainable_variables()
        if self._fused_updates:
            fused.apply_gradients(self.optimizer, zip(tape.gradient(loss, variables), variables))
        else:
            self.optimizer.minimize(loss, variables, tape=tape)
        self.training_steps.assign_add(1)
        return named

    def train_step(self, data: Any) -> dict:
        """One compiled training step on a batch (a dict of column tensors); returns the running losses."""
        xs = data[0] if isinstance(data, tuple) else data
        named = self._train_on(dict(xs))
        metrics = self._step_metrics(named)
        for key, metric in metrics.items():
            metric.update_state(named[key])
        return {key: metric.result() for key, metric in metrics.items()}

    def _step_metrics(self, named: dict) -> dict:
        """The running means a step updates and logs, by log name, for the named losses of the step."""
        metrics = {
            "total_loss": self.total_loss_tracker,
            "reconstruction_loss": self.reconstruction_loss_tracker,
            "kl_loss": self.kl_loss_tracker,
            "regularization_loss": self.regularization_loss_tracker,
        }
        if "custom_loss" in named:
            metrics["custom_loss"] = self.custom_loss_tracker
        for key, value in self.df_value.items():
            loss_name = key + "-loss"
            metric = getattr(value, "loss_metric", None)
            if metric is not None and loss_name in named:
                metrics[loss_name] = metric
        object.__setattr__(self, "_logged_metrics", metrics)
        return metrics

    _logs_running_means = True

    def _logs_after_steps(self) -> dict:
        # The running means, read after the last step of an execution, are what it logged.
        return {key: metric.result() for key, metric in self._logged_metrics.items()}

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

    def encode(self, xs: dict, num_rows: int | None = None) -> tuple[tf.Tensor, tf.Tensor]:
        """The latent codes of the rows of ``xs``: (means, standard deviations), each rows by 1 by latent size.

        Args:
            xs: Input name -> tensor of rows by 1.
            num_rows: The number of rows. It is read only when no value takes an input (every
                column of the table is sampled directly), where ``xs`` is empty and every row
                gets the code of an empty row; None then encodes one row.

        Raises:
            TypeError: ``xs`` is not exactly a ``dict``, or ``num_rows`` not an ``int`` (or None).
            KeyError: an input of a value is missing.
        """
        check_type(xs, "xs", dict)
        check_type(num_rows, "num_rows", int, optional=True)
        cleaned, _ = self._clean_inputs(self._as_tensors(xs))
        return self._encode(cleaned, training=False, num_rows=1 if num_rows is None else num_rows)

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
        y, log_scales = self._decode(z, training=False)
        if not deterministic:
            y = self._with_noise(y, log_scales)
        return self.df_value.output_tensors(y, sample=not deterministic)

    def _compiled_decode(self) -> Callable[[tf.Tensor], tf.Tensor]:
        """The compiled draw of network outputs for codes: decoded, with the continuous values' noise."""
        if self._decode_fn is None:
            function = tf.function(
                self._sampled,
                input_signature=[tf.TensorSpec(shape=(None, 1, self.latent_size), dtype=tf.float32)],
                autograph=False,
            )
            object.__setattr__(self, "_decode_fn", _traced_once_per_engine(function))
        return self._decode_fn

    def _compiled_generate(self) -> Callable[[tf.Tensor], dict]:
        if self._generate_fn is None:

            def generate(n: tf.Tensor) -> dict:
                z = self._draw_codes(n)
                y = self._calibrated(self._sampled(z))
                return self.df_value.output_tensors(y, sample=True)

            function = tf.function(generate, input_signature=[tf.TensorSpec(shape=(), dtype=tf.int64)], autograph=False)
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
            dropout=self.dropout,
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
            # Saved before the setting existed: trained without dropping units.
            dropout=config.get("dropout", 0.0),
        )
        weights = [np.asarray(w) for w in d["weights"]]
        engine.set_weights(engine._current_layout(weights))
        return engine

    def _current_layout(self, weights: list[np.ndarray]) -> list[np.ndarray]:
        """Saved weights in the order of this engine's, from the files of earlier versions too.

        The synthesis maps sit together among the weights. Files saved before the engine kept
        any hold none of them: the maps stay the identity. Files of the version that mapped
        every continuous column's draws affinely (mean, variance, shift and gain per column,
        then the flag) get the same affine map as knots and no class biases. Files saved
        before the noise scales moved per row hold no gain of them: the gain is 0, every
        row gets its column's scale. Files saved before the tails were measured hold neither
        the training numbers' distances past the outer quantiles (none measured) nor the
        map's slopes past the outer knots: those of the outer pieces, the map they drew with.
        """
        if len(weights) == len(self.weights):
            return weights
        tails = (self.data_tail_excess, self.output_tail_slopes)
        kept = [variable for variable in self.weights if not any(variable is tail for tail in tails)]
        if len(weights) != len(kept):
            gain = next(index for index, variable in enumerate(kept) if variable is self.output_log_scale_gain)
            earlier = [variable for variable in kept if variable is not self.output_log_scale_gain]
            layout = self._layout_without_scale_gain(weights, earlier)
            weights = layout[:gain] + [np.zeros(self.output_log_scale_gain.shape, np.float32)] + layout[gain:]
            if len(weights) != len(kept):
                return weights  # of no layout known here: set_weights says they do not fit
        position = {id(variable): index for index, variable in enumerate(kept)}
        knots = [weights[position[id(variable)]] for variable in (self.drawn_quantiles, self.output_quantiles)]
        filled = {
            id(self.data_tail_excess): np.full(self.data_tail_excess.shape, -1.0, np.float32),
            id(self.output_tail_slopes): _outer_slopes(*knots)
            .astype(np.float32)
            .reshape(self.output_tail_slopes.shape),
        }
        return [
            filled[id(variable)] if id(variable) in filled else weights[position[id(variable)]]
            for variable in self.weights
        ]

    def _layout_without_scale_gain(self, weights: list[np.ndarray], variables: list[tf.Variable]) -> list[np.ndarray]:
        """Saved weights of a file without the scale gain, in the order of ``variables`` (this engine's others)."""
        maps = [
            self.data_quantiles,
            self.drawn_quantiles,
            self.output_quantiles,
            self.data_class_shares,
            self.output_bias,
        ]
        first = next(index for index, variable in enumerate(variables) if variable is maps[0])
        current = [variable.numpy() for variable in maps]
        if len(weights) == len(variables) - len(maps) - 1:
            return weights[:first] + current + [np.array(False)] + weights[first:]
        if len(weights) == len(variables) - 1 and weights[first].shape == (len(self._scaled_keys),):
            shift, gain = weights[first + 2], weights[first + 3]
            drawn = np.tile(_IDENTITY_KNOTS, (len(shift), 1)).astype(np.float32)
            current[1], current[2] = drawn, shift[:, None] + gain[:, None] * drawn
            return weights[:first] + current + weights[first + 4 :]
        return weights
