"""The value layers of categorical columns.

Inside the networks a categorical column travels as int64 class indices: 0 for a
missing value and 1 to n for its n categories, so a categorical value works with n + 1
classes. It embeds the indices as the network's input, turns the network's n + 1 logits
back into indices 1 to n (never 0: missing values are put back by the table's
transformer) and scores the logits with a frequency-weighted, temperature-scaled
cross-entropy that ignores rows whose true class is missing.

- :class:`CategoricalValue`: a learned embedding row per class.
- :class:`SampledCategoricalValue`: the embedding row is the mean and spread of a Gaussian
  from which the input is drawn, with a Kullback-Leibler term towards the standard normal.
- :func:`compute_embedding_size`: the embedding width used when none is given.
- :func:`draw_classes`: one class per row from per-row logits, drawn together so that
  the classes' counts stay close to the sums of their probabilities.
"""

from __future__ import annotations

import math
from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.transformations.mirelock import GaussianTransformation
from fabrikon.common.util import get_initializer, make_tf_compatible
from fabrikon.common.values.value import Value, check_int_result
from fabrikon.config.values import CategoricalConfig
from fabrikon.util.typecheck import argument_value_error, check_scalar, typechecked

__all__ = ["CategoricalValue", "SampledCategoricalValue", "compute_embedding_size", "draw_classes"]

#: The configuration of every categorical value constructed without one. Values copy the
#: numbers they need at construction and never keep the record.
_DEFAULT_CONFIG = CategoricalConfig()

#: Frequencies below this count as this in the class weights (a class never seen weighs 1000).
_MIN_FREQUENCY = 1e-06


@typechecked
def compute_embedding_size(num_categories: int, similarity_based: Any = False) -> int:
    """The embedding width of a categorical value with ``num_categories`` classes.

    Args:
        num_categories: the number of classes (the categorical value passes its categories + 1).
        similarity_based: when true, the integer part of 2 ln(``num_categories`` + 1), a width
            that grows slowly with the class count; otherwise ``num_categories`` itself.

    Returns:
        The width.

    Raises:
        TypeError: ``num_categories`` is not exactly an ``int``.
        ValueError: ``similarity_based`` is true and ``num_categories`` + 1 is not positive.
    """
    if similarity_based:
        return int(math.log(num_categories + 1) * 2.0)
    return num_categories


def draw_classes(logits: Any) -> tf.Tensor:
    """One class per row of ``logits`` (rows by classes), each row's from the softmax of its logits.

    Each row's class follows its probabilities exactly, as an independent draw's would, but
    the rows are drawn together, by systematic sampling down a halving of the classes: the
    rows in a range of classes, in random order, are laid end to end, each as long as its
    probability of the range's lower half given the range, and one random offset per range
    sends to the lower half every row whose stretch holds a whole number. A range's count
    in its lower half is then that sum of probabilities rounded up or down, not the sum plus
    the noise of independent draws, so the classes' counts vary far less from draw to draw
    (for two classes, by at most one row from the sum of the probabilities).

    Args:
        logits: float logits, rows by classes; a class whose logit is -inf is never drawn.

    Returns:
        A one-dimensional int64 tensor of class indices, 0 to classes - 1.
    """
    logits = tf.cast(tf.convert_to_tensor(logits), tf.float64)
    classes = int(logits.shape[-1])
    rows = tf.shape(logits)[0]
    low = tf.zeros([rows], tf.int32)
    if classes == 1:
        return tf.cast(low, tf.int64)
    high = tf.fill([rows], classes)
    below = tf.math.cumsum(tf.nn.softmax(logits), axis=1)
    below = tf.concat([tf.zeros([rows, 1], tf.float64), below], axis=1)
    order = tf.random.shuffle(tf.range(rows))
    for _ in range(math.ceil(math.log2(classes))):
        middle = (low + high) // 2
        at_low, at_middle, at_high = (tf.gather(below, index, batch_dims=1) for index in (low, middle, high))
        # The probability of the lower half given the range; 0 for a range of one class (middle = low)
        # and for a row without probabilities (logits all -inf or NaN), which must not upset the others.
        share = tf.math.divide_no_nan(at_middle - at_low, at_high - at_low)
        share = tf.where(share >= 0.0, tf.minimum(share, 1.0), 0.0)
        # The rows of every range side by side, in the random order within it.
        placed = tf.gather(order, tf.argsort(tf.gather(low, order), stable=True))
        ranges = tf.gather(low, placed)
        share = tf.gather(share, placed)
        first = tf.logical_or(tf.range(rows) == 0, ranges != tf.roll(ranges, shift=1, axis=0))
        segment = tf.math.cumsum(tf.cast(first, tf.int32)) - 1
        end = tf.math.cumsum(share)
        start = tf.gather(tf.math.segment_min(end - share, segment), segment)
        offsets = tf.random.uniform(tf.reshape(tf.reduce_sum(tf.cast(first, tf.int32)), [1]), dtype=tf.float64)
        offset = tf.gather(offsets, segment)
        marks = tf.floor(end - start + offset) - tf.floor(end - share - start + offset)
        lower = tf.logical_or(share >= 1.0, tf.logical_and(share > 0.0, marks > 0.5))
        lower = tf.scatter_nd(tf.expand_dims(placed, axis=-1), lower, [rows])
        low, high = tf.where(lower, low, middle), tf.where(lower, middle, high)
    return tf.cast(low, tf.int64)


class CategoricalValue(Value):
    """The value layer of one categorical column.

    Args:
        name: the column name.
        num_categories: the number of categories, the missing-value class not counted; at least 1.
        similarity_based: truth value; true gives a small embedding (``compute_embedding_size``)
            started from a Glorot normal draw, false one dimension per class started from a
            small orthogonal matrix.
        embedding_size: the embedding width; None computes it as said above.
        frequencies: the share of each class index 0 to ``num_categories`` in the training
            data; None gives ones. A synthesizer assigns the training shares before training.
        config: loss weight and temperature; the module's default record when not given.

    Attributes:
        num_categories, similarity_based, embedding_size, embedding_initialization: as given or derived.
        loss_metric: a Keras ``Mean`` named after the column and "-loss", for the engine to update.
        frequencies: non-trainable float32 variable of ``num_categories`` + 1 class shares.
        weight, temperature: the configuration's ``categorical_weight`` and ``temperature``.
        embeddings_mu: the (``num_categories`` + 1, ``embedding_size``) embedding table.

    Raises:
        TypeError: ``name``, ``num_categories``, ``embedding_size`` or ``frequencies`` is not of
            its exact type.
        ValueError: ``num_categories`` is below 1, ``frequencies`` does not hold one number per
            class, or ``temperature`` is not positive.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        num_categories: int,
        similarity_based: Any = False,
        embedding_size: int | None = None,
        frequencies: list | None = None,
        config: CategoricalConfig = _DEFAULT_CONFIG,
    ) -> None:
        owner = "categorical value %.200r" % (name,)
        check_scalar(num_categories, "num_categories", min_value=1, of=owner)
        if frequencies is not None and len(frequencies) != num_categories + 1:
            raise argument_value_error(
                "frequencies",
                "hold %d numbers (one per class index 0 to %d)" % (num_categories + 1, num_categories),
                frequencies,
                shown="%d" % len(frequencies),
                of=owner,
            )
        if not config.temperature > 0:
            raise ValueError(
                "The temperature of categorical value %.200r must be positive, got %.200r" % (name, config.temperature)
            )
        super().__init__(name=name)
        self.num_categories = num_categories
        self.similarity_based = similarity_based
        self.loss_metric = tf.keras.metrics.Mean(name=make_tf_compatible(name + "-loss"))
        self.frequencies = tf.Variable(
            initial_value=frequencies
            if frequencies is not None
            else tf.ones(shape=(num_categories + 1,), dtype=tf.float32),
            trainable=False,
            dtype=tf.float32,
            name=make_tf_compatible(name + "_frequencies"),
        )
        if embedding_size is not None:
            self.embedding_size = embedding_size
        else:
            self.embedding_size = compute_embedding_size(num_categories + 1, similarity_based=similarity_based)
        self.embedding_initialization = "glorot-normal" if similarity_based else "orthogonal-small"
        self.weight = config.categorical_weight
        self.temperature = config.temperature
        self._dtype = tf.int64
        self.embeddings_mu = self.add_weight(
            name="embeddings_mu",
            shape=(self.learned_output_size(), self.embedding_size),
            dtype=tf.float32,
            initializer=get_initializer(self.embedding_initialization),
            trainable=True,
        )
        self.regularize_weights(self.embeddings_mu)

    @property
    def num_categories_with_nan(self) -> int:
        """The number of classes: the categories and the missing-value class."""
        return check_int_result(self.num_categories + 1)

    def learned_input_size(self) -> int:
        """The embedding width."""
        assert self.embedding_size is not None
        return check_int_result(self.embedding_size)

    def learned_output_size(self) -> int:
        """The number of logits: one per class, the missing-value class (0) first."""
        return check_int_result(self.num_categories_with_nan)

    def compute_output_signature(self, input_signature: Any) -> tf.TensorSpec:
        """The embedding's specification: the indices' shape with an axis of the embedding width added."""
        shape = tf.TensorShape(input_signature.shape).concatenate([self.learned_input_size()])
        return tf.TensorSpec(shape=shape, dtype=tf.float32)

    def regularize_weights(self, weights: tf.Variable) -> None:
        """Register ``weights`` for regularisation."""
        self.add_regularization_weight(weights)

    @tensorflow_name_scoped
    def unify_inputs(self, xs: Any) -> tf.Tensor:
        """The embedding rows of the int64 class indices ``xs``: shape of ``xs`` plus the embedding width."""
        return tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)

    def sampling_logits(self, y: Any) -> tf.Tensor:
        """The logits that sampling draws from, so that sampled classes follow the data's shares.

        The loss divides the logits by the temperature and weighs each row by
        1/sqrt(frequency of its class); its optimum is therefore softmax(``y`` / T) proportional
        to the class weight times the class's probability, which over-represents rare classes.
        Sampling undoes both: ``y`` / T minus the logarithm of the class weight, that is plus
        half the logarithm of the (floored) frequency. With the initial frequencies (all ones)
        this is ``y`` / T.

        Args:
            y: logits whose last axis has one entry per class.

        Returns:
            Float32 logits of the shape of ``y``.
        """
        log_weights = -0.5 * tf.math.log(tf.maximum(self.frequencies, _MIN_FREQUENCY))
        return tf.cast(y, tf.float32) / self.temperature - log_weights

    @tensorflow_name_scoped
    def output_tensors(self, y: Any, sample: Any = True, **kwargs: Any) -> tf.Tensor:
        """Turn logits into class indices 1 to ``num_categories``, one per row; never the missing class 0.

        Args:
            y: logits whose last axis has ``num_categories`` + 1 entries; leading axes are flattened.
            sample: draw each row's class from :meth:`sampling_logits` (the logits scaled by
                the temperature and corrected for the loss's class weights), the rows together
                by :func:`draw_classes`, rather than take the class of the largest logit.
            kwargs: ignored.

        Returns:
            A one-dimensional int64 tensor.
        """
        y = tf.reshape(y, shape=(-1, y.shape[-1]))
        if sample:
            logits = self.sampling_logits(y)[:, 1:]
            indices = tf.expand_dims(draw_classes(logits), axis=-1) + 1
        else:
            indices = tf.expand_dims(tf.argmax(y[:, 1:], axis=1, output_type=tf.int64) + 1, axis=-1)
        return tf.reshape(indices, shape=(-1,))

    @tensorflow_name_scoped
    def pass_x_to_y(self, xs: Any, **kwargs: Any) -> tf.Tensor:
        """Logits that make each given class certain: 0 at the class, -1e20 elsewhere (float32)."""
        return tf.one_hot(indices=xs, depth=self.learned_output_size(), on_value=0, off_value=-1e20, dtype=tf.float32)

    @tensorflow_name_scoped
    def loss(self, y: Any, xs: Any) -> tf.Tensor:
        """Per-row loss of the logits ``y`` against the true class indices ``xs`` (not reduced).

        The cross-entropy of the temperature-scaled logits, times the configured weight and
        the class weight 1/sqrt(frequency of the true class) (frequencies floored at 1e-6);
        rows whose true class is the missing class 0 contribute 0.

        Returns:
            Float32 losses of the shape of ``xs``.
        """
        target = xs
        mask = tf.cast(tf.math.logical_not(tf.math.equal(target, 0)), dtype=tf.float32)
        frequencies = tf.gather(self.frequencies, target)
        weights = tf.sqrt(1.0 / tf.maximum(frequencies, _MIN_FREQUENCY))
        y = y / self.temperature
        target = tf.one_hot(
            indices=target, depth=self.learned_output_size(), on_value=1.0, off_value=0.0, axis=-1, dtype=tf.float32
        )
        cross_entropy_loss = tf.nn.softmax_cross_entropy_with_logits(labels=target, logits=y, axis=-1)
        return self.weight * cross_entropy_loss * mask * weights

    @tensorflow_name_scoped
    def loss_reduced_mean(self) -> tf.Tensor:
        """The mean of the losses recorded in ``loss_metric`` (0 while none is recorded)."""
        return tf.reduce_mean(self.loss_metric.result())

    def get_config(self) -> dict:
        """The constructor arguments, with the current frequencies and the loss settings."""
        config = super().get_config()
        config.update(
            num_categories=self.num_categories,
            similarity_based=bool(self.similarity_based),
            embedding_size=self.embedding_size,
            frequencies=[float(f) for f in self.frequencies.numpy()],
            config=dict(vars(CategoricalConfig(categorical_weight=self.weight, temperature=self.temperature))),
        )
        return config

    @classmethod
    def from_config(cls, d: Any) -> CategoricalValue:
        """Build a value of this class from :meth:`get_config`'s result.

        Raises:
            TypeError: ``d`` or its "config" entry is not a mapping, or holds an unknown argument.
            KeyError: "config" is missing.
        """
        d = dict(**d)
        d["config"] = CategoricalConfig(**d["config"])
        return cls(**d)

    def __str__(self) -> str:
        text = super().__str__() + f"{self.num_categories}-{self.embedding_size}"
        if self.similarity_based:
            text += "-similarity"
        return text


class SampledCategoricalValue(CategoricalValue):
    """A categorical value whose input embedding is drawn from a learned Gaussian per class.

    The class's embedding row goes through a :class:`GaussianTransformation` to a mean and a
    standard deviation per embedding position; the input embedding is a fresh draw from that
    Gaussian on every call, and the loss adds a Kullback-Leibler term that pulls the
    Gaussians towards the standard normal. Arguments, outputs and the saved configuration
    are those of :class:`CategoricalValue`.

    Attributes:
        embeddings_sigma: a second (classes, ``embedding_size``) table, initialised like
            ``embeddings_mu``; saved with the weights, not read.
        gaussian: the Gaussian transformation, ``embedding_size`` to ``embedding_size``.
    """

    @typechecked
    def __init__(
        self,
        name: str,
        num_categories: int,
        similarity_based: Any = False,
        embedding_size: int | None = None,
        frequencies: list | None = None,
        config: CategoricalConfig = _DEFAULT_CONFIG,
    ) -> None:
        super().__init__(
            name=name,
            num_categories=num_categories,
            similarity_based=similarity_based,
            embedding_size=embedding_size,
            frequencies=frequencies,
            config=config,
        )
        self.embeddings_sigma = self.add_weight(
            name="embeddings_sigma",
            shape=(self.learned_output_size(), self.embedding_size),
            dtype=tf.float32,
            initializer=get_initializer(self.embedding_initialization),
            trainable=True,
        )
        self.gaussian = GaussianTransformation(self.embedding_size, self.embedding_size)
        for variable in self.gaussian.regularization_losses:
            self.add_regularization_weight(variable)

    @tensorflow_name_scoped
    def unify_inputs(self, xs: Any) -> tf.Tensor:
        """A draw from each row's class Gaussian: shape of ``xs`` plus the embedding width; new on every call."""
        embedding = tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)
        mu, sigma = self.gaussian(embedding)
        noise = tf.random.normal(shape=tf.shape(sigma))
        return mu + noise * sigma

    @tensorflow_name_scoped
    def loss(self, y: Any, xs: Any) -> tf.Tensor:
        """The categorical loss plus :meth:`kl_loss`, per row."""
        cross_entropy_loss = super().loss(y=y, xs=xs)
        return cross_entropy_loss + self.kl_loss(xs)

    @tensorflow_name_scoped
    def kl_loss(self, xs: Any) -> tf.Tensor:
        """Half the batch mean of the divergence of the rows' class Gaussians from the standard normal.

        Every row whose class is not 0 carries the same value; rows of class 0 carry 0.
        Variances are floored at 1e-6.

        Returns:
            Float32 of the shape of ``xs``.
        """
        mask = tf.cast(tf.math.logical_not(tf.math.equal(xs, 0)), dtype=tf.float32)
        embedding = tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)
        mu, sigma = self.gaussian(embedding)
        cov = tf.maximum(tf.square(sigma), 1e-06)
        normal_mu = tf.zeros(shape=(1,), dtype=tf.float32)
        normal_cov = tf.square(tf.ones(shape=(1,), dtype=tf.float32))
        term = tf.math.log(normal_cov / cov) + (tf.square(mu - normal_mu) + cov - normal_cov) / normal_cov
        kl_row = tf.reduce_sum(term, axis=-1)
        batch_kl = tf.reduce_mean(kl_row)
        return (mask * 0.5) * batch_kl
