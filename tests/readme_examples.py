"""The README's examples, read from README.md itself, so that the tests run them as they are written.

``block(section)`` gives the code of a fenced block under a ``##`` heading; ``lowered`` swaps
the step counts a test cannot afford for small ones and fails when a swapped text is no
longer in the block, so an example that changes is noticed rather than run unlowered;
``run`` executes a block in a namespace of the test's fixture frames.
"""

from __future__ import annotations

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"

_FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.MULTILINE | re.DOTALL)


def sections() -> dict[str, str]:
    """Each ``##`` heading of the README (the title's text for what precedes the first) -> its text."""
    text = README.read_text(encoding="utf-8")
    parts = re.split(r"^## (.+)$", text, flags=re.MULTILINE)
    found = {"": parts[0]}
    for heading, body in zip(parts[1::2], parts[2::2]):
        found[heading.strip()] = body
    return found


def blocks(section: str, language: str = "python") -> list[str]:
    """The fenced blocks of one language under the heading ``section``, in their order."""
    text = sections()[section]
    return [code for lang, code in _FENCE.findall(text) if lang == language]


def block(section: str, language: str = "python", index: int = 0) -> str:
    """One fenced block of a section; fails naming the section when it has no such block."""
    found = blocks(section, language)
    assert len(found) > index, f"README section {section!r} has no {language} block number {index}"
    return found[index]


def lowered(code: str, replacements: dict[str, str]) -> str:
    """``code`` with each key replaced by its value; every key must occur in the code."""
    for old, new in replacements.items():
        assert old in code, f"the README example no longer holds {old!r}: update the test's lowering"
        code = code.replace(old, new)
    return code


def run(code: str, namespace: dict, name: str = "README.md") -> dict:
    """Execute ``code`` in ``namespace`` (changed in place and returned)."""
    exec(compile(code, name, "exec"), namespace)  # the README's own examples, as written
    return namespace
