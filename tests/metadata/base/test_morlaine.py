"""The generic column metas: missing-value share, categories, order, unit metas and precision."""

from __future__ import annotations

import typing

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.base import Affine, AType, Meta, Nominal, Ordinal, Ring, Scale, ValueMeta, morlaine
from fabrikon.metadata.exceptions import MetaNotExtractedError
from saved_forms import assert_plain_form

ARG_ERROR = r"Argument '{}' has incorrect type \(expected {}, got {}\)"


# --- type declarations and constructor checks -------------------------------------------------


def test_value_type_unions_and_generic_parameters():
    assert typing.get_args(morlaine.STypes) == (np.timedelta64, np.int64, np.float64)
    assert morlaine.DTypes is morlaine.OTypes
    for generic, args in [
        (Scale, (np.int64,)),
        (Ring, (np.float64,)),
        (Ordinal, (np.bool_,)),
        (Ordinal, (str,)),
        (Affine, (AType,)),
        (Nominal, (str, ValueMeta)),
        (ValueMeta, (str, ValueMeta)),
    ]:
        _ = generic[args]  # each level takes exactly its number of type arguments
    with pytest.raises(TypeError):
        _ = Scale[np.int64, np.int64]


@pytest.mark.parametrize("cls", [ValueMeta, Nominal, Ordinal, Affine, Scale, Ring])
@pytest.mark.parametrize(
    ("kwargs", "argument", "expected", "got"),
    [
        ({"name": 5}, "name", "str", "int"),
        ({"name": None}, "name", "str", "NoneType"),
        ({"name": "x", "nan_freq": np.float64(0.5)}, "nan_freq", "float", "float64"),
        ({"name": "x", "nan_freq": 0}, "nan_freq", "float", "int"),
        ({"name": "x", "num_rows": True}, "num_rows", "int", "bool"),
        ({"name": "x", "num_rows": np.int64(3)}, "num_rows", "int", "int64"),
    ],
)
def test_constructors_refuse_inexact_types(cls, kwargs, argument, expected, got):
    with pytest.raises(TypeError, match=ARG_ERROR.format(argument, expected, got)):
        cls(**kwargs)


def test_positional_orders():
    assert Scale("x", None, None, 0.5).nan_freq == 0.5
    ordinal = Ordinal("g", None, None, 0.1, "lo", "hi", 7)
    assert ordinal.num_rows == 7
    unit = Scale("x'")
    affine = Affine("x", None, None, 0.1, 7, unit)
    assert affine.num_rows == 7 and affine.unit_meta is unit


def test_texts():
    assert repr(ValueMeta("age")) == "<Generic[object]: ValueMeta(name=age)>"
    assert repr(Ordinal("grade")) == "<Ordinal[object]: Ordinal(name=grade)>"
    assert repr(Affine("price")) == "<Affine[object]: Affine(name=price)>"
    assert repr(Scale("gap")) == "<Scale[object]: Scale(name=gap)>"


# --- missing-value share --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("values", "share"),
    [([], 0.0), ([1, None, 2, 3], 0.25), ([None, None], 1.0)],
)
def test_extract_share(values, share):
    meta = ValueMeta("x").extract(pd.DataFrame({"x": pd.Series(values, dtype=object)}))
    assert meta.nan_freq == share and type(meta.nan_freq) is float


def test_given_share_survives_extract_and_unextracted_share_raises():
    assert ValueMeta("x", nan_freq=0.5).extract(pd.DataFrame({"x": [1]})).nan_freq == 0.5
    meta = ValueMeta("x")
    with pytest.raises(MetaNotExtractedError, match=r"Meta for x has not been extracted\. Please call meta\.extract"):
        _ = meta.nan_freq
    d = meta.to_dict()
    assert d["nan_freq"] is None
    with pytest.raises(MetaNotExtractedError):
        _ = ValueMeta.from_dict(d).nan_freq


@pytest.mark.parametrize(
    ("share", "rows", "update", "expected"),
    [
        (0.25, 100, [None] * 5 + [1] * 95, (5 + 25) / 200),
        (0.0, 100, [None] * 10 + [1] * 40, 10 / 150),
        (0.25, None, [None, 1], 0.5),  # a share given without a row count weighs nothing
        (0.0, 0, [], 0.0),  # nothing seen at all
    ],
)
def test_update_share_is_exact_over_all_rows(share, rows, update, expected):
    meta = ValueMeta("x", nan_freq=share, num_rows=rows)
    assert meta.update_meta(pd.DataFrame({"x": pd.Series(update, dtype=object)})) is meta
    assert meta.nan_freq == pytest.approx(expected)


def test_update_extracts_a_meta_never_extracted():
    meta = Nominal("x")
    meta.update_meta(pd.DataFrame({"x": ["b", None, "a", "a"]}))
    assert meta.categories == ["a", "b"] and meta.nan_freq == 0.25 and meta.num_rows == 4


def test_setter_stores_plain_float_and_saved_share_reloads():
    meta = ValueMeta("x", num_rows=4)
    meta.nan_freq = np.float64(0.5)
    assert type(meta.nan_freq) is float
    meta.nan_freq = np.float32(0.25)  # accepted by the setter; the saved form must still reload
    meta.num_rows = np.int64(4)
    d = meta.to_dict()
    assert_plain_form(d)
    rebuilt = ValueMeta.from_dict(d)
    assert rebuilt.nan_freq == 0.25 and rebuilt.num_rows == 4


def test_from_dict_requires_name_and_exact_dict():
    assert ValueMeta.from_dict({"name": "x"}).num_rows is None
    with pytest.raises(KeyError):
        ValueMeta.from_dict({"nan_freq": 0.1})
    with pytest.raises(TypeError, match=ARG_ERROR.format("d", "dict", "OrderedDict")):
        ValueMeta.from_dict(__import__("collections").OrderedDict(name="x"))


# --- categories -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("values", "categories"),
    [
        (["b", "a", None, "b"], ["a", "b"]),
        ([1, "a", 1], [1, "a"]),  # not comparable: order of first appearance
        ([None, None], []),
    ],
)
def test_nominal_categories(values, categories):
    meta = Nominal("x").extract(pd.DataFrame({"x": pd.Series(values, dtype=object)}))
    assert meta.categories == categories


@pytest.mark.parametrize(
    ("meta_class", "values"),
    [
        ("Integer", np.array([3, -1, 2, 3], dtype=np.int64)),
        ("Float", np.array([0.5, -2.0, 1e9, 0.5])),
        ("DateTime", np.array(["2021-03-01", "1999-12-31", "2021-03-01T00:00:01"], dtype="datetime64[ns]")),
    ],
)
def test_numpy_categories_sort_as_python_sorts_them(meta_class, values):
    from fabrikon.metadata import value

    meta = getattr(value, meta_class)("x").extract(pd.DataFrame({"x": values}))
    shuffled = [meta.categories[i] for i in (2, 0, 1)]
    assert meta.categories == sorted(shuffled) and len(meta.categories) == 3
    assert {type(c) for c in meta.categories} == {type(shuffled[0])}


def test_nominal_given_categories_survive_and_getter_copies():
    meta = Nominal("x", categories=["z"]).extract(pd.DataFrame({"x": ["a", None]}))
    assert meta.categories == ["z"] and meta.nan_freq == 0.5
    meta.categories.append("q")
    assert meta.categories == ["z"]
    with pytest.raises(MetaNotExtractedError, match="Meta 'y' hasn't been extracted yet."):
        _ = Nominal("y").categories


def test_nominal_update():
    meta = Nominal("x").extract(pd.DataFrame({"x": ["b", "c"]}))
    meta.update_meta(pd.DataFrame({"x": ["c"]}))
    assert meta.categories == ["b", "c"]
    meta.update_meta(pd.DataFrame({"x": ["a", None]}))
    assert meta.categories == ["a", "b", "c"]
    mixed = Nominal("m").extract(pd.DataFrame({"m": pd.Series([2, "b"], dtype=object)}))
    mixed.update_meta(pd.DataFrame({"m": pd.Series(["a", 1], dtype=object)}))
    assert mixed.categories == [2, "b", "a", 1]  # not comparable: known first, then new in order


def test_nominal_dict_form_and_index():
    meta = Nominal("x").extract(pd.DataFrame({"x": ["a", "b", "a"]}))
    d = meta.to_dict()
    assert d["categories"] == ["a", "b"]
    assert Nominal.from_dict(d).categories == ["a", "b"]
    index = meta.create_index(pd.DataFrame({"x": ["b", "z"]}))
    assert isinstance(index, pd.CategoricalIndex) and index.isna().tolist() == [False, True]
    with pytest.raises(MetaNotExtractedError):
        _ = Nominal.from_dict({"name": "x"}).categories


# --- order ----------------------------------------------------------------------------------


def test_ordinal_order_min_max():
    meta = Ordinal("g", categories=["b", "a", "c"])
    assert meta.min == "b"  # not sorted before extraction
    meta.extract(pd.DataFrame({"g": ["q"]}))
    assert (meta.categories, meta.min, meta.max) == (["a", "b", "c"], "a", "c")
    empty = Ordinal("e").extract(pd.DataFrame({"e": [None]}))
    assert empty.min is None and empty.max is None
    with pytest.raises(MetaNotExtractedError):
        _ = Ordinal("u", min="a", max="b").min
    assert [meta._predicate(1, 2), meta._predicate(2, 2), meta._predicate(2, 1)] == [1, 0, -1]
    ones = [1, 1.0]
    assert [type(v) for v in meta.sort(ones)] == [int, float]
    no_values: list = []
    assert meta.sort(no_values) is no_values


# --- differences, scale and ring ------------------------------------------------------------


def test_affine_unit_meta_from_gaps():
    meta = Scale("t").extract(pd.DataFrame({"t": [3, 1, 2, 2, None]}))
    assert meta.categories == [1, 2, 3]
    unit = meta.unit_meta
    assert (type(unit), unit.name, unit.categories) == (Scale, "t'", [0, 1])
    assert unit.unit_meta.name == "t''" and unit.unit_meta._categories is None and unit._nan_freq is None
    single = Scale("s").extract(pd.DataFrame({"s": [5, None]}))
    assert single.unit_meta.categories == [] and single.unit_meta.min is None


def test_affine_without_unit_meta_and_plain_index():
    meta = Affine("p")
    with pytest.raises(MetaNotExtractedError):
        _ = meta.unit_meta
    assert meta.to_dict()["unit_meta"] is None
    index = meta.create_index(pd.DataFrame({"p": [3, 1]}))
    assert type(index) is pd.Index and index.tolist() == [3, 1] and index.name == "p"


def test_affine_update_keeps_gaps_true_and_ascending():
    meta = Scale("v").extract(pd.DataFrame({"v": [0, 10]}))
    before = meta.unit_meta.categories
    meta.update_meta(pd.DataFrame({"v": [0, 10, 10]}))
    assert meta.unit_meta.categories == [0, 10] and before == [10]
    meta.update_meta(pd.DataFrame({"v": [5, 15]}))  # interleaved values: the true gap is 5
    assert meta.categories == [0, 5, 10, 15]
    assert meta.unit_meta.categories == [0, 5, 10] and meta.unit_meta.precision == 5
    fresh = Scale("w").update_meta(pd.DataFrame({"w": [4, 1]}))
    assert fresh.unit_meta.categories == Scale("w").extract(pd.DataFrame({"w": [4, 1]})).unit_meta.categories


def test_affine_dict_round_trip_restores_unit_chain():
    meta = Ring("r").extract(pd.DataFrame({"r": [1.0, 2.5, 4.0]}))
    d = meta.to_dict()
    assert_plain_form(d)
    rebuilt = Ring.from_dict(d)
    assert type(rebuilt.unit_meta) is Ring and rebuilt.unit_meta.categories == [1.5]
    assert rebuilt.unit_meta.unit_meta.name == "r''" and rebuilt.unit_meta.unit_meta._categories is None
    assert rebuilt.to_dict() == d
    bare = Affine.from_dict({"name": "p"})
    assert bare._unit_meta is None
    bare.extract(pd.DataFrame({"p": [1, 3]}))
    assert bare.unit_meta.categories == [2]
    with pytest.raises(KeyError):
        Affine.from_dict({"name": "p", "unit_meta": {"name": "p'"}})


@pytest.mark.parametrize(
    ("categories", "expected"),
    [([0, 0.5, 2], 0.5), ([3, 1], 3), ([0], ValueError), ([], ValueError), (None, ValueError)],
)
def test_precision(categories, expected):
    meta = Scale("x", categories=categories)
    if expected is ValueError:
        with pytest.raises(ValueError):
            _ = meta.precision
    else:
        assert meta.precision == expected
    meta.precision = 7
    if categories is None:
        assert meta.precision == 7


def test_scale_unit_meta_is_of_own_class():
    class Step(Scale[np.int64]):
        dtype = "int64"

    meta = Step("age").extract(pd.DataFrame({"age": [1, 3]}))
    assert type(meta.unit_meta) is Step and type(meta.unit_meta.unit_meta) is Step
    assert meta.unit_meta.unit_meta._unit_meta is None
    assert Meta.get_registry()["Step"] is Step
