"""The typo and whitespace masks: how many rows change, how, reproducibly, and never on what cannot change."""

from __future__ import annotations

import pandas as pd
import pytest

from fabrikon.privacy.masking import TypoMask, UnmaskedColumnWarning, WhitespaceMask


def _changed(before: pd.DataFrame, after: pd.DataFrame) -> pd.Series:
    return before["text"] != after["text"]


@pytest.mark.parametrize("build", [TypoMask, WhitespaceMask])
@pytest.mark.parametrize(("rows", "rate", "expected"), [(10, 0.1, 1), (9, 0.1, 0), (100, 0.29, 28), (10, 1.0, 10)])
def test_int_of_rows_times_rate_rows_change(words, build, rows, rate, expected):
    df = pd.concat([words] * 10, ignore_index=True).iloc[:rows]
    before = df.copy()
    out = build("text", rate, seed=4).transform(df)
    assert out is df
    assert _changed(before, out).sum() == expected
    pd.testing.assert_series_equal(out["other"], before["other"])


def test_the_same_seed_changes_the_same_rows_and_a_second_transform_draws_anew(words):
    big = pd.concat([words] * 5, ignore_index=True)
    first = _changed(big, TypoMask("text", 0.2, seed=9).transform(big.copy()))
    again = _changed(big, TypoMask.from_dict(TypoMask("text", 0.2, seed=9).to_dict()).transform(big.copy()))
    assert first.equals(again)
    mask = TypoMask("text", 0.2, seed=9)
    mask.transform(big.copy())
    assert not _changed(big, mask.transform(big.copy())).equals(first)


def test_whitespace_changes_are_one_space_more_or_less(words):
    before = words.copy()
    out = WhitespaceMask("text", 1.0, seed=2).transform(words)
    for old, new in zip(before["text"], out["text"]):
        assert abs(len(new) - len(old)) == 1 and new.replace(" ", "") == old.replace(" ", "")


@pytest.mark.parametrize("build", [TypoMask, WhitespaceMask])
def test_missing_empty_and_blank_texts_are_never_drawn(build):
    df = pd.DataFrame({"text": ["", "\t", None, "word", "", "\n", None, "two words"]})
    out = build("text", 1.0, seed=0).transform(df.copy())
    assert out["text"][[0, 1, 4, 5]].tolist() == ["", "\t", "", "\n"]
    assert out["text"][[2, 6]].isna().all()
    assert (out["text"][[3, 7]] != df["text"][[3, 7]]).all()
    with pytest.raises(ValueError, match="'string'"):
        (build("text")._generate_typo if build is TypoMask else build("text")._modify_whitespace)("\t\n")


@pytest.mark.parametrize("build", [TypoMask, WhitespaceMask])
@pytest.mark.parametrize("value", [3, 2.5, pd.Timestamp("2020-01-01")], ids=["int", "float", "timestamp"])
def test_a_column_with_values_other_than_texts_is_refused_before_anything_changes(build, value):
    df = pd.DataFrame({"text": pd.Series(["a b", value], dtype=object)})
    with pytest.raises(ValueError, match=r"^text must be a string column, it contains non-string values\.$"):
        build("text", 1.0).transform(df)
    assert df["text"].tolist() == ["a b", value]


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"typo_rate": 1.5}, ValueError, "between 0 and 1"),
        ({"typo_rate": "0.1"}, TypeError, "'typo_rate'"),
        ({"typo_rate": None}, TypeError, "'typo_rate'"),
        ({"seed": True}, TypeError, "'seed'"),
        ({"seed": 1.0}, TypeError, "'seed'"),
    ],
)
def test_typo_settings_are_checked(kwargs, error, match):
    with pytest.raises(error, match=match):
        TypoMask("text", **kwargs)


def test_typo_saved_forms_keep_an_explicit_zero_and_hide_the_seed_in_messages():
    assert TypoMask("t", 1, seed=3).to_dict() == {"__class__": "TypoMask", "name": "t", "typo_rate": 1.0, "seed": 3}
    assert TypoMask.from_dict({"name": "t"}).typo_rate == 0.1
    with pytest.warns(UnmaskedColumnWarning):
        assert TypoMask.from_dict({"name": "t", "typo_rate": 0}).typo_rate == 0.0
    with pytest.raises(ValueError) as info:
        TypoMask.from_dict({"typo_rate": 0.2, "seed": 424242})
    assert str(info.value).startswith("Config for TypoMask doesn't have the property `name`. Provided config: `")
    assert "424242" not in str(info.value)


def test_whitespace_saved_forms_are_the_constructor_arguments():
    mask = WhitespaceMask("t", 1, seed=5)
    assert mask.to_dict() == {"name": "t", "whitespace_rate": 1.0, "seed": 5}
    assert WhitespaceMask.from_dict(mask.to_dict()).to_dict() == mask.to_dict()
    with pytest.raises(TypeError):
        WhitespaceMask.from_dict({"__class__": "WhitespaceMask", "name": "t"})
