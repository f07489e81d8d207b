"""Comparators: rule nodes that compare a column with constants or with other columns.

``Equals``, ``GreaterThan`` and ``LowerThan`` compare two rule nodes, ``ValueRange``
places a node between two bounds and ``IsIn`` restricts it to a selection. Each writes
itself as a pandas expression text and as an SQL text and hands out value generators
that make a generated row satisfy the comparison or, inverted, break it. The module
also holds ``add_random`` and ``random_between``, two small random helpers.

The names ``GenericRule``, ``Column``, ``Value``, ``Function`` and ``And`` are offered
here as well, so that callers can build comparisons from one import.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from fabrikon.metadata.rules import _draw
from fabrikon.metadata.rules.base import GenericRule
from fabrikon.metadata.rules.function import Function
from fabrikon.metadata.rules.logic import And
from fabrikon.metadata.rules.node import Column, Value
from fabrikon.util.typecheck import check_result, typechecked

__all__ = [
    "Comparator",
    "ComparatorOneToOne",
    "ComparatorOneToMany",
    "Equals",
    "GreaterThan",
    "LowerThan",
    "ValueRange",
    "IsIn",
    "add_random",
    "random_between",
    "GenericRule",
    "Column",
    "Value",
    "Function",
    "And",
]

Generators = dict[str, Callable[[Any], Any]]


def add_random(x: Any) -> Any:
    """A random amount from 0 up to, not including, the magnitude of ``x``.

    The amount is a whole number (an int) when ``x`` is whole (its remainder by 1 is 0,
    also for a float such as 3.0), so ``add_random(1)`` and ``add_random(0)`` are 0. Each
    call makes one draw from numpy's process-wide random state.

    Raises:
        TypeError: ``x`` is not a number.
    """
    whole = x % 1 == 0
    u = _draw.rand()
    if whole:
        return int(abs(x) * u)
    return abs(x) * u


def random_between(start: Any, end: Any) -> Any:
    """A random number from ``start`` (included) towards ``end`` (excluded).

    Both bounds whole (remainder by 1 is 0) give a whole number drawn uniformly, otherwise
    a uniform float. Each call makes one draw from numpy's process-wide random state.

    Raises:
        ValueError: whole bounds with ``end`` not above ``start``.
    """
    if start % 1 == 0 and end % 1 == 0:
        return _draw.randint(start, end)
    return _draw.uniform(start, end)


def _check_rule(value: Any, name: str) -> None:
    if not isinstance(value, GenericRule):
        raise ValueError(
            "Given values must be GenericRules, given %s=%s has type %s." % (name, value, type(value).__name__)
        )


class Comparator(GenericRule):
    pass


class ComparatorOneToOne(Comparator):
    def __init__(self, v1: GenericRule, v2: GenericRule) -> None:
        _check_rule(v1, "v1")
        _check_rule(v2, "v2")
        self.v1 = v1
        self.v2 = v2
        GenericRule.__init__(self)

    def __repr__(self) -> str:
        return "%s(%s, %s)" % (type(self).__name__, self.v1, self.v2)

    def get_children(self) -> list[GenericRule]:
        children = self.v1.get_children()
        children.extend(self.v2.get_children())
        check_result(children, list)
        return children


class ComparatorOneToMany(Comparator):
    @typechecked
    def __init__(self, v1: GenericRule, v2: list) -> None:
        _check_rule(v1, "v1")
        if not all([isinstance(element, GenericRule) for element in v2]):
            raise ValueError("Given values of v2 must be List[GenericRule], given v2=%s" % (v2,))
        self.v1 = v1
        self.v2 = v2
        GenericRule.__init__(self)

    def __repr__(self) -> str:
        return "%s(%s, %s)" % (type(self).__name__, self.v1, self.v2)

    def get_children(self) -> list[GenericRule]:
        children = self.v1.get_children()
        extend = children.extend
        extend([child for element in self.v2 for child in element.get_children()])
        check_result(children, list)
        return children


def _ask_function(function: Function, inverse: Any, value: Any) -> Generators | None:
    found = function.get_augment_func(inverse=inverse, value=value)
    check_result(found, dict)
    return found


class Equals(ComparatorOneToOne):
    """Asserts that two columns or values must be equal in generation.

    Args:
        v1 (GenericRule): A generic rule that may represent a value or column.
        v2 (GenericRule): A generic rule that may represent a value or column.

    Raises:
        ValueError: an operand is not a rule.
    """

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        return "(%s == %s)" % (self.v1.to_pd_str(df_name=df_name), self.v2.to_pd_str(df_name=df_name))

    def to_sql_str(self) -> str:
        return "(%s = %s)" % (self.v1.to_sql_str(), self.v2.to_sql_str())

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators | None:
        """Generators for a column equal to a constant or to another column (or, inverted, different).

        Not inverted, the column takes the constant or copies the other column. Inverted,
        it takes a value of the same kind that differs (see ``outside`` in the module's
        helpers); a missing value in the other column gives NaN. A function node compared
        with a constant decides itself; any other pair gives no generator.
        """
        v1, v2 = self.v1, self.v2
        if isinstance(v1, Column) and isinstance(v2, Value):
            return {v1.column_name: self._constant_generator(inverse, column_first=True)}
        if isinstance(v1, Value) and isinstance(v2, Column):
            return {v2.column_name: self._constant_generator(inverse, column_first=False)}
        if isinstance(v1, Column) and isinstance(v2, Column):

            def copy_column(row: Any) -> Any:
                other = row[self.v2.column_name]
                if not inverse:
                    return other
                return _draw.outside([other], self._column_meta(self.v1.column_name))

            return {v1.column_name: copy_column}
        if isinstance(v1, Function) and isinstance(v2, Value):
            return _ask_function(v1, inverse, v2.value)
        return {}

    def _constant_generator(self, inverse: Any, column_first: bool) -> Callable[[Any], Any]:
        def constant(row: Any) -> Any:
            column, value = (self.v1, self.v2) if column_first else (self.v2, self.v1)
            if not inverse:
                return value.value
            return _draw.outside([value.value], self._column_meta(column.column_name))

        return constant


class _Ordering(ComparatorOneToOne):
    """What the order comparators share: the flag, the written forms and drawing on one side of a bound."""

    # The comparison's operator text, strict and inclusive.
    _operators: tuple[str, str]

    def __init__(self, v1: GenericRule, v2: GenericRule, inclusive: Any = False) -> None:
        super().__init__(v1, v2)
        self.inclusive = inclusive

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        operator = self._operators[1] if self.inclusive else self._operators[0]
        return "(" + str(self.v1.to_pd_str(df_name=df_name)) + operator + str(self.v2.to_pd_str(df_name=df_name)) + ")"

    def to_sql_str(self) -> str:
        operator = self._operators[1] if self.inclusive else self._operators[0]
        return str(self.v1.to_sql_str()) + operator + str(self.v2.to_sql_str())

    def _draw_beyond(self, column_name: str, bound: Any, column_above: bool, inverse: Any) -> Any:
        """A value for ``column_name`` on the side of ``bound`` that satisfies (or breaks) the comparison.

        The comparison is "column above bound" when ``column_above`` (strictly unless
        ``inclusive``); breaking it puts the column on the other side, equality included
        exactly when the comparison is strict.
        """
        if _draw.is_missing(bound):
            return np.nan
        above = column_above != bool(inverse)
        strict = (not self.inclusive) != bool(inverse)
        whole = _draw.whole_numbers(_draw.dtype_kind(self._column_meta(column_name)), bound)
        return _draw.beyond(bound, above=above, strict=strict, whole=whole)


class GreaterThan(_Ordering):
    """Asserts that one column or value is greater than another.

    Args:
        v1 (GenericRule): The rule on the greater side.
        v2 (GenericRule): The rule on the smaller side.
        inclusive: Equality satisfies the rule too (greater or equal).

    Raises:
        ValueError: an operand is not a rule.
    """

    _operators = (" > ", " >= ")

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators | None:
        """Generators that put a column on the right side of a constant or of another column.

        Strictness is kept: a strict comparison never yields the bound itself, and its
        inverse may; an inclusive one may yield the bound and its inverse never does.
        Whole numbers are drawn for whole-number columns (or whole constants when the
        column's meta is unknown), real numbers otherwise. A missing value in the other
        column gives NaN. A function node compared with a constant decides itself; other
        pairs, and constants that are not numbers, give no generator.
        """
        v1, v2 = self.v1, self.v2
        if isinstance(v1, Column) and isinstance(v2, Value) and _draw.is_number(v2.value):

            def above_constant(row: Any) -> Any:
                return self._draw_beyond(self.v1.column_name, self.v2.value, True, inverse)

            return {v1.column_name: above_constant}
        if isinstance(v1, Value) and _draw.is_number(v1.value) and isinstance(v2, Column):

            def below_constant(row: Any) -> Any:
                return self._draw_beyond(self.v2.column_name, self.v1.value, False, inverse)

            return {v2.column_name: below_constant}
        if isinstance(v1, Column) and isinstance(v2, Column):

            def above_column(row: Any) -> Any:
                return self._draw_beyond(self.v1.column_name, row[self.v2.column_name], True, inverse)

            return {v1.column_name: above_column}
        if isinstance(v1, Function) and isinstance(v2, Value):
            return _ask_function(v1, inverse, v2.value)
        return {}


class LowerThan(_Ordering):
    """Asserts that one column or value is less than another.

    Args:
        v1 (GenericRule): The rule on the smaller side.
        v2 (GenericRule): The rule on the greater side.
        inclusive: Equality satisfies the rule too (less or equal).

    Raises:
        ValueError: an operand is not a rule.
    """

    _operators = (" < ", " <= ")

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators | None:
        """The generators of the same comparison written the other way round (see ``GreaterThan``)."""
        swapped = GreaterThan(self.v2, self.v1, self.inclusive)
        swapped._df_meta = self.df_meta
        return swapped.get_augment_func(inverse, **kwargs)


class ValueRange(ComparatorOneToMany):
    """Asserts that one column lies within some range of values.

    Args:
        v1 (GenericRule): The rule, in practice a column, that lies in the range.
        v2 (List[GenericRule]): The low and the high bound, in this order.
        low_inclusive: The low bound belongs to the range.
        high_inclusive: The high bound belongs to the range.

    Raises:
        TypeError: ``v2`` is not exactly a list.
        ValueError: an operand is not a rule, or ``v2`` does not hold two bounds.
    """

    @typechecked
    def __init__(self, v1: GenericRule, v2: list, low_inclusive: Any = True, high_inclusive: Any = True) -> None:
        super().__init__(v1, v2)
        if len(v2) != 2:
            raise ValueError("ValueRange must be initialized with two values for v2, given %d" % len(v2))
        self.low_inclusive = low_inclusive
        self.high_inclusive = high_inclusive
        self._rule = And([LowerThan(v2[0], v1, low_inclusive), LowerThan(v1, v2[1], high_inclusive)])

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        return self._rule.to_pd_str(df_name=df_name)

    def to_sql_str(self) -> str:
        if self.low_inclusive and self.high_inclusive:
            return "%s BETWEEN %s AND %s" % (self.v1.to_sql_str(), self.v2[0].to_sql_str(), self.v2[1].to_sql_str())
        return self._rule.to_sql_str()

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators:
        """A generator that draws the column inside the range or, inverted, below it.

        Both flags are kept: an excluded end is never drawn, an included one may be, and a
        range of one value gives that value. Inverted, the value lies below the low end
        (or above the high end when the low end is minus infinity). Whole numbers are
        drawn for whole-number columns (or whole bounds when the column's meta is
        unknown), real numbers otherwise. Bounds that are not numbers give no generator.

        The generator raises ``ValueError`` for a range that holds no value of the kind
        drawn.
        """
        low, high = self.v2
        if not (
            isinstance(self.v1, Column)
            and isinstance(low, Value)
            and _draw.is_number(low.value)
            and isinstance(high, Value)
            and _draw.is_number(high.value)
        ):
            return {}

        def in_range(row: Any) -> Any:
            lo, hi = self.v2[0].value, self.v2[1].value
            whole = _draw.whole_numbers(_draw.dtype_kind(self._column_meta(self.v1.column_name)), lo, hi)
            if not inverse:
                return _draw.between(lo, hi, self.low_inclusive, self.high_inclusive, whole)
            if lo != -np.inf:
                return _draw.beyond(lo, above=False, strict=bool(self.low_inclusive), whole=whole)
            return _draw.beyond(hi, above=True, strict=bool(self.high_inclusive), whole=whole)

        return {self.v1.column_name: in_range}


class IsIn(ComparatorOneToMany):
    """Asserts that one column must be equal to some selection of values.

    Args:
        v1 (GenericRule): A generic rule that may represent a column.
        v2 (List[GenericRule]): A list of generic rules that the column must only contain values in.

    Raises:
        TypeError: ``v2`` is not exactly a list.
        ValueError: an operand is not a rule.
    """

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        items = ", ".join([element.to_pd_str(df_name=df_name) for element in self.v2])
        return "(" + str(self.v1.to_pd_str(df_name=df_name)) + ".apply(lambda x: x in [" + items + "]))"

    def to_sql_str(self) -> str:
        items = ", ".join([element.to_sql_str() for element in self.v2])
        return "(" + str(self.v1.to_sql_str()) + " IN (" + items + "))"

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators:
        """A generator that draws one of the listed constants or, inverted, a value outside them.

        The constants are drawn with equal chance per listed item and keep their types.
        Inverted, the value is of the constants' kind and differs from each of them and
        from the row's values in any listed columns. Without a column to generate or
        without any constant, there is no generator.
        """
        if not isinstance(self.v1, Column) or not any(isinstance(element, Value) for element in self.v2):
            return {}
        if not inverse:
            values = [element.value for element in self.v2 if isinstance(element, Value)]

            def one_of(row: Any) -> Any:
                return values[_draw.randint(len(values))]

            return {self.v1.column_name: one_of}

        def none_of(row: Any) -> Any:
            excluded = [element.value for element in self.v2 if isinstance(element, Value)]
            excluded += [
                row[element.column_name]
                for element in self.v2
                if isinstance(element, Column) and element.column_name in row
            ]
            return _draw.outside(excluded, self._column_meta(self.v1.column_name))

        return {self.v1.column_name: none_of}
