"""Joint sampling of the categorical columns bound by an association rule.

An association rule lets a group of categorical columns (and the missing-value
indicators of some columns) take only the value combinations seen in the training
data. Given the engine's logits for those columns, the columns of one rule are drawn
together: each allowed combination gets the product of the columns' own probabilities
(softmax over classes 1 to n; the missing-value class 0 takes no part), renormalised
over the allowed combinations; forbidden combinations are never drawn. The rows' cells
are drawn together, as a categorical value draws its classes, so that every cell's count
stays close to the sum of its probabilities over the rows.

The draw works in log space over the allowed cells of the rule's binding mask only:
the log-probability of a cell is the sum of its columns' log-softmax values, so no
product can underflow to zero and the cost grows with the number of allowed cells,
not with the size of the whole mask.

Binding-mask layout: one axis per column of ``associations`` then one per column of
``nan_associations``; along a column's axis index i is class i + 1, along an indicator's
axis index 0 is "present" (class 1) and index 1 "missing" (class 2).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import tensorflow as tf

from fabrikon.common.values.categorical import draw_classes
from fabrikon.util.typecheck import check_type, typechecked

if TYPE_CHECKING:
    from fabrikon.metadata.rules import Association

__all__ = ["output_association_tensors", "tf_joint_prob_tensor", "tf_masked_probs", "unflatten_joint_sample"]

_NO_MASK = (
    "Cannot apply an Association rule without a binding mask, please ensure the Association object has called "
    ".extract(df)"
)
_SHAPE_MISMATCH = "Mask shape doesn't match joint probability's shape (ignoring batch dimension)."


def _empty_mask_error(mask_shape: tuple[int, ...]) -> ValueError:
    return ValueError(
        "The binding mask (shape %s) allows no combination of categories: no row can be sampled under this "
        "association rule" % (mask_shape,)
    )


@typechecked
def output_association_tensors(association_rule: Association, y_dict: dict) -> dict:
    """Draw the columns bound by ``association_rule`` jointly from their logits.

    Args:
        association_rule: the rule; only ``binding_mask``, ``associations`` and
            ``nan_associations`` are read.
        y_dict: value name -> that value's logits, shape (N, C) or (B, T, C) with C the
            value's class count (categories + 1) known statically; (B, T, C) counts as
            B * T rows. Extra entries are ignored.

    Returns:
        A new dict: each name of ``associations`` -> int64 (N,) class numbers 1 to C - 1,
        then each name of ``nan_associations`` + "_nan" -> int64 (N,) of 1 (present) or 2 (missing).

    Raises:
        TypeError: ``y_dict`` is not exactly a ``dict``.
        ValueError: the rule has no binding mask; the mask's shape does not match the columns'
            category counts; the mask allows no combination; or (when running eagerly) a row
            has no allowed combination of finite probability.
        KeyError: a column of ``associations``, or an indicator of ``nan_associations``, has no
            entry in ``y_dict``.
    """
    binding_mask = association_rule.binding_mask
    if binding_mask is None:
        raise ValueError(_NO_MASK)
    associations = list(association_rule.associations)
    nan_associations = list(association_rule.nan_associations)
    for column in associations:
        if column not in y_dict:
            raise KeyError(
                "Column name: "
                + str(column)
                + " in Association Rule not present in the output of the engine. Ensure the column name exists in "
                "the original data. If the problem persists use a type_override to ensure the VastmereSynthesizer "
                "models this variable appropriately."
            )
    ys = [y_dict[column] for column in associations] + [y_dict[str(column) + "_nan"] for column in nan_associations]

    log_probs = []
    for y in ys:
        y = tf.convert_to_tensor(y)
        num_classes = y.shape[-1]
        logits = tf.reshape(y[..., 1:], shape=(-1, num_classes - 1))
        log_probs.append(tf.nn.log_softmax(logits, axis=-1))

    mask = np.asarray(binding_mask)
    if tuple(mask.shape) != tuple(int(lp.shape[-1]) for lp in log_probs):
        raise ValueError(_SHAPE_MISMATCH)
    # The allowed cells, row-major (the order of the flattened mask), one column per axis.
    cells = np.argwhere(mask != 0).astype(np.int64)
    if len(cells) == 0:
        raise _empty_mask_error(tuple(mask.shape))

    cell_log_probs = tf.add_n([tf.gather(lp, cells[:, axis], axis=1) for axis, lp in enumerate(log_probs)])
    _check_rows_can_be_drawn(cell_log_probs)
    drawn = draw_classes(cell_log_probs)
    classes = tf.gather(tf.constant(cells + 1), drawn)

    result = {}
    for axis, column in enumerate(associations):
        result[column] = classes[:, axis]
    for j, column in enumerate(nan_associations):
        result[str(column) + "_nan"] = classes[:, len(associations) + j]
    return result


def _check_rows_can_be_drawn(cell_log_probs: tf.Tensor) -> None:
    # With finite logits every allowed cell has a finite log-probability; a row whose best
    # cell is -inf or NaN (logits that overflowed or are not numbers) has nothing to draw from.
    best = tf.reduce_max(cell_log_probs, axis=1)
    drawable = tf.math.is_finite(best)
    if tf.executing_eagerly():
        bad = np.flatnonzero(~drawable.numpy())
        if len(bad) > 0:
            raise ValueError(
                "%d row(s) of the engine output have no allowed combination of finite probability under the "
                "association rule (first row: %d); the logits are not finite" % (len(bad), bad[0])
            )
    else:
        tf.debugging.Assert(tf.reduce_all(drawable), ["Rows without a drawable allowed combination", best])


def tf_joint_prob_tensor(*args: Any) -> tf.Tensor:
    """The joint of independent per-row distributions: the outer product over the category axes.

    Args:
        args: R >= 1 tensors, the i-th of shape (N, k_i).

    Returns:
        Shape (N, k_0, ..., k_{R-1}); entry [b, i_0, ..., i_{R-1}] is the product over j of
        ``args[j][b, i_j]``.

    Raises:
        IndexError: no argument is given.
    """
    rank = len(args)
    expanded = []
    for n, x in enumerate(args):
        for m in range(n):
            x = tf.expand_dims(x, axis=-2 - m)
        for _ in range(rank - n - 1):
            x = tf.expand_dims(x, axis=-1)
        expanded.append(x)
    joint = expanded[0]
    for x in expanded[1:]:
        joint = joint * x
    return joint


def tf_masked_probs(jp: Any, mask: Any) -> tf.Tensor:
    """Set the forbidden cells of a joint to 0 and renormalise every row over the allowed cells.

    A row whose allowed cells all have probability 0 (its product underflowed) has no mass
    to renormalise; :func:`output_association_tensors` avoids this by working in log space.

    Args:
        jp: a joint of shape (N, k_0, ..., k_{R-1}).
        mask: an array of shape (k_0, ..., k_{R-1}); 1 allows a cell, 0 forbids it.

    Returns:
        The masked, renormalised joint, shaped like ``jp``.

    Raises:
        ValueError: the shapes do not match, or the mask allows no cell.
    """
    jp = tf.convert_to_tensor(jp)
    mask = np.asarray(mask)
    if tuple(jp.shape[1:]) != tuple(mask.shape):
        raise ValueError(_SHAPE_MISMATCH)
    if not np.any(mask):
        raise _empty_mask_error(tuple(mask.shape))
    d = jp * tf.cast(mask, dtype=jp.dtype)
    axes = list(range(1, len(jp.shape)))
    return d / tf.reduce_sum(d, axis=axes, keepdims=True)


def unflatten_joint_sample(flattened_sample: Any, binding_mask_shape: tuple) -> list:
    """Split row-major flat cell indices into one index per axis.

    Args:
        flattened_sample: int64 (N,) flat indices into a mask of shape ``binding_mask_shape``.
        binding_mask_shape: the mask's axis sizes.

    Returns:
        A new list of R int64 (N,) tensors; element i holds the 0-based index along axis i.

    Raises:
        TypeError: ``binding_mask_shape`` is not exactly a ``tuple``.
    """
    check_type(binding_mask_shape, "binding_mask_shape", tuple)
    flattened_sample = tf.cast(flattened_sample, tf.int64)
    rank = len(binding_mask_shape)
    indices = [flattened_sample % binding_mask_shape[rank - 1]]
    for n in range(1, rank):
        divisor = tf.cast(tf.reduce_prod(binding_mask_shape[rank - n :]), tf.int64)
        indices.append((flattened_sample // divisor) % binding_mask_shape[rank - 1 - n])
    return list(reversed(indices))
