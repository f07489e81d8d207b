"""The redaction mask: portions of each value, patterns with replacements, and checked settings."""

from __future__ import annotations

import pandas as pd
import pytest

from fabrikon.privacy.masking import RedactionMask, UnmaskedColumnWarning
from fabrikon.privacy.masking.redaction import patterns


@pytest.mark.parametrize(
    ("kwargs", "value", "expected"),
    [
        ({}, "abcdef", "*****f"),
        ({}, "abcd", "***d"),
        ({}, "a", "*"),
        ({}, "", ""),
        ({"mask_start": False}, "abcdef", "a*****"),
        ({"portion": 0.5}, "abcd", "**cd"),
        ({"portion": 1.0}, "abcd", "****"),
        ({}, "ab\ncdef", "******f"),
        ({"mask_start": False}, "ab\ncd\n", "a*****"),
        ({"pattern": "b", "repl": ""}, "abc", "a***c"),
        ({"pattern": "", "repl": "#"}, "abcd", "#d"),
        (patterns["credit_card"], "1234567812345678", "************5678"),
        (patterns["credit_card"], "1234-5678", "1234-5678"),
        (patterns["email"], "mail john.doe@x.org or b@y.com", "mail ***@x.org or ***@y.com"),
    ],
)
def test_values_are_redacted(kwargs, value, expected):
    assert RedactionMask("c", **kwargs)._mask_val(value) == expected


def test_numbers_are_redacted_as_text_and_missing_values_stay_missing():
    df = pd.DataFrame({"c": pd.Series([123456, None, 12.5], dtype=object), "other": [1, 2, 3]})
    out = RedactionMask("c").transform(df)
    assert out is df
    assert out["c"].tolist()[0] == "*****6" and pd.isna(out["c"][1]) and out["c"][2] == "***5"
    assert out["other"].tolist() == [1, 2, 3]


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"pattern": "x"}, ValueError, "Got pattern=x and repl=None$"),
        ({"repl": "x"}, ValueError, "Got pattern=None and repl=x$"),
        ({"portion": 1}, TypeError, "'portion'"),
        ({"portion": 1.5}, ValueError, "'portion' must lie between 0 and 1"),
        ({"pattern": "(a", "repl": "*"}, ValueError, "'pattern' must be a valid regular expression"),
        ({"pattern": "(a)", "repl": r"\2"}, ValueError, "'repl' must be a valid replacement"),
    ],
)
def test_settings_are_checked_when_the_mask_is_built(kwargs, error, match):
    with pytest.raises(error, match=match):
        RedactionMask("c", **kwargs)


def test_a_portion_of_zero_stays_zero_with_a_warning():
    with pytest.warns(UnmaskedColumnWarning, match="column 'c'"):
        mask = RedactionMask.from_dict({"name": "c", "portion": 0.0})
    assert mask.portion == 0.0 and mask._mask_val("secret") == "secret"
    assert RedactionMask("c").to_dict() == {
        "__class__": "RedactionMask",
        "name": "c",
        "pattern": None,
        "repl": None,
        "portion": 0.75,
        "mask_start": True,
    }
