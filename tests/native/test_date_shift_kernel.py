"""The native order-keeping date shift against its plain Python form, and its guarantees."""

from __future__ import annotations

import numpy as np
import pytest

from fabrikon import _native
from fabrikon.util.native_reference import keep_order_shifts

FORMS = pytest.mark.parametrize("form", [_native.keep_order_shifts, keep_order_shifts], ids=["native", "plain"])
INT64_MAX = np.iinfo(np.int64).max


def _i64(values) -> np.ndarray:
    return np.array(values, dtype=np.int64)


def _words(values) -> np.ndarray:
    return np.array(values, dtype=np.uint64)


@FORMS
def test_worked_example_pins_the_word_mapping(form):
    # Shifts from 0 to 5 days; sequences rows 0-2 and row 3.
    gaps, offsets = _i64([0, 2, 0, 0]), _i64([0, 3, 4])
    words = _words(
        [
            2**64 - 1,  # row 0: range [0, 5], s = 6 -> 0 + floor(x * 6 / 2^64) = 5
            0,  # row 1: gap 2 -> range [5 - 2 + 1, 5] = [4, 5], s = 2 -> 4
            0,  # row 2: gap 0 -> range [4, 5] -> 4
            0,  # row 3: new sequence, range [0, 5]; x * 6 mod 2^64 = 0 < 2^64 mod 6 = 4: rejected
            2**63,  # x * 6 = 3 * 2^64, low part 0: rejected
            3 * 2**62,  # x * 6 = 4.5 * 2^64 -> 4
        ]
    )
    np.testing.assert_array_equal(form(gaps, offsets, 0, 5, words), [5, 4, 4, 4])
    with pytest.raises(ValueError, match="words ran out: all 5 words were used after 3 of 4 draws"):
        form(gaps, offsets, 0, 5, words[:5])


@pytest.mark.parametrize(
    "lower_bound, upper_bound",
    [(0, 5), (2, 3), (-2, 2), (40, -10), (INT64_MAX, INT64_MAX), (0, 2**40 + 3)],
)
def test_native_equals_plain_form_on_the_same_words(lower_bound, upper_bound):
    rng = np.random.default_rng(upper_bound % 1000)
    n = 3000
    offsets = np.unique(np.concatenate([[0, n], rng.integers(0, n, 60)])).astype(np.int64)
    gaps = rng.integers(0, 12, n).astype(np.int64)
    gaps[offsets[:-1]] = 0
    words = rng.integers(0, 2**64, 3 * n, dtype=np.uint64)  # huge ranges reject up to half
    words[rng.integers(0, n, 40)] = 0  # rejected wherever the range size is not a power of two
    got = _native.keep_order_shifts(gaps, offsets, lower_bound, upper_bound, words)
    np.testing.assert_array_equal(got, keep_order_shifts(gaps, offsets, lower_bound, upper_bound, words))


@pytest.mark.parametrize("lower_bound, upper_bound", [(0, 5), (2, 3), (-2, 2), (10, 0)])
def test_order_and_day_gaps_are_kept_within_bounds(lower_bound, upper_bound):
    # Dates in hours, several a day apart or less, sorted within each entity.
    rng = np.random.default_rng(5)
    n_entities = 400
    sizes = rng.integers(1, 12, n_entities)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    hours = np.concatenate([np.sort(rng.integers(0, 24 * 20, size)) for size in sizes])
    diff = np.diff(hours, prepend=0)
    diff[offsets[:-1]] = 0
    gaps = (diff // 24).astype(np.int64)
    words = np.frombuffer(rng.bytes(8 * (hours.size + 8)), dtype=np.uint64)

    shifts = _native.keep_order_shifts(gaps, offsets, lower_bound, upper_bound, words)

    assert shifts.min() >= -lower_bound and shifts.max() <= upper_bound
    first = offsets[:-1]
    # Each entity starts afresh over the whole range, both ends reachable.
    assert {shifts[first].min(), shifts[first].max()} == {-lower_bound, upper_bound}
    moved = hours + 24 * shifts
    new_diff = np.diff(moved, prepend=0)
    within = np.ones(hours.size, dtype=bool)
    within[first] = False
    # Dates a day or more apart stay a day or more apart; closer ones never come closer.
    assert (new_diff[within] >= np.minimum(diff[within], 24)).all()
    assert (new_diff[within & (diff < 24)] >= diff[within & (diff < 24)]).all()


@FORMS
def test_no_rows(form):
    for offsets in ([0], [0, 0, 0]):
        assert form(_i64([]), _i64(offsets), 0, 5, _words([])).shape == (0,)


GAPS = _i64([0, 1, 3])
OFFSETS = _i64([0, 3])
WORDS = _words([1, 2, 3])
BAD_INPUTS = [
    (dict(offsets=_i64([])), "offsets must hold at least one value"),
    (dict(offsets=_i64([1, 3])), r"offsets must start at 0, got offsets\[0\] = 1"),
    (dict(offsets=_i64([0, 2])), r"offsets must end at the number of gaps \(3\), got offsets\[-1\] = 2"),
    (dict(offsets=_i64([0, 2, 1, 3])), r"offsets must not decrease, got offsets\[2\] = 1 after 2"),
    (dict(gaps=_i64([0, -1, 3])), r"gaps must be >= 0 \(rows sorted by date\), got gaps\[1\] = -1"),
    (dict(lower_bound=-3, upper_bound=2), r"lower_bound \(-3\) and upper_bound \(2\) leave no shift to draw"),
    (dict(words=WORDS[:2]), "words ran out: all 2 words were used after 2 of 3 draws"),
    (dict(gaps=GAPS.astype(np.float64)), "gaps must be a one-dimensional numpy array of dtype int64, got dtype float"),
    (dict(offsets=OFFSETS.astype(np.int32)), "offsets must be a one-dimensional numpy array of dtype int64"),
    (dict(words=WORDS.astype(np.int64)), "words must be a one-dimensional numpy array of dtype uint64, got dtype"),
    (dict(words=WORDS.reshape(1, 3)), r"words must be a one-dimensional numpy array of dtype uint64, got an array"),
    (dict(gaps=[0, 1, 3]), "gaps must be a one-dimensional numpy array of dtype int64, got an object of type list"),
]


@FORMS
@pytest.mark.parametrize("change, message", BAD_INPUTS)
def test_bad_inputs_name_the_argument(form, change, message):
    args = dict(gaps=GAPS, offsets=OFFSETS, lower_bound=0, upper_bound=5, words=WORDS) | change
    with pytest.raises(ValueError, match=message):
        form(**args)


@pytest.mark.parametrize("change, message", BAD_INPUTS)
def test_only_running_out_of_words_is_a_words_exhausted_error(change, message):
    # The masking draws more words on this error alone; any other refusal must reach the caller.
    args = dict(gaps=GAPS, offsets=OFFSETS, lower_bound=0, upper_bound=5, words=WORDS) | change
    with pytest.raises(ValueError, match=message) as caught:
        _native.keep_order_shifts(**args)
    assert isinstance(caught.value, _native.WordsExhaustedError) == message.startswith("words ran out")


@FORMS
def test_bounds_must_be_integers(form):
    with pytest.raises(TypeError):
        form(GAPS, OFFSETS, 0.5, 5, WORDS)
