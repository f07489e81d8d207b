"""Derived columns: a column of a frame defined by an arithmetic expression over other columns.

``Expression`` sets a target column to the value of an expression text in the syntax
of pandas ``DataFrame.eval``, for example ``2 * B + C``. Expressions may come from
configuration, so only what such expressions are made of is admitted: arithmetic,
comparison and boolean operators, column names (backtick-quoted where they are no
plain names, as in ```unit price` * qty``), number and text literals, and eval's own
math functions (``sqrt``, ``log``, ``abs``, ...). Everything else (attribute access,
subscripts, ``@`` names, any other call) is refused with ``ValueError`` when the
expression is built and again before it is applied; nothing is evaluated before that.
So are expressions too large to evaluate safely: texts longer than 10,000 characters,
nesting deeper than 200 levels (a sum of 200 columns still passes; pandas' evaluator
itself gives out a little past 300), literal arithmetic that would build a number
of more than 4,096 bits or a text of more than 1,000,000 characters, and powers of columns
whose exponent holds a whole number past the 64-bit integers (the evaluator would compute
them exactly, on Python integers, for as long as that takes).

A power of columns whose exponent is a whole number of 63 or more overflows the 64-bit
integers for every integer base but -1, 0 and 1; such a power (``A ** 64``) is computed
in floating point, as if written ``A ** 64.0``. Smaller powers (``A ** 2``) keep the
integers; overflow that depends on the values (``A ** 40`` of a large ``A``) stays numpy's.
"""

from __future__ import annotations

import ast
import keyword
import operator
import tokenize
from typing import Any

import pandas as pd
from pandas.core.computation.parsing import clean_backtick_quoted_toks, clean_column_name, tokenize_string

from fabrikon.metadata.rules.node import Column, GenericRule
from fabrikon.util.typecheck import typechecked

__all__ = ["Expression"]

# The math functions that pandas' eval offers.
_MATH_FUNCTIONS = frozenset(
    {
        "sin",
        "cos",
        "exp",
        "log",
        "expm1",
        "log1p",
        "sqrt",
        "sinh",
        "cosh",
        "tanh",
        "arcsin",
        "arccos",
        "arctan",
        "arccosh",
        "arcsinh",
        "arctanh",
        "abs",
        "log10",
        "floor",
        "ceil",
        "arctan2",
    }
)

_ADMITTED_NODES = (
    ast.Expression,
    ast.BinOp,
    ast.UnaryOp,
    ast.BoolOp,
    ast.Compare,
    ast.Name,
    ast.Load,
    ast.Constant,
    ast.Call,
    # operators
    ast.Add,
    ast.Sub,
    ast.Mult,
    ast.Div,
    ast.FloorDiv,
    ast.Mod,
    ast.Pow,
    ast.BitAnd,
    ast.BitOr,
    ast.UAdd,
    ast.USub,
    ast.Invert,
    ast.Not,
    ast.And,
    ast.Or,
    ast.Eq,
    ast.NotEq,
    ast.Lt,
    ast.LtE,
    ast.Gt,
    ast.GtE,
)


_MAX_LENGTH = 10_000
_MAX_DEPTH = 200
_MAX_INT_BITS = 4096
_MAX_TEXT = 1_000_000
_INT64_MAX = 2**63 - 1
# From this whole-number exponent on, a power of an int64 base other than -1, 0 and 1 overflows.
_FLOAT_EXPONENT = 63


def _refuse(expr: str, reason: str) -> ValueError:
    return ValueError("Expression %.200r is not admitted: %s" % (expr, reason))


def _depth(tree: ast.AST) -> int:
    """The nesting depth of ``tree``, counted without recursion."""
    deepest = 0
    stack = [(tree, 1)]
    while stack:
        node, depth = stack.pop()
        deepest = max(deepest, depth)
        stack.extend((child, depth + 1) for child in ast.iter_child_nodes(node))
    return deepest


class _NotConstant(Exception):
    pass


_OPERATORS = {
    ast.Add: operator.add,
    ast.Sub: operator.sub,
    ast.Mult: operator.mul,
    ast.Div: operator.truediv,
    ast.FloorDiv: operator.floordiv,
    ast.Mod: operator.mod,
    ast.Pow: operator.pow,
    ast.BitAnd: operator.and_,
    ast.BitOr: operator.or_,
}


def _fold(node: ast.AST, expr: str) -> object:
    """The value of a subtree of literals, refusing arithmetic whose result would be too large.

    Columns make a subtree non-constant (numpy then bounds the sizes); only literal
    arithmetic runs on Python's unbounded integers and texts.
    """
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.UAdd, ast.USub)):
        value = _fold(node.operand, expr)
        if isinstance(value, (int, float)):
            return -value if isinstance(node.op, ast.USub) else value
        raise _NotConstant
    if not isinstance(node, ast.BinOp):
        raise _NotConstant
    # Any: the exact type tests below (integers, texts) decide what each operand is.
    left: Any = _fold(node.left, expr)
    right: Any = _fold(node.right, expr)
    integers = type(left) is int and type(right) is int
    if isinstance(node.op, ast.Pow) and integers and right > 0 and abs(left) > 1:
        if abs(left).bit_length() * right > _MAX_INT_BITS:
            raise _refuse(expr, "the power %d ** %d is too large" % (left, right))
    elif isinstance(node.op, ast.Mult):
        if integers and left.bit_length() + right.bit_length() > _MAX_INT_BITS:
            raise _refuse(expr, "a product of literals is too large")
        for text, count in ((left, right), (right, left)):
            if isinstance(text, str) and type(count) is int and len(text) * count > _MAX_TEXT:
                raise _refuse(expr, "a repeated text would exceed %d characters" % _MAX_TEXT)
    try:
        return _OPERATORS[type(node.op)](left, right)
    except Exception:
        raise _NotConstant from None


def _constant_parts(node: ast.AST, expr: str) -> list[tuple[ast.AST, object]]:
    """The largest subtrees of ``node`` made of literals alone, with their values."""
    parts = []
    stack = [node]
    while stack:
        current = stack.pop()
        try:
            parts.append((current, _fold(current, expr)))
        except _NotConstant:
            stack.extend(ast.iter_child_nodes(current))
    return parts


def _check_exponent(exponent: ast.AST, expr: str) -> None:
    """Refuse the exponent of a power of columns that holds a whole number past the 64-bit integers.

    numpy meets such a number with an array of Python integers, and the power is then
    computed exactly, digit by digit: ``A ** 2 ** 100`` would not return.

    Raises:
        ValueError: as said, naming the expression and the number's text.
    """
    for part, value in _constant_parts(exponent, expr):
        if type(value) is int and abs(value) > _INT64_MAX:
            raise _refuse(
                expr, "the exponent %.100s lies past the 64-bit integers (at most %d)" % (ast.unparse(part), _INT64_MAX)
            )


def _parse(expr: str) -> set[str]:
    """Check ``expr`` and return the (cleaned) names of the columns it reads.

    Raises:
        ValueError: the expression holds anything but the admitted elements.
    """
    if len(expr) > _MAX_LENGTH:
        raise _refuse(expr, "it is longer than %d characters" % _MAX_LENGTH)
    if len(expr.splitlines()) > 1:
        raise _refuse(expr, "it spans more than one line")
    try:
        tokens = list(tokenize_string(expr))
    except (SyntaxError, tokenize.TokenError) as error:
        raise _refuse(expr, "it cannot be parsed (%s)" % (error,)) from None
    if any(value == "@" for _, value in tokens):
        raise _refuse(expr, "'@' names of local variables are not allowed")
    source = tokenize.untokenize(clean_backtick_quoted_toks(token) for token in tokens)
    try:
        tree = ast.parse(source.strip(), mode="eval")
    except SyntaxError as error:
        raise _refuse(expr, "it cannot be parsed (%s)" % (error.msg,)) from None
    except (RecursionError, MemoryError):
        raise _refuse(expr, "it is nested more than %d levels deep" % _MAX_DEPTH) from None
    if _depth(tree) > _MAX_DEPTH:
        raise _refuse(expr, "it is nested more than %d levels deep" % _MAX_DEPTH)
    functions: set[int] = set()
    for node in ast.walk(tree):
        if not isinstance(node, _ADMITTED_NODES):
            raise _refuse(expr, "%s is not allowed" % (type(node).__name__,))
        if isinstance(node, ast.Call):
            if not isinstance(node.func, ast.Name) or node.func.id not in _MATH_FUNCTIONS:
                raise _refuse(expr, "only the math functions %s may be called" % (", ".join(sorted(_MATH_FUNCTIONS)),))
            if node.keywords:
                raise _refuse(expr, "keyword arguments are not allowed")
            functions.add(id(node.func))
        elif isinstance(node, ast.Constant):
            if not isinstance(node.value, (int, float, str)):
                raise _refuse(expr, "the literal %r is not allowed" % (node.value,))
        elif isinstance(node, ast.BinOp):
            try:
                _fold(node, expr)
            except _NotConstant:
                if isinstance(node.op, ast.Pow):
                    _check_exponent(node.right, expr)
    return {node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and id(node) not in functions}


def _with_float_powers(expr: str) -> str:
    """``expr`` with each whole-number exponent of 63 or more of a power of columns written as a float.

    ``A ** 64`` becomes ``A ** 64.0``, so an integer column is raised in floating point
    rather than overflowing to 0. Everything else of the text is kept as written; a text
    that does not parse (which :func:`_parse` refuses) is returned as it is.
    """
    if "**" not in expr:
        return expr
    # Backtick-quoted names become runs of "_" of the same length, so that the positions of
    # the parsed tree are positions in ``expr``.
    chars = list(expr)
    opening = None
    try:
        for token in tokenize.generate_tokens(iter([expr]).__next__):
            if token.string == "`":
                if opening is None:
                    opening = token.start[1]
                else:
                    chars[opening : token.end[1]] = "_" * (token.end[1] - opening)
                    opening = None
        plain = "".join(chars).strip()
        tree = ast.parse(plain, mode="eval")
    except (SyntaxError, tokenize.TokenError, ValueError, RecursionError, MemoryError):
        return expr
    lead = len(expr) - len(expr.lstrip())  # blanks, which the parse does not see
    encoded = plain.encode("utf-8")
    spans = []
    for node in ast.walk(tree):
        if not (isinstance(node, ast.BinOp) and isinstance(node.op, ast.Pow)):
            continue
        try:
            _fold(node.left, expr)
            continue  # a literal base: the power of two literals is computed as Python's
        except _NotConstant:
            pass
        try:
            exponent = _fold(node.right, expr)
        except _NotConstant:
            continue
        if type(exponent) is int and exponent >= _FLOAT_EXPONENT:
            # The tree counts in bytes of UTF-8; the text in characters.
            start = lead + len(encoded[: node.right.col_offset].decode("utf-8"))
            end = lead + len(encoded[: node.right.end_col_offset].decode("utf-8"))
            spans.append((start, end, repr(float(exponent))))
    for start, end, text in sorted(spans, reverse=True):
        expr = expr[:start] + text + expr[end:]
    return expr


def _is_plain_name(name: str) -> bool:
    return name.isidentifier() and not keyword.iskeyword(name)


class Expression:
    """Define a column through a mathematical expression, e.g A = 2 * B + C.

    Args:
        column: The target column, a ``Column`` leaf.
        expr: The right-hand side, in the syntax of pandas ``DataFrame.eval`` (see the
            module documentation for what it may hold).

    Raises:
        TypeError: ``expr`` is not exactly a str.
        ValueError: ``expr`` holds anything but the admitted elements.
    """

    @typechecked
    def __init__(self, column: Column, expr: str) -> None:
        _parse(expr)
        self.column = column
        self.expr = expr

    def __repr__(self) -> str:
        return "Expression(column=" + str(self.column) + ", expr=" + self.expr + ")"

    def get_children(self) -> list[GenericRule]:
        return [self.column]

    @typechecked
    def to_pd_str(self, df_name: str) -> str:
        """The pandas text that computes the column on the frame named ``df_name``.

        For a plain target name this is ``df.eval('A = 2 * B + C')``; other names are
        assigned with ``df.assign``, since eval cannot assign to a quoted name. Powers of
        columns to whole numbers of 63 or more are written with a float exponent, as
        ``apply`` computes them.
        """
        name = str(self.column.column_name)
        expr = _with_float_powers(self.expr)
        if _is_plain_name(name):
            return df_name + ".eval(" + repr(name + " = " + expr) + ")"
        return "%s.assign(**{%r: %s.eval(%r)})" % (df_name, name, df_name, expr)

    def to_sql_str(self) -> str:
        raise NotImplementedError

    def apply(self, df: pd.DataFrame) -> pd.DataFrame:
        """Apply the expression to the dataframe.

        Returns a new frame with every column of ``df`` and the target column set to the
        expression's values (added at the end, or replacing the column of that name);
        ``df`` itself is left unchanged. A power of columns to a whole number of 63 or
        more is computed in floating point (``A ** 64`` as ``A ** 64.0``).

        Raises:
            ValueError: the expression is not admitted, or it reads a name that is not a
                column of ``df``; nothing is evaluated then. Or its evaluation ran
                out of memory or stack (a column of texts repeated many times).
        """
        evaluate = df.eval
        names = _parse(self.expr)
        columns = {clean_column_name(c) for c in df.columns if isinstance(c, str)}
        unknown = sorted(names - columns)
        if unknown:
            raise ValueError(
                "Expression %.200r reads names that are not columns of the frame: %s" % (self.expr, ", ".join(unknown))
            )
        try:
            values = evaluate(
                _with_float_powers(self.expr), engine="python", parser="pandas", local_dict={}, global_dict={}
            )
        except (MemoryError, RecursionError) as error:
            raise ValueError(
                "Expression %.200r could not be evaluated on the frame: %s" % (self.expr, type(error).__name__)
            ) from None
        result = df.copy()
        result[self.column.column_name] = values
        return result
