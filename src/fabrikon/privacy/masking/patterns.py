"""Checks of the regular expressions that masks take from their settings.

A pattern from a configuration is compiled once, when the mask is built, and its text
is bounded in length, so that a faulty or hostile configuration fails at once with a
clear error rather than at the first value or after a long run.
"""

from __future__ import annotations

import re

from fabrikon.util.typecheck import argument_value_error

__all__ = ["MAX_PATTERN_LENGTH", "compile_pattern"]

# The longest pattern text a mask accepts.
MAX_PATTERN_LENGTH = 1000


def compile_pattern(pattern: str, argument: str = "pattern") -> re.Pattern[str]:
    """``pattern`` compiled.

    Raises:
        ValueError: the text is longer than ``MAX_PATTERN_LENGTH`` or no valid regular
            expression; the message names ``argument``.
    """
    if len(pattern) > MAX_PATTERN_LENGTH:
        raise argument_value_error(
            argument,
            "be a regular expression of at most %d characters" % MAX_PATTERN_LENGTH,
            pattern,
            shown="one of %d" % len(pattern),
        )
    try:
        return re.compile(pattern)
    except re.error as error:
        raise argument_value_error(
            argument, "be a valid regular expression", pattern, shown="%.200r (%s)" % (pattern, error)
        ) from None
