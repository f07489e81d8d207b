"""Logic nodes of rule trees: negation, missing-value test, arithmetic minus, conjunction and disjunction.

``Not``, ``IsNull`` and ``Negate`` wrap one rule; ``And`` and ``Or`` combine a list of
rules, flattening nested nodes of their own kind and dropping repeats. Like every
rule node they write themselves as pandas expression text and as SQL text; ``Not``,
``IsNull``, ``And`` and ``Or`` also hand out value generators per column.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable, Iterator
from typing import Any, ClassVar

import numpy as np

from fabrikon.metadata.rules import _draw
from fabrikon.metadata.rules.node import Column, GenericRule, UnhappyFlowNode
from fabrikon.util.typecheck import check_result, result_type_error, typechecked

__all__ = ["LogicOperator", "Not", "IsNull", "Negate", "LogicComparator", "And", "Or"]

logger = logging.getLogger("fabrikon.metadata.rules")

Generators = dict[str, Callable[[Any], Any]]


class LogicOperator(GenericRule):
    """Base of the nodes with exactly one operand, ``argument``."""

    def __init__(self, argument: GenericRule) -> None:
        self.argument = argument
        super().__init__()

    def __repr__(self) -> str:
        return "%s(%s)" % (type(self).__name__, self.argument)

    def get_children(self) -> list[GenericRule]:
        children = self.argument.get_children()
        check_result(children, list)
        return children

    #: The texts before and after the operand's pandas expression, declared by each operator.
    _pd_around: ClassVar[tuple[str, str]]
    #: The texts before and after the operand's SQL text, declared by each operator that writes it so.
    _sql_around: ClassVar[tuple[str, str]]

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        before, after = self._pd_around
        return before + str(self.argument.to_pd_str(df_name=df_name)) + after

    def to_sql_str(self) -> str:
        before, after = self._sql_around
        return before + str(self.argument.to_sql_str()) + after


class Not(LogicOperator):
    """The logical negation of a rule."""

    @staticmethod
    def init_check_double_neg(argument: GenericRule) -> GenericRule:
        """The negation of ``argument``: its operand when it is a ``Not``, else a new ``Not`` over it."""
        if isinstance(argument, Not):
            return argument.argument
        return Not(argument)

    _pd_around = ("(~", ")")
    _sql_around = ("NOT ", "")

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators | None:
        """The operand's generators for the opposite ``inverse``; further keywords are passed on."""
        found = self.argument.get_augment_func(inverse=not inverse, **kwargs)
        check_result(found, dict)
        return found


class IsNull(LogicOperator):
    """The test of a rule, in practice a column, for a missing value."""

    _pd_around = ("(", ".isna())")
    _sql_around = ("", " IS NULL")

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators:
        """A generator for the first column among the operand's leaves.

        Not inverted it gives NaN; inverted, a value that is not missing, of the column's
        kind when the rule was given the table meta (a known category, else a number,
        boolean, date-time or text), and an integer from 0 to 99 when nothing is known of
        the column. Leaves before the first column are logged as warnings and skipped.
        """
        for child in self.argument.get_children():
            if not isinstance(child, Column):
                logger.warning("Unable to generate null for %s", child)
                continue
            return {child.column_name: self._generator(child.column_name, inverse)}
        return {}

    def _generator(self, column_name: str, inverse: Any) -> Callable[[Any], Any]:
        if inverse:

            def not_missing(row: Any) -> Any:
                return _draw.non_missing(self._column_meta(column_name))

            return not_missing

        def missing(row: Any) -> Any:
            return np.nan

        return missing


class Negate(LogicOperator):
    """The arithmetic negation of a rule's value."""

    _pd_around = ("(-", ")")

    def to_sql_str(self) -> str:
        text = str(self.argument.to_sql_str())
        # "--" would start an SQL comment: keep the two minus signs apart.
        return ("- " if text.startswith("-") else "-") + text


class LogicComparator(GenericRule):
    arguments: list[GenericRule]

    @typechecked
    def __init__(self, arguments: list) -> None:
        if not arguments:
            raise ValueError("Given empty list of arguments")
        self.arguments = arguments
        self._clean_args()
        super().__init__()

    def __iter__(self) -> Iterator[GenericRule]:
        return iter(self.arguments)

    def _clean_args(self) -> None:
        cleaned: list[GenericRule] = []
        for argument in self.arguments:
            if argument not in cleaned:
                cleaned.append(argument)
        self.arguments = cleaned

    @staticmethod
    def clean_args(arguments: Iterable[Any]) -> list[Any]:
        """The operands without missing ones (None) and without ``UnhappyFlowNode`` ones."""
        return [a for a in arguments if a is not None and not isinstance(a, UnhappyFlowNode)]

    def __repr__(self) -> str:
        return "%s([%s])" % (type(self).__name__, ", ".join(repr(a) for a in self.arguments))

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        raise NotImplementedError

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> Generators:
        """The operands' generators merged by column.

        Where several operands claim one column, plain operands win over negated ones and
        negated ones over is-not-missing constraints (a ``Not`` over an ``IsNull``); among
        equals the last operand wins.
        """
        all_funcs = []
        for argument in self.arguments:
            found = argument.get_augment_func(inverse=inverse)
            if type(found) is not dict:
                raise result_type_error("dict", found)
            all_funcs.append(found)
        affected_cols = [column for found in all_funcs for column in found]
        funcs: Generators = {}
        for found in all_funcs:
            funcs.update(found)
        if len(affected_cols) == len(set(affected_cols)):
            return funcs

        def is_not_null(a: GenericRule) -> bool:
            return isinstance(a, Not) and isinstance(a.argument, IsNull)

        def is_other_not(a: GenericRule) -> bool:
            return isinstance(a, Not) and not isinstance(a.argument, IsNull)

        def is_plain(a: GenericRule) -> bool:
            return not isinstance(a, Not)

        for belongs in (is_not_null, is_other_not, is_plain):
            for argument in self.arguments:
                if belongs(argument):
                    found = argument.get_augment_func(inverse=inverse)
                    if type(found) is not dict:
                        raise result_type_error("dict", found)
                    funcs.update(found)
        return funcs

    def get_children(self) -> list[GenericRule]:
        children: list[GenericRule] = []
        for argument in self.arguments:
            children.extend(argument.get_children())
        return children

    @staticmethod
    def _flatten(arguments: list[GenericRule], kind: type[LogicComparator]) -> list[GenericRule]:
        """``arguments`` with every ``kind`` node among them replaced by its operands (the same list if none is)."""
        if not any(isinstance(a, kind) for a in arguments):
            return arguments
        flat: list[GenericRule] = []
        for argument in arguments:
            if isinstance(argument, kind):
                flat.extend(argument.arguments)
            else:
                flat.append(argument)
        return flat

    def _join(self, texts: Iterable[Any], separator: str) -> str:
        return "(" + separator.join(str(text) for text in texts) + ")"


class _Junction(LogicComparator):
    """A conjunction or disjunction: operands of its own kind are flattened into it."""

    _pandas_separator: str
    _sql_separator: str

    def __init__(self, arguments: Iterable[GenericRule]) -> None:
        arguments = self.clean_args(arguments)
        arguments = self.clean_and_args(arguments)
        super().__init__(arguments=arguments)

    @typechecked
    def clean_and_args(self, arguments: list[GenericRule]) -> list[GenericRule]:
        """``arguments`` with every operand of this junction's kind replaced by its own operands."""
        return self._flatten(arguments, self._kind())

    @classmethod
    def _kind(cls) -> type[_Junction]:
        return next(c for c in cls.__mro__ if _Junction in c.__bases__)

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        return self._join((a.to_pd_str(df_name=df_name) for a in self.arguments), self._pandas_separator)

    def to_sql_str(self) -> str:
        return self._join((a.to_sql_str() for a in self.arguments), self._sql_separator)


class And(_Junction):
    _pandas_separator = " & "
    _sql_separator = " AND "


class Or(_Junction):
    _pandas_separator = " | "
    _sql_separator = " OR "
