"""The date shift mask: its settings, the guarantees of its five modes and the gaps it hands the kernel."""

from __future__ import annotations

import types

import numpy as np
import pandas as pd
import pytest

from fabrikon.privacy.masking import DateShiftMask, UnmaskedColumnWarning, wendmoor
from fabrikon.util.native_reference import keep_order_shifts

DAY = pd.Timedelta(days=1)


@pytest.fixture
def visits() -> pd.DataFrame:
    """Visits of 20 patients (one without an entity), unsorted, with some dates close together and some missing."""
    rng = np.random.default_rng(5)
    n = 300
    start = pd.Timestamp("2021-01-01")
    dates = start + pd.to_timedelta(rng.integers(0, 60 * 24, n) * 60, unit="min") * rng.integers(1, 4, n)
    patient = rng.integers(0, 20, n).astype(object)
    patient[rng.integers(0, n, 15)] = None
    df = pd.DataFrame({"visit": dates, "patient": patient, "row": range(n)}, index=rng.permutation(n))
    df.loc[df.index[rng.integers(0, n, 10)], "visit"] = pd.NaT
    return df


@pytest.mark.parametrize(
    ("kwargs", "stored"),
    [
        ({}, (5, 0, True)),
        ({"upper_bound": 0, "lower_bound": 1}, (0, 1, True)),
        ({"upper_bound": 3, "lower_bound": 2}, (3, 2, True)),
        ({"maintain_diff": True, "maintain_order": False}, (5, 0, True)),
        ({"maintain_diff": None, "maintain_order": False}, (5, 0, None)),
    ],
)
def test_settings_are_stored_with_only_missing_ones_defaulted(kwargs, stored):
    mask = DateShiftMask("d", **kwargs)
    assert (mask.upper_bound, mask.lower_bound, mask.maintain_order) == stored
    assert DateShiftMask.from_dict({"name": "d", **kwargs}).to_dict() == mask.to_dict()
    assert list(mask.to_dict()) == [
        "__class__",
        "name",
        "maintain_order",
        "maintain_diff",
        "entity_col",
        "upper_bound",
        "lower_bound",
        "date_format",
    ]


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"upper_bound": -1}, ValueError, "leave a shift to draw"),
        ({"upper_bound": 2, "lower_bound": -3}, ValueError, "leave a shift to draw"),
        ({"upper_bound": True}, TypeError, "'upper_bound'"),
        ({"lower_bound": 2.0}, TypeError, "'lower_bound'"),
        ({"upper_bound": 10**9}, ValueError, "'upper_bound' must lie between"),
        ({"entity_col": 3}, TypeError, "'entity_col'"),
    ],
)
def test_bounds_and_names_are_checked_when_the_mask_is_built(kwargs, error, match):
    with pytest.raises(error, match=match):
        DateShiftMask("d", **kwargs)


def test_a_range_of_zero_only_warns():
    with pytest.warns(UnmaskedColumnWarning, match="column 'd'"):
        mask = DateShiftMask("d", upper_bound=0, lower_bound=0)
    df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-02-01"])})
    pd.testing.assert_frame_equal(mask.transform(df.copy()), df)


def _shifts(before: pd.DataFrame, after: pd.DataFrame) -> pd.Series:
    return (after["visit"] - before["visit"]) / DAY


def _check_order_kept(before: pd.Series, after: pd.Series) -> None:
    """Dates at least a day apart stay so and in order; closer dates never come closer."""
    present = before.notna()
    b, a = before[present].to_numpy(), after[present].to_numpy()
    order = np.argsort(b, kind="stable")
    b, a = b[order], a[order]
    for i in range(len(b) - 1):
        gap_before, gap_after = b[i + 1] - b[i], a[i + 1] - a[i]
        if gap_before >= np.timedelta64(1, "D"):
            assert gap_after >= np.timedelta64(1, "D")
        else:
            assert gap_after >= gap_before


MODES = {
    "intervals-per-entity": {"maintain_diff": True, "entity_col": "patient"},
    "intervals-whole-column": {"maintain_diff": True},
    "order-per-entity": {"entity_col": "patient", "maintain_order": False},
    "order-whole-column": {},
    "independent": {"maintain_order": False},
}


@pytest.mark.parametrize("mode", MODES)
def test_every_mode_keeps_what_it_promises(visits, mode):
    before = visits.copy()
    mask = DateShiftMask("visit", upper_bound=4, lower_bound=3, **MODES[mode])
    after = mask.transform(visits)
    assert after is visits
    pd.testing.assert_frame_equal(after[["patient", "row"]], before[["patient", "row"]])
    assert after["visit"].isna().tolist() == before["visit"].isna().tolist()
    shifts = _shifts(before, after).dropna()
    assert (shifts == shifts.round()).all() and shifts.between(-3, 4).all()
    groups = before["patient"].fillna("none")
    if mode == "intervals-per-entity":
        assert (shifts.groupby(groups[shifts.index]).nunique() == 1).all()
        assert shifts.nunique() > 1
    elif mode == "intervals-whole-column":
        assert shifts.nunique() == 1
    elif mode == "order-per-entity":
        for key in groups.unique():
            rows = groups == key
            _check_order_kept(before.loc[rows, "visit"], after.loc[rows, "visit"])
    elif mode == "order-whole-column":
        _check_order_kept(before["visit"], after["visit"])
    else:
        assert set(shifts) == set(range(-3, 5))


@pytest.mark.parametrize("mode", MODES)
def test_a_range_of_one_value_moves_every_date_by_it(visits, mode):
    before = visits.copy()
    after = DateShiftMask("visit", upper_bound=2, lower_bound=-2, **MODES[mode]).transform(visits)
    assert (_shifts(before, after).dropna() == 2).all()


def test_order_keeping_hands_the_kernel_sorted_whole_day_gaps(monkeypatch):
    calls = []

    def recording(gaps, offsets, lower_bound, upper_bound, words):
        calls.append((gaps.copy(), offsets.copy()))
        return keep_order_shifts(gaps, offsets, lower_bound, upper_bound, words)

    monkeypatch.setattr(wendmoor, "_native", types.SimpleNamespace(keep_order_shifts=recording))
    df = pd.DataFrame(
        {
            "d": ["2020-01-10 12:00", "2020-01-01 00:00", None, "2020-01-02 00:00", "2020-01-02 18:00", "2020-01-05"],
            "e": ["a", "a", "a", "b", "b", None],
        }
    )
    DateShiftMask("d", entity_col="e", date_format="ISO8601").transform(df)
    gaps, offsets = calls[0]
    # a: Jan 1, Jan 10 12:00 (9.5 days -> 9), missing last; b: Jan 2, Jan 2 18:00 (under a day);
    # the row without an entity is a sequence of its own.
    assert gaps.tolist() == [0, 9, 0, 0, 0, 0]
    assert offsets.tolist() == [0, 3, 5, 6]


def test_text_dates_come_out_as_datetimes_and_the_format_is_learned(visits):
    df = pd.DataFrame({"d": ["03/02/2020", "15/02/2020", None]}, index=[7, 7, 3])
    mask = DateShiftMask("d", upper_bound=1)
    mask.fit(df)
    assert mask.date_format == "%d/%m/%Y"
    out = mask.transform(df)
    assert pd.api.types.is_datetime64_any_dtype(out["d"])
    assert out.index.tolist() == [7, 7, 3]
    assert out["d"].iloc[0] - pd.Timestamp("2020-02-03") in (pd.Timedelta(0), DAY)
    with pytest.raises(ValueError):
        mask.transform(pd.DataFrame({"d": ["not a date"]}))


def test_zoned_dates_keep_their_zone():
    df = pd.DataFrame({"d": pd.date_range("2020-03-01", periods=4, freq="D", tz="Europe/Amsterdam")})
    out = DateShiftMask("d", upper_bound=2).transform(df.copy())
    assert str(out["d"].dt.tz) == "Europe/Amsterdam"
    _check_order_kept(df["d"], out["d"])


def test_a_missing_entity_column_is_named():
    with pytest.raises(KeyError, match="Entity column .*patient"):
        DateShiftMask("d", entity_col="patient").transform(pd.DataFrame({"d": ["2020-01-01"]}))
