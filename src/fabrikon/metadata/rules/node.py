"""The leaves of rule trees: a column, a constant, and the placeholder of an unstated part.

The leaves are where data enters the texts of a rule, so they write themselves safely:
in SQL a column is a quoted identifier and a constant a string or number literal, with
embedded quotes doubled; in pandas text a column is a subscript of the frame and a
constant a Python literal. No column name or value can change the statement or the
expression around it.
"""

from __future__ import annotations

import datetime
import math
import numbers
from typing import Any

import pandas as pd

from fabrikon.metadata.rules.base import GenericRule
from fabrikon.util.saved import plain_value
from fabrikon.util.typecheck import typechecked

__all__ = ["GenericRule", "Column", "Value", "UnhappyFlowNode", "sql_identifier", "sql_literal", "pd_literal"]


@typechecked
def sql_identifier(name: str) -> str:
    """``name`` as a quoted SQL identifier, embedded double quotes doubled."""
    return '"' + name.replace('"', '""') + '"'


def _plain(value: Any) -> Any:
    """A numpy scalar as the corresponding Python value; date-times as pandas timestamps."""
    return plain_value(value, pandas=False, python=True, dates="pandas")


def _is_missing(value: Any) -> bool:
    return value is None or value is pd.NaT or (isinstance(value, float) and math.isnan(value))


def sql_literal(value: Any) -> str:
    """``value`` as an SQL literal.

    Text becomes a string literal with embedded single quotes doubled, numbers a number
    literal, booleans TRUE or FALSE, date-times the quoted text of their ISO form, and a
    missing value (None, NaN, NaT) NULL.

    Raises:
        ValueError: an infinite number, which SQL cannot write.
        TypeError: a value of any other type.
    """
    value = _plain(value)
    if _is_missing(value):
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        if math.isinf(number):
            raise ValueError("Cannot write the infinite number %r as an SQL literal" % (number,))
        return repr(number)
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    if isinstance(value, (datetime.datetime, datetime.date)):
        return "'" + str(pd.Timestamp(value)) + "'"
    raise TypeError("Cannot write the value %.200r of type %.200s as an SQL literal" % (value, type(value).__name__))


def pd_literal(value: Any) -> str:
    """``value`` as a Python literal that a pandas expression text can hold.

    Raises:
        TypeError: a value that has no such literal.
    """
    value = _plain(value)
    if value is None:
        return "None"
    if value is pd.NaT:
        return "pd.NaT"
    if isinstance(value, bool):
        return repr(value)
    if isinstance(value, numbers.Integral):
        return repr(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        return repr(number) if math.isfinite(number) else "float(%r)" % (repr(number),)
    if isinstance(value, str):
        return repr(value)
    if isinstance(value, (datetime.datetime, datetime.date)):
        return "pd.Timestamp(%r)" % (pd.Timestamp(value).isoformat(),)
    if isinstance(value, datetime.timedelta):
        return "pd.Timedelta(%r)" % (pd.Timedelta(value).isoformat(),)
    raise TypeError(
        "Cannot write the value %.200r of type %.200s as a pandas expression" % (value, type(value).__name__)
    )


class Column(GenericRule):
    """A leaf that stands for one column of the table.

    Args:
        column_name: The name of the column.

    Raises:
        TypeError: ``column_name`` is not exactly a str.
    """

    @typechecked
    def __init__(self, column_name: str) -> None:
        self.column_name = column_name
        super().__init__()

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        return "%s[%s]" % (df_name, repr(self.column_name))

    def to_sql_str(self) -> str:
        return sql_identifier(self.column_name)

    def get_children(self) -> list[GenericRule]:
        return [self]

    def __repr__(self) -> str:
        return "Column(%r)" % (self.column_name,)


class Value(GenericRule):
    """A leaf that holds one constant: a number, a text, a boolean, a date-time or None.

    Args:
        value: The constant.
    """

    def __init__(self, value: Any) -> None:
        self.value = value
        super().__init__()

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        return pd_literal(self.value)

    def to_sql_str(self) -> str:
        return sql_literal(self.value)

    def get_children(self) -> list[GenericRule]:
        return [self]

    def __repr__(self) -> str:
        return "Value(%r)" % (self.value,)


class UnhappyFlowNode(GenericRule):
    """A part of a rule that could not be stated, kept with the reason.

    Conjunctions and disjunctions leave such nodes out; the node itself has no text.

    Args:
        reason: Why the part could not be stated.
    """

    @typechecked
    def __init__(self, reason: str = "") -> None:
        self.reason = reason
        super().__init__()

    def __repr__(self) -> str:
        return "UnhappyFlowNode(%r)" % (self.reason,)
