"""Column-kind answers from the models the synthesizers would choose, or from a given table model."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.common.check import SDKCheck
from fabrikon.insight.check import Check
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.factory import ModelFactory
from fabrikon.model.models.histogram import Histogram

rng = np.random.default_rng(2)
COLUMNS = {
    "amount": pd.Series(rng.normal(50.0, 9.0, 120), name="amount"),
    "colour": pd.Series(rng.choice(["red", "green"], 120), name="colour"),
    "when": pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 10**8, 120), unit="s"), name="when"),
    "list": list(range(3, 83)),  # a plain list becomes a Series named "col"
}
# (continuous, categorical, ordinal, affine)
ANSWERS = {
    "amount": (True, False, True, True),
    "colour": (False, True, False, False),
    "when": (False, False, True, True),  # a continuous model over date-times is not "continuous"
    "list": (True, False, True, True),
}


def _answers(check: SDKCheck, sr) -> tuple:
    return tuple(getattr(check, question)(sr) for question in ("continuous", "categorical", "ordinal", "affine"))


@pytest.mark.parametrize("name", list(COLUMNS))
def test_answers_from_the_column_alone_or_a_table_model_without_it(name):
    other = pd.DataFrame({"other": rng.normal(size=30)})
    without_column = ModelFactory()(MetaExtractor.extract(other))
    for check in (SDKCheck(), SDKCheck(df_model=without_column), SDKCheck(None)):
        got = _answers(check, COLUMNS[name])
        assert got == ANSWERS[name] and all(type(answer) is bool for answer in got)


def test_a_table_model_that_holds_the_column_decides():
    df = pd.DataFrame({"amount": COLUMNS["amount"], "col": np.arange(120.0) * 1.5})
    meta = MetaExtractor.extract(df)
    df_model = ModelFactory()(meta, type_overrides=[Histogram(meta["amount"]), Histogram(meta["col"])])
    check = SDKCheck(df_model)
    assert isinstance(check, Check) and check.df_model is df_model
    assert _answers(check, COLUMNS["amount"]) == (False, True, True, False)  # a number held as categories
    assert _answers(check, COLUMNS["list"]) == (False, True, True, False)  # the model held under "col"
    assert _answers(check, COLUMNS["colour"]) == ANSWERS["colour"]  # not held: built from the column
    check.df_model = None  # read on every question
    assert _answers(check, COLUMNS["amount"]) == ANSWERS["amount"]


def test_argument_counts_and_unnamed_columns_are_refused():
    with pytest.raises(TypeError):
        SDKCheck(None, None)
    with pytest.raises(TypeError):
        SDKCheck().continuous()
    with pytest.raises(TypeError, match="Column labels must be texts"):
        SDKCheck().continuous(pd.Series([1.0, 2.0]))
