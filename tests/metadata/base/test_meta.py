"""The meta base: children as a mapping, row counts, registry-only rebuilding and unfold."""

from __future__ import annotations

import pandas as pd
import pytest

from fabrikon.metadata.base import Meta, Nominal, ValueMeta
from fabrikon.metadata.base.meta import UnknownMetaClassError
from saved_forms import assert_plain_form


class Pair(Meta[ValueMeta]):
    """A meta over two columns whose own column is their sum; its children see the two columns."""

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        df["a"] = df[self.name] - 1
        df["b"] = 1
        del df[self.name]

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        df[self.name] = df["a"] + df["b"]
        del df["a"], df["b"]


def test_children_mapping_and_empty_meta():
    empty = ValueMeta("x")
    assert empty.children == [] and len(empty) == 0
    with pytest.raises(KeyError):
        empty["anything"]

    a, b = Nominal("a"), Nominal("b")
    meta = Pair("s", children=[a, b])
    assert list(meta) == ["a", "b"] and meta["b"] is b and list(meta.values()) == [a, b]
    listed = meta.children
    listed.pop()
    assert meta.children == [a, b]


def test_extract_sees_children_columns_and_counts_rows():
    meta = Pair("s", children=[Nominal("a"), Nominal("b")])
    df = pd.DataFrame({"s": range(100)})
    meta.extract(df)
    assert list(df.columns) == ["s"]  # the caller's frame is not converted
    assert meta["b"].categories == [1] and len(meta["a"].categories) == 100
    meta.update_meta(pd.DataFrame({"s": range(50)}))
    assert meta.num_rows == 150


def test_unfold_converts_the_same_frame_and_reverts_on_exit_even_on_error():
    meta = Pair("s")
    df = pd.DataFrame({"s": [1, 2]})
    with meta.unfold(df=df) as inside:
        assert inside is df and list(df.columns) == ["a", "b"]
    assert list(df.columns) == ["s"] and df["s"].tolist() == [1, 2]
    with pytest.raises(RuntimeError), meta.unfold(df=df):
        raise RuntimeError
    assert list(df.columns) == ["s"]


def test_dict_form_round_trip_through_registry():
    meta = Pair("s", children=[Nominal("a"), Nominal("b")])
    meta.extract(pd.DataFrame({"s": [1, 2, 3]}))
    d = meta.to_dict()
    assert_plain_form(d)
    assert Meta.get_registry()["Pair"] is Pair
    rebuilt = Meta.from_name_and_dict(d["class_name"], d)
    assert type(rebuilt) is Pair and rebuilt.name == "s" and rebuilt.num_rows == 3
    assert [type(c) for c in rebuilt.children] == [Nominal, Nominal]
    assert rebuilt.to_dict() == d


@pytest.mark.parametrize(
    ("class_name", "family", "message"),
    [
        ("os.system", Meta, "Unknown meta class name 'os.system'"),
        ("NoSuchMeta", Meta, "Unknown meta class name 'NoSuchMeta'"),
        ("Pair", ValueMeta, "is not a ValueMeta"),
    ],
)
def test_unknown_or_foreign_class_name_is_refused(class_name, family, message):
    with pytest.raises(UnknownMetaClassError, match=message):
        family.from_name_and_dict(class_name, {"name": "x"})


def test_children_without_class_name_are_refused():
    with pytest.raises(KeyError, match="class_name"):
        Meta.children_from_dict({"name": "t", "children": [{"name": "a"}]})


def test_metas_compare_by_identity():
    a, b = ValueMeta("a"), ValueMeta("a")
    assert a != b and a == a and len({a, b}) == 2
