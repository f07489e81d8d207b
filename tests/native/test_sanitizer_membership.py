"""The native sanitizer membership test against its plain numpy form and a set of projected tuples."""

from __future__ import annotations

from itertools import combinations

import numpy as np
import pytest

from fabrikon import _native
from fabrikon.util.native_reference import unmatched_rows

FORMS = pytest.mark.parametrize("form", [_native.unmatched_rows, unmatched_rows], ids=["native", "plain"])


def _by_tuples(synth: np.ndarray, orig: np.ndarray, combos: np.ndarray) -> np.ndarray:
    """The definition: a row is unmatched when some combination's projection is not among the originals'."""
    out = np.zeros(len(synth), dtype=bool)
    for cols in combos:
        seen = {tuple(row) for row in orig[:, cols].tolist()}
        out |= [tuple(row) not in seen for row in synth[:, cols].tolist()]
    return out


def _codes(rng: np.random.Generator, n: int, highs: list[int]) -> np.ndarray:
    return np.stack([rng.integers(0, high, n) for high in highs], axis=1).astype(np.int64)


@pytest.mark.parametrize(
    "n_synth, n_orig, highs, width",
    [
        (500, 400, [3, 4, 2, 5], 4),  # few codes: many matches, small keys (bitmap)
        (500, 400, [3, 4, 2, 5], 2),  # six combinations of two columns
        (300, 700, [50, 2, 7], 1),  # single columns
        (400, 400, [2**40, 2**40, 2**30, 3], 4),  # keys beyond 64 bits: pairs renumbered, then hashed
        (400, 300, [2**62, 5, 2**62], 2),  # one column's codes alone near the 64-bit limit
        (20000, 12000, [2**20, 2**20, 2**10], 3),  # hashed in several partitions
    ],
)
def test_native_equals_plain_form_and_projected_tuples(n_synth, n_orig, highs, width):
    rng = np.random.default_rng(width * 1000 + len(highs))
    orig = _codes(rng, n_orig, highs)
    synth = _codes(rng, n_synth, [min(2 * high, 2**63) for high in highs])  # some codes no original has
    synth[: n_synth // 4] = orig[rng.integers(0, n_orig, n_synth // 4)]  # verbatim copies
    synth[n_synth // 4 : n_synth // 3, 0] = orig[: n_synth // 3 - n_synth // 4, 0]  # partial copies
    combos = np.array(list(combinations(range(len(highs)), width)), dtype=np.int32)
    want = _by_tuples(synth, orig, combos)
    assert 0 < want.sum() < n_synth  # the case shows both outcomes
    np.testing.assert_array_equal(_native.unmatched_rows(synth, orig, combos), want)
    np.testing.assert_array_equal(unmatched_rows(synth, orig, combos), want)
    assert not _native.unmatched_rows(synth, orig, combos)[: n_synth // 4].any()


@FORMS
@pytest.mark.parametrize(
    "synth, orig, combos, want",
    [
        ([[0, 1], [1, 1]], np.empty((0, 2)), [[0, 1]], [True, True]),  # no original: every row is unmatched
        (np.empty((0, 2)), [[0, 1]], [[0, 1]], []),  # no synthetic row
        ([[0, 1], [1, 1]], [[5, 5]], np.empty((0, 2)), [False, False]),  # no combination
        ([[0, 1], [1, 1]], [[0, 1], [1, 1], [0, 1]], [[0, 1], [1, 0]], [False, False]),  # repeated combination
        ([[0, 1], [1, 0]], [[0, 0], [1, 1]], [[0, 1]], [True, True]),  # each value seen, never together
        ([[0, 1], [1, 0]], [[0, 0], [1, 1]], [[0], [1]], [False, False]),  # one column at a time: all seen
    ],
)
def test_edge_cases(form, synth, orig, combos, want):
    got = form(np.array(synth, dtype=np.int64), np.array(orig, dtype=np.int64), np.array(combos, dtype=np.int32))
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, np.array(want, dtype=bool))


CODES = np.zeros((2, 3), dtype=np.int64)
COMBOS = np.array([[0, 2]], dtype=np.int32)


@FORMS
@pytest.mark.parametrize(
    "args, message",
    [
        ((CODES.tolist(), CODES, COMBOS), "synth_codes must be a two-dimensional numpy array of dtype int64, got an "),
        ((CODES, CODES[0], COMBOS), "orig_codes must be .* of dtype int64, got an array of 1"),
        ((CODES, CODES.astype(np.float64), COMBOS), "orig_codes must be .* got dtype float64"),
        ((CODES, CODES, COMBOS.astype(np.int64)), "combinations must be .* of dtype int32, got dtype int64"),
        ((CODES, CODES[:, :2], COMBOS), r"the same number of columns, got 3 and 2"),
        ((CODES, CODES - np.array([[0, 0, 0], [0, 2, 0]]), COMBOS), r"orig_codes\[1, 1\] = -2 is negative"),
        ((CODES - np.array([[0, 1, 0], [3, 0, 0]]), CODES, COMBOS), r"synth_codes\[1, 0\] = -3 is negative"),
        ((CODES, CODES, np.array([[0, 3]], dtype=np.int32)), r"combinations\[0, 1\] = 3 is not a column index"),
        ((CODES, CODES, np.empty((1, 0), dtype=np.int32)), "at least one column each"),
    ],
)
def test_bad_inputs_are_refused_with_the_argument_named(form, args, message):
    with pytest.raises(ValueError, match=message):
        form(*args)
