"""The example table: its text layout and the counts, ranges and missing cells of every column."""

from __future__ import annotations

import numpy as np
import pandas as pd

from fabrikon.util.brixhollow import csv_string, get_brixhollow

COLUMNS = [
    "SeriousDlqin2yrs",
    "RevolvingUtilizationOfUnsecuredLines",
    "age",
    "NumberOfTime30-59DaysPastDueNotWorse",
    "DebtRatio",
]
PAST_DUE = "NumberOfTime30-59DaysPastDueNotWorse"


def test_text_layout():
    lines = csv_string.split("\n")
    assert csv_string.startswith("\n") and csv_string.endswith("\n\n")
    assert lines[1] == "," + ",".join(COLUMNS)
    assert lines[2:7] == [
        "1,1,0.7661266090000001,45,2,0.8029821290000001",
        "2,0,0.9571510190000001,40,,0.12187620099999999",
        "3,0,0.65818014,38,1,0.085113375",
        "4,0,0.23380977600000002,30,,0.036049682",
        "5,0,0.9072394,49,1,0.024925695",
    ]
    assert lines[101] == "100,0,0.032617977,75,0,0.006799093000000001"
    assert len(lines) == 104 and '"' not in csv_string and "\r" not in csv_string
    # Whole debt ratios are written with ".0".
    assert all("." in line.split(",")[5] for line in lines[2:102])


def test_frame_shape_types_and_index():
    df = get_brixhollow()
    assert list(df.columns) == COLUMNS
    assert df.index.tolist() == list(range(1, 101)) and df.index.dtype == np.int64 and df.index.name is None
    assert df.dtypes.tolist() == [np.int64, np.float64, np.int64, np.float64, np.float64]


def test_column_values():
    df = get_brixhollow()
    assert df.index[df["SeriousDlqin2yrs"] == 1].tolist() == [1, 14, 22, 26, 52, 75, 89]
    assert set(df["SeriousDlqin2yrs"]) == {0, 1}

    utilisation = df["RevolvingUtilizationOfUnsecuredLines"]
    assert utilisation.min() == 0.0 and utilisation.max() == 0.9999998999999999
    assert utilisation.nunique() == 95
    assert (utilisation == 0.0).sum() == 3 and (utilisation == 0.9999998999999999).sum() == 4

    age = df["age"]
    assert (age.min(), age.max(), age.nunique()) == (24, 83, 48)

    past_due = df[PAST_DUE]
    assert past_due.value_counts().to_dict() == {0.0: 74, 1.0: 9, 2.0: 5, 3.0: 2}

    debt = df["DebtRatio"]
    assert (debt.min(), debt.max(), debt.nunique()) == (0.0, 15466.0, 100)
    assert (debt <= 1).sum() == 80 and ((debt > 1) & (debt < 3)).sum() == 4
    large = debt[debt >= 10]
    assert len(large) == 16 and large.min() == 10.0
    assert sorted(large[large != np.floor(large)]) == [1687.5]


def test_missing_cells_only_in_the_late_payment_count():
    df = get_brixhollow()
    assert df.isna().sum().to_dict() == {column: 10 if column == PAST_DUE else 0 for column in COLUMNS}
    assert df.index[df[PAST_DUE].isna()].tolist() == [2, 4, 33, 39, 46, 48, 58, 61, 63, 69]


def test_every_call_parses_a_new_frame():
    first = get_brixhollow()
    second = get_brixhollow()
    pd.testing.assert_frame_equal(first, second)
    first.loc[1, "age"] = 0
    first.drop(columns="DebtRatio", inplace=True)
    pd.testing.assert_frame_equal(get_brixhollow(), second)
