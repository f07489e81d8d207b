"""Ordered string meta: categories and order from an ordered categorical, merged orders, saved form."""

from __future__ import annotations

import pandas as pd
import pytest

from fabrikon.metadata import ExtractionError, MetaNotExtractedError
from fabrikon.metadata.value import OrderedString

LEVELS = ["low", "medium", "high"]


def ordered(values, categories=LEVELS, is_ordered=True):
    return pd.DataFrame({"g": pd.Categorical(values, categories=categories, ordered=is_ordered)})


def test_extract_from_ordered_categorical():
    meta = OrderedString("g").extract(ordered(["high", "high", None]))
    assert meta.categories == LEVELS and (meta.min, meta.max) == ("low", "high")
    assert [meta.less_than("medium", "high"), meta.less_than("high", "medium"), meta.less_than("medium", "medium")] == [
        True,
        False,
        False,
    ]
    assert OrderedString.from_dict(meta.to_dict()).categories == LEVELS


@pytest.mark.parametrize(
    "df",
    [ordered(["low"], is_ordered=False), pd.DataFrame({"g": ["low", "high"]})],
    ids=["unordered", "plain"],
)
def test_extract_needs_an_order(df):
    with pytest.raises(ExtractionError):
        OrderedString("g").extract(df)
    given = OrderedString("g", categories=["high", "low"]).extract(df)
    assert given.categories == ["high", "low"]


@pytest.mark.parametrize(
    ("first", "second", "merged"),
    [
        (["a", "x", "c"], ["a", "y", "c"], ["a", "x", "y", "c"]),
        (["x1", "x2"], ["y1", "y2"], ["x1", "x2", "y1", "y2"]),
        (["b", "c"], ["a", "b"], ["a", "b", "c"]),
        (["b", "a"], ["a", "b", "c"], ["a", "b", "c"]),  # conflicting orders: the second decides
    ],
)
def test_merge_ordered_categories(first, second, merged):
    assert OrderedString("g").merge_ordered_categories(first, second) == merged


def test_merge_with_an_empty_side_returns_the_other_list_itself():
    meta = OrderedString("g")
    one = ["a"]
    assert meta.merge_ordered_categories([], one) is one and meta.merge_ordered_categories(one, []) is one


def test_update_keeps_the_declared_order():
    meta = OrderedString("g", categories=["a", "y", "c"]).extract(pd.DataFrame({"g": ["a"]}))
    meta.update_meta(ordered(["x"], categories=["a", "x", "c"]))
    assert meta.categories == ["a", "x", "y", "c"]
    meta.update_meta(pd.DataFrame({"g": ["c", "a"]}))
    assert meta.categories == ["a", "x", "y", "c"]
    meta.update_meta(pd.DataFrame({"g": ["b", None]}))  # an unseen plain value goes last
    assert meta.categories == ["a", "x", "y", "c", "b"] and meta.num_rows == 6
    with pytest.raises(MetaNotExtractedError, match="Meta 'g' hasn't been extracted yet."):
        OrderedString("g").update_meta(ordered(["low"]))


def test_comparison_errors():
    meta = OrderedString("g", categories=LEVELS)
    with pytest.raises(TypeError, match="Argument 'x'"):
        meta.less_than(1, "low")
    with pytest.raises(ValueError):
        meta.less_than("low", "extreme")
    with pytest.raises(TypeError, match="Argument 'x'"):
        OrderedString("n").extract(pd.DataFrame({"n": pd.Categorical([1, 2], ordered=True)}))
