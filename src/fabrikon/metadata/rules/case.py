"""The case rule: a value chosen by conditions, in the manner of an SQL CASE expression.

``CaseWhen`` holds an ordered list of when predicates, the then values paired with them
and an optional else value. It normalises its branches once, when it is built: a then
value that is itself a case rule is expanded into conjunctions of the predicates of
both levels, an else value that is a case rule is merged into the outer branches, and
branches whose predicate can never hold are dropped. Case rules combine under
arithmetic operations into case rules over every pairing of their branches.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any, Optional

from fabrikon.metadata.rules.base import GenericRule
from fabrikon.metadata.rules.function import Operation
from fabrikon.metadata.rules.helpers import is_consistent_rule
from fabrikon.metadata.rules.logic import And, Not
from fabrikon.metadata.rules.node import Value
from fabrikon.util.typecheck import typechecked

__all__ = ["CaseWhen"]


class CaseWhen(GenericRule):
    when: list[GenericRule]
    then: list[GenericRule]
    _else_pred: Optional[GenericRule]  # noqa: UP045
    else_value: Optional[GenericRule]  # noqa: UP045

    @typechecked
    def __init__(self, when: list, then: list, else_value: GenericRule | None = None) -> None:
        if not all(isinstance(w, GenericRule) for w in when):
            raise ValueError("Argument when must be a list of GenericRules")
        if not all(isinstance(t, GenericRule) for t in then):
            raise ValueError("Argument then must be a list of GenericRules")
        if else_value is not None and not isinstance(else_value, GenericRule):
            raise ValueError("Argument else_value must be None or GenericRules, given " + str(type(else_value)))
        if len(when) != len(then):
            raise ValueError("Lengths of when and then must be equal")
        if len(when) == 0:
            raise ValueError("Can't create an empty CASE statement")
        self._format_case_item_list(when, then, else_value)
        GenericRule.__init__(self)

    @classmethod
    @typechecked
    def from_tuple(cls, case_item_list: list, else_value: GenericRule | None = None) -> CaseWhen:
        """A case rule from a list of (when, then) pairs."""
        when = [w for w, _ in case_item_list]
        then = [t for _, t in case_item_list]
        return cls(when, then, else_value=else_value)

    def __repr__(self) -> str:
        return (
            "CaseWhen(when=["
            + ", ".join(repr(w) for w in self.when)
            + "], then=["
            + ", ".join(repr(t) for t in self.then)
            + "], else_value="
            + str(self.else_value)
            + ")"
        )

    @typechecked
    def operation_case_when(self, other: CaseWhen, operator: str) -> CaseWhen:
        """The case rule of ``operator`` over the values of every pairing of this rule's and ``other``'s branches.

        The else branches of both rules take part as branches guarded by their else
        predicates; the result has no else value. Branches pair in left-major order.
        """
        left_when = list(self.when) + ([self.else_pred] if self.else_value else [])
        left_then = list(self.then) + ([self.else_value] if self.else_value else [])
        right_when = list(other.when) + ([other.else_pred] if other.else_value else [])
        right_then = list(other.then) + ([other.else_value] if other.else_value else [])
        when: list[GenericRule] = []
        then: list[GenericRule] = []
        for i in range(len(left_when)):
            for j in range(len(right_when)):
                when.append(And([left_when[i], right_when[j]]))
                then.append(Operation.from_func_name(operator, [left_then[i], right_then[j]]))
        return CaseWhen(when=when, then=then)

    @typechecked
    def operation_other_rule(self, others: list, operation_name: str) -> CaseWhen:
        """This rule with every value v (and the else value) replaced by the operation over v and ``others``."""
        assert not any(isinstance(other, CaseWhen) for other in others)
        then = [Operation.from_func_name(operation_name, [value, *others]) for value in self.then]
        else_value = Operation.from_func_name(operation_name, [self.else_value, *others]) if self.else_value else None
        return CaseWhen(when=self.when, then=then, else_value=else_value)

    @typechecked
    def operation_other_rule_transposed(self, others: list, operation_name: str) -> CaseWhen:
        """This rule with every value v (and the else value) replaced by the operation over ``others`` and v."""
        assert not any(isinstance(other, CaseWhen) for other in others)
        then = [Operation.from_func_name(operation_name, [*others, value]) for value in self.then]
        else_value = Operation.from_func_name(operation_name, [*others, self.else_value]) if self.else_value else None
        return CaseWhen(when=self.when, then=then, else_value=else_value)

    def __add__(self, other: CaseWhen) -> CaseWhen:
        return self.operation_case_when(other, operator="SUM")

    def __len__(self) -> int:
        return len(self.when) + (1 if self.else_value else 0)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, CaseWhen):
            return False
        if self.when != other.when:
            return False
        if self.then != other.then:
            return False
        if self.else_value != other.else_value:
            return False
        return True

    __hash__ = None  # type: ignore[assignment]

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        raise NotImplementedError

    def to_sql_str(self) -> str:
        lines = ["CASE"]
        for w, t in zip(self.when, self.then):
            lines.append("\tWHEN " + str(w.to_sql_str()) + " THEN " + str(t.to_sql_str()))
        if self.else_value:
            lines.append("\tELSE " + str(self.else_value.to_sql_str()))
        lines.append("END")
        return "\n".join(lines)

    def get_children(self) -> list[GenericRule]:
        children: list[GenericRule] = []
        for w in self.when:
            children.extend(w.get_children())
        for t in self.then:
            children.extend(t.get_children())
        if self.else_value:
            children.append(self.else_value)
        return children

    def to_list(self, include_else: bool = False) -> Iterator[tuple[GenericRule | None, GenericRule]]:
        """The (when, then) pairs, and the pair of the else predicate and the else value when asked for."""

        def pairs() -> Iterator[tuple[GenericRule | None, GenericRule]]:
            yield from zip(self.when, self.then)
            if include_else and self.else_value is not None:
                yield self.else_pred, self.else_value

        return pairs()

    def __iter__(self) -> Iterator[tuple[GenericRule | None, GenericRule]]:
        return self.to_list(include_else=True)

    @typechecked
    def _format_case_item_list(self, when: list, then: list, else_value: Any) -> None:
        """Three operations are done here to format the CaseWhen arguments;

        1. A case rule among the then values is expanded into the outer branches.
        2. Branches whose when predicate is not consistent are filtered out.
        3. A case rule given as the else value adds its branches after the outer ones, and
           its else value becomes the else value.

        For example WHEN A THEN X ELSE (WHEN B THEN Y ELSE Z) becomes WHEN A THEN X,
        WHEN B THEN Y, ELSE Z.

        Raises:
            ValueError: no branch is left, since a CASE without WHEN is no valid SQL.
        """
        when, then, else_pred = self._expand_case_item_list(when, then)
        when, then = self._filter_non_consitent(when, then)
        if isinstance(else_value, CaseWhen):
            when.extend(else_value.when)
            then.extend(else_value.then)
            else_pred = type(self)._compute_else_from_when(when)
            else_value = else_value.else_value
        if not when:
            raise ValueError("Can't create a CASE statement whose when predicates are all non-consistent")
        self.when = when
        self.then = then
        self.else_value = else_value
        self._else_pred = else_pred

    @staticmethod
    @typechecked
    def _expand_case_item_list(
        when: list, then: list
    ) -> tuple[list[GenericRule], list[GenericRule], GenericRule | None]:
        """If any of the the 'when' arguments contain another CaseWhen expresion, unify both into a single CaseWhen.

        For example WHEN A THEN (WHEN B THEN 1 ELSE 2) ELSE 3 becomes WHEN (A AND B) THEN 1,
        WHEN (A AND NOT B) THEN 2, ELSE 3. A nested rule without an else value gives the
        rows where A holds and none of its predicates does no value (NULL), as the nested
        rule itself does: WHEN A THEN (WHEN B THEN 1) ELSE 3 becomes WHEN (A AND B) THEN 1,
        WHEN (A AND NOT B) THEN NULL, ELSE 3.
        """
        if not any(isinstance(t, CaseWhen) for t in then):
            return when, then, None
        else_pred = CaseWhen._compute_else_from_when(when)
        new_when: list[GenericRule] = []
        new_then: list[GenericRule] = []
        for w, t in zip(when, then):
            if not isinstance(t, CaseWhen):
                new_when.append(w)
                new_then.append(t)
                continue
            for w_j, t_j in t:
                assert isinstance(w, GenericRule), "type(when_i) = " + str(type(w))
                assert w_j is not None
                new_when.append(And([w, w_j]))
                new_then.append(t_j)
            if t.else_value is None:
                new_when.append(And([w, t.else_pred]))
                new_then.append(Value(None))
        return new_when, new_then, else_pred

    @staticmethod
    @typechecked
    def _filter_non_consitent(when: list, then: list) -> tuple[list[GenericRule], list[GenericRule]]:
        """Filter out non consistent rules in 'when' argument.

        For example the conjunction of the null test of a column A and the negation of the
        null test of A can never hold, so its branch is dropped.
        """
        kept_when: list[GenericRule] = []
        kept_then: list[GenericRule] = []
        for w, t in zip(when, then):
            if is_consistent_rule(w):
                kept_when.append(w)
                kept_then.append(t)
        return kept_when, kept_then

    @staticmethod
    def _compute_else_from_when(when: Iterable[GenericRule]) -> GenericRule:
        """Compute the predicate of else by computing the negation of all predicates in 'where'.

        For example the when predicates B and C give the conjunction of NOT B and NOT C.

        Raises:
            ValueError: no when predicate is consistent.
        """
        kept = [w for w in when if is_consistent_rule(w)]
        if not kept:
            raise ValueError("Given when predicate only contains non-consistent rules.")
        if len(kept) == 1:
            return Not.init_check_double_neg(kept[0])
        return And([Not.init_check_double_neg(w) for w in kept])

    @property
    def else_pred(self) -> GenericRule:
        """The predicate under which the else value applies: no when predicate holds."""
        if self._else_pred is None:
            self._else_pred = self._compute_else_from_when(self.when)
        return self._else_pred
