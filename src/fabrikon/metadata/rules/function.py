"""Rule nodes that compute a value from other rules.

``Function`` is the base of such nodes; ``Operation`` is the arithmetic between rules
that the case rule uses to combine the values of its branches ("SUM" for ``+``).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from fabrikon.metadata.rules.base import GenericRule
from fabrikon.util.typecheck import check_result, typechecked

__all__ = ["Function", "Operation"]


class Function(GenericRule):
    """Base of the nodes whose value is computed from other rules.

    Comparators between a function node and a constant ask the node for value
    generators with the keywords ``inverse`` and ``value``; the base offers none.
    """

    def get_augment_func(self, inverse: bool, **kwargs: Any) -> dict[str, Callable[[Any], Any]]:
        return {}


class Operation(Function):
    """An arithmetic operation over a list of rules, for example the sum of two values.

    Args:
        func_name: The name of the operation, one of ``OPERATORS``.
        arguments: The operand rules, at least one.

    Raises:
        TypeError: ``func_name`` is not exactly a str or ``arguments`` not exactly a list.
        ValueError: an unknown operation name, no operands, or an operand that is not a rule.
    """

    #: Operation name -> the infix operator that writes it, in pandas text and in SQL alike.
    OPERATORS: dict[str, str] = {"SUM": "+", "SUBTRACT": "-", "MULTIPLY": "*"}

    @typechecked
    def __init__(self, func_name: str, arguments: list) -> None:
        if func_name not in self.OPERATORS:
            raise ValueError(
                "Unknown operation func_name=%r, expected one of %s" % (func_name, ", ".join(self.OPERATORS))
            )
        if not arguments:
            raise ValueError("Operation %s needs at least one operand, given arguments=[]" % (func_name,))
        for argument in arguments:
            if not isinstance(argument, GenericRule):
                raise ValueError(
                    "Given arguments must be GenericRules, given %r has type %s" % (argument, type(argument).__name__)
                )
        self.func_name = func_name
        self.arguments = list(arguments)
        super().__init__()

    @classmethod
    @typechecked
    def from_func_name(cls, func_name: str, arguments: list) -> Operation:
        """The operation named ``func_name`` over ``arguments`` (see the constructor)."""
        return cls(func_name, arguments)

    def _join(self, texts: list[str]) -> str:
        return "(" + (" %s " % self.OPERATORS[self.func_name]).join(texts) + ")"

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        return self._join([str(argument.to_pd_str(df_name=df_name)) for argument in self.arguments])

    def to_sql_str(self) -> str:
        return self._join([str(argument.to_sql_str()) for argument in self.arguments])

    def get_children(self) -> list[GenericRule]:
        children: list[GenericRule] = []
        for argument in self.arguments:
            found = argument.get_children()
            check_result(found, list)
            children.extend(found or [])
        return children

    def __repr__(self) -> str:
        return "Operation(%r, %r)" % (self.func_name, self.arguments)
