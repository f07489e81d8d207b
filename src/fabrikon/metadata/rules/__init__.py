"""Rules over the columns of a table."""

from fabrikon.metadata.rules.association import Association

__all__ = ["Association"]

# The rule expression language: rule nodes, interval parsing and derived columns.
from fabrikon.metadata.rules.case import CaseWhen
from fabrikon.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from fabrikon.metadata.rules.expression import Expression
from fabrikon.metadata.rules.logic import And, IsNull, Negate, Not, Or
from fabrikon.metadata.rules.node import Column, GenericRule, Value
from fabrikon.metadata.rules.parse import parse_date_interval, parse_float_interval

__all__ += [
    "GenericRule",
    "Column",
    "Value",
    "Equals",
    "GreaterThan",
    "LowerThan",
    "ValueRange",
    "IsIn",
    "Not",
    "IsNull",
    "Negate",
    "And",
    "Or",
    "CaseWhen",
    "Expression",
    "parse_float_interval",
    "parse_date_interval",
]
