"""The typo mask: a random share of a text column's rows each get one random typo."""

from __future__ import annotations

from typing import Any

from fabrikon.privacy.masking._perturb import MAX_ATTEMPTS, PerturbationMask, has_visible
from fabrikon.privacy.masking.base import redacted
from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["TypoMask"]

# The typo library's operations, one of which is drawn (uniformly) per attempt.
_OPERATIONS = (
    "missing_char",
    "char_swap",
    "nearby_char",
    "extra_char",
    "similar_char",
    "repeated_char",
    "unichar",
    "random_space",
)
_DEFAULT_RATE = 0.1


class TypoMask(PerturbationMask):
    """Introduces typos to string columns at a rate defined by the user.

    The typos are random and can be a missing character, a character swap, a nearby
    character (assuming a QWERTY keyboard), an extra character, a similar character, a
    repeated character (repeating an already existing character), a repeated character
    made single or a random space. At each ``transform``, ``int(rows * typo_rate)`` rows
    drawn without repetition get one typo each; the others stay as they are. Missing
    values, empty texts and texts of whitespace alone are never drawn.

    >>> mask = TypoMask("word", typo_rate=0.5, seed=7)
    >>> mask.transform(pd.DataFrame({"word": ["spelling", "mistake"]}))  # doctest: +SKIP
           word
    0  spelling
    1   mistske

    The seed is a secret of the mask: it is not shown in its text form or in messages,
    but the saved form holds it.

    Args:
        name: The data frame column to transform.
        typo_rate: The rate of typos to introduce in the column, from 0 to 1 (0.1 by default).
        seed: Optional random seed (a non-negative int) for reproducible typos.

    Raises:
        TypeError: ``name`` is not exactly a ``str``; ``typo_rate`` not an ``int`` or
            ``float``; ``seed`` not an ``int`` or None (a bool is refused).
        ValueError: ``typo_rate`` outside 0 to 1; a negative seed.

    Warns:
        UnmaskedColumnWarning: ``typo_rate`` is 0.
    """

    _rate_argument = "typo_rate"
    # Saved form: "__class__", "name", "typo_rate" and "seed" (the generator's state is not
    # saved); ``from_dict`` builds the calling class.
    _saved_settings = (("typo_rate", "typo_rate"), ("seed", "_seed"))
    _from_dict_builds_caller = True

    @typechecked
    def __init__(self, name: str, typo_rate: Any = _DEFAULT_RATE, seed: int | None = None) -> None:
        super().__init__(name)
        self.typo_rate = self._init_perturbation(typo_rate, seed)

    def _changeable(self, text: str) -> bool:
        return has_visible(text)

    def _change(self, text: str) -> str:
        return self._generate_typo(text)

    @typechecked
    def _generate_typo(self, string: str) -> str:
        """``string`` with one typo.

        Raises:
            ValueError: ``string`` is empty or whitespace alone, which no typo can change.
        """
        if not has_visible(string):
            raise argument_value_error("string", "hold a character other than whitespace to get a typo", string)
        err_str = self._str_errer(string, self._seed)
        for _ in range(MAX_ATTEMPTS):
            typo_method_name = _OPERATIONS[self._random_number_generator.integers(len(_OPERATIONS))]
            result = getattr(err_str, typo_method_name)().result
            if not isinstance(result, str):
                raise TypeError("Expected str, got %.200s" % type(result).__name__)
            if result != string:
                return result
        # A space before a character other than whitespace always changes the text.
        return err_str.random_space().result

    @classmethod
    def _settings_from(cls, d: dict[str, Any]) -> dict[str, Any]:
        """The rate under "typo_rate" (0.1 when absent or None; an explicit 0 stays 0) and "seed" of ``d``.

        Raises:
            ValueError: "name" is absent or None (the message shows the dict with its seed hidden).
        """
        if d.get("name") is None:
            raise ValueError(f"Config for TypoMask doesn't have the property `name`. Provided config: `{redacted(d)}`.")
        settings = {"seed": d.get("seed")}
        if d.get("typo_rate") is not None:
            settings["typo_rate"] = d["typo_rate"]
        return settings
