"""The table meta: construction checks, mapping and attribute access, annotations, indices and the saved form."""

from __future__ import annotations

from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import DataFrameMeta, Nominal, UnknownIndexMetaError, ValueMeta
from fabrikon.metadata.base import Meta
from fabrikon.metadata.rules import Association
from fabrikon.metadata.value import Integer
from saved_forms import assert_plain_form


class Group(Nominal):
    """An annotation whose own column holds the sum of its two columns' values in a tuple."""

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        pairs = df.pop(self.name)
        for i, name in enumerate(self.keys()):
            df[name] = [pair[i] for pair in pairs]

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        names = list(self.keys())
        df[self.name] = list(zip(*(df.pop(name) for name in names)))


def table(*names: str, **kwargs) -> DataFrameMeta:
    return DataFrameMeta("t", children=[Nominal(name) for name in names], **kwargs)


# --- construction ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"id_index": "id"}, r"Children metas \(\[\]\) don't match the given indices/aliases/annotations \(\[\]\)"),
        ({"annotations": ["a"]}, r"\(\[\]\) don't match the given indices/aliases/annotations \(\['a'\]\)"),
        ({"column_aliases": {"x": "y"}}, "don't match"),
    ],
)
def test_names_must_be_children(kwargs, message):
    with pytest.raises(ValueError, match=message):
        DataFrameMeta("t", **kwargs)
    assert table("x", column_aliases={"x": "anything"}).column_aliases == {"x": "anything"}


@pytest.mark.parametrize(
    ("kwargs", "argument"),
    [
        ({"num_rows": True}, "num_rows"),
        ({"num_rows": np.int64(3)}, "num_rows"),
        ({"annotations": ("a",)}, "annotations"),
        ({"column_aliases": OrderedDict()}, "column_aliases"),
        ({"associations": (Association(),)}, "associations"),
    ],
)
def test_constructor_types(kwargs, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        DataFrameMeta("t", **kwargs)


def test_associations_list_handling():
    empty: list = []
    assert DataFrameMeta("t", associations=empty).associations is not empty
    rules = [Association()]
    assert DataFrameMeta("t", associations=rules).associations is rules


# --- mapping and attributes -------------------------------------------------------------------


def test_mapping_and_attribute_access():
    meta = table("age", "name", "extract", annotations=["age"])
    assert meta.age is meta["age"] and meta.name == "t" and callable(meta.extract)
    assert "age" in dir(meta) and "name" in dir(meta)
    del meta["age"]
    assert meta.annotations == [] and "age" not in meta
    with pytest.raises(KeyError):
        del meta["age"]
    with pytest.raises(TypeError, match="Argument 'k'"):
        meta[1] = Nominal("x")
    with pytest.raises(AttributeError):
        meta.nothing  # noqa: B018
    assert repr(DataFrameMeta("t")) == "DataFrameMeta(name='t', num_columns=None, num_rows=None, annotations=[])"
    bare = DataFrameMeta.__new__(DataFrameMeta)
    with pytest.raises(AttributeError):
        bare.anything  # noqa: B018


def test_extract_and_update_leave_the_frame_alone():
    df = pd.DataFrame({"a": pd.Series([], dtype=object), "b": [], "c": []})
    meta = table("a", "b", "c").extract(df)
    assert (meta.num_columns, meta.num_rows, list(df.columns)) == (3, 0, ["a", "b", "c"])
    meta.update_meta(pd.DataFrame({"a": ["x"], "b": [1], "c": [2]}))
    assert meta.num_rows == 1 and meta["a"].categories == ["x"]


# --- annotations --------------------------------------------------------------------------------


def grouped_table():
    meta = table("x", "a", "b")
    return meta, Group("ab", children=[meta["a"], meta["b"]])


def test_annotate_and_unannotate():
    meta, group = grouped_table()
    a, b = meta["a"], meta["b"]
    meta.annotate(group)
    assert list(meta) == ["x", "ab"] and meta.annotations == ["ab"]
    with pytest.raises(ValueError, match="already applied."):
        meta.annotate(group)
    meta.unannotate(group)
    assert list(meta) == ["x", "a", "b"] and meta["a"] is a and meta["b"] is b and meta.annotations == []
    with pytest.raises(ValueError, match="cannot be stripped as it isn't in the DF Meta."):
        meta.unannotate(group)


@pytest.mark.parametrize(
    ("make_group", "error", "message"),
    [
        (lambda meta: Group("ab", children=[Nominal("a"), meta["b"]]), ValueError, "aren't in this dataframe."),
        (lambda meta: Group("ab", children=[meta["a"], Nominal("zz")]), KeyError, "zz"),
        (lambda meta: Group("x", children=[meta["a"], meta["b"]]), ValueError, "does not group"),
    ],
)
def test_annotate_checks_before_changing_anything(make_group, error, message):
    meta = table("x", "a", "b")
    before = meta.children
    with pytest.raises(error, match=message):
        meta.annotate(make_group(meta))
    assert meta.children == before and meta.annotations == []


def test_frame_conversion_calls_the_opposite_operation_of_each_annotation():
    meta, group = grouped_table()
    meta.annotate(group)
    df = pd.DataFrame({"x": ["p", "q"], "a": [1, 2], "b": [3, 4]})
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["x", "ab"] and df["ab"].tolist() == [(1, 3), (2, 4)]
    meta.revert_df_from_children(df)
    assert list(df.columns) == ["x", "a", "b"] and df["b"].tolist() == [3, 4]
    meta.extract(df)  # the annotation sees its own column, its children their columns
    assert group["a"].categories == [1, 2] and list(df.columns) == ["x", "a", "b"]


# --- indices ------------------------------------------------------------------------------------


def test_indices_and_time_series_layout():
    df = pd.DataFrame({"id": [2, 2, 1, 1], "t": [1, 2, 1, 2], "v": [10, 20, 30, 40]})
    meta = DataFrameMeta("t", children=[Integer("id"), Integer("t"), Integer("v")], id_index="id", time_index="t")
    meta.extract(df)
    assert [m.name for m in meta.indices] == ["id", "t"]
    assert meta.set_indices(df) is df
    assert df.index.names == ["id", "t"] and list(df.columns) == ["v"]
    meta.set_indices(df)
    assert df.index.names == ["id", "t"]

    fresh = pd.DataFrame({"id": [2, 2, 1, 1], "t": [1, 2, 1, 2], "v": [10, 20, 30, 40]})
    layout = meta.make_sorrelind(fresh)
    assert layout.index.tolist() == [1, 2] and layout[("v", 1)].tolist() == [30, 40]
    assert fresh.index.get_level_values("id").tolist() == [1, 1, 2, 2]

    moved = pd.DataFrame({"t": [1], "v": [0]}, index=pd.Index([5], name="id"))
    meta.set_indices(moved)
    assert moved.index.tolist() == [(5, 1)]


def test_single_id_index_and_missing_indices():
    meta = DataFrameMeta("t", children=[Nominal("id"), Nominal("v")], id_index="id")
    meta.extract(pd.DataFrame({"id": ["a", "b"], "v": [1, 2]}))
    df = pd.DataFrame({"id": ["a", "new"], "v": [1, 2]})
    meta.set_indices(df)
    assert isinstance(df.index, pd.MultiIndex) and df.index.get_level_values("id").tolist() == ["a", "new"]
    named = pd.DataFrame({"v": [1]}, index=pd.Index(["a"], name="id"))
    meta.set_indices(named)
    assert not isinstance(named.index, pd.MultiIndex)
    with pytest.raises(UnknownIndexMetaError):
        meta.make_sorrelind(df)
    with pytest.raises(UnknownIndexMetaError):
        table("v").set_indices(df)


# --- summaries, saved form, copy ------------------------------------------------------------------


def test_diagnostics_and_config():
    assert DataFrameMeta("t").diagnostics() == {} and DataFrameMeta("t").get_config() == {}
    meta = DataFrameMeta("t", children=[Integer("a"), Nominal("b"), Integer("c")])
    assert meta.get_config() == {"Integer": [{"name": "a"}, {"name": "c"}], "Nominal": [{"name": "b"}]}
    assert set(meta.diagnostics()) == {"a", "b", "c"}


def test_saved_form_is_plain_and_round_trips():
    df = pd.DataFrame({"id": [1, 2, 3], "c": ["x", "y", "x"], "d": ["p", None, "p"]})
    meta = DataFrameMeta(
        "t",
        children=[Integer("id"), Nominal("c"), Nominal("d")],
        id_index="id",
        column_aliases={"c": "colour"},
        associations=[Association(["c"], ["d"])],
    )
    meta.extract(df)
    d = meta.to_dict()
    assert_plain_form(d)
    assert d["columns"] == ["id", "c", "d"]
    rebuilt = DataFrameMeta.from_dict(d)
    assert rebuilt.to_dict() == d
    assert isinstance(rebuilt.columns, pd.Index) and rebuilt.columns.tolist() == ["id", "c", "d"]
    np.testing.assert_array_equal(rebuilt.associations[0].binding_mask, meta.associations[0].binding_mask)
    rebuilt.column_aliases["id"] = "key"
    rebuilt.annotations.append("c")
    assert d["column_aliases"] == {"c": "colour"} and d["annotations"] == []
    minimal = DataFrameMeta.from_dict({"name": "t"})
    assert minimal.columns is None and minimal.associations == []
    with pytest.raises(TypeError, match="Argument 'd'"):
        DataFrameMeta.from_dict(OrderedDict(name="t"))


def test_subclass_rebuild_and_copy():
    class Sub(DataFrameMeta):
        pass

    meta = Sub.from_dict(table("a", "b").to_dict())
    assert type(meta) is Sub
    copied = meta.copy()
    assert type(copied) is DataFrameMeta and copied["a"] is meta["a"]
    del copied["a"]
    assert "a" in meta
    copied.update_meta(pd.DataFrame({"b": ["z"]}))
    assert meta["b"].categories == ["z"]
    assert isinstance(Meta.get_registry()["Sub"](name="s"), DataFrameMeta)


def test_children_of_any_value_meta_kind_rebuild():
    meta = DataFrameMeta("t", children=[ValueMeta("v")])
    assert type(DataFrameMeta.from_dict(meta.to_dict())["v"]) is ValueMeta
