"""The cross-table loss: how well an engine reproduces the joint distribution of pairs of categorical columns.

A column's own loss only asks the engine to get that column's distribution right.
For every row of a batch and every chosen pair of categorical columns, the
cross-table loss scores the probability that the engine's predicted joint
distribution of the pair (the outer product of the two columns' softmax
distributions) gives to the pair of categories the row really holds::

    -log(p1[x1] * p2[x2] + 1e-8)

averaged over the pairs, one loss per row. All classes of a categorical column
take part, the missing-value class 0 included.

:class:`PellowanLoss` binds a choice of column pairs; it is handed to the
single-table synthesizer's ``learn`` as its ``custom_loss_fn``, and the engine
calls it with a batch's inputs, its output logits and its table value.
"""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.values import CategoricalValue, DataFrameValue
from fabrikon.util.typecheck import typechecked

__all__ = ["pellowan_loss", "PellowanLoss"]

#: Added to the predicted joint probability before the logarithm, so that a certain-wrong
#: prediction scores -log(1e-8) (about 18.42) rather than infinity.
_EPS = 1e-8


def _zero_loss(input_dict: dict) -> tf.Tensor:
    if not input_dict:
        raise IndexError("Argument 'input_dict' is empty: the batch size of the zero loss cannot be found")
    batch = tf.shape(next(iter(input_dict.values())))[0]
    return tf.zeros(shape=(batch,), dtype=tf.float32)


@typechecked
def pellowan_loss(
    input_dict: dict,
    output_dict: dict,
    df_value: DataFrameValue,
    column_pairs: list | None = None,
) -> tf.Tensor:
    """The cross-table loss of one batch, per row.

    Args:
        input_dict: Column name -> the batch's input tensor; for a categorical
            column the class indices 0 to K - 1 (K = its ``num_categories_with_nan``),
            of shape (batch,) or (batch, 1).
        output_dict: Column name -> the engine's output; for a categorical column
            its logits, of any shape whose last axis is K and whose other axes
            multiply to the batch size.
        df_value: The table's value layers; the categorical columns are those whose
            value is a :class:`CategoricalValue`, in the table value's order.
        column_pairs: The (first column, second column) pairs to score; pairs that
            do not name two categorical columns of ``df_value`` are skipped. None
            scores every unordered pair of categorical columns once.

    Returns:
        A float32 tensor of shape (batch,): the mean over the scored pairs of each
        row's pair loss; zeros when fewer than two categorical columns or no pair
        is left.

    Raises:
        TypeError: ``input_dict`` or ``output_dict`` is not exactly a dict, or
            ``column_pairs`` is neither None nor exactly a list.
        ValueError, TypeError: An entry of ``column_pairs`` is not a pair.
        KeyError: A column of a scored pair has no entry in ``input_dict`` or
            ``output_dict``.
        IndexError: The zero loss is due and ``input_dict`` is empty.
    """
    categorical = [name for name, value in df_value.items() if isinstance(value, CategoricalValue)]
    if len(categorical) < 2:
        return _zero_loss(input_dict)

    if column_pairs is None:
        pairs = [(first, second) for i, first in enumerate(categorical) for second in categorical[i + 1 :]]
    else:
        pairs = []
        for first, second in column_pairs:
            if first in categorical and second in categorical:
                pairs.append((first, second))
    if not pairs:
        return _zero_loss(input_dict)

    total = None
    for first, second in pairs:
        pair_loss = _compute_pair_pellowan_loss(
            input_dict[first],
            input_dict[second],
            output_dict[first],
            output_dict[second],
            df_value[first],
            df_value[second],
        )
        total = pair_loss if total is None else total + pair_loss
    return total / len(pairs)


def _compute_pair_pellowan_loss(
    input1: Any, input2: Any, output1: Any, output2: Any, value1: CategoricalValue, value2: CategoricalValue
) -> tf.Tensor:
    """The loss of one pair of categorical columns, per row: -log(p1[x1] * p2[x2] + 1e-8).

    An index outside 0 to K - 1 gives a zero one-hot row and so a loss of 0 for that row.

    Returns:
        A float32 tensor of shape (batch,).
    """
    k1 = value1.num_categories_with_nan
    k2 = value2.num_categories_with_nan
    pred_prob1 = tf.nn.softmax(tf.reshape(tf.cast(output1, tf.float32), (-1, k1)), axis=-1)
    pred_prob2 = tf.nn.softmax(tf.reshape(tf.cast(output2, tf.float32), (-1, k2)), axis=-1)
    pred_joint = tf.einsum("bi,bj->bij", pred_prob1, pred_prob2)

    # Categorical inputs come as (batch,) from the input pipeline and as (batch, 1) from
    # some callers; flattening takes both, and keeps a batch of one a vector.
    x1 = tf.reshape(input1, (-1,))
    x2 = tf.reshape(input2, (-1,))
    one_hot1 = tf.one_hot(x1, depth=k1, dtype=tf.float32)
    one_hot2 = tf.one_hot(x2, depth=k2, dtype=tf.float32)
    empirical_joint = tf.einsum("bi,bj->bij", one_hot1, one_hot2)

    log_pred_joint = tf.math.log(pred_joint + _EPS)
    return -tf.reduce_sum(empirical_joint * log_pred_joint, axis=[1, 2])


class PellowanLoss:
    """The cross-table loss over a fixed choice of column pairs, as a callable.

    Args:
        column_pairs: The (first column, second column) pairs to score, or None
            for every pair of categorical columns.

    Raises:
        TypeError: ``column_pairs`` is neither None nor exactly a list.
    """

    @typechecked
    def __init__(self, column_pairs: list | None = None):
        self.column_pairs = column_pairs

    @typechecked
    def __call__(self, input_dict: dict, output_dict: dict, df_value: DataFrameValue) -> tf.Tensor:
        """:func:`pellowan_loss` of the arguments and the stored pairs; one loss per row."""
        return pellowan_loss(input_dict, output_dict, df_value, self.column_pairs)
