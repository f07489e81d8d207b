"""Gender keys: values are looked up as text in the lists of the keys; the inverse keeps the keys."""

from __future__ import annotations

from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from fabrikon.transformer.child.gender import GenderTransformer


@pytest.mark.parametrize(
    ("collections", "values", "keys"),
    [
        ({"F": ["Mrs", "Ms"], "M": ["Mr"]}, ["Mrs", "Mr", "Dr", None], ["F", "M", np.nan, np.nan]),
        ({"F": ["Mrs"], "A": ["Mrs"]}, ["Mrs"], ["A"]),  # the key met last wins
        ({"M": ["1"], "F": ["None"]}, pd.Series([1, 2, None], dtype=object), ["M", np.nan, "F"]),  # as text
        ({}, ["Mr"], [np.nan]),
    ],
)
def test_values_become_their_keys(collections, values, keys):
    t = GenderTransformer("g", collections)
    assert t.is_fitted()  # usable without fit
    df = pd.DataFrame({"g": values})
    out = t.transform(df)
    assert out is df
    pd.testing.assert_series_equal(df["g"], pd.Series(keys, name="g", dtype=object), check_dtype=False)
    assert t.inverse_transform(df) is df and df["g"].equals(out["g"])


def test_from_meta_reads_name_and_collections_and_arguments_are_checked():
    class Model:
        name = "title"
        collections = {"M": ["Mr"]}

    t = GenderTransformer.from_meta(Model())
    assert t.name == "title" and t.collections == {"M": ["Mr"]} and t.in_columns == ["title"]
    assert repr(t) == "GenderTransformer(name=\"title\", collections=\"{'M': ['Mr']}\")"
    with pytest.raises(TypeError, match="Argument 'collections'"):
        GenderTransformer("g", OrderedDict())
