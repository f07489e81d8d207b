"""JSON column meta: flattening into member columns and exact rebuilding by key path."""

from __future__ import annotations

import json

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import MetaNotExtractedError
from fabrikon.metadata.value import JSON, Integer, String
from saved_forms import assert_plain_form

ROWS = [
    {"a": 1, "b": {"c": 2, "d": 3}},
    {"a": 4},
]


def texts(rows):
    return [None if row is None else json.dumps(row) for row in rows]


def test_unpack_nested_objects_with_union_of_keys_and_index_kept():
    sr = pd.Series(texts(ROWS + [{"e": "x"}]), index=[7, 3, 5], name="js")
    flat = JSON.unpack_json(sr, "js")
    assert list(flat.columns) == ["js.a", "js.b.c", "js.b.d", "js.e"]
    assert flat.index.tolist() == [7, 3, 5] and flat.loc[7, "js.b.d"] == 3
    assert flat.loc[3, ["js.b.c", "js.b.d"]].isna().all()


@pytest.mark.parametrize(
    ("values", "unchanged"),
    [
        (['{"a": 1}', None], False),  # missing cells are missing rows
        (["[1, 2]", "[3]"], True),
        (["1", "2"], True),
        ([1, 2], True),
    ],
)
def test_unpack_falls_back_only_for_values_that_are_not_objects(values, unchanged):
    sr = pd.Series(values, name="js")
    result = JSON.unpack_json(sr, "js")
    assert (result is sr) == unchanged
    if not unchanged:
        assert result["js.a"].tolist()[0] == 1 and pd.isna(result["js.a"].iloc[1])


def test_unpack_edge_members():
    with pytest.raises(ValueError):
        JSON.unpack_json(pd.Series(["{not json"]), "js")
    sr = pd.Series(texts([{"n": None, "e": {}}, {"n": None, "e": {}}]), name="js")
    flat = JSON.unpack_json(sr, "js")
    assert list(flat.columns) == ["js.n"] and flat["js.n"].isna().all()


@pytest.mark.parametrize(
    "rows",
    [
        ROWS,
        [{"b": {"c": 1, "d": {"x": 2, "y": 3}}, "a": "p"}, {"a": "q", "b": {"c": 4}}],
        [{"b": {"c": {"y": 1, "d": {"x": 2}}, "e": 3}}, {"b": {"e": 4}}],
        [{"price": {"net": 1, "gross": 2}, "price_eur": 3}, {"price_eur": 4}],
        [{"b": {"c": 1}}, {"a": 2}],  # a top-level object with one member keeps its nesting
        [{"a": 1}, None, {"a": 2, "l": [1, 2]}],  # a missing cell stays missing
    ],
)
def test_convert_then_revert_gives_the_same_objects(rows):
    df = pd.DataFrame({"x": range(len(rows)), "js": texts(rows), "z": 0}, index=range(10, 10 + len(rows)))
    meta = JSON.from_series(df["js"])
    meta.convert_df_for_children(df)
    assert df.columns[1].startswith("js.") and "js" not in df
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["x", "js", "z"]
    rebuilt = [None if pd.isna(text) else json.loads(text) for text in df["js"]]
    assert rebuilt == rows


def test_rebuilt_text_form_and_children_dtypes():
    df = pd.DataFrame({"js": texts([{"a": 1, "s": "é"}, {"a": None, "s": "t"}, {"a": 3, "s": "t"}])})
    meta = JSON.from_series(df["js"])
    assert [(type(c), c.name) for c in meta.children] == [(Integer, "js.a"), (String, "js.s")]
    meta.convert_df_for_children(df)
    assert df["js.a"].dtype == "Int64"
    meta.revert_df_from_children(df)
    assert df["js"].tolist() == ['{"a": 1, "s": "\\u00e9"}', '{"s": "t"}', '{"a": 3, "s": "t"}']


def test_conversion_errors_leave_the_frame_unchanged():
    meta = JSON.from_series(pd.Series(texts(ROWS), name="js"))
    clash = pd.DataFrame({"js": texts(ROWS), "js.a": 0})
    with pytest.raises(ValueError, match="already exists"):
        meta.convert_df_for_children(clash)
    assert list(clash.columns) == ["js", "js.a"]
    partial = pd.DataFrame({"js.a": [1], "js.b.c": [2]})
    with pytest.raises(KeyError):
        meta.revert_df_from_children(partial)
    assert list(partial.columns) == ["js.a", "js.b.c"]
    with pytest.raises(TypeError):
        JSON("js", children=[String("js.t")]).revert_df_from_children(pd.DataFrame({"js.t": [object()]}))
    with pytest.raises(IndexError):
        JSON("js").revert_df_from_children(pd.DataFrame({"x": [1]}))


def test_members_absent_from_a_frame_are_missing_columns():
    meta = JSON.from_series(pd.Series(texts(ROWS), name="js"))
    df = pd.DataFrame({"js": texts([{"a": 5}])})
    meta.convert_df_for_children(df)
    assert df["js.a"].tolist() == [5] and df[["js.b.c", "js.b.d"]].isna().all().all()
    bare = pd.DataFrame({"js": texts(ROWS)})
    JSON("js").convert_df_for_children(bare)
    assert bare.shape[1] == 0


def test_properties_grouping_and_saved_form():
    meta = JSON.from_series(pd.Series(texts(ROWS), name="js"))
    assert meta.params == {"js.a": "None", "js.b.c": "None", "js.b.d": "None"} and meta.labels == list(meta.params)
    with pytest.raises(MetaNotExtractedError):
        _ = JSON("js").labels
    assert JSON._get_dict(["a.b.c", "a.b.d", "a.e"], 0) == {"a": ["a.b", "a.e"]}
    assert list(JSON._get_dict(["a.b.c", "a.b.d", "a.e"], 1)) == ["a.b", "a.e"]
    assert JSON._get_dict(["a.b.c", "a.b.d", "a.e"], 2) == {} and JSON._get_dict([], 0) == {}
    meta.extract(pd.DataFrame({"js": texts(ROWS + [None])}))
    d = meta.to_dict()
    assert_plain_form(d)
    assert d["labels"] == meta.params
    rebuilt = JSON.from_dict(d)
    assert rebuilt.to_dict() == d and rebuilt["js.b.c"].categories == [2]


def test_from_dataframe_takes_only_member_columns():
    df = pd.DataFrame({"js.a": [1, 2], "js.b.c": ["x", "y"], "jsx": [0, 1]})
    meta = JSON.from_dataframe("js", df)
    assert list(meta) == ["js.a", "js.b.c"]
    np.testing.assert_array_equal(df["jsx"], [0, 1])
