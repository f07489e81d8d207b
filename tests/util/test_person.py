"""Sorting values under gender keys, annotation frames either form, and topping up missing values."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import MetaExtractor
from fabrikon.metadata.value import Person, PersonLabels
from fabrikon.util.person import add_column_nans, annotation_columns, collections_from_mapping

TITLES = {"F": r"^(mrs|ms)\.?$", "M": r"^(mr)\.?$", "NB": r"^(ind|mx|per)\.?$"}


@pytest.mark.parametrize(
    ("values", "mapping", "expected"),
    [
        # Letter case, a trailing dot and surrounding blanks do not matter; "Mrs" is female only.
        (
            ["Mrs", "MR.", " ms ", "Mx", "per"],
            TITLES,
            {"F": ["Mrs", " ms "], "M": ["MR."], "NB": ["Mx", "per"], "A": []},
        ),
        # Undetected values are present but say nothing: ambiguous. Missing values are left out.
        (["Dr", None, np.nan, "Prof", "Mr"], TITLES, {"F": [], "M": ["Mr"], "NB": [], "A": ["Dr", "Prof"]}),
        # Detected by two patterns: ambiguous; a value given twice is listed once.
        (["x", "x", "y"], {"F": "^x$", "M": "^(x|y)$"}, {"F": [], "M": ["y"], "A": ["x"]}),
        # A pattern of None detects nothing; non-text values are matched by their text form.
        ([1, 2], {"F": None, "M": "^1$"}, {"F": [], "M": [1], "A": [2]}),
        ([], TITLES, {"F": [], "M": [], "NB": [], "A": []}),
    ],
)
def test_collections_from_mapping(values, mapping, expected):
    result = collections_from_mapping(values, mapping, "A")
    assert result == expected and list(result) == list(expected)


def test_collections_from_mapping_refuses_bad_arguments():
    with pytest.raises(TypeError, match="Argument 'mapping'"):
        collections_from_mapping(["a"], [("F", "a")], "A")
    with pytest.raises(TypeError, match="Argument 'ambiguous_key'"):
        collections_from_mapping(["a"], {"F": "a"}, None)
    with pytest.raises(ValueError, match="pattern '\\(' of key 'F'"):
        collections_from_mapping(["a"], {"F": "("}, "A")


def test_annotation_columns_unfolds_a_packed_frame_and_leaves_a_group_frame():
    df = pd.DataFrame({"first": ["Ann", None], "last": ["Xu", None], "id": [1, 2]})
    person = Person("person", labels=PersonLabels(firstname="first", lastname="last"))
    meta = MetaExtractor.extract(df, annotations=[person])
    packed = df.copy()
    meta.convert_df_for_children(packed)
    with annotation_columns(person, packed) as inside:
        assert inside["first"].tolist()[0] == "Ann" and "person" not in inside
    assert "person" in packed and "first" not in packed
    with annotation_columns(person, df) as inside:
        assert inside is df
    assert list(df.columns) == ["first", "last", "id"]


@pytest.mark.parametrize("already_missing", [0.0, 0.2])
def test_add_column_nans_reaches_the_target_share(already_missing):
    rng = np.random.default_rng(3)
    n = 20000
    sr = pd.Series(np.where(rng.random(n) < already_missing, None, "v"), dtype=object)
    result = add_column_nans(sr, 0.3, rng)
    assert abs(result.isna().mean() - 0.3) < 0.015
    assert result[sr.isna()].isna().all()  # what was missing stays missing
    if already_missing > 0.1:  # a target below the current share changes nothing
        assert add_column_nans(sr, 0.1, rng) is sr
    assert add_column_nans(sr, None, rng) is sr
