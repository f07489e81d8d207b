"""Plain Python/numpy forms of the native kernels in ``fabrikon._native``.

Each function here computes what its kernel computes, on the same inputs, without
the native module: the tests hold the kernels against them and the benchmarks time
them. ``kde_cell_mass`` is the plain form of ``GaussianKdeMass(offsets,
bandwidth).cell_mass(queries, half_width)``; ``keep_order_shifts`` is the plain
form of ``_native.keep_order_shifts`` and consumes the same random words in the
same order, so both give identical shifts. ``latent_density`` is the plain form of
``_native.latent_density``. ``unmatched_rows`` is the plain form of
``_native.unmatched_rows``, the sanitizer's membership test. ``lagged_correlation``
is the plain form of ``_native.lagged_correlation``. ``formatted_strings`` is the plain
form of ``_native.formatted_strings`` and draws the same words from the generator in the
same order, so both give identical strings. Only numpy and SciPy are imported.
"""

from __future__ import annotations

import math
import operator

import numpy as np
from scipy import special

__all__ = [
    "kde_cell_mass",
    "keep_order_shifts",
    "latent_density",
    "unmatched_rows",
    "lagged_correlation",
    "formatted_strings",
]

_TWO_64 = 1 << 64
# Elements of one query-by-offset block in kde_cell_mass.
_BLOCK = 1 << 21


def _vector(value: object, name: str, dtype: type) -> np.ndarray:
    """The argument as a 1-D array of ``dtype``, refusing other dtypes as the kernels do."""
    expected = "%s must be a one-dimensional numpy array of dtype %s, got " % (name, np.dtype(dtype).name)
    if not isinstance(value, np.ndarray):
        raise ValueError(expected + "an object of type " + type(value).__name__)
    if value.ndim != 1:
        raise ValueError(expected + "an array of shape %s" % (value.shape,))
    if value.dtype.kind != np.dtype(dtype).kind or value.dtype.itemsize != np.dtype(dtype).itemsize:
        raise ValueError(expected + "dtype " + str(value.dtype))
    return value.astype(dtype, copy=False)


def kde_cell_mass(offsets: np.ndarray, bandwidth: float, queries: np.ndarray, half_width: float) -> np.ndarray:
    """Probability mass of a 1-D Gaussian kernel density estimate over cells.

    For each query y: the mean over the training offsets x_i of
    ``ndtr((y + w - x_i) / h) - ndtr((y - w - x_i) / h)``, w = ``half_width`` and
    h = ``bandwidth``, summed over every offset (no cut-off), in blocks of queries.
    A bandwidth of 0 makes every offset a point mass: an offset strictly inside
    the cell counts 1, one on an edge 1/2, and a cell of half width 0 holds nothing.

    Args:
        offsets: float64 array of the m training offsets, finite, any order.
        bandwidth: the kernel's standard deviation (``sqrt(kde.covariance[0, 0])``
            of a ``scipy.stats.gaussian_kde``), finite and >= 0.
        queries: float64 array of the k cell centres; NaN gives NaN.
        half_width: half the cell width, finite and >= 0.

    Returns:
        float64 array of k masses.

    Raises:
        ValueError: empty or non-finite ``offsets``; ``bandwidth`` or ``half_width``
            negative or not finite; an array of another dtype or shape.
    """
    x = np.sort(_vector(offsets, "offsets", np.float64))
    y = _vector(queries, "queries", np.float64)
    h = float(bandwidth)
    w = float(half_width)
    if x.size == 0:
        raise ValueError("offsets must hold at least one value, got none")
    if not np.isfinite(x).all():
        raise ValueError("offsets must be finite, got %r" % x[~np.isfinite(x)][0])
    if not math.isfinite(h) or h < 0:
        raise ValueError("bandwidth must be finite and >= 0, got %r" % bandwidth)
    if not math.isfinite(w) or w < 0:
        raise ValueError("half_width must be finite and >= 0, got %r" % half_width)

    low = y - w
    high = y + w
    if h == 0:
        if w == 0:
            out = np.zeros(y.size)
        else:
            low_first = np.searchsorted(x, low, side="left")
            low_end = np.searchsorted(x, low, side="right")
            high_first = np.searchsorted(x, high, side="left")
            high_end = np.searchsorted(x, high, side="right")
            inside = high_first - low_end
            edges = (low_end - low_first) + (high_end - high_first)
            out = (inside + 0.5 * edges) / x.size
        out[np.isnan(y)] = np.nan
        return out

    out = np.empty(y.size)
    rows = max(1, _BLOCK // x.size)
    for start in range(0, y.size, rows):
        block = slice(start, start + rows)
        upper = special.ndtr((high[block, None] - x[None, :]) / h)
        lower = special.ndtr((low[block, None] - x[None, :]) / h)
        out[block] = (upper - lower).mean(axis=1)
    return out


def _check_shift_inputs(gaps: np.ndarray, offsets: np.ndarray, lower_bound: int, upper_bound: int) -> None:
    n = gaps.size
    if offsets.size == 0:
        raise ValueError("offsets must hold at least one value (0), got none")
    if offsets[0] != 0:
        raise ValueError("offsets must start at 0, got offsets[0] = %d" % offsets[0])
    if offsets[-1] != n:
        raise ValueError("offsets must end at the number of gaps (%d), got offsets[-1] = %d" % (n, offsets[-1]))
    falls = np.flatnonzero(np.diff(offsets) < 0)
    if falls.size:
        s = falls[0] + 1
        raise ValueError("offsets must not decrease, got offsets[%d] = %d after %d" % (s, offsets[s], offsets[s - 1]))
    negative = np.flatnonzero(gaps < 0)
    if negative.size:
        r = negative[0]
        raise ValueError("gaps must be >= 0 (rows sorted by date), got gaps[%d] = %d" % (r, gaps[r]))
    if -lower_bound > upper_bound:
        raise ValueError(
            "lower_bound (%d) and upper_bound (%d) leave no shift to draw: shifts run from -lower_bound to upper_bound"
            % (lower_bound, upper_bound)
        )


def keep_order_shifts(
    gaps: np.ndarray, offsets: np.ndarray, lower_bound: int, upper_bound: int, words: np.ndarray
) -> np.ndarray:
    """Order-keeping date shifts in whole days, one per row, drawn from given words.

    Rows come sorted by date within each sequence (an entity, or the whole
    column); sequence s is rows ``offsets[s]`` to ``offsets[s + 1] - 1``. Within a
    sequence ``prev`` starts at ``-lower_bound``; each row draws its shift
    uniformly from ``[lo, upper_bound]``, ``lo = max(-lower_bound, prev - max(gap,
    1) + 1)``, and ``prev`` becomes that shift. Dates at least one day apart stay at
    least one day apart and in order; closer dates never come closer.

    Words: each draw takes the next unused word x, in row order. With
    ``s = upper_bound - lo + 1`` it yields ``lo + (x * s >> 64)`` unless
    ``(x * s) mod 2**64 < 2**64 mod s``; then x is rejected and the next word tried
    (Lemire's unbiased method; rejection has probability below ``s / 2**64``,
    about 5e-14 for a range of a million days). So n draws take n words plus one
    per rejected word: n words and a few spare ones suffice for ranges of days.

    Args:
        gaps: int64 array of n whole days (rounded down) since the previous row's
            date in the same sequence; 0 for a sequence's first row and for rows
            whose date, or whose predecessor's date, is missing.
        offsets: int64 sequence bounds: 0 first, n last, never decreasing.
        lower_bound: the largest shift back, in days (shifts start at -lower_bound).
        upper_bound: the largest shift forward, in days.
        words: uint64 random words, from a strong source such as ``os.urandom``.

    Returns:
        int64 array of n shifts in days.

    Raises:
        ValueError: inconsistent ``offsets``, a negative gap, an empty range of
            shifts (``-lower_bound > upper_bound``), too few words, or an array of
            another dtype or shape.
    """
    gaps = _vector(gaps, "gaps", np.int64)
    offsets = _vector(offsets, "offsets", np.int64)
    lower_bound = operator.index(lower_bound)
    upper_bound = operator.index(upper_bound)
    _check_shift_inputs(gaps, offsets, lower_bound, upper_bound)
    word_list = _vector(words, "words", np.uint64).tolist()
    gap_list = gaps.tolist()
    n = len(gap_list)
    out = np.empty(n, dtype=np.int64)
    used = 0
    for s in range(offsets.size - 1):
        prev = -lower_bound
        for r in range(int(offsets[s]), int(offsets[s + 1])):
            lo = max(-lower_bound, prev - max(gap_list[r], 1) + 1)
            size = upper_bound - lo + 1
            threshold = _TWO_64 % size
            while True:
                if used == len(word_list):
                    raise ValueError(
                        "words ran out: all %d words were used after %d of %d draws; "
                        "pass one word per row plus a few spare ones for rejected words" % (len(word_list), r, n)
                    )
                product = word_list[used] * size
                used += 1
                if product % _TWO_64 >= threshold:
                    break
            prev = lo + (product >> 64)
            out[r] = prev
    return out


def latent_density(means: np.ndarray, variances: np.ndarray, start: float, step: float, num_points: int) -> np.ndarray:
    """A Gaussian mixture's summed density on an evenly spaced grid.

    For each grid point ``x_g = start + g * step`` (the points of ``numpy.arange(start,
    stop, step)``): the sum over the components of ``(2 pi v_i)^(-1/2) exp(-(x_g -
    m_i)^2 / (2 v_i))``, not divided by their number, computed in blocks of components.

    Args:
        means: float64 array of the n components' means, finite.
        variances: float64 array of their n variances, finite and > 0.
        start: the first grid point, finite.
        step: the spacing of the grid, finite and > 0.
        num_points: the number of grid points, >= 0.

    Returns:
        float64 array of ``num_points`` densities.

    Raises:
        ValueError: lengths that differ, a value outside the ranges above, or an array of
            another dtype or shape.
    """
    m = _vector(means, "means", np.float64)
    v = _vector(variances, "variances", np.float64)
    num_points = operator.index(num_points)
    start = float(start)
    step = float(step)
    if v.size != m.size:
        raise ValueError("variances must hold one value per mean (%d), got %d" % (m.size, v.size))
    if num_points < 0:
        raise ValueError("num_points must be >= 0, got %d" % num_points)
    if not math.isfinite(start):
        raise ValueError("start must be finite, got %r" % start)
    if not math.isfinite(step) or step <= 0:
        raise ValueError("step must be finite and > 0, got %r" % step)
    bad = np.flatnonzero(~np.isfinite(m))
    if bad.size:
        raise ValueError("means must be finite, got means[%d] = %r" % (bad[0], m[bad[0]]))
    bad = np.flatnonzero(~(np.isfinite(v) & (v > 0)))
    if bad.size:
        raise ValueError("variances must be finite and > 0, got variances[%d] = %r" % (bad[0], v[bad[0]]))

    x = start + step * np.arange(num_points, dtype=np.float64)
    out = np.zeros(num_points)
    rows = max(1, _BLOCK // max(num_points, 1))
    # A distance whose square overflows is infinitely far: its term is exp(-inf) = 0.
    with np.errstate(over="ignore"):
        for first in range(0, m.size, rows):
            block_m = m[first : first + rows, None]
            block_v = v[first : first + rows, None]
            terms = (2.0 * np.pi * block_v) ** -0.5 * np.exp(-((x[None, :] - block_m) ** 2) / (2.0 * block_v))
            out += terms.sum(axis=0)
    return out


def _matrix(value: object, name: str, dtype: type) -> np.ndarray:
    """The argument as a 2-D array of ``dtype``, refusing other dtypes as the kernels do."""
    expected = "%s must be a two-dimensional numpy array of dtype %s, got " % (name, np.dtype(dtype).name)
    if not isinstance(value, np.ndarray):
        raise ValueError(expected + "an object of type " + type(value).__name__)
    if value.ndim != 2:
        raise ValueError(expected + "an array of %d dimension(s)" % value.ndim)
    if value.dtype.kind != "i" or value.dtype.itemsize != np.dtype(dtype).itemsize:
        raise ValueError(expected + "dtype " + str(value.dtype))
    return value.astype(dtype, copy=False)


def unmatched_rows(synth_codes: np.ndarray, orig_codes: np.ndarray, combinations: np.ndarray) -> np.ndarray:
    """Which synthetic rows repeat no original row on at least one combination of columns.

    Per combination, each row's codes in its columns become one key (mixed radix while
    the product of the columns' code counts fits in 64 bits, pairs renumbered by
    ``numpy.unique`` beyond that); a synthetic row is unmatched when its key is not
    among the original rows' keys (``numpy.isin``).

    Args:
        synth_codes: int64 array (n_synth, c) and
        orig_codes: int64 array (n_orig, c) of bin codes factorised jointly over both
            tables (equal codes in a column exactly where the binned values are equal;
            a missing value has a code of its own), all >= 0.
        combinations: int32 array (k, r) of column indices, one combination per row.

    Returns:
        bool array of n_synth, True where some combination's projection of the row
        equals that of no original row; all False without combinations.

    Raises:
        ValueError: an array of another dtype or shape, tables with different numbers
            of columns, a negative code, a column index outside [0, c), or combinations
            of width 0.
    """
    synth = _matrix(synth_codes, "synth_codes", np.int64)
    orig = _matrix(orig_codes, "orig_codes", np.int64)
    combos = _matrix(combinations, "combinations", np.int32)
    if synth.shape[1] != orig.shape[1]:
        raise ValueError(
            "synth_codes and orig_codes must have the same number of columns, got %d and %d"
            % (synth.shape[1], orig.shape[1])
        )
    n_orig, n_cols = orig.shape
    if combos.shape[0] > 0 and combos.shape[1] == 0:
        raise ValueError("combinations must name at least one column each, got combinations of width 0")
    bad = np.argwhere((combos < 0) | (combos >= n_cols))
    if bad.size:
        k, c = bad[0]
        raise ValueError(
            "combinations[%d, %d] = %d is not a column index (the codes have %d columns)" % (k, c, combos[k, c], n_cols)
        )
    for name, table in (("orig_codes", orig), ("synth_codes", synth)):
        negative = table < 0
        if negative.any():  # the first negative code of the first column that has one
            j = int(np.flatnonzero(negative.any(axis=0))[0])
            r = int(np.flatnonzero(negative[:, j])[0])
            raise ValueError(
                "%s[%d, %d] = %d is negative: codes must be >= 0 (missing values get a code of their own)"
                % (name, r, j, table[r, j])
            )
    codes = np.concatenate([orig, synth])

    out = np.zeros(synth.shape[0], dtype=bool)
    if synth.shape[0] == 0:
        return out
    cards = codes.max(axis=0).astype(np.uint64) + np.uint64(1)
    for cols in combos:
        keys = np.zeros(codes.shape[0], dtype=np.uint64)
        bound = 1  # every key is below bound (a Python int: no overflow)
        for j in cols:
            card = int(cards[j])
            if bound * card <= _TWO_64 - 1:
                keys = keys * np.uint64(card) + codes[:, j].astype(np.uint64)
                bound *= card
            else:
                pairs = np.stack([keys, codes[:, j].astype(np.uint64)], axis=1)
                uniques, keys = np.unique(pairs, axis=0, return_inverse=True)
                keys = keys.reshape(-1).astype(np.uint64)
                bound = len(uniques)
        out |= ~np.isin(keys[n_orig:], keys[:n_orig])
    return out


def lagged_correlation(x: np.ndarray, y: np.ndarray, offsets: np.ndarray, window: int) -> np.ndarray:
    """Windowed lagged Pearson correlation of two series.

    For lag l and sample m, with o = ``offsets[l, m]``: the Pearson correlation of
    ``x[o + l : o + l + window]`` and ``y[o : o + window]``, as ``numpy.corrcoef`` gives
    it, clipped to [-1, 1]; a stretch whose values are all equal, or that holds a NaN,
    gives NaN.

    Args:
        x, y: float64 arrays of the two series.
        offsets: int64 array of shape (L, S): S window offsets for each of L lags.
        window: the length of every stretch, at least 1.

    Returns:
        float64 array of shape (S, L).

    Raises:
        ValueError: an array of another dtype or shape, a window below 1, or an offset
            whose stretches do not lie within ``x`` and ``y``.
    """
    xa = _vector(x, "x", np.float64)
    ya = _vector(y, "y", np.float64)
    if not isinstance(offsets, np.ndarray) or offsets.ndim != 2 or offsets.dtype != np.int64:
        raise ValueError(
            "offsets must be a two-dimensional numpy array of dtype int64, got %s"
            % (
                "an array of shape %s and dtype %s" % (offsets.shape, offsets.dtype)
                if isinstance(offsets, np.ndarray)
                else "an object of type " + type(offsets).__name__
            )
        )
    if window < 1:
        raise ValueError("window must be at least 1, got %d" % window)
    n_lags, n_samples = offsets.shape
    starts_x = offsets + np.arange(n_lags)[:, None]
    bad = (offsets < 0) | (starts_x + window > xa.size) | (offsets + window > ya.size)
    if bad.any():
        lag, sample = np.argwhere(bad)[0]
        raise ValueError(
            "offset %d of lag %d puts a window of %d outside x (length %d) or y (length %d)"
            % (offsets[lag, sample], lag, window, xa.size, ya.size)
        )
    steps = np.arange(window)
    a = xa[starts_x[..., None] + steps]
    b = ya[offsets[..., None] + steps]
    constant = (a == a[..., :1]).all(axis=-1) | (b == b[..., :1]).all(axis=-1)
    da = a - a.mean(axis=-1, keepdims=True)
    db = b - b.mean(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = (da * db).sum(axis=-1) / np.sqrt((da * da).sum(axis=-1) * (db * db).sum(axis=-1))
    r = np.clip(r, -1.0, 1.0)
    r[constant] = np.nan
    return np.ascontiguousarray(r.T)


def _option_program(
    codes: np.ndarray, options: np.ndarray | None, offsets: np.ndarray, low: np.ndarray, high: np.ndarray
) -> int:
    """Check the offsets and repeats of a formatted-string program as the kernel does; the number of options."""
    n_options = codes.size
    if options is not None:
        if options.size == 0:
            raise ValueError("option_offsets must hold at least one value (0), got none")
        if options[0] != 0:
            raise ValueError("option_offsets must start at 0, got option_offsets[0] = %d" % options[0])
        if options[-1] != codes.size:
            raise ValueError(
                "option_offsets must end at the number of chars (%d), got option_offsets[-1] = %d"
                % (codes.size, options[-1])
            )
        for o in range(options.size - 1):
            if options[o + 1] < options[o]:
                raise ValueError(
                    "option_offsets must not decrease, got option_offsets[%d] = %d after %d"
                    % (o + 1, options[o + 1], options[o])
                )
        n_options = options.size - 1
    unit, held = ("options", "an option") if options is not None else ("chars", "a character")
    if offsets.size == 0:
        raise ValueError("set_offsets must hold at least one value (0), got none")
    if offsets[0] != 0:
        raise ValueError("set_offsets must start at 0, got set_offsets[0] = %d" % offsets[0])
    if offsets[-1] != n_options:
        raise ValueError(
            "set_offsets must end at the number of %s (%d), got set_offsets[-1] = %d" % (unit, n_options, offsets[-1])
        )
    for a in range(offsets.size - 1):
        if offsets[a + 1] <= offsets[a]:
            raise ValueError(
                "set_offsets must increase (every atom holds %s), got set_offsets[%d] = %d after %d"
                % (held, a + 1, offsets[a + 1], offsets[a])
            )
        if low[a] < 0 or high[a] < low[a]:
            raise ValueError(
                "atom %d must repeat 0 <= min_repeat <= max_repeat times, got %d to %d" % (a, low[a], high[a])
            )
    bad = np.flatnonzero((codes > 0x10FFFF) | ((codes >= 0xD800) & (codes <= 0xDFFF)))
    if bad.size:
        raise ValueError("chars must be code points UTF-8 can hold, got chars[%d] = %d" % (bad[0], codes[bad[0]]))
    return n_options


_MAX_DIGITS = 18


def _digits_low(count: int) -> int:
    """The smallest number of ``count`` digits (0 is of one digit)."""
    return 0 if count == 1 else 10 ** (count - 1)


def _number_atoms(
    atoms: list[tuple[int, int, bool, int, int | None]],
    texts: list[str],
    ranges: list[tuple[int, int]],
    low: np.ndarray | None,
    high: np.ndarray | None,
) -> dict[int, tuple[int, int]]:
    """The number atoms, each with its smallest and largest number; refuses those that break a number's rules."""
    if low is None or high is None:
        return {}
    numbers = {}
    for a, (lo, hi) in enumerate(zip(low.tolist(), high.tolist())):
        if lo == hi == -1:
            continue
        if lo < 0 or hi < lo or hi > 10**_MAX_DIGITS - 1:
            raise ValueError(
                "number_low and number_high of atom %d must both be -1 (no number) or 0 <= low <= high <= 10^18 - 1, "
                "got %d and %d" % (a, lo, hi)
            )
        first, last, weighted = atoms[a][:3]
        if last - first != 10 or weighted or any(len(texts[o]) != 1 for o in range(first, last)):
            raise ValueError(
                "atom %d is a number, so it must hold ten options of one character each (the digits 0 to 9), "
                "drawn uniformly" % a
            )
        if ranges[a][0] < 1 or ranges[a][1] > _MAX_DIGITS:
            raise ValueError(
                "atom %d is a number, so it must repeat 1 to 18 times, got %d to %d" % (a, ranges[a][0], ranges[a][1])
            )
        for count in range(ranges[a][0], ranges[a][1] + 1):
            if max(lo, _digits_low(count)) > min(hi, 10**count - 1):
                raise ValueError(
                    "atom %d is a number from %d to %d, which holds no number of %d digits" % (a, lo, hi, count)
                )
        numbers[a] = (lo, hi)
    return numbers


def formatted_strings(
    chars: np.ndarray,
    set_offsets: np.ndarray,
    min_repeat: np.ndarray,
    max_repeat: np.ndarray,
    n: int,
    generator: np.random.Generator,
    option_offsets: np.ndarray | None = None,
    weights: np.ndarray | None = None,
    length: int = -1,
    number_low: np.ndarray | None = None,
    number_high: np.ndarray | None = None,
) -> list[str]:
    """``n`` random strings from a program of atoms, each a multiset of options repeated a range of times.

    Option o is the code points ``chars[option_offsets[o]:option_offsets[o + 1]]``
    (without ``option_offsets`` every character is an option); atom a holds options
    ``set_offsets[a]`` to ``set_offsets[a + 1] - 1`` (one listed twice is drawn twice as
    often) and repeats ``min_repeat[a]`` to ``max_repeat[a]`` times. Per string, per atom
    in order: the number of repeats is drawn uniformly when the range holds more than
    one, then per repeat an option: uniformly when the atom holds more than one and has
    no weights or equal ones, else by weight (the first option whose running sum of
    weights within the atom exceeds a draw in ``[0, total - 1]``). With ``length`` >= 0
    every string has that many code points: an atom whose options have one width takes
    its count among those that leave a length the later atoms can fill (drawn as
    without a length when every count qualifies, taken without a draw when one does,
    else the i-th qualifying count at a draw i in ``[0, m - 1]``); an atom of options of
    several widths repeats once and draws as without a length when every option
    qualifies, else among the qualifying ones (uniformly by position, or by weight). A
    draw in ``[0, span]`` takes 64-bit words x from the generator (``integers(0, 2**64,
    dtype=uint64)``, the bit generator's next word) until ``(x * s) mod 2**64 >= 2**64
    mod s``, ``s = span + 1``, and gives ``x * s >> 64`` (Lemire's unbiased method).
    An atom that ``number_low`` and ``number_high`` make a whole number (its bounds not
    both -1) draws its count so too, then, instead of its options, a number of that many
    digits c: ``lo + draw(hi - lo)`` over ``[max(low, 10**(c - 1), or 0 for c = 1),
    min(high, 10**c - 1)]`` (no draw when that holds one number), written as its digits,
    digit d as the atom's option d. Nothing else is drawn.

    Args:
        chars: uint32 array of code points.
        set_offsets: int64 atom bounds over the options: 0 first, their number last, increasing.
        min_repeat: int64 fewest repeats per atom, >= 0.
        max_repeat: int64 most repeats per atom, >= ``min_repeat``.
        n: the number of strings, >= 0.
        generator: the source of the random words; its state moves on.
        option_offsets: None, or int64 option bounds over ``chars``: 0 first, ``len(chars)`` last, never decreasing.
        weights: None, or uint64 weights, one per option; every atom's sum in ``[1, 2**64 - 1]``.
        length: -1 (any), or the number of code points of every string.
        number_low: None, or int64 smallest numbers, one per atom (-1 with ``number_high``
            -1: no number); given with ``number_high``.
        number_high: None, or int64 largest numbers, one per atom; a number atom has
            ``0 <= low <= high <= 10**18 - 1``, ten options of one code point (the digits 0
            to 9) drawn uniformly, 1 to 18 repeats, and a number within its bounds for
            every count of its range.

    Returns:
        A list of ``n`` str.

    Raises:
        ValueError: inconsistent offsets, an empty atom, weights of an atom that sum to 0
            or above ``2**64 - 1``, a negative or reversed repeat range, a code point
            UTF-8 cannot hold, a negative ``n``, a length below -1 or that no string of
            the program has, an atom of options of several widths that does not repeat
            once when a length is given, number bounds given alone, of another size or
            that break a number's rules, a generator that is not a numpy Generator, or
            an array of another dtype or shape.
    """
    codes = _vector(chars, "chars", np.uint32)
    offsets = _vector(set_offsets, "set_offsets", np.int64)
    low = _vector(min_repeat, "min_repeat", np.int64)
    high = _vector(max_repeat, "max_repeat", np.int64)
    if n < 0:
        raise ValueError("n must not be negative, got %d" % n)
    n_atoms = max(offsets.size - 1, 0)
    if low.size != n_atoms or high.size != n_atoms:
        raise ValueError(
            "min_repeat and max_repeat must hold one value per atom (len(set_offsets) - 1 = %d), got %d and %d"
            % (n_atoms, low.size, high.size)
        )
    options = None if option_offsets is None else _vector(option_offsets, "option_offsets", np.int64)
    n_options = codes.size if options is None else max(options.size - 1, 0)
    w = None if weights is None else _vector(weights, "weights", np.uint64)
    if w is not None and w.size != n_options:
        raise ValueError("weights must hold one value per option (%d), got %d" % (n_options, w.size))
    if (number_low is None) != (number_high is None):
        raise ValueError("number_low and number_high must be given together, got one of them")
    numbers_low = None if number_low is None else _vector(number_low, "number_low", np.int64)
    numbers_high = None if number_high is None else _vector(number_high, "number_high", np.int64)
    if numbers_low is not None and numbers_high is not None and not (numbers_low.size == numbers_high.size == n_atoms):
        raise ValueError(
            "number_low and number_high must hold one value per atom (%d), got %d and %d"
            % (n_atoms, numbers_low.size, numbers_high.size)
        )
    if not isinstance(generator, np.random.Generator):
        raise ValueError(
            "generator must be a numpy.random.Generator, got an object of type " + type(generator).__name__
        )
    if length < -1:
        raise ValueError("length must be -1 (any) or at least 0, got %d" % length)
    _option_program(codes, options, offsets, low, high)

    bounds = list(range(codes.size + 1)) if options is None else options.tolist()
    text = "".join(map(chr, codes.tolist()))
    texts = [text[bounds[o] : bounds[o + 1]] for o in range(n_options)]
    ranges = list(zip(low.tolist(), high.tolist()))
    weight = [1] * n_options if w is None else [int(x) for x in w.tolist()]
    atoms = []  # per atom: first option, last option + 1, weighted, total, width (None: several)
    for a in range(n_atoms):
        first, last = int(offsets[a]), int(offsets[a + 1])
        total, weighted = 0, False
        if w is not None:
            total = sum(weight[first:last])
            if total > _TWO_64 - 1:
                raise ValueError("the weights of atom %d must sum to at most 2^64 - 1" % a)
            if total == 0:
                raise ValueError("atom %d must hold an option of positive weight" % a)
            weighted = len(set(weight[first:last])) > 1
        widths = {len(texts[o]) for o in range(first, last) if not weighted or weight[o] > 0}
        atoms.append((first, last, weighted, total, widths.pop() if len(widths) == 1 else None))
    numbers = _number_atoms(atoms, texts, ranges, numbers_low, numbers_high)

    def draw(span: int) -> int:
        size = span + 1
        threshold = _TWO_64 % size
        while True:
            product = int(generator.integers(0, _TWO_64, dtype=np.uint64)) * size
            if product % _TWO_64 >= threshold:
                return product >> 64

    def pick(a: int) -> int:
        first, last, weighted, total, _ = atoms[a]
        if not weighted:
            return first + (draw(last - first - 1) if last - first > 1 else 0)
        r, o, running = draw(total - 1), first, weight[first]
        while running <= r:
            o += 1
            running += weight[o]
        return o

    def drawable(a: int) -> list[int]:
        first, last, weighted, _, _ = atoms[a]
        return [o for o in range(first, last) if not weighted or weight[o] > 0]

    reach: list[list[bool]] = []
    if length >= 0:
        for a, (_, _, _, _, width) in enumerate(atoms):
            if width is None and ranges[a] != (1, 1):
                raise ValueError(
                    "atom %d draws options of several lengths, so it must repeat exactly once when a length is "
                    "given, got %d to %d" % (a, ranges[a][0], ranges[a][1])
                )
        longest = sum(max(len(texts[o]) for o in drawable(a)) * ranges[a][1] for a in range(n_atoms))
        if length > longest:
            raise ValueError("no string of the program has length %d" % length)
        reach = [[False] * (length + 1) for _ in range(n_atoms)] + [[s == 0 for s in range(length + 1)]]
        for a in reversed(range(n_atoms)):
            width, (lo, hi), after = atoms[a][4], ranges[a], reach[a + 1]
            for s in range(length + 1):
                if width is not None:
                    reach[a][s] = any(after[s - c * width] for c in range(lo, hi + 1) if c * width <= s)
                else:
                    reach[a][s] = any(len(texts[o]) <= s and after[s - len(texts[o])] for o in drawable(a))
        if not reach[0][length]:
            raise ValueError("no string of the program has length %d" % length)

    out = []
    for _ in range(n):
        parts: list[str] = []
        left = length
        for a in range(n_atoms):
            lo, hi = ranges[a]
            width = atoms[a][4]
            if length < 0 or width is not None:
                if length < 0:
                    count = lo + draw(hi - lo) if lo < hi else lo
                else:
                    assert width is not None
                    after = reach[a + 1]
                    qualifying = [c for c in range(lo, hi + 1) if c * width <= left and after[left - c * width]]
                    if len(qualifying) == hi - lo + 1:
                        count = lo + draw(hi - lo) if lo < hi else lo
                    elif len(qualifying) == 1:
                        count = qualifying[0]
                    else:
                        count = qualifying[draw(len(qualifying) - 1)]
                    left -= count * width
                if a in numbers:
                    first, (lo_n, hi_n) = atoms[a][0], numbers[a]
                    lo_c, hi_c = max(lo_n, _digits_low(count)), min(hi_n, 10**count - 1)
                    value = lo_c + draw(hi_c - lo_c) if hi_c > lo_c else lo_c
                    parts.extend(texts[first + int(d)] for d in str(value))
                    continue
                for _ in range(count):
                    parts.append(texts[pick(a)])
                continue
            after = reach[a + 1]
            every = drawable(a)
            fits = [o for o in every if len(texts[o]) <= left and after[left - len(texts[o])]]
            if len(fits) == len(every):
                o = pick(a)
            elif not atoms[a][2]:
                o = fits[draw(len(fits) - 1)] if len(fits) > 1 else fits[0]
            else:
                r, j = draw(sum(weight[o] for o in fits) - 1), 0
                while r >= weight[fits[j]]:
                    r -= weight[fits[j]]
                    j += 1
                o = fits[j]
            left -= len(texts[o])
            parts.append(texts[o])
        out.append("".join(parts))
    return out
