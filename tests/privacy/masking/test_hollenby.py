"""The time extraction mask: one component of each datetime, from an allowed list."""

from __future__ import annotations

import pandas as pd
import pytest

from fabrikon.privacy.masking import TimeExtractionMask


@pytest.mark.parametrize(
    ("portion", "expected"),
    [(None, [2017, None, 2019]), ("", [2017, None, 2019]), ("month", [4, None, 12]), ("day", [9, None, 31])],
)
def test_a_component_replaces_each_datetime_and_missing_values_stay_missing(portion, expected):
    df = pd.DataFrame({"d": ["2017-04-09", None, "2019-12-31"], "other": [1, 2, 3]})
    mask = TimeExtractionMask("d", portion=portion)
    out = mask.fit(df).transform(df)
    assert out is df
    assert [None if pd.isna(v) else int(v) for v in out["d"]] == expected
    assert out["other"].tolist() == [1, 2, 3]


def test_the_format_is_learned_once_and_a_given_one_is_kept():
    mask = TimeExtractionMask("d")
    mask.fit(pd.DataFrame({"d": ["09/04/2017", "31/12/2019"]}))
    assert mask.date_format == "%d/%m/%Y"
    mask.fit(pd.DataFrame({"d": ["2017-04-09"]}))
    assert mask.date_format == "%d/%m/%Y"
    # Dates written without leading zeros, or with a month in capitals, are read in the plain format.
    for texts, expected in ((["9/4/2017", "31/12/2019"], "%d/%m/%Y"), (["09-APR-17", "31-DEC-19"], "%d-%b-%y")):
        learned = TimeExtractionMask("d", portion="month").fit(pd.DataFrame({"d": texts}))
        assert learned.date_format == expected
        assert learned.transform(pd.DataFrame({"d": texts}))["d"].tolist() == [4, 12]
    given = TimeExtractionMask("d", date_format="%Y-%m-%d").fit(pd.DataFrame({"d": ["09/04/2017"]}))
    assert given.date_format == "%Y-%m-%d"
    assert TimeExtractionMask.from_dict({"name": "d"}).to_dict() == {
        "__class__": "TimeExtractionMask",
        "name": "d",
        "date_format": None,
        "portion": "year",
    }


@pytest.mark.parametrize("portion", ["__class__", "strftime", "tz_localize", "Year"])
def test_only_components_from_the_allowed_list_are_accepted(portion):
    with pytest.raises(ValueError, match="'portion' must be one of"):
        TimeExtractionMask("d", portion=portion)
