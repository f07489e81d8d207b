"""Date and duration metas, ``get_date_format`` and ``to_naive_utc``."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import BusDateTime, DateTime, TimeDelta, get_date_format, to_naive_utc
from fabrikon.metadata.value.datetime import looks_like_dates, parse_date_texts
from fabrikon.transformer.child._dates import format_dates
from saved_forms import assert_plain_form


@pytest.mark.parametrize(
    ("texts", "expected"),
    [
        (["2020-01-31", "2021-02-01"], "%Y-%m-%d"),
        (["31/01/2020", "01/02/2020"], "%d/%m/%Y"),
        (["01/31/2020", "02/01/2020"], "%m/%d/%Y"),
        ([None, "2020-01-01 10:11:12"], "%Y-%m-%d %H:%M:%S"),
        (["2020-01-01T10:00:00+02:00", "2020-01-01T10:00:00+01:00"], "%Y-%m-%dT%H:%M:%S%:z"),
        (["2020-01-01T10:00:00+0200", "2020-01-01T10:00:00+0100"], "%Y-%m-%dT%H:%M:%S%z"),
        (["Jan 3, 2020", "Feb 13, 2021"], "%b %-d, %Y"),
        (["2020-01-31", "next week"], "%Y-%m-%d"),  # the format that reads most texts
        (["soon", "next week"], None),
        ([1, 2], None),
    ],
)
def test_get_date_format(texts, expected):
    date_format = get_date_format(pd.Series(texts, dtype=object))
    assert date_format == expected
    if date_format is not None:
        parsed = parse_date_texts(pd.Series(texts).dropna(), date_format)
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


_MONTH_STARTS = pd.date_range("1967-07-01", periods=30, freq="MS")


@pytest.mark.parametrize(
    ("texts", "expected"),
    [
        # Every day at most 12: both orders read every text, and dotted dates are day first.
        (_MONTH_STARTS.strftime("%d.%m.%Y"), "%d.%m.%Y"),
        (_MONTH_STARTS.strftime("%d.%m.%y"), "%d.%m.%y"),
        (_MONTH_STARTS.strftime("%d.%m.%Y %H:%M"), "%d.%m.%Y %H:%M"),
        ([f"1.{m}.1967" for m in range(1, 13)], "%-d.%-m.%Y"),
        # Only the month-first form reads them all: it is taken.
        (["12.24.1977", "01.07.1967"], "%m.%d.%Y"),
        # Other separators are read month first, as pandas guesses.
        (_MONTH_STARTS.strftime("%d/%m/%Y"), "%m/%d/%Y"),
        (_MONTH_STARTS.strftime("%d-%m-%Y"), "%m-%d-%Y"),
        (_MONTH_STARTS.strftime("%Y.%m.%d"), "%Y.%m.%d"),
    ],
    ids=[
        "dotted",
        "dotted-two-digit-year",
        "dotted-with-time",
        "dotted-unpadded",
        "only-month-first",
        "slashes",
        "dashes",
        "year-first",
    ],
)
def test_dotted_dates_are_read_day_first_where_both_orders_read_them(texts, expected):
    sr = pd.Series(list(texts), dtype=object)
    assert get_date_format(sr) == looks_like_dates(sr) == expected
    meta = DateTime("d").extract(pd.DataFrame({"d": sr}))
    assert meta.date_format == expected
    assert meta.categories[0] == np.datetime64(parse_date_texts(sr, expected).min(), "ns")


def test_a_saved_month_first_format_of_dotted_dates_is_kept():
    texts = pd.DataFrame({"d": list(_MONTH_STARTS.strftime("%d.%m.%Y"))})
    saved = DateTime("d", date_format="%m.%d.%Y").extract(texts).to_dict()
    loaded = DateTime.from_dict(saved)
    loaded.update_meta(texts)
    assert loaded.date_format == "%m.%d.%Y" and pd.Timestamp(loaded.max) == pd.Timestamp("1969-01-12")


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
        (["2024-03-01 08:00:00+01:00", "2024-07-01 23:59:59+02:00"], "%Y-%m-%d %H:%M:%S%:z"),
        (["2024-03-01 08:00:00+0100", "2024-07-01 23:59:59+0200"], "%Y-%m-%d %H:%M:%S%z"),
    ],
    ids=["one offset", "one offset without colon", "Z", "two offsets", "two offsets without colon"],
)
def test_dates_in_one_offset_are_read_as_written(texts, expected):
    sr = pd.Series(texts, dtype=object)
    assert looks_like_dates(sr) == get_date_format(sr) == expected
    meta = DateTime("d").extract(pd.DataFrame({"d": sr}))
    written = format_dates(pd.Series(pd.to_datetime(meta.categories)), meta.date_format)
    if "z" not in expected:  # held as the times written, and written back in the same text
        assert sorted(written) == sorted(texts)
    else:  # held in UTC, and written so with the offset in the form the texts give it
        utc = "+00:00" if expected.endswith("%:z") else "+0000"
        assert sorted(written) == ["2024-03-01 07:00:00" + utc, "2024-07-01 21:59:59" + utc]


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
        ["10:15", "2:1", "23:59"],  # a ratio among times of day
        ["Mon 10:15", "Tue 11:30"],  # a day name without a date
        ["1.2.3", "1.10.2", "2.0.15"],
        ["05-Jan-21", "06-Jan-21", "yesterday"],  # one text is no date
    ],
)
def test_texts_that_are_no_dates(texts):
    assert looks_like_dates(pd.Series(texts, dtype=object)) is None


@pytest.mark.parametrize(
    ("texts", "expected"),
    [
        (["14:35", "09:05", "23:59"], "%H:%M"),
        (["14:35:07", "00:00:59"], "%H:%M:%S"),
        (["14:35:07.250", "00:00:59.001"], "%H:%M:%S.%3f"),
        (["02:35 PM", "11:59 AM"], "%I:%M %p"),
        (["2:35 pm", "11:59 am"], "%-I:%M %P"),
        (["9:05", "14:35", "0:10"], "%-H:%M"),
        (["09:05", "9:15", "14:35"], "%H:%M"),  # "09" and "9" both: the padded form
        (["14:35+01:00", "09:05+01:00"], "%H:%M+01:00"),
    ],
)
def test_times_of_day_are_found_in_their_format(texts, expected):
    sr = pd.Series(texts, dtype=object)
    assert looks_like_dates(sr) == get_date_format(sr) == expected
    meta = DateTime("t").extract(pd.DataFrame({"t": sr}))
    assert meta.nan_freq == 0.0 and pd.Timestamp(meta.min.item()).date() == pd.Timestamp("1900-01-01").date()


@pytest.mark.parametrize(
    ("texts", "expected"),
    [
        (["1/9/2011", "12/25/2011", "3/10/2012"], "%-m/%-d/%Y"),
        (["5 Nov 2012", "12 Dec 2011"], "%-d %b %Y"),
        (["2-Jul-11", "19-Sep-03"], "%-d-%b-%y"),
        (["19-SEP-03", "02-JAN-05"], "%d-%^b-%y"),
        (["FRIDAY 1 JULY 2011", "TUESDAY 12 JULY 2011"], "%^A %-d %^B %Y"),
        (["1.9.2011 8:05", "13.10.2011 14:35"], "%-d.%-m.%Y %-H:%M"),
        # Where the texts do not agree, or do not tell, the plain directive: padded, with capitals first.
        (["01/09/2011", "1/9/2011", "12/25/2011"], "%m/%d/%Y"),
        (["10/12/2011", "11/11/2011"], "%m/%d/%Y"),
        (["19-Sep-03", "02-JAN-05"], "%d-%b-%y"),
        (["2011119 1405", "2012011 0905"], None),  # numbers that touch: no format reads them all
        # Fractions of a second in one number of digits keep it; in several, or in six, "%f".
        (["2024-01-02 10:00:00.123", "2024-03-02 11:00:01.090"], "%Y-%m-%d %H:%M:%S.%3f"),
        (["2024-01-02T10:00:00.12Z", "2024-01-02T10:00:01.50Z"], "%Y-%m-%dT%H:%M:%S.%2fZ"),
        (["2024-01-02 10:00:00.123", "2024-01-02 10:00:00.5"], "%Y-%m-%d %H:%M:%S.%f"),
        (["2024-01-02 10:00:00.123456", "2024-01-02 10:00:00.000001"], "%Y-%m-%d %H:%M:%S.%f"),
    ],
)
def test_dates_keep_the_way_their_numbers_and_names_are_written(texts, expected):
    sr = pd.Series(texts, dtype=object)
    assert looks_like_dates(sr) == expected
    if expected is None:
        return
    meta = DateTime("d").extract(pd.DataFrame({"d": sr}))
    written = format_dates(pd.Series(pd.to_datetime(meta.categories)), meta.date_format)
    assert set(parse_date_texts(written, expected)) == set(parse_date_texts(sr, expected))
    if re.search("%[-^1-9]", expected):  # every text agrees with the flags: written as given
        assert sorted(written) == sorted(texts)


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
