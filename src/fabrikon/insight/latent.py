"""Scores of the latent space of a single-table synthesizer.

A trained ``VastmereSynthesizer`` encodes each row into a latent code: per latent
dimension a mean and a standard deviation (the latent frame, columns "m_0" ... then
"s_0" ...). This module scores how much of the latent space a table uses (the spread
of the means, or how far the deviations shrink below 1), measures how far the latent
distribution of new rows lies from that of rows encoded before (a Kullback-Leibler
divergence of the two Gaussian mixtures on a grid, evaluated by the native kernel
``latent_density``), and follows both over growing chunks of a table.

It imports TensorFlow (through the synthesizer), so the package ``fabrikon.insight``
does not import it.
"""

from __future__ import annotations

from collections.abc import Callable
from numbers import Real
from typing import Any

import numpy as np
import pandas as pd

from fabrikon import _native
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.util.typecheck import argument_type_error, argument_value_error, check_choice, typechecked

__all__ = [
    "get_latent_space",
    "get_data_quality",
    "latent_dimension_usage",
    "total_latent_space_usage",
    "density",
    "latent_kl_difference",
    "dataset_quality_by_chunk",
    "dataset_quality_by_chunk_old",
]

#: The grid on which latent distributions are compared: numpy.arange(-5, 5, 0.02).
_GRID = np.arange(-5, 5, 0.02)
_GRID_STEP = 0.02
#: The floor of the reference density in the divergence, so that a grid point where the
#: reference has no representable density gives a large but finite term, not infinity.
_DENSITY_FLOOR = np.finfo(np.float64).tiny
#: The floor of a component's variance: a standard deviation of exactly zero has no density.
_VARIANCE_FLOOR = np.finfo(np.float64).tiny
#: Usage at or below which a dimension counts as unused by the older chunk score.
_UNUSED_USAGE = 0.1


def _check_frame(value: Any, name: str) -> None:
    if not isinstance(value, pd.DataFrame):
        raise argument_type_error(name, "DataFrame", value)


def _check_synthesizer(value: Any, name: str) -> None:
    if not isinstance(value, VastmereSynthesizer):
        raise argument_type_error(name, "VastmereSynthesizer", value)


@typechecked
def get_latent_space(df: pd.DataFrame, num_iterations: int | None = 5000) -> pd.DataFrame:
    """Learn a new synthesizer on ``df`` and return the latent frame of ``df``.

    Args:
        df: The table.
        num_iterations: Training steps; None trains until the loss stops improving.

    Returns:
        The latent frame: "m_0" ... "m_{k-1}", then "s_0" ... "s_{k-1}", rows 0 to n - 1.

    Raises:
        TypeError: ``df`` is not a DataFrame or ``num_iterations`` not an int (or None).
    """
    _check_frame(df, "df")
    df_meta = MetaExtractor.extract(df)
    synth = VastmereSynthesizer(df_meta=df_meta)
    synth.learn(df_train=df, num_iterations=num_iterations)
    return synth._encode(df_encode=df)


def get_data_quality(
    synthesizer: VastmereSynthesizer, df_orig: pd.DataFrame | None, df_new: pd.DataFrame, **kwargs: Any
) -> float:
    """Train ``synthesizer`` further on ``df_new`` and score the latent usage of all rows.

    The synthesizer learns ``df_new`` (until its loss stops improving; it is changed in
    place), then ``df_orig`` and ``df_new`` together are encoded and their total "mean"
    usage returned: a measure of the complexity of the data.

    Args:
        synthesizer: The synthesizer, learned before or not.
        df_orig: Rows seen before, or None.
        df_new: Rows not yet seen.
        **kwargs: Passed on to ``learn`` (``callbacks``, ``verbose``, ``custom_loss_fn``,
            ``custom_loss_weight``).

    Returns:
        The total latent-space usage, rounded to 3 decimals.

    Raises:
        TypeError: ``synthesizer`` is not a ``VastmereSynthesizer``, a frame is not a
            DataFrame, or ``kwargs`` repeats ``df_train`` or ``num_iterations``.
    """
    _check_synthesizer(synthesizer, "synthesizer")
    if df_orig is not None:
        _check_frame(df_orig, "df_orig")
    _check_frame(df_new, "df_new")
    synthesizer.learn(df_train=df_new, num_iterations=None, **kwargs)
    df_latent = synthesizer._encode(df_encode=pd.concat([df_orig, df_new], axis=0))
    return total_latent_space_usage(df_latent, usage_type="mean")


@typechecked
def latent_dimension_usage(df_latent: pd.DataFrame, usage_type: str = "mean") -> pd.DataFrame:
    """How much each latent dimension is used, least used first.

    "mean": the sample standard deviation of the dimension's means over the rows,
    rounded to 3 decimals (0 for means that do not vary). "stddev": 1 minus the mean
    squared standard deviation, rounded to 3 decimals (0 for deviations that stay at 1).
    A usage below 0.1 marks a dimension the synthesizer does not use.

    Args:
        df_latent: A latent frame (its "m_" columns for "mean", its "s_" columns for "stddev").
        usage_type: "mean" or "stddev".

    Returns:
        A frame with the columns "dimension" (the position of the dimension), "usage" and
        "rank" (0 for the least used), sorted by usage, rows 0 to k - 1. Ties keep no
        guaranteed order.

    Raises:
        TypeError: ``usage_type`` is not a str.
        ValueError: ``usage_type`` is neither "mean" nor "stddev".
    """
    check_choice(usage_type, "usage_type", ("mean", "stddev"))
    if usage_type == "stddev":
        columns = [c for c in df_latent.columns if "s" in c]
        usage = 1.0 - df_latent[columns].pow(2).mean(axis=0).round(3)
    else:
        columns = [c for c in df_latent.columns if "m" in c]
        usage = df_latent[columns].std(axis=0, ddof=1).round(3)
    df_usage = pd.DataFrame(
        {"dimension": np.arange(len(columns), dtype=np.int64), "usage": usage.to_numpy(dtype=np.float64)}
    )
    df_usage = df_usage.sort_values("usage").reset_index(drop=True)
    df_usage["rank"] = np.arange(len(df_usage), dtype=np.int64)
    return df_usage


@typechecked
def total_latent_space_usage(df_latent: pd.DataFrame, usage_type: str = "mean") -> float:
    """The sum of the usages of ``latent_dimension_usage``, rounded to 3 decimals.

    Raises:
        TypeError: ``usage_type`` is not a str.
        ValueError: ``usage_type`` is neither "mean" nor "stddev".
    """
    usage = latent_dimension_usage(df_latent, usage_type=usage_type)
    return round(float(usage["usage"].sum(skipna=False)), 3)


def density(x: Real, m: Real | np.ndarray, v: Real | np.ndarray) -> float:
    """The summed normal densities at ``x`` of components with means ``m`` and variances ``v``.

    Args:
        x: The point, any real number.
        m: The means (one number or an array).
        v: The variances, of the same length as ``m``.

    Returns:
        The sum over i of (2 pi v_i)^(-1/2) exp(-(x - m_i)^2 / (2 v_i)).
    """
    m = np.asarray(m, dtype=np.float64)
    v = np.asarray(v, dtype=np.float64)
    return float(np.sum(np.power(2.0 * np.pi * v, -0.5) * np.exp(-np.square(x - m) / (2.0 * v))))


def _grid_density(means: np.ndarray, stddevs: np.ndarray) -> np.ndarray:
    """The average component density of the rows on the grid (the mixture's density)."""
    variances = np.maximum(np.square(np.asarray(stddevs, dtype=np.float64)), _VARIANCE_FLOOR)
    means = np.ascontiguousarray(means, dtype=np.float64)
    total = _native.latent_density(means, variances, float(_GRID[0]), float(_GRID[1] - _GRID[0]), _GRID.size)
    return total / means.size


def _kl_on_grid(p: np.ndarray, q: np.ndarray) -> float:
    """The divergence of p from q on the grid: 0 ln 0 counts as 0, and q is floored."""
    held = p > 0
    ratio = p[held] / np.maximum(q[held], _DENSITY_FLOOR)
    return _GRID_STEP * float(np.sum(p[held] * np.log(ratio)))


@typechecked
def latent_kl_difference(
    synth: VastmereSynthesizer, df_latent_orig: pd.DataFrame, new_data: pd.DataFrame, num_dims: int = 10
) -> np.float64:
    """The divergence of the latent distribution of ``new_data`` from that of ``df_latent_orig``.

    Over the ``num_dims`` dimensions that ``df_latent_orig`` uses most ("mean" usage;
    0, or more than there are, takes all; a negative number leaves out that many of
    the least used), each side's latent distribution is the average of one normal
    density per row (the row's mean and squared deviation) on the grid -5, -4.98, ...,
    4.98; the score is the sum over the dimensions of 0.02 * sum(p ln(p / q)), p of the
    new rows and q of the reference. A grid point where p is 0 adds nothing, and q is
    floored at the smallest normal double, so the score is always finite.

    Args:
        synth: A synthesizer that has learned.
        df_latent_orig: The reference latent frame, of at least one row.
        new_data: Table rows to encode, at least one.
        num_dims: How many of the most used dimensions to compare.

    Returns:
        The divergence, a numpy float (near 0 for alike distributions; mass that lies off
        the grid is not counted, so it is not bounded below by 0 exactly).

    Raises:
        TypeError: an argument of the wrong type.
        ValueError: ``df_latent_orig`` or ``new_data`` holds no row.
        KeyError: a dimension's "m_" or "s_" column is missing from a latent frame.
    """
    _check_synthesizer(synth, "synth")
    _check_frame(df_latent_orig, "df_latent_orig")
    _check_frame(new_data, "new_data")
    for name, frame in (("df_latent_orig", df_latent_orig), ("new_data", new_data)):
        if len(frame) == 0:
            raise argument_value_error(name, "hold at least one row", shown="0 rows")
    dimensions = latent_dimension_usage(df_latent_orig, usage_type="mean")["dimension"].tolist()
    dimensions = dimensions[-num_dims:][::-1]
    df_latent_new = synth._encode(new_data)

    total = np.float64(0.0)
    for d in dimensions:
        p = _grid_density(df_latent_new[f"m_{d}"].to_numpy(), df_latent_new[f"s_{d}"].to_numpy())
        q = _grid_density(df_latent_orig[f"m_{d}"].to_numpy(), df_latent_orig[f"s_{d}"].to_numpy())
        total += _kl_on_grid(p, q)
    return total


def _check_chunks(df: Any, n: int, synth: Any) -> None:
    _check_frame(df, "df")
    if synth is not None:
        _check_synthesizer(synth, "synth")
    if not 1 <= n <= len(df):
        raise argument_value_error("n", "lie between 1 and the number of rows of 'df' (%d)" % len(df), n)


def _quality_frame(num_rows: list[int], quality: list[float]) -> pd.DataFrame:
    index = pd.Index(np.asarray(num_rows, dtype=np.int64), name="num_rows")
    return pd.DataFrame({"quality": np.asarray(quality, dtype=np.float64)}, index=index)


@typechecked
def dataset_quality_by_chunk(
    df: pd.DataFrame,
    n: int = 10,
    synth: VastmereSynthesizer | None = None,
    progress_callback: Callable[[int], None] | None = None,
) -> pd.DataFrame:
    """The latent divergence of growing parts of ``df`` from the whole table.

    The table is cut into ``n`` chunks of ``len(df) // n`` rows (the remainder is left
    out). With the first i chunks, the score is ``latent_kl_difference`` of those rows
    against the latent frame of all of ``df``, over the 16 most used dimensions. Without
    ``synth`` a new synthesizer learns all of ``df`` first; a given one is only used to
    encode (it should have learned a similar table) and is not changed.

    Args:
        df: The table.
        n: The number of chunks, 1 to the number of rows.
        synth: A learned synthesizer, or None.
        progress_callback: Called with 0, 50 after learning, then 50 + 50 * i // n after
            chunk i, ending at 100.

    Returns:
        A frame with the float column "quality", indexed by "num_rows" (int64): the rows
        used, (i + 1) * size for the i-th chunk.

    Raises:
        TypeError: an argument of the wrong type.
        ValueError: ``n`` below 1 or above the number of rows, checked before anything
            is learned or reported.
    """
    _check_chunks(df, n, synth)
    if progress_callback is not None:
        progress_callback(0)
    if synth is None:
        synth = VastmereSynthesizer(df_meta=MetaExtractor.extract(df))
        synth.learn(df_train=df, num_iterations=None)
    if progress_callback is not None:
        progress_callback(50)

    size = len(df) // n
    df_latent = synth._encode(df_encode=df)
    num_rows, quality = [], []
    for i in range(n):
        used = df.iloc[: (i + 1) * size]
        quality.append(float(latent_kl_difference(synth, df_latent, used, num_dims=16)))
        num_rows.append((i + 1) * size)
        if progress_callback is not None:
            progress_callback(50 + ((i + 1) * 50) // n)
    return _quality_frame(num_rows, quality)


@typechecked
def dataset_quality_by_chunk_old(
    df: pd.DataFrame,
    n: int = 10,
    synth: VastmereSynthesizer | None = None,
    progress_callback: Callable[[int], None] | None = None,
) -> pd.DataFrame:
    """The latent usage of growing parts of ``df``, with a synthesizer that learns chunk by chunk.

    The earlier variant of ``dataset_quality_by_chunk``. The table is cut into ``n``
    chunks of ``len(df) // n`` rows (the remainder is left out); the synthesizer (a new
    one without ``synth``; a given one is trained further) learns each chunk in turn,
    and the score after chunk i is the sum of the "mean" usages above 0.1 of the rows
    of the first i chunks.

    Args:
        df: The table.
        n: The number of chunks, 1 to the number of rows.
        synth: A synthesizer, learned or not, or None.
        progress_callback: Called with 0, 5, then 100 * i // n after chunk i.

    Returns:
        A frame with the float column "quality", indexed by "num_rows" (int64).

    Raises:
        TypeError: an argument of the wrong type.
        ValueError: ``n`` below 1 or above the number of rows, checked first.
    """
    _check_chunks(df, n, synth)
    if progress_callback is not None:
        progress_callback(0)
    if synth is None:
        synth = VastmereSynthesizer(df_meta=MetaExtractor.extract(df))
    if progress_callback is not None:
        progress_callback(5)

    size = len(df) // n
    num_rows, quality = [], []
    for i in range(n):
        synth.learn(df_train=df.iloc[i * size : (i + 1) * size], num_iterations=None)
        used = df.iloc[: (i + 1) * size]
        usage = latent_dimension_usage(synth._encode(df_encode=used), usage_type="mean")["usage"]
        quality.append(float(usage[usage > _UNUSED_USAGE].sum()))
        num_rows.append((i + 1) * size)
        if progress_callback is not None:
            progress_callback(((i + 1) * 100) // n)
    return _quality_frame(num_rows, quality)
