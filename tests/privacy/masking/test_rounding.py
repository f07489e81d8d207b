"""The rounding mask: learned quantile bins with open outer edges, given edges, and its errors."""

from __future__ import annotations

import math
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from fabrikon.privacy.masking import RoundingMask
from fabrikon.transformer.exceptions import TransformerNotFitError


def test_learned_bins_hide_the_extremes_and_take_numbers_outside_them():
    df = pd.DataFrame({"salary": [10, 20, 30, 40, 50, 60, None]})
    mask = RoundingMask("salary", bins=3)
    masked = mask.fit(df).transform(df.copy())
    assert mask.bins[0] == -math.inf and mask.bins[-1] == math.inf and len(mask.bins) == 4
    labels = masked["salary"].tolist()
    assert labels[:2] == ["(-inf, 26.667]"] * 2 and labels[5] == "(43.333, inf]" and labels[6] is None
    assert not any("10" in label or "60" in label for label in labels[:6])
    other = RoundingMask.from_dict(mask.to_dict()).transform(pd.DataFrame({"salary": [-1000.0, 1000.0]}))
    assert other["salary"].tolist() == ["(-inf, 26.667]", "(43.333, inf]"]


def test_a_constant_column_gets_one_bin_not_missing_values():
    mask = RoundingMask("c", bins=5)
    with pytest.warns(UserWarning, match=re.escape("1 of the 1 intervals")):
        out = mask.fit_transform(pd.DataFrame({"c": [7.0, 7.0, 7.0]}))
    assert out["c"].tolist() == ["(-inf, inf]"] * 3
    assert mask.n_bins == 5


# Counts 0-5 in 1,000 rows: 20 quantile bins merge into five intervals, four of them one count each.
COUNTS = np.arange(1000) % 6


@pytest.mark.parametrize(
    ("values", "bins", "named", "unnamed"),
    [
        (COUNTS, None, ["4 of the 5", "(1.0, 2.0], (2.0, 3.0], (3.0, 4.0], (4.0, inf]", "(67% of"], ["(-inf, 1.0]"]),
        # The README's example: (-inf, 2975.25] ends at a value of the column but holds two.
        ([2150.0, 3890.5, 2975.25], 2, ["1 of the 2", ": (2975.25, inf] (33% of"], ["(-inf, 2975.25]"]),
        (np.arange(50), 100, ["50 of the 50", "(8.82, 9.31] and 40 more (100% of"], ["(9.8, "]),
        (np.arange(60), 3, None, []),  # every interval holds many values
        (COUNTS, [-1, 2, 5], None, []),  # edges of the caller's: nothing is learned, nothing warns
    ],
    ids=["counts", "readme-example", "many-intervals", "spread-values", "given-edges"],
)
def test_learned_intervals_of_a_single_value_are_warned_of_and_kept(values, bins, named, unnamed):
    df = pd.DataFrame({"visits": values})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        mask = RoundingMask("visits", bins=bins).fit(df)
        masked = mask.transform(df.copy())
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    if named is None:
        assert messages == []
        return
    assert len(messages) == 1 and messages[0].startswith("Column 'visits': ")
    assert all(text in messages[0] for text in named) and not any(text in messages[0] for text in unnamed)
    # The bins stay as learned, and the masked column holds their texts.
    _, edges = pd.qcut(df["visits"], q=mask.n_bins, retbins=True, duplicates="drop")
    assert mask.bins == [-math.inf, *edges[1:-1].tolist(), math.inf]
    assert masked["visits"].notna().all()


def test_given_edges_are_used_as_they_are_without_fit():
    edges = [0, 10, 20]
    mask = RoundingMask("c", bins=edges)
    assert mask.bins is edges and mask.n_bins == 2
    mask.fit(pd.DataFrame({"c": ["words only"]}))
    assert mask.bins is edges
    with pytest.warns(UserWarning, match="2 values of column 'c'"):
        out = mask.transform(pd.DataFrame({"c": [0, 10, 15, 25, "x", None]}))
    assert out["c"].tolist() == ["(-0.001, 10.0]", "(-0.001, 10.0]", "(10.0, 20.0]", None, None, None]


def test_a_second_fit_keeps_the_first_edges():
    mask = RoundingMask("c", bins=2).fit(pd.DataFrame({"c": [1, 2, 3, 4]}))
    first = list(mask.bins)
    mask.fit(pd.DataFrame({"c": [100, 200, 300]}))
    assert mask.bins == first


@pytest.mark.parametrize(
    ("bins", "error", "match"),
    [
        ((0, 1, 2), TypeError, None),
        (0, ValueError, "'bins' must be at least 1, got 0"),
        ([5], ValueError, "at least two edges"),
        ("many", ValueError, None),
        # Edges are checked when the mask is built, not first by pandas at transform.
        ([3, 2, 1], ValueError, r"\[3, 2, 1\] \(3 is followed by the smaller 2\)"),
        ([0, 5, 5, 4.5], ValueError, r"\(5 is followed by the smaller 4.5\)"),
        ([0, math.nan, 3], ValueError, r"\[0, nan, 3\] \(nan is no real number\)"),
        ([0, "1", 3], ValueError, r"\[0, '1', 3\] \('1' is no real number\)"),
        ([0, True, 3], ValueError, r"\(True is no real number\)"),
        ([0, None], ValueError, r"\(None is no real number\)"),
    ],
)
def test_bad_bins_are_refused(bins, error, match):
    with pytest.raises(error, match=match) as caught:
        RoundingMask("c", bins=bins)
    if isinstance(bins, list) and len(bins) > 1:
        assert str(caught.value).startswith(
            "Argument 'bins' of the rounding mask of column 'c' must be edges that are real numbers and never decrease"
        )


def test_repeated_and_infinite_edges_are_accepted_as_given():
    for edges in ([0, 10, 10, 20], [-math.inf, 0, np.float64(5), math.inf]):
        mask = RoundingMask("c", bins=edges)
        assert mask.bins is edges
    out = RoundingMask("c", bins=[0, 10, 10, 20]).transform(pd.DataFrame({"c": [5, 10, 15]}))
    assert out["c"].tolist() == ["(-0.001, 10.0]", "(-0.001, 10.0]", "(10.0, 20.0]"]


def test_counts_convert_and_the_saved_form_follows_the_state():
    assert RoundingMask("c", bins=7.9).n_bins == 7
    assert RoundingMask("c").to_dict() == {"__class__": "RoundingMask", "name": "c", "bins": 20}
    assert RoundingMask.from_dict({"name": "c"}).bins is None


def test_errors_name_the_column_and_leave_the_frame_alone():
    df = pd.DataFrame({"c": [None, "text"]})
    with pytest.raises(ValueError, match="Column 'c' holds no numbers"):
        RoundingMask("c").fit(df)
    with pytest.raises(TransformerNotFitError, match=r'^Transformer RoundingMask\(name="c"\) has not been fit yet\.$'):
        RoundingMask("c").transform(df)
    assert df["c"].tolist() == [None, "text"]
