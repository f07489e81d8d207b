import datetime

import numpy as np
import pandas as pd
import pytest

from saved_forms import assert_plain_form, plain_form_problems


def test_plain_values_pass():
    assert_plain_form(
        {
            "a": [1, 2.5, "x", None, True, (1, 2)],
            "b": np.arange(3),
            "c": np.float64(1.5),
            "d": datetime.datetime(2020, 1, 1),
            "e": {"nested": np.array(["x", None], dtype=object)},
        }
    )


@pytest.mark.parametrize(
    "bad, where",
    [
        ({"idx": pd.Index([1, 2])}, "$['idx']"),
        ({"x": [pd.Timestamp("2020-01-01")]}, "$['x'][0]"),
        ({"x": np.array([object()], dtype=object)}, "$['x'].flat[0]"),
        ({"f": len}, "$['f']"),
        ({"c": int}, "$['c']"),
    ],
)
def test_other_kinds_are_reported_with_their_path(bad, where):
    problems = plain_form_problems(bad)
    assert len(problems) == 1 and problems[0].startswith(where)
    with pytest.raises(AssertionError):
        assert_plain_form(bad)
