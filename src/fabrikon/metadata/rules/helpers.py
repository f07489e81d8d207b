"""Helpers over rule trees.

``is_consistent_rule`` tells whether a rule can hold at all; the case rule uses it to
drop branches that can never be taken.
"""

from __future__ import annotations

from typing import Any

from fabrikon.metadata.rules.base import GenericRule
from fabrikon.metadata.rules.logic import And, Not

__all__ = ["is_consistent_rule", "rule_key"]


def rule_key(obj: Any) -> Any:
    """A hashable key that is equal for two rules of the same structure.

    The key is made of the node's class name and its public attributes, rules inside
    them compared by their own keys and constants by their printable forms.
    """
    if isinstance(obj, GenericRule):
        fields = tuple((name, rule_key(value)) for name, value in sorted(vars(obj).items()) if not name.startswith("_"))
        return (type(obj).__name__, fields)
    if isinstance(obj, (list, tuple)):
        return tuple(rule_key(item) for item in obj)
    return ("constant", type(obj).__name__, repr(obj))


def is_consistent_rule(rule: GenericRule) -> bool:
    """Whether ``rule`` can hold: False for a conjunction that holds a rule together with its negation.

    For example the conjunction of the null test of a column A and the negation of the
    null test of the same column is not consistent. Any other rule counts as consistent.
    """
    operands = rule.arguments if isinstance(rule, And) else [rule]
    stated = {rule_key(operand) for operand in operands if not isinstance(operand, Not)}
    negated = {rule_key(operand.argument) for operand in operands if isinstance(operand, Not)}
    return stated.isdisjoint(negated)
