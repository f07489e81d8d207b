"""Association rules: the binding mask of seen combinations, memory budget, validation and saved form."""

from __future__ import annotations

import numpy as np
import pandas as pd
import psutil
import pytest

from fabrikon.metadata import DataFrameMeta, Nominal
from fabrikon.metadata.rules import Association
from fabrikon.metadata.rules.exceptions import AssociatedRuleOverlap
from fabrikon.metadata.value import Integer
from saved_forms import assert_plain_form

OVERLAP = "Cannot associate a column with its nan counterpart"


@pytest.fixture
def worked():
    """Colour and size bound together, with the missing-value indicator of note."""
    df = pd.DataFrame(
        {
            "colour": ["red", "blue", "red", None],
            "size": ["S", "L", "S", "M"],
            "note": ["x", None, None, "y"],
        }
    )
    meta = DataFrameMeta("t", children=[Nominal("colour"), Nominal("size"), Nominal("note")])
    meta.extract(df)
    return df, meta


def naive_mask(df, rule, meta):
    """The mask row by row: what the vectorised fill must equal."""
    cats = [meta[name].categories for name in rule.associations]
    mask = np.zeros([len(c) for c in cats] + [2] * len(rule.nan_associations), dtype=np.int32)
    for _, row in df.iterrows():
        if any(row[n] not in c for n, c in zip(rule.associations, cats)):
            continue
        at = [c.index(row[n]) for n, c in zip(rule.associations, cats)]
        at += [int(pd.isna(row[n])) for n in rule.nan_associations]
        mask[tuple(at)] = 1
    return mask


def test_worked_example(worked):
    df, meta = worked
    rule = Association(["colour", "size"], ["note"]).extract(df, df_meta=meta)
    assert rule.binding_mask.dtype == np.int32 and rule.binding_mask.shape == (2, 3, 2)
    assert sorted(map(tuple, np.argwhere(rule.binding_mask))) == [(0, 0, 1), (1, 2, 0), (1, 2, 1)]
    assert rule.binding_dict["colour"]["size"] == {"S": ["red"], "L": ["blue"], "M": [None]}
    assert rule.binding_dict["size"]["colour"] == {"red": ["S"], "blue": ["L"], None: []}
    assert list(df.columns) == ["colour", "size", "note"]


def test_vectorised_mask_equals_row_by_row_on_random_data():
    rng = np.random.default_rng(0)
    df = pd.DataFrame(
        {
            "a": rng.choice(["p", "q", "r", None], 200),
            "b": rng.integers(0, 5, 200),
            "c": rng.choice([1.5, np.nan], 200),
        }
    )
    meta = DataFrameMeta("t", children=[Nominal("a"), Integer("b"), Nominal("c")]).extract(df)
    meta["a"].categories = ["q", "p"]  # values outside the categories leave nothing
    rule = Association(["a", "b"], ["c"]).extract(df, df_meta=meta)
    np.testing.assert_array_equal(rule.binding_mask, naive_mask(df, rule, meta))


def test_single_column_and_dropped_nan_association(worked, capsys):
    df, meta = worked
    single = Association(["size"]).extract(df, df_meta=meta)
    assert single.binding_mask.tolist() == [1, 1, 1] and single.binding_dict == {"size": {}}
    no_nans = Association(["colour"], ["size"]).extract(df, df_meta=meta)
    assert no_nans.nan_associations == [] and no_nans.binding_mask.shape == (2,)
    printed = capsys.readouterr().out
    assert printed == (
        "The following columns have no NaNs so no nan_association rules are being applied to them: ['size']\n"
    )


def test_nested_meta_found_and_errors(worked):
    df, meta = worked
    parent = Nominal("pair", children=[meta.pop("size")])
    meta["pair"] = parent
    assert Association(["size"]).extract(df, df_meta=meta).binding_mask.shape == (3,)
    # Missing values are bound for the table's own columns only, not for one grouped under another meta.
    with pytest.raises(KeyError, match="nan association 'size' .* grouped under 'pair' \\(Nominal\\)"):
        Association(["colour"], ["size"]).extract(df, df_meta=meta)
    with pytest.raises(KeyError, match="nan association 'ghost' .* is not a column of the table meta"):
        Association(["colour"], ["ghost"]).extract(df.assign(ghost=None), df_meta=meta)
    with pytest.raises(ValueError, match="No meta describes the column 'ghost'"):
        Association(["ghost"]).extract(df.assign(ghost=1), df_meta=meta)


def test_stale_mask_is_rebuilt_by_extract_and_carried_over_by_update(worked):
    df, meta = worked
    rule = Association(["colour", "size"])
    meta.associations.append(rule)
    meta.extract(df)
    first = rule.binding_mask.copy()
    rule.extract(df.iloc[:1], df_meta=meta)  # same categories: the mask is kept
    np.testing.assert_array_equal(rule.binding_mask, first)

    more = pd.DataFrame({"colour": ["green"], "size": ["XL"], "note": ["z"]})
    meta.update_meta(more)
    assert meta["colour"].categories == ["blue", "green", "red"]
    both = pd.concat([df, more])
    np.testing.assert_array_equal(rule.binding_mask, naive_mask(both, rule, meta))

    meta["size"].categories = ["L", "M", "S"]  # the mask no longer fits: extract builds it anew
    rule.extract(df, df_meta=meta)
    np.testing.assert_array_equal(rule.binding_mask, naive_mask(df, rule, meta))

    restored = Association.from_dict({**rule.to_dict(), "binding_mask": [[1]]})
    meta.associations[:] = [restored]
    with pytest.raises(ValueError, match="does not match the categories"):
        meta.update_meta(more)


# --- constructor, memory, validation, saved form ------------------------------------------------


def test_constructor():
    rule = Association()
    assert (rule.associations, rule.nan_associations, rule.binding_mask) == ([], [], None)
    assert isinstance(rule.allocated_memory, float) and rule.allocated_memory <= psutil.virtual_memory().total
    assert repr(rule) == "Association(associations=[], nan_associations=[])"
    assert repr(Association(["a", "b"], ["c"])) == "Association(associations=['a', 'b'], nan_associations=['c'])"
    with pytest.raises(AssociatedRuleOverlap, match=OVERLAP):
        Association(["a", "b"], ["b"])
    with pytest.raises(TypeError, match="Argument 'associations' has incorrect type"):
        Association(("a",))
    with pytest.raises(TypeError, match="Argument 'allocated_memory'"):
        Association(allocated_memory=5)


@pytest.mark.parametrize(
    ("text", "expected"),
    [("4GB", 4e9), ("512 MiB", 536870912.0), ("1.5kib", 1536.0), ("4 gb", 4e9)]
    + [(bad, ValueError) for bad in ["0gb", "-1gb", "GB", "4gb4gb", "4 gigabytes", "4gb "]],
)
def test_memory_texts(text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError, match=r"Memory must be \(None or\) a string comprising a positive number"):
            Association.parse_allocated_memory(text)
    else:
        assert Association.parse_allocated_memory(text) == expected


def wide_metas(n_columns=3, n_categories=99):
    return [Nominal(f"c{i}", categories=list(range(n_categories))) for i in range(n_columns)]


@pytest.mark.parametrize(
    ("budget", "outcome"),
    [
        ("100mb", RuntimeWarning),
        ("1mb", MemoryError),
        ("1gb", None),
        ("128000000b", None),  # exactly a sixteenth of the budget: not over it
        ("8000000b", RuntimeWarning),  # exactly the budget: not over it
    ],
)
def test_memory_check(budget, outcome, recwarn):
    rule = Association([f"c{i}" for i in range(3)], allocated_memory=budget)  # needs exactly 8000000 bytes
    if outcome is MemoryError:
        with pytest.raises(MemoryError, match=r"is more than 7\.45E-03 gb, where only 9\.31E-04 gb are allocated"):
            rule._validate_sufficient_memory_for_association(wide_metas())
        return
    rule._validate_sufficient_memory_for_association(wide_metas())
    warned = [w for w in recwarn if w.category is RuntimeWarning]
    if outcome is RuntimeWarning:
        assert len(warned) == 1 and "is more than 7.45E-03 gb. Removing a column" in str(warned[0].message)
    else:
        assert warned == []


def test_memory_check_without_budget_warns_only_above_a_gib():
    rule = Association()
    rule.allocated_memory = None
    rule._validate_sufficient_memory_for_association(wide_metas())
    with pytest.warns(RuntimeWarning, match=r'gb\.To prevent this warning .* pass a "memory allocation" parameter'):
        rule._validate_sufficient_memory_for_association(wide_metas(5, 99))


def test_mask_refused_before_allocation(worked):
    df, meta = worked
    rule = Association(["colour", "size"], allocated_memory="10b")
    with pytest.raises(MemoryError):
        rule.extract(df, df_meta=meta)
    assert rule.binding_mask is None


@pytest.mark.parametrize(
    ("rules", "column"),
    [
        ([Association(["a", "b"]), Association(["b", "c"])], "b"),
        ([Association(["a"], ["c"]), Association(["b"], ["c"])], "c"),
        ([Association(["a", "a"])], "a"),
        ([Association(["a"], ["b"]), Association(["b"])], None),
    ],
)
def test_validate_rules(rules, column):
    if column is None:
        Association._validate_association_rules(rules)
    else:
        with pytest.raises(AssociatedRuleOverlap, match=f"Column {column} occurs in more than one association"):
            Association._validate_association_rules(rules)
    with pytest.raises(TypeError, match="Argument 'association_rules'"):
        Association._validate_association_rules(tuple(rules))


def test_saved_form(worked):
    df, meta = worked
    rule = Association(["colour", "size"], ["note"], allocated_memory="2gb").extract(df, df_meta=meta)
    d = rule.to_dict()
    assert_plain_form(d)
    rebuilt = Association.from_dict(d)
    assert rebuilt.associations == rule.associations and rebuilt.nan_associations == ["note"]
    assert rebuilt.allocated_memory == 2e9 and not hasattr(rebuilt, "binding_dict")
    np.testing.assert_array_equal(rebuilt.binding_mask, rule.binding_mask)
    assert Association.from_dict({"binding_mask": None}).associations == []
    with pytest.raises(KeyError):
        Association.from_dict({"associations": ["a"]})
    with pytest.raises(AssociatedRuleOverlap):
        Association.from_dict({"associations": ["a"], "nan_associations": ["a"], "binding_mask": None})
