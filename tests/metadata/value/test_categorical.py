"""Text metas: ``String``, ``FormattedString`` and the pattern inferred from values."""

from __future__ import annotations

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
