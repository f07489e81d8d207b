"""Text metas: ``String``, ``FormattedString`` and the pattern inferred from values."""

from __future__ import annotations

import hashlib
import re

import pandas as pd
import pytest

from fabrikon.metadata.value import FormattedString, String
from fabrikon.metadata.value.categorical import infer_pattern


@pytest.mark.parametrize(
    ("values", "pattern"),
    [
        (["AB-1234", "XY-0001"], r"[A-Z]{2}\-[0-9]{4}"),
        (["a1", "b22", "c333"], "[a-z][0-9]{1,3}"),
        # Letters that are the same in every value stay as they are; digits stay classes even when constant.
        ([f"C{i:04d}" for i in range(1, 201)], "C[0-9]{4}"),
        (["INV-12345", "INV-00017", "INV-99001"], r"INV\-[0-9]{5}"),
        (["X-00-123", "X-00-456"], r"X\-[0-9]{2}\-[0-9]{3}"),
        (["Ab7", "Ab12"], "Ab[0-9]{1,2}"),
        # Hexadecimal texts: digests, UUIDs, either case, with runs that are decimal or constant letters.
        ([hashlib.sha256(bytes([i])).hexdigest() for i in range(20)], "[0-9a-f]{64}"),
        (
            ["123e4567-e89b-12d3-a456-426614174000", "9f1c0b2e-7d4a-4c3b-8e2f-0a1b2c3d4e5f"],
            r"[0-9a-f]{8}\-[0-9a-f]{4}\-[0-9a-f]{4}\-[0-9a-f]{4}\-[0-9a-f]{12}",
        ),
        (["1234-AB3F", "5678-00C1", "9999-FE12"], r"[0-9]{4}\-[0-9A-F]{4}"),
        (["cafe-ab3f", "cafe-00c1"], r"cafe\-[0-9a-f]{4}"),
        (["AB-1", "AB 1"], None),
        (["Ab", "ab"], None),
        ([], None),
        ([1, 2], None),
    ],
)
def test_infer_pattern(values, pattern):
    assert infer_pattern(values) == pattern
    if pattern is not None:
        assert all(re.fullmatch(pattern, v) for v in values)


def test_string_and_formatted_string():
    meta = String("s", categories=["a"], nan_freq=0.0)
    assert String.from_dict(meta.to_dict()).categories == ["a"]

    formatted = FormattedString("f").extract(pd.DataFrame({"f": ["Z-9", "A-1", None]}))
    assert formatted.pattern == r"[A-Z]\-[0-9]" and formatted.categories == ["A-1", "Z-9"]
    rebuilt = FormattedString.from_dict(formatted.to_dict())
    assert type(rebuilt) is FormattedString and rebuilt.pattern == formatted.pattern
    given = FormattedString("g", pattern="[0-9]+").extract(pd.DataFrame({"g": ["x"]}))
    assert given.pattern == "[0-9]+"
    assert FormattedString("h").extract(pd.DataFrame({"h": ["ab", "a-b"]})).pattern is None
    with pytest.raises(ValueError, match="Argument 'pattern' must be a valid regular expression, got"):
        FormattedString("bad", pattern="[")
