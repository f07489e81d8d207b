"""Explicit marginal distributions of columns, turned into rules with probabilities.

A caller states, per column, a list of entries: a category (for a categorical column)
or an interval text such as "[0, 10)" (for a continuous or date-time column), each with
a probability. ``Marginals`` checks the statement against the table's ``DataFrameModel``,
turns every entry into a rule (an ``Equals`` for a category, a ``ValueRange`` for an
interval) and joins the columns, taken as independent, into one conjunction per
combination of entries with the product of their probabilities. ``TrueRule`` stands
for the whole table when no column is given.
"""

from __future__ import annotations

import itertools
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from fabrikon.metadata.rules.base import GenericRule
from fabrikon.metadata.rules.comparator import Equals, Value
from fabrikon.metadata.rules.exceptions import InvalidMarginal
from fabrikon.metadata.rules.logic import And
from fabrikon.metadata.rules.node import Column
from fabrikon.metadata.rules.parse import parse_date_interval, parse_float_interval
from fabrikon.metadata.value import DateTime
from fabrikon.metadata.value.datetime import reading_format
from fabrikon.model.base import ContinuousModel, DiscreteModel
from fabrikon.util.typecheck import check_result, typechecked

if TYPE_CHECKING:
    from fabrikon.model.pennigrove import DataFrameModel

__all__ = ["Marginals", "TrueRule", "RuleInputType"]

RuleInputType = Union[str, int, float]  # noqa: UP007


class TrueRule(GenericRule):
    """Generic Rule that always returns true"""

    def get_children(self) -> list[GenericRule]:
        return []

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        return "pd.Series(True, index=" + df_name + ".index)"

    def to_sql_str(self) -> str:
        raise NotImplementedError


class Marginals(Mapping[str, list[tuple[GenericRule, float]]]):
    """Explicit marginals: a read-only mapping from column name to its (rule, probability) pairs.

    Args:
        explicit_marginals: Column name -> list of (category or interval text, probability)
            pairs. The probabilities of a column must each lie between 0 and 1 and add up
            to 1.
        df_model: The table's ``DataFrameModel``: it names the columns, and its column
            models tell categorical columns (``DiscreteModel``) from continuous and
            date-time ones (``ContinuousModel``).

    Raises:
        TypeError: ``explicit_marginals`` is not exactly a dict, a name, list, rule input or
            probability has the wrong type, or a continuous column's entry is no text.
        ValueError: an entry is not a pair, an interval text cannot be read, or a date-time
            column has no date format.
        InvalidMarginal: a column's probabilities do not add up to 1 or one lies outside
            0 to 1, the model has no such column, or its model is neither kind.
    """

    @typechecked
    def __init__(self, explicit_marginals: dict, df_model: DataFrameModel) -> None:
        _validate_marginal_types(explicit_marginals)
        self.marginals: dict[str, list[tuple[GenericRule, float]]] = {}
        for col, cond in explicit_marginals.items():
            _validate_marginal_values(col, cond, df_model)
            self.marginals[col] = []
            for category, prob in cond:
                rule = _parse_rule_from_explicit_marginal(col, category, df_model)
                self.marginals[col].append((rule, prob))

    @typechecked
    def __getitem__(self, k: str) -> list[tuple[GenericRule, float]]:
        pairs = self.marginals[k]
        check_result(pairs, list)
        return pairs

    def __iter__(self) -> Iterator[str]:
        return iter(self.marginals)

    def __len__(self) -> int:
        return len(self.marginals)

    def get_joined_probs(self) -> list[tuple[GenericRule, float]]:
        """One conjunction per combination of one entry from each column, with the product of their probabilities.

        Combinations come in the order of the columns' entries, the last column varying
        fastest. Without any column the result is a single ``TrueRule`` with probability 1.
        """
        if not self.marginals:
            return [(TrueRule(), 1.0)]
        joined: list[tuple[GenericRule, float]] = []
        for combination in itertools.product(*[list(pairs) for pairs in self.values()]):
            rules, probs = zip(*combination)
            joined.append((And(list(rules)), np.prod(probs)))
        return joined


@typechecked
def _validate_marginal_types(explicit_marginals: dict) -> None:
    for col, cond in explicit_marginals.items():
        if not isinstance(col, str):
            raise TypeError("column name in explicit marginals must be type str, got type '%s'" % (type(col),))
        if not isinstance(cond, list):
            raise TypeError("marginals for each column must be contained in a list, got type '%s'" % (type(cond),))
        for entry in cond:
            rule_input, prob = entry
            if not isinstance(rule_input, (str, int, float)):
                raise TypeError("rule in marginal must be type str, got type '%s'" % (type(rule_input),))
            if not isinstance(prob, (float, int)):
                raise TypeError("marginal probabilities must be numeric, got type '%s'" % (type(prob),))


@typechecked
def _validate_marginal_values(col: str, cond: list, df_model: DataFrameModel) -> None:
    total = 0
    for entry in cond:
        total += entry[1]
    if not np.isclose(total, 1.0):
        raise InvalidMarginal(f"Marginal probabilities do not add up to 1 for '{col}'")
    for entry in cond:
        if not 0 <= entry[1] <= 1:
            raise InvalidMarginal("Marginal probability %r for '%s' must lie between 0 and 1" % (entry[1], col))
    if col not in df_model:
        raise InvalidMarginal(f"Column '{col}' not found in learned values for the given synthesizer.")


@typechecked
def _parse_rule_from_explicit_marginal(col: str, category: Any, df_model: DataFrameModel) -> GenericRule:
    model = df_model[col]
    rule: GenericRule
    if isinstance(model, ContinuousModel):
        meta = model.meta
        if not isinstance(category, str):
            raise TypeError(
                "Rule string for column "
                + col
                + " should be an interval string, as column is continuous, got type "
                + str(type(category))
            )
        if isinstance(meta, DateTime):
            if meta.date_format is None:
                raise ValueError("column " + col + " has not been extracted and doesn't contain a date format")
            rule = parse_date_interval(col, category, reading_format(meta.date_format))
        else:
            rule = parse_float_interval(col, category)
    elif isinstance(model, DiscreteModel):
        rule = Equals(Column(col), Value(category))
    else:
        raise InvalidMarginal(
            "Column '%s' has a model of kind %s, which takes no explicit marginals" % (col, type(model).__name__)
        )
    rule.set_meta(df_model.meta)
    return rule
