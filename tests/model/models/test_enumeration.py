"""The enumeration: sequences from the meta or the given start and step, exactly n values, errors, saved form."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import DateTime, Float, Integer
from fabrikon.model import Model, ModelNotFittedError
from fabrikon.model.models import Enumeration
from saved_forms import assert_plain_form


def _extracted(meta, values):
    return meta.extract(pd.DataFrame({meta.name: values}))


@pytest.mark.parametrize(
    ("meta", "values", "kwargs", "n", "expected", "dtype"),
    [
        (Integer("i"), [11, 5, 9, 7], {}, 3, [5, 7, 9], "int64"),
        (Integer("i"), [11, 5, 9, 7], {"start": 100}, 3, [100, 102, 104], "int64"),
        (Integer("i"), [11, 5, 9, 7], {"start": 100, "step": 10}, 3, [100, 110, 120], "int64"),
        (Integer("i"), [11, 5, 9, 7], {"start": 10, "step": -1}, 3, [10, 9, 8], "int64"),
        # Duplicates give a gap of 0; the step is the smallest positive gap.
        (Integer("i"), [1, 1, 2, 3], {}, 3, [1, 2, 3], "int64"),
        # A fractional step gives exactly n values (numpy's arange would give a fourth here).
        (Float("f"), [0.0, 1.0], {"start": 0.0, "step": 0.1}, 3, [0.0, 0.1, 0.2], "float64"),
        (Float("f"), [0.5, 1.0, 1.5], {}, 4, [0.5, 1.0, 1.5, 2.0], "float64"),
        (
            DateTime("d"),
            pd.to_datetime(["2020-01-05", "2020-01-03", "2020-01-04"]),
            {},
            3,
            pd.to_datetime(["2020-01-03", "2020-01-04", "2020-01-05"]).to_numpy(),
            "datetime64[ns]",
        ),
    ],
)
def test_sequences(meta, values, kwargs, n, expected, dtype):
    model = Enumeration(_extracted(meta, values), **kwargs)
    sample = model.sample(n, produce_nans=True)
    assert list(sample.columns) == [meta.name] and sample.index.equals(pd.RangeIndex(n))
    column = sample[meta.name]
    assert str(column.dtype) == dtype and len(column) == n
    np.testing.assert_allclose(column.to_numpy().astype(float), np.asarray(expected).astype(float))
    pd.testing.assert_frame_equal(model.sample(n), sample)
    assert model.max == max(values)


def test_start_and_step_need_no_extracted_meta():
    assert Enumeration(Integer("id"), start=1, step=2).sample(3)["id"].tolist() == [1, 3, 5]
    with pytest.raises(ModelNotFittedError, match=r"^Model \(price\) not fitted$") as caught:
        Enumeration(Integer("price"), start=1).sample(3)
    assert caught.value.__context__ is not None
    with pytest.raises(ValueError, match="has no step: its column has no two different values"):
        Enumeration(_extracted(Integer("c"), [4, 4])).sample(2)
    with pytest.raises(ValueError, match="has no start: its column holds no value"):
        Enumeration(_extracted(Integer("c"), [None, None]), step=1).sample(2)


def test_fit_extracts_and_ignores_the_rest():
    model = Enumeration(Integer("id"))
    assert model.fit(pd.DataFrame({"id": [3, 4, 5, None]})) is model
    conditions = pd.DataFrame({"x": range(4)}, index=range(7, 11))
    sample = model.sample(4, conditions=conditions, associations=[])
    assert sample["id"].tolist() == [3, 4, 5, 6] and sample.index.equals(pd.RangeIndex(4))
    assert model.sample(0).shape == (0, 1)


def test_saved_form_keeps_the_settings():
    model = Enumeration(_extracted(Integer("id"), [1, 2, 3]), start=np.int64(50), step=np.int64(5))
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = Model.from_dict_with_class_name(d)
    assert rebuilt.sample(3)["id"].tolist() == [50, 55, 60]
    only_meta = Enumeration.from_dict({"meta": d["meta"]})
    assert (only_meta.start, only_meta.step) == (None, None) and only_meta.sample(2)["id"].tolist() == [1, 2]


@pytest.mark.parametrize("n", [True, np.int64(3), None, 3.0])
def test_n_must_be_an_int(n):
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        Enumeration(Integer("id"), start=1, step=1).sample(n)


@pytest.mark.parametrize(
    ("freq", "grid", "start"),
    [
        ("MS", "month start", "1999-11-01"),
        ("ME", "month end", "1999-11-30"),  # 29 February 2000 and every month's own last day
        ("QS", "quarter start", "1999-10-01"),
        ("YS", "year start", "1999-01-01"),
    ],
)
def test_a_grid_steps_in_calendar_months(freq, grid, start):
    """The k-th value is the k-th grid point after the earliest value, beyond the values seen too."""
    seen = pd.date_range(start, periods=4, freq=freq)
    model = Enumeration(_extracted(DateTime("d"), seen[::-1]), grid=grid)
    sample = model.sample(30)
    expected = pd.Series(pd.date_range(start, periods=30, freq=freq), name="d")
    pd.testing.assert_series_equal(sample["d"], expected, check_freq=False)
    assert model.sample(0).shape == (0, 1)
    given = Enumeration(DateTime("d"), start=np.datetime64(seen[1]), grid=grid)
    assert given.sample(3)["d"].tolist() == list(seen[1:4])


def test_grid_errors():
    meta = _extracted(DateTime("d"), pd.date_range("2020-01-01", periods=3, freq="QS"))
    with pytest.raises(ValueError, match=r"Argument 'grid' of enumeration 'd' must be one of 'year start', .*'Monday'"):
        Enumeration(meta, grid="Monday")
    with pytest.raises(TypeError, match="Argument 'grid' has incorrect type"):
        Enumeration(meta, grid=3)
    with pytest.raises(ValueError, match="Arguments 'step' and 'grid' of enumeration 'd' must not both be given"):
        Enumeration(meta, step=np.timedelta64(1, "D"), grid="month start")
    off_grid = Enumeration(meta, start=np.datetime64("2020-02-01"), grid="quarter start")
    with pytest.raises(ValueError, match=r"Argument 'start' of enumeration 'd' must be a point of the grid 'quarter"):
        off_grid.sample(2)
    with pytest.raises(ValueError, match="Enumeration 'd' cannot give 300 year starts from 2020-01-01: .* 2262-04"):
        Enumeration(meta, grid="year start").sample(300)
    with pytest.raises(ModelNotFittedError, match=r"^Model \(d\) not fitted$"):
        Enumeration(DateTime("d"), grid="month start").sample(2)


def test_saved_form_keeps_the_grid():
    """A saved grid comes back; a form saved without one (before grids were kept) steps by the unit as before."""
    meta = _extracted(DateTime("d"), pd.date_range("2020-01-31", periods=3, freq="ME"))
    d = Enumeration(meta, grid="month end").to_dict()
    assert_plain_form(d)
    rebuilt = Model.from_dict_with_class_name(d)
    assert rebuilt.grid == "month end"
    pd.testing.assert_frame_equal(rebuilt.sample(5), Enumeration(meta, grid="month end").sample(5))
    before = {key: value for key, value in d.items() if key != "grid"}
    old = Model.from_dict_with_class_name(before)
    assert old.grid is None
    assert old.sample(3)["d"].tolist() == list(pd.to_datetime(["2020-01-31", "2020-02-29", "2020-03-29"]))
