"""Dropped columns stay dropped; constant columns come back with their value."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import Nominal
from fabrikon.transformer.child.skelmond import DropColumnTransformer, DropConstantColumnTransformer
from fabrikon.transformer.exceptions import FittingError, NonInvertibleTransformError, TransformerNotFitError


@pytest.mark.parametrize("cls", [DropColumnTransformer, DropConstantColumnTransformer])
def test_transform_returns_a_new_frame_without_the_column(cls):
    df = pd.DataFrame({"a": [1, 1], "b": [2, 3]})
    t = cls("a")
    out = t.transform(df)
    assert list(out.columns) == ["b"] and list(df.columns) == ["a", "b"]
    pd.testing.assert_frame_equal(t.transform(out), out)  # absent column: no error
    assert t.out_columns == []


def test_dropped_column_cannot_be_inverted():
    t = DropColumnTransformer("a").fit(pd.DataFrame())
    with pytest.raises(NonInvertibleTransformError, match=r"^DropColumnTransformer\(name=a\) is not invertible\.$"):
        t.inverse_transform(pd.DataFrame({"b": [1]}))


@pytest.mark.parametrize(
    ("values", "learned"),
    [([1, 1, np.nan], 1), ([0, 0], 0), (["", ""], "")],
)
def test_constant_is_learned_and_appended_on_the_way_back(values, learned):
    t = DropConstantColumnTransformer("a").fit(pd.DataFrame({"a": values}))
    assert t.constant_value == learned
    df = pd.DataFrame({"a_other": [5, 6, 7]})
    out = t.inverse_transform(df)
    assert out is df and list(df.columns) == ["a_other", "a"] and df["a"].tolist() == [learned] * 3


@pytest.mark.parametrize("values", [[np.nan, np.nan], [], [1, 2]])
def test_a_column_that_is_not_constant_is_refused(values):
    t = DropConstantColumnTransformer("a")
    with pytest.raises(FittingError):
        t.fit(pd.DataFrame({"a": pd.Series(values, dtype=float)}))
    assert t.constant_value is None and not t.is_fitted()
    with pytest.raises(TransformerNotFitError, match=r"constant_value=None\) has not been fit\.$"):
        t.inverse_transform(pd.DataFrame({"b": [1]}))


def test_a_given_constant_survives_fit_and_metas_give_theirs():
    t = DropConstantColumnTransformer("a", constant_value=False).fit(pd.DataFrame({"a": [1, 2]}))
    assert t.constant_value is False
    assert DropConstantColumnTransformer("a", 7).fit(pd.DataFrame()).constant_value == 7

    assert DropConstantColumnTransformer.from_meta(Nominal("a", categories=["x"])).constant_value == "x"
    assert DropConstantColumnTransformer.from_meta(Nominal("a", categories=["x", "y"])).constant_value is None
    empty = DropConstantColumnTransformer.from_meta(Nominal("a", categories=[]))
    assert empty.inverse_transform(pd.DataFrame({"b": [1, 2]}))["a"].isna().all()
