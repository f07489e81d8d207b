"""Date transformers: days and business days since a start date, date parts, and the chain of one date column."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.config import DateTransformerConfig
from fabrikon.metadata.value import BusDateTime, DateTime
from fabrikon.transformer.child.bramblet import StandardScaler
from fabrikon.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from fabrikon.transformer.exceptions import TransformerNotFitError

T = pd.Timestamp


def frame(*values: object) -> pd.DataFrame:
    return pd.DataFrame({"d": list(values)})


def test_days_since_the_start_date_and_back():
    t = DateToNumericTransformer("d").fit(frame(T("2020-01-01"), T("2020-01-03"), pd.NaT))
    assert t.start_date == T("2020-01-01")
    out = t.transform(frame(T("2020-01-01 12:00"), T("2020-01-03"), pd.NaT, T("2019-12-31")))
    assert out["d"].tolist()[:2] == [0.5, 2.0] and np.isnan(out["d"].iloc[2]) and out["d"].iloc[3] == -1.0
    back = t.inverse_transform(out)["d"]
    assert back.tolist()[:2] == [T("2020-01-01 12:00"), T("2020-01-03")] and pd.isna(back.iloc[2])


def test_texts_coerce_the_same_way_at_fit_and_transform():
    df = frame("2020-01-02", "not a date", "2020-01-01")
    t = DateToNumericTransformer("d", date_format="%Y-%m-%d").fit(df)
    assert t.start_date == T("2020-01-01")
    assert t.transform(df.copy())["d"].isna().tolist() == [False, True, False]
    # A given start date survives fit; a column without dates learns none.
    assert DateToNumericTransformer("d", start_date=T("2019-01-01")).fit(df).start_date == T("2019-01-01")
    assert pd.isna(DateToNumericTransformer("d").fit(frame(pd.NaT, pd.NaT)).start_date)
    with pytest.raises(TransformerNotFitError):
        DateToNumericTransformer("d").transform(df)


def test_text_form_and_from_meta():
    assert repr(DateToNumericTransformer("d")) == (
        'DateToNumericTransformer(name="d", date_format="None", unit="days", start_date=None)'
    )
    meta = DateTime("d", categories=[np.datetime64("2020-01-05"), np.datetime64("2020-02-01")], date_format="%Y")
    t = BusDateToNumericTransformer.from_meta(meta)
    assert type(t) is BusDateToNumericTransformer and (t.start_date, t.date_format) == (T("2020-01-05"), "%Y")
    assert (t.hours_min, t.hours_max) == (0, 24)
    assert DateToNumericTransformer.from_meta(DateTime("d", categories=[])).start_date is None


@pytest.mark.parametrize(
    ("window", "start", "value", "number", "back"),
    [
        ((0, 24), "2024-01-01", "2024-01-01 12:00", 0.5, None),
        ((0, 24), "2024-01-01", "2024-01-05 06:00", 4.25, None),
        ((0, 24), "2024-01-01", "2024-01-08", 5.0, None),
        ((0, 24), "2024-01-01", "2024-01-06 10:00", None, "2024-01-08 10:00"),  # Saturday counts as Monday
        ((9, 17), "2024-01-01 09:00", "2024-01-02 13:00", 1.5, None),
        ((9, 17), "2024-01-01 09:00", "2024-01-02 08:00", None, "2024-01-01 16:00"),  # outside the window
        ((9, 17), "2024-01-01 09:00", "2024-01-01 18:00", None, "2024-01-02 10:00"),
        ((0, 24), "2024-01-01 12:00", "2024-01-02", 0.5, None),  # start not at midnight
        ((0, 24), "2024-01-06", "2024-01-09 06:00", 1.25, None),  # start on a Saturday
        ((0, 24), "2024-01-06", "2024-01-05 18:00", -0.25, None),
    ],
)
def test_business_days(window, start, value, number, back):
    t = BusDateToNumericTransformer("d", start_date=T(start), hours_min=window[0], hours_max=window[1])
    out = t.transform(frame(T(value)))["d"]
    if number is not None:
        assert out.iloc[0] == pytest.approx(number)
    # The model's numbers are float32: a hair off still comes back to the second.
    noisy = out.astype("float32").to_frame()
    assert t.inverse_transform(noisy)["d"].iloc[0] == T(back or value)


def test_business_days_pass_missing_values_through_and_check_their_window():
    t = BusDateToNumericTransformer("d").fit(frame("2024-01-02", None, "junk"))
    out = t.transform(frame("2024-01-03", None, "junk"))["d"]
    assert out.isna().tolist() == [False, True, True]
    assert t.inverse_transform(out.to_frame())["d"].isna().tolist() == [False, True, True]
    with pytest.raises(ValueError, match="hours_max"):
        BusDateToNumericTransformer("d", hours_min=9, hours_max=9)
    with pytest.raises(TypeError, match="Argument 'hours_min'"):
        BusDateToNumericTransformer("d", hours_min=np.int64(9))
    for direction in (BusDateToNumericTransformer("d").transform, BusDateToNumericTransformer("d").inverse_transform):
        with pytest.raises(TransformerNotFitError):
            direction(frame(0.5))


def test_date_parts_are_added_as_codes_and_removed_on_the_way_back():
    t = DateCategoricalTransformer("d")
    parts = t.split_datetime(pd.Series([T("2024-01-06 10:30"), T("2024-01-07"), pd.NaT], name="x"))
    assert list(parts.columns) == ["x_hour", "x_dow", "x_day", "x_month"]
    assert parts.iloc[0].tolist() == [10, 5, 6, 1] and parts.iloc[1].tolist() == [0, 6, 7, 1]

    df = pd.DataFrame({"d": ["2024-01-06 10:30", "garbage", "2024-01-08 00:00"], "k": [1, 2, 3]})
    t.fit(df)  # an unreadable text is a missing date, not a failed fit
    out = t.transform(df)
    assert out["d"].dtype.kind == "M" and t.out_columns == ["d", "d_hour", "d_dow", "d_day", "d_month"]
    # Codes: value + 1 for hour and weekday, the value itself for day and month; 0 for a missing date.
    assert out.loc[0, ["d_hour", "d_dow", "d_day", "d_month"]].tolist() == [11, 6, 6, 1]
    assert out.loc[1, ["d_hour", "d_dow", "d_day", "d_month"]].tolist() == [0, 0, 0, 0]
    assert list(t.inverse_transform(out).columns) == ["d", "k"]
    assert repr(DateCategoricalTransformer("d")) == 'DateCategoricalTransformer(name="d", date_format="None")'


@pytest.mark.parametrize(
    ("config", "kinds"),
    [
        (None, ["DateCategoricalTransformer", "DateToNumericTransformer", "StandardScaler"]),
        (
            DateTransformerConfig(continuous_only_dates=True, quantile=True),
            ["DateToNumericTransformer", "QuantileTransformer"],
        ),
    ],
)
def test_chain_steps_follow_the_configuration(config, kinds):
    t = DateTransformer("d", start_date=T("2020-01-01"), config=config)
    assert [type(step).__name__ for step in t] == kinds
    starts = [getattr(step, "start_date", None) for step in t]
    assert starts == [T("2020-01-01") if "Numeric" in kind else None for kind in kinds]


@pytest.mark.parametrize(
    ("hours", "window"),
    [((9, 17), (9, 17)), ((None, None), (0, 24)), ((0, 0), (0, 24))],
)
def test_business_date_metas_give_business_day_chains(hours, window):
    meta = BusDateTime("d", categories=[np.datetime64("2024-01-01")], hours_min=hours[0], hours_max=hours[1])
    step = DateTransformer.from_meta(meta)[1]
    assert isinstance(step, BusDateToNumericTransformer) and (step.hours_min, step.hours_max) == window


@pytest.mark.parametrize("continuous_only", [False, True])
def test_chain_writes_dates_back_as_text_in_their_format(continuous_only):
    dates = pd.date_range("2023-01-01", periods=30, freq="11D")
    df = pd.DataFrame({"d": dates.strftime("%d.%m.%Y")})
    df.loc[4, "d"] = np.nan
    config = DateTransformerConfig(continuous_only_dates=continuous_only)
    t = DateTransformer("d", config=config).fit(df)
    out = t.transform(df.copy())
    assert isinstance(t[-1], StandardScaler) and out["d"].dtype == "float32"
    back = t.inverse_transform(out[t.out_columns], produce_nans=False)
    pd.testing.assert_series_equal(back["d"], df["d"])
    assert t[0].date_format == "%d.%m.%Y"
    # Without time fields in the format the time of day is not written.
    text = t.inverse_transform(t[-1].transform(t[-2].transform(pd.DataFrame({"d": [T("2023-03-05 10:30")]}))))
    assert text["d"].tolist() == ["05.03.2023"]


@pytest.mark.parametrize(
    "date_format",
    [
        "%Y-%m-%d",
        "%Y-%m-%dT%H:%M",
        "%Y-%m-%d %H:%M",
        "%Y-%m-%dT%H:%M:%S",
        "%Y-%m-%d %H:%M:%S",
        "%Y-%m-%dT%H:%M:%S.%f",
        "%Y-%m-%d %H:%M:%S.%f",
        "%d/%m/%Y",  # not ISO-like: written by strftime
    ],
)
def test_dates_written_at_once_read_as_strftime_writes_them(date_format):
    from fabrikon.transformer.child._dates import format_dates

    values = pd.Series(
        pd.to_datetime(
            ["1999-12-31 23:59:59.999999", None, "2024-02-29 00:00:00.5", "1700-01-01 12:00"], format="ISO8601"
        )
    )
    for sr in (values, values.iloc[[1]], values.iloc[:0]):
        expected = sr.dt.strftime(date_format).astype(object).where(sr.notna(), np.nan)
        pd.testing.assert_series_equal(format_dates(sr, date_format), expected)


@pytest.mark.parametrize(
    ("date_format", "expected", "unit"),
    [
        ("%H:%M:%S.%3f", ["23:59:59.999", "missing", "00:00:00.500", "12:00:00.000"], "ms"),
        (
            "%Y-%m-%dT%H:%M:%S.%1fZ",
            ["1999-12-31T23:59:59.9Z", "missing", "2024-02-29T00:00:00.5Z", "1700-01-01T12:00:00.0Z"],
            "100ms",
        ),
        ("%S.%9f", ["59.999999123", "missing", "00.500000000", "00.000000000"], "ns"),
    ],
)
def test_fractions_of_a_second_are_written_in_their_digits_cut_as_strftime_cuts(date_format, expected, unit):
    from fabrikon.transformer.child._dates import format_dates
    from fabrikon.transformer.child.date import format_resolution

    values = pd.Series(
        pd.to_datetime(
            ["1999-12-31 23:59:59.999999123", None, "2024-02-29 00:00:00.5", "1700-01-01 12:00"], format="ISO8601"
        )
    )
    assert format_dates(values, date_format).fillna("missing").tolist() == expected
    assert format_resolution(date_format) == unit


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        (["2024-03-01 07:00:00", None], ["2024-03-01 07:00:00+00:00", "missing"]),  # naive: UTC
        ("Asia/Kolkata", ["2024-03-01 07:00:00+05:30"]),
        ("America/Sao_Paulo", ["2024-03-01 07:00:00-03:00"]),
    ],
    ids=["naive", "east", "west"],
)
def test_offsets_written_with_a_colon(values, expected):
    from fabrikon.transformer.child._dates import format_dates

    if isinstance(values, list):
        sr = pd.Series(pd.to_datetime(values))
    else:  # a zone
        sr = pd.Series(pd.to_datetime(["2024-03-01 07:00"])).dt.tz_localize(values)
    assert format_dates(sr, "%Y-%m-%d %H:%M:%S%:z").fillna("missing").tolist() == expected
    assert format_dates(sr, "%%:z %H").tolist()[:1] == ["%:z 07"]  # a "%" written as such is no directive


@pytest.mark.parametrize("date_format", ["%H:%M", "%H:%M:%S", "%-I:%M %P", "%I:%M %p"])
def test_times_of_day_drawn_past_the_day_are_written_as_times(date_format):
    # The numbers a model draws may fall before or after the learned day: each is still
    # written as a valid time of day, in the column's format.
    import datetime

    from fabrikon.transformer.child.dtype import DTypeTransformer

    minutes = np.random.default_rng(3).integers(0, 24 * 60, 200)
    texts = pd.Series((T("1900-01-01") + pd.to_timedelta(minutes, unit="min")).strftime(date_format), dtype=object)
    df = pd.DataFrame({"d": texts})
    meta = DateTime("d").extract(df)
    assert meta.date_format == date_format
    dtype_step = DTypeTransformer.from_meta(meta).fit(df)
    chain = DateTransformer.from_meta(meta, config=DateTransformerConfig(continuous_only_dates=True))
    out = chain.fit(dtype_step.transform(df.copy())).transform(dtype_step.transform(df.copy()))
    out["d"] = np.linspace(-6.0, 6.0, len(out))  # far past both ends of the day, in standard units
    back = dtype_step.inverse_transform(chain.inverse_transform(out))["d"]
    assert back.notna().all()
    for text in back:
        datetime.datetime.strptime(text, date_format.replace("-", "").replace("%P", "%p"))
    assert set(back.str.len()) <= set(texts.str.len())


def _dates_with_times() -> pd.Series:
    rng = np.random.default_rng(1)
    seconds = rng.integers(0, 3 * 10**8, 300) * 10**9 + rng.integers(0, 10**9, 300) * (rng.random(300) < 0.3)
    dates = pd.Series(pd.Timestamp("2015-01-01") + pd.to_timedelta(seconds, unit="ns"))
    dates[rng.random(300) < 0.1] = pd.NaT
    return dates


def _texts(date_format: str) -> pd.Series:
    dates = _dates_with_times()
    return dates.dt.strftime(date_format).astype(object).where(dates.notna(), np.nan)


@pytest.mark.parametrize(
    ("column", "date_format", "read_format", "spared"),
    [
        (lambda: _texts("%Y-%m-%d"), "%Y-%m-%d", "%Y-%m-%d", True),
        (lambda: _texts("%Y-%m-%d %H:%M"), "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M", True),
        (lambda: _texts("%Y-%m-%dT%H:%M:%S.%f"), "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S.%f", True),
        (lambda: _texts("%Y-%m-%d").astype("string"), "%Y-%m-%d", "%Y-%m-%d", True),
        (_dates_with_times, None, None, True),
        (lambda: _dates_with_times().dt.floor("s"), None, None, True),
        (
            lambda: _dates_with_times().dt.tz_localize("Europe/Berlin", nonexistent="NaT", ambiguous="NaT"),
            None,
            None,
            True,
        ),
        (lambda: _dates_with_times().astype(object), None, None, True),
        # Texts that need not read back as written, a format the dtype step reads differently, and
        # an original dtype not restored from dates: read back as before.
        (_dates_with_times, "%d/%m %H:%M", "%d/%m %H:%M", False),
        (lambda: _texts("%Y-%m-%d"), "%Y-%m-%d %H:%M", "%Y-%m-%d", False),
        (lambda: _dates_with_times().dropna().astype("int64"), None, None, False),
    ],
    ids=["date", "minutes", "micro", "string", "datetimes", "seconds", "zoned", "objects", "no year", "two", "numbers"],
)
def test_a_date_chain_hands_its_dtype_step_the_dates_with_the_same_result(
    column, date_format, read_format, spared, monkeypatch
):
    # The chain of a date column as the transformer factory builds it: its inverse gives
    # what the steps' own inverses give one after the other, where the date step writes
    # texts that the dtype step reads back; where the texts read back as written, the
    # reading is spared.
    from fabrikon.transformer.base import SequentialTransformer
    from fabrikon.transformer.child import dtype as dtype_module
    from fabrikon.transformer.child.dtype import DTypeTransformer
    from fabrikon.transformer.child.nan import NanTransformer

    df = pd.DataFrame({"d": column()})
    steps = [
        DTypeTransformer("d", "datetime64[ns]", date_format=read_format),
        DateTransformer("d", date_format=date_format),
        NanTransformer("d", fill_value=0.0),
    ]
    chain = SequentialTransformer("d", transformers=steps).fit(df)
    out = chain.transform(df.copy())
    out["d"] += np.random.default_rng(2).normal(0.0, 1e-4, len(out))  # the model's numbers are not exact
    expected = out.copy()
    for step in reversed(steps):
        expected = step.inverse_transform(expected)
    if spared:
        monkeypatch.setattr(dtype_module, "read_dates", lambda *args: pytest.fail("texts read back"))
    back = chain.inverse_transform(out.copy())
    pd.testing.assert_frame_equal(back, expected)
