"""Date and duration metas, ``get_date_format`` and ``to_naive_utc``."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import BusDateTime, DateTime, TimeDelta, get_date_format, to_naive_utc
from fabrikon.metadata.value.datetime import looks_like_dates
from saved_forms import assert_plain_form


@pytest.mark.parametrize(
    ("texts", "expected"),
    [
        (["2020-01-31", "2021-02-01"], "%Y-%m-%d"),
        (["31/01/2020", "01/02/2020"], "%d/%m/%Y"),
        (["01/31/2020", "02/01/2020"], "%m/%d/%Y"),
        ([None, "2020-01-01 10:11:12"], "%Y-%m-%d %H:%M:%S"),
        (["2020-01-01T10:00:00+02:00", "2020-01-01T10:00:00+01:00"], "%Y-%m-%dT%H:%M:%S%z"),
        (["Jan 3, 2020", "Feb 13, 2021"], "%b %d, %Y"),
        (["2020-01-31", "next week"], "%Y-%m-%d"),  # the format that reads most texts
        (["soon", "next week"], None),
        ([1, 2], None),
    ],
)
def test_get_date_format(texts, expected):
    date_format = get_date_format(pd.Series(texts, dtype=object))
    assert date_format == expected
    if date_format is not None:
        parsed = pd.to_datetime(pd.Series(texts).dropna(), format=date_format, utc="%z" in date_format, errors="coerce")
        assert parsed.notna().any()


def test_a_format_read_by_the_first_texts_is_checked_on_every_text():
    # 2,880 distinct dates whose day and month both stay below 13 read month first, as pandas
    # guesses; one text, not among those a format is first probed on, reads only day first.
    texts = pd.Series(
        [f"{d:02d}/{m:02d}/{y}" for y in range(2000, 2020) for m in range(1, 13) for d in range(1, 13)], dtype=object
    )
    assert get_date_format(texts) == looks_like_dates(texts) == "%m/%d/%Y"
    texts.iloc[997] = "25/01/1999"
    assert get_date_format(texts) == looks_like_dates(texts) == "%d/%m/%Y"
    texts.iloc[998] = "01/25/1999"  # now no format reads every text
    assert looks_like_dates(texts) is None and get_date_format(texts) in ("%m/%d/%Y", "%d/%m/%Y")


def _dates_written(date_format: str, n: int = 120, seed: int = 0) -> pd.Series:
    rng = np.random.default_rng(seed)
    stamps = pd.Timestamp("1995-01-01") + pd.to_timedelta(rng.integers(0, 30 * 365 * 86400, n), unit="s")
    return pd.Series(stamps.strftime(date_format), dtype=object)


# Formats that the first texts of a column do not let pandas guess are found from their shape.
@pytest.mark.parametrize(
    "date_format",
    [
        "%d-%b-%y",  # "19-Sep-03"
        "%d %b %y",
        "%d-%B-%Y",
        "%b-%y",
        "%B %Y",
        "%a, %d %b %Y",
        "%A %d %B %Y",
        "%d.%m.%y",
        "%d/%m/%y",
        "%m/%d/%y",
        "%d/%m/%Y",
        "%m/%d/%Y",
        "%m/%Y",
        "%d/%m/%Y %H:%M:%S",
        "%d-%b-%Y %I:%M %p",
        "%Y-%m-%dT%H:%M:%S.%f",
    ],
)
def test_dates_in_many_formats_are_found_in_their_format(date_format):
    texts = _dates_written(date_format)
    assert looks_like_dates(texts) == get_date_format(texts) == date_format
    meta = DateTime("d").extract(pd.DataFrame({"d": texts}))
    assert meta.date_format == date_format and meta.nan_freq == 0.0


@pytest.mark.parametrize(
    "texts, expected",
    [
        (["2024-03-01 08:00:00+01:00", "2024-07-01 23:59:59+01:00"], "%Y-%m-%d %H:%M:%S+01:00"),
        (["2024-03-01T08:00:00+0100", "2024-07-01T23:59:59+0100"], "%Y-%m-%dT%H:%M:%S+0100"),
        (["2024-03-01T08:00:00Z", "2024-07-01T23:59:59Z"], "%Y-%m-%dT%H:%M:%SZ"),
        (["2024-03-01 08:00:00+01:00", "2024-07-01 23:59:59+02:00"], "%Y-%m-%d %H:%M:%S%z"),
    ],
    ids=["one offset", "one offset without colon", "Z", "two offsets"],
)
def test_dates_in_one_offset_are_read_as_written(texts, expected):
    sr = pd.Series(texts, dtype=object)
    assert looks_like_dates(sr) == get_date_format(sr) == expected
    meta = DateTime("d").extract(pd.DataFrame({"d": sr}))
    written = pd.Series(pd.to_datetime(meta.categories)).dt.strftime(meta.date_format)
    if "%z" not in expected:  # held as the times written, and written back in the same text
        assert sorted(written) == sorted(texts)


@pytest.mark.parametrize(
    "texts",
    [
        ["INV-2023-05", "INV-2024-11", "INV-2021-01"],  # a code with a year and a month in it
        ["Mar 5", "Apr 17", "Dec 1"],  # no year
        ["Mar 15", "Apr 17", "Dec 21"],  # days of a month, not years
        ["15-Mar", "17-Apr", "21-Dec"],
        ["3/4", "5/6", "11/12"],  # no year written whole
        ["12 High Street", "7 Mill Lane", "3 May Road"],
        ["20110702", "20120101", "19991231"],  # digits alone
        ["10:15", "11:30", "23:59"],  # times of day
        ["1.2.3", "1.10.2", "2.0.15"],
        ["05-Jan-21", "06-Jan-21", "yesterday"],  # one text is no date
    ],
)
def test_texts_that_are_no_dates(texts):
    assert looks_like_dates(pd.Series(texts, dtype=object)) is None


def test_to_naive_utc():
    naive = pd.Series(pd.to_datetime(["2020-01-01 10:00"]))
    assert to_naive_utc(naive) is naive
    aware = pd.Series(pd.to_datetime(["2020-06-01 12:00"]).tz_localize("Europe/Oslo"))
    converted = to_naive_utc(aware)
    assert converted.dt.tz is None and converted.iloc[0] == pd.Timestamp("2020-06-01 10:00")


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(["2020-01-03", "2020-01-01", None, "not a date"]),
        pd.Series(pd.to_datetime(["2020-01-03", "2020-01-01", None, None])),
        pd.Series(pd.to_datetime(["2020-01-03 01:00", "2020-01-01 01:00", None, None]).tz_localize("Etc/GMT-1")),
    ],
    ids=["text", "naive", "zoned"],
)
def test_datetime_extraction(column):
    meta = DateTime("d").extract(pd.DataFrame({"d": column}))
    assert meta.dtype == "datetime64[ns]" and meta.nan_freq == 0.5
    assert meta.categories == [np.datetime64("2020-01-01", "ns"), np.datetime64("2020-01-03", "ns")]
    assert pd.Timestamp(meta.min.item()) == pd.Timestamp("2020-01-01")
    assert type(meta.unit_meta) is TimeDelta and meta.unit_meta.precision == np.timedelta64(2, "D")
    expected_format = "%Y-%m-%d" if column.dtype == object else None
    assert meta.date_format == expected_format


def test_datetime_update_and_round_trip():
    meta = DateTime("d", date_format="%d.%m.%Y").extract(pd.DataFrame({"d": ["01.01.2020", "05.01.2020"]}))
    meta.update_meta(pd.DataFrame({"d": ["03.01.2020"]}))
    assert meta.max == np.datetime64("2020-01-05", "ns") and meta.unit_meta.precision == np.timedelta64(2, "D")
    d = meta.to_dict()
    assert_plain_form(d)
    rebuilt = DateTime.from_dict(d)
    assert rebuilt.date_format == "%d.%m.%Y" and rebuilt.to_dict() == d

    business = BusDateTime("b", hours_min=9, hours_max=17)
    again = BusDateTime.from_dict(business.to_dict())
    assert (type(again), again.hours_min, again.hours_max) == (BusDateTime, 9, 17)
    with pytest.raises(TypeError, match="Argument 'hours_min'"):
        BusDateTime("b", hours_min=9.0)


def test_timedelta():
    meta = TimeDelta("t").extract(pd.DataFrame({"t": ["1 hours", "3 hours", "oops"]}))
    assert meta.categories == [np.timedelta64(1, "h"), np.timedelta64(3, "h")] and meta.nan_freq == pytest.approx(1 / 3)
    assert meta.unit_meta.precision == np.timedelta64(2, "h")
    assert TimeDelta.from_dict(meta.to_dict()).to_dict() == meta.to_dict()
