"""Generated rows named after all-distinct training values: without repetition, by group, then in their layout."""

from __future__ import annotations

import re
from collections import Counter

import numpy as np
import pytest

from fabrikon.model.distinct import TrainingValues, value_layout


@pytest.mark.parametrize(
    ("values", "layout"),
    [
        (["EWR", "JFK", "LGA"], "[A-Z]{3}"),
        (["N12AB", "N34CD"], "N[0-9]{2}[A-Z]{2}"),
        (["ab-1", "cd-2"], r"[a-z]{2}\-[0-9]"),
        (["9E", "AA"], None),  # a digit and a letter at one position
        (["AB", "ABC"], None),
        ([10, 20], None),
    ],
)
def test_the_layout_all_training_values_share(values, layout):
    assert value_layout(values) == layout


@pytest.mark.parametrize(
    ("training", "count", "from_training", "from_layout"),
    [
        (["04G", "06A", "ALB", "N1A"], 3, 3, 0),  # fewer rows than values: training values only
        (["04G", "06A", "ALB", "N1A"], 6, 4, 0),  # no layout: two rows left to the caller
        (["EWR", "JFK", "LGA"], 5, 3, 2),  # three capitals: new values in that layout
        (["A1", "B2"], 600, 2, 258),  # the layout holds 260 values, two of them training values
    ],
)
def test_rows_take_the_training_values_then_their_layout(training, count, from_training, from_layout):
    values = TrainingValues("code", training)
    chosen, named = values.draw(count, np.random.default_rng(0))
    given = [value for value in chosen if value is not None]
    assert len(given) == len(set(given)) == int(named.sum()) == from_training + from_layout
    assert sum(value in training for value in given) == from_training
    layout = value_layout(training)
    assert all(value in training or re.fullmatch(layout, value) for value in given)
    assert [value is None for value in chosen] == (~named).tolist()


def test_groups_take_their_own_values_first_and_taken_values_are_given_to_none():
    values = TrainingValues("code", ["a1", "bb2", "C3", "4d"], codes=[0, 0, 1, 1])
    chosen, named = values.draw(3, np.random.default_rng(1), codes=np.array([1, 1, 1]))
    assert set(chosen[:2]) == {"C3", "4d"} and chosen[2] in {"a1", "bb2"} and named.all()
    chosen, named = values.draw(4, np.random.default_rng(1), taken={"a1", "C3"})
    assert sorted(value for value in chosen if value is not None) == ["4d", "bb2"] and named.sum() == 2
    # New values in the layout are drawn apart from the taken ones too.
    values = TrainingValues("code", ["A1", "B2"])
    chosen, _ = values.draw(260, np.random.default_rng(1), taken={"C3", "D4"})
    assert len({*chosen} - {None}) == 258 and not {"C3", "D4"} & set(chosen)


@pytest.mark.parametrize("training", [["a", "a", "b"], ["a", None], []])
def test_values_that_repeat_or_miss_name_no_row(training):
    values = TrainingValues("code", training)
    chosen, named = values.draw(2, np.random.default_rng(0))
    assert not values.distinct and chosen == [None, None] and not named.any()


def _names(n: int) -> list[str]:
    """``n`` distinct names of mixed lengths, sharing no layout."""
    return [f"Name{'x' * (i % 3)}{i}" for i in range(n)]


@pytest.mark.parametrize(
    ("training", "distinct"),
    [
        (_names(199) + _names(1), True),  # one repeat in 200 present values
        (_names(198) + [None, None], True),  # all distinct, 1% missing
        (_names(297) + _names(3) + [None] * 3, True),  # 3 repeats in 300 present values: 1%
        (_names(196) + _names(2) * 2, False),  # 4 repeats in 200: 2%
        ([None, None], False),
    ],
    ids=["one-repeat", "one-percent-missing", "at-the-limit", "above-the-limit", "all-missing"],
)
def test_read_by_their_present_values_nearly_distinct_values_name_rows_as_often_as_in_training(training, distinct):
    values = TrainingValues("name", training, present=True)
    present = [value for value in training if value is not None]
    assert values.distinct is distinct
    assert values.present_share == pytest.approx(len(present) / len(training))
    if not distinct:
        assert values.training == [] and not values.draw(3, np.random.default_rng(0))[1].any()
        return
    # As many rows as present values: exactly the training values, a repeated one as often as in training.
    chosen, named = values.draw(len(present), np.random.default_rng(0))
    assert named.all() and Counter(chosen) == Counter(present)
    # Fewer rows: no value more often than in training.
    chosen, _ = values.draw(len(present) // 2, np.random.default_rng(1))
    assert all(count <= present.count(value) for value, count in Counter(chosen).items())
    # More rows: the rows beyond are left to the caller (the names share no layout).
    chosen, named = values.draw(len(present) + 5, np.random.default_rng(2))
    assert int((~named).sum()) == 5 and Counter(value for value in chosen if value is not None) == Counter(present)


def test_nearly_distinct_values_are_rebuilt_from_their_counts():
    training = ["b", "a", "c", "a", None] + [f"v{i}" for i in range(200)]
    values = TrainingValues("name", training, present=True)
    assert values.repeats == {"a": 2}
    order = sorted(set(values.training))
    rebuilt = TrainingValues.from_counts("name", order, values.repeats, values.present_share)
    assert rebuilt.distinct and rebuilt.present_share == values.present_share
    assert Counter(rebuilt.training) == Counter(values.training) and rebuilt.repeats == {"a": 2}
