"""Explicit marginals checked against a table model and joined into rules with probabilities."""

from __future__ import annotations

from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules.comparator import Equals, ValueRange
from fabrikon.metadata.rules.exceptions import InvalidMarginal
from fabrikon.metadata.rules.logic import And
from fabrikon.metadata.rules.marginals import Marginals, TrueRule
from fabrikon.model.pennigrove import DataFrameModel


@pytest.fixture(scope="module")
def frame() -> pd.DataFrame:
    rng = np.random.default_rng(5)
    return pd.DataFrame(
        {
            "id": range(60),
            "colour": rng.choice(["red", "blue", "green"], 60),
            "price": rng.uniform(0, 20, 60).round(2),
            "count": rng.integers(0, 30, 60),
            "day": pd.date_range("2020-01-01", periods=60).strftime("%Y-%m-%d"),
            "stamp": pd.date_range("2020-01-01", periods=60),
        }
    )


@pytest.fixture(scope="module")
def model(frame) -> DataFrameModel:
    return DataFrameModel(MetaExtractor.extract(frame.drop(columns="id")))


STATED = {"colour": [("red", 0.3), ("blue", 0.7)], "price": [("[0, 10)", 0.5), ("[10, 20]", 0.5)]}


def test_joined_rules_select_the_rows_of_their_combination(frame, model, pandas_mask, sql_query):
    marginals = Marginals(STATED, model)
    assert list(marginals) == ["colour", "price"] and len(marginals) == 2
    joined = marginals.get_joined_probs()
    assert [p for _, p in joined] == pytest.approx([0.15, 0.15, 0.35, 0.35])
    assert sum(p for _, p in joined) == pytest.approx(1.0) and all(isinstance(p, np.floating) for _, p in joined)
    assert all(isinstance(rule, And) for rule, _ in joined)
    assert joined[0][0].arguments[0] is marginals["colour"][0][0]  # the held rules, not copies
    combinations = [("red", 0, 10, "left"), ("red", 10, 20, "both"), ("blue", 0, 10, "left"), ("blue", 10, 20, "both")]
    for (rule, _), (colour, low, high, closed) in zip(joined, combinations):
        expected = frame.loc[(frame["colour"] == colour) & frame["price"].between(low, high, inclusive=closed), "id"]
        assert frame.loc[pandas_mask(rule, frame), "id"].tolist() == expected.tolist() != []
        found = sql_query(frame, 'SELECT "id" FROM t WHERE ' + rule.to_sql_str() + ' ORDER BY "id"')
        assert [row[0] for row in found] == expected.tolist()


def test_rules_are_built_by_column_kind_and_generate_values_of_that_kind(model, pandas_mask):
    marginals = Marginals(
        {
            "count": [("[0, 10)", 0.25), ("[10, 30]", 0.75)],
            "colour": [("green", 1)],
            "day": [("[2020-01-01, 2020-01-31)", 1.0)],
        },
        model,
    )
    count_rule, probability = marginals["count"][0]
    assert isinstance(count_rule, ValueRange) and probability == 0.25 and count_rule.df_meta is model.meta
    assert isinstance(marginals["colour"][0][0], Equals)
    assert [v.value for v in marginals["day"][0][0].v2] == [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-31")]
    rule = And([marginals["count"][0][0], marginals["colour"][0][0]])
    for inverse in (False, True):
        funcs = rule.get_augment_func(inverse)
        rows = pd.DataFrame([{k: f({}) for k, f in funcs.items()} for _ in range(100)])
        assert (pandas_mask(rule, rows) != inverse).all()
        assert all(type(v) is int for v in rows["count"].tolist())
    price = Marginals({"price": [("[1, 2)", 1.0)]}, model)["price"][0][0]
    values = {price.get_augment_func(False)["price"]({}) for _ in range(50)}
    assert len(values) == 50 and all(1 <= v < 2 for v in values)


@pytest.mark.parametrize(
    "stated, error, message",
    [
        (OrderedDict(STATED), TypeError, "'explicit_marginals'.*expected dict"),
        (
            {5: [("red", 1.0)]},
            TypeError,
            "^column name in explicit marginals must be type str, got type '<class 'int'>'$",
        ),
        ({"colour": (("red", 1.0),)}, TypeError, "^marginals for each column must be contained in a list, got type"),
        ({"colour": [("red", 0.5, 1)]}, ValueError, "too many values to unpack"),
        (
            {"colour": [(np.int64(1), 1.0)]},
            TypeError,
            "^rule in marginal must be type str, got type '<class 'numpy.int64'>'$",
        ),
        ({"colour": [("red", np.int64(1))]}, TypeError, "^marginal probabilities must be numeric, got type"),
        (
            {"colour": [("red", 0.3333)] * 3},
            InvalidMarginal,
            "^Marginal probabilities do not add up to 1 for 'colour'$",
        ),
        ({"colour": []}, InvalidMarginal, "do not add up to 1 for 'colour'"),
        ({"colour": [("red", 1.5), ("blue", -0.5)]}, InvalidMarginal, "must lie between 0 and 1"),
        (
            {"size": [("s", 1.0)]},
            InvalidMarginal,
            r"^Column 'size' not found in learned values for the given synthesizer\.$",
        ),
        ({"size": [("s", 0.5)]}, InvalidMarginal, "do not add up to 1 for 'size'"),
        (
            {"price": [(5, 1.0)]},
            TypeError,
            "^Rule string for column price should be an interval string, as column is continuous, "
            "got type <class 'int'>$",
        ),
        ({"price": [("cheap", 1.0)]}, ValueError, "^Can't match given string 'cheap'$"),
        (
            {"stamp": [("[2020-01-01, 2020-02-01]", 1.0)]},
            ValueError,
            "^column stamp has not been extracted and doesn't contain a date format$",
        ),
    ],
)
def test_invalid_statements_are_refused(model, stated, error, message):
    with pytest.raises(error, match=message):
        Marginals(stated, model)


class _Models(dict):
    """A stand-in table model: column models by name, and no table meta."""

    meta = None


def test_only_the_total_and_the_range_of_probabilities_are_checked(model):
    models = _Models(colour=model["colour"])
    assert len(Marginals({"colour": [("red", 0.333333)] * 3}, models)["colour"]) == 3
    assert Marginals({"colour": [(1, True), ("red", 0)]}, models)["colour"][0][1] is True


def test_a_model_of_neither_kind_is_refused():
    with pytest.raises(InvalidMarginal, match="Column 'x' has a model of kind object"):
        Marginals({"x": [("a", 1.0)]}, _Models(x=object()))


def test_lookup_gates_and_the_empty_statement(model):
    marginals = Marginals({"colour": [("red", 1.0)]}, model)
    with pytest.raises(TypeError, match="'k'.*expected str"):
        marginals[5]
    with pytest.raises(TypeError, match="'k'"):
        5 in marginals  # noqa: B015
    assert "price" not in marginals and marginals.get("price") is None
    empty = Marginals({}, model)
    assert len(empty) == 0 and list(empty) == []
    ((rule, probability),) = empty.get_joined_probs()
    assert isinstance(rule, TrueRule) and probability == 1.0 and rule.get_children() == []
    assert rule.to_pd_str("df") == "pd.Series(True, index=df.index)"
    with pytest.raises(NotImplementedError):
        rule.to_sql_str()
