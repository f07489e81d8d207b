"""The colours of the package's terminal output: the command line's banner and the learning managers' bar.

256-colour ANSI foreground sequences, and ``RE`` back to the default colour.
"""

from __future__ import annotations

__all__ = ["C1", "C2", "C3", "C4", "C5", "RE"]

C1 = "\x1b[38;5;47m"
C2 = "\x1b[38;5;154m"
C3 = "\x1b[38;5;155m"
C4 = "\x1b[38;5;156m"
C5 = "\x1b[38;5;157m"
RE = "\x1b[39m"
