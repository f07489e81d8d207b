"""The acronym mask: first characters of the words, upper-cased, joined by a drawn delimiter."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.privacy.masking import AcronymMask


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("hello world", "HW"),
        ("goodbye world", "GW"),
        ("  leading   and trailing  ", "LAT"),
        ("one", "O"),
        ("", ""),
        (" \t ", ""),
        ("1st (place) winner", "1(W"),
        ("ßtraße weg", "SSW"),
        (None, None),
    ],
)
def test_acronyms(value, expected):
    assert AcronymMask("c")._generate_acronym(value) == expected


def test_one_delimiter_per_value_and_missing_values_draw_nothing():
    df = pd.DataFrame({"c": ["a b c", None, "d e f", np.nan, "g h", "single"] * 20})
    out = AcronymMask("c", ["-", "_"]).transform(df)["c"]
    joined = out[out.str.len() > 1]
    assert set(joined) <= {"A-B-C", "A_B_C", "D-E-F", "D_E_F", "G-H", "G_H"} and len(set(joined)) > 3
    assert out.isna().sum() == 40 and (out[5::6] == "S").all()


def test_delimiters_and_saved_forms():
    mine = ["-"]
    mask = AcronymMask("c", mine)
    assert mask.delimeters is mine and mask.to_dict() == {"name": "c", "delimeters": mine}

    class AcronymSub(AcronymMask):
        pass

    assert type(AcronymSub.from_dict({"name": "c", "delimeters": "."})) is AcronymSub
    assert AcronymMask("c", ".").delimeters == ["."]
    with pytest.raises(KeyError):
        AcronymMask.from_dict({"name": "c"})
    with pytest.raises(ValueError, match="'delimeters'"):
        AcronymMask("c", [])
    with pytest.raises(TypeError, match="'delimeters'"):
        AcronymMask("c", ("-", "_"))


def test_values_other_than_texts_are_refused_and_the_frame_is_unchanged():
    df = pd.DataFrame({"c": pd.Series(["a b", 5], dtype=object)})
    with pytest.raises(TypeError, match="Column 'c'"):
        AcronymMask("c").transform(df)
    assert df["c"].tolist() == ["a b", 5]
