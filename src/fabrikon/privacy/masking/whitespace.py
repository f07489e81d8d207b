"""The whitespace mask: a random share of a text column's rows each lose or gain one space."""

from __future__ import annotations

from typing import Any

from fabrikon.privacy.masking._perturb import MAX_ATTEMPTS, PerturbationMask, has_visible
from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["WhitespaceMask"]

_DEFAULT_RATE = 0.1
# The typo library's operations: remove one space, insert one space.
_SKIP_SPACE = "skipped_space"
_INSERT_SPACE = "random_space"


class WhitespaceMask(PerturbationMask):
    """Modifies the whitespace in string columns at a rate defined by the user.

    At each ``transform``, ``int(rows * whitespace_rate)`` rows drawn without repetition
    each lose one space or gain one; the others stay as they are. Missing values and
    texts with neither a space nor another visible character are never drawn. The
    change is not reversible.

    The seed is a secret of the mask: it is not shown in its text form or in messages,
    but the saved form holds it.

    Args:
        name: The column to perturb.
        whitespace_rate: The share of the rows to change, from 0 to 1 (0.1 by default).
        seed: Optional random seed (a non-negative int) for reproducible changes.

    Raises:
        TypeError: ``name`` is not exactly a ``str``; ``whitespace_rate`` not an ``int``
            or ``float``; ``seed`` not an ``int`` or None (a bool is refused).
        ValueError: ``whitespace_rate`` outside 0 to 1; a negative seed.

    Warns:
        UnmaskedColumnWarning: ``whitespace_rate`` is 0.
    """

    _rate_argument = "whitespace_rate"
    # Saved form: "name", "whitespace_rate" and "seed" (no "__class__"; the generator's
    # state is not saved).
    _saved_settings = (("whitespace_rate", "whitespace_rate"), ("seed", "_seed"))
    _saved_class_key = False

    @typechecked
    def __init__(self, name: str, whitespace_rate: Any = _DEFAULT_RATE, seed: int | None = None) -> None:
        super().__init__(name)
        self.whitespace_rate = self._init_perturbation(whitespace_rate, seed)

    def _changeable(self, text: str) -> bool:
        return " " in text or has_visible(text)

    def _change(self, text: str) -> str:
        return self._modify_whitespace(text)

    @typechecked
    def _modify_whitespace(self, string: str) -> str:
        """Modify the whitespace content of a string.

        Raises:
            ValueError: ``string`` holds neither a space nor a character other than
                whitespace, so no space can be removed or inserted.
        """
        if not self._changeable(string):
            raise argument_value_error("string", "hold a space or a character other than whitespace", string)
        err_str = self._str_errer(string, self._seed)
        has_space = " " in string
        for _ in range(MAX_ATTEMPTS):
            if has_space:
                operation = (_SKIP_SPACE, _INSERT_SPACE)[self._random_number_generator.integers(2)]
            else:
                operation = _INSERT_SPACE
            result = getattr(err_str, operation)().result
            if result != string:
                return result
        # Removing one of its spaces always changes a text that has one.
        return err_str.skipped_space().result

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> WhitespaceMask:
        """A mask of the calling class with the entries of ``d`` as the constructor's keyword arguments.

        Unlike the other masks it reads every key: one the constructor does not take
        ("__class__" included) is refused with the interpreter's ``TypeError``.
        """
        return cls(**d)
