"""Categorical codes: 0 for missing, 1 to K for the categories, and back."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest

from fabrikon.transformer.child.categorical import CategoricalTransformer
from fabrikon.transformer.exceptions import TransformerNotFitError


@pytest.mark.parametrize(
    ("values", "categories", "codes"),
    [
        (["b", None, "a", "b"], None, [2, 0, 1, 2]),  # learned: sorted distinct values
        (pd.array([True, None, False], dtype="boolean"), [np.False_, np.True_], [2, 0, 1]),
        ([1.0, np.nan, 3.0], [np.int64(1), np.int64(3)], [1, 0, 2]),
        (pd.to_datetime(["2024-01-02", None]), [np.datetime64("2024-01-01"), np.datetime64("2024-01-02")], [2, 0]),
    ],
)
def test_codes_round_trip(values, categories, codes):
    df = pd.DataFrame({"c": values})
    t = CategoricalTransformer("c", categories=categories).fit(df)
    out = t.transform(df.copy())
    assert out["c"].dtype == "int64" and out["c"].tolist() == codes
    back = t.inverse_transform(out)["c"]
    assert back.isna().tolist() == pd.Series(values).isna().tolist()
    assert [v for v in back if pd.notna(v)] == [v for v in pd.Series(values) if pd.notna(v)]


def test_unknown_values_are_encoded_as_missing_and_counted_in_a_warning(caplog):
    t = CategoricalTransformer("c", categories=["a", "b"]).fit(pd.DataFrame({"c": ["a"]}))
    with caplog.at_level(logging.WARNING, logger="fabrikon.transformer.child.categorical"):
        out = t.transform(pd.DataFrame({"c": ["a", "secret", "z"]}))
    assert out["c"].tolist() == [1, 0, 0]
    assert "2 value(s)" in caplog.text and "secret" not in caplog.text


def test_codes_outside_the_categories_come_back_missing():
    t = CategoricalTransformer("c", categories=["a", "b"])
    back = t.inverse_transform(pd.DataFrame({"c": [1.0, 2.0, 0.0, 3.0, 1.5, np.nan]}))["c"]
    assert back.tolist()[:2] == ["a", "b"] and back.iloc[2:].isna().all()
    with pytest.raises(TransformerNotFitError):
        CategoricalTransformer("c").transform(pd.DataFrame({"c": ["a"]}))
