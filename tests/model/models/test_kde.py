"""The kernel-density model: probabilities against SciPy, draws on the values' grid, degenerate columns,
updates, the plain saved kernel and the plot."""

from __future__ import annotations

import matplotlib as mpl
import numpy as np
import pandas as pd
import pytest
from scipy.stats import gaussian_kde

from fabrikon.metadata.value import DateTime, Float, Integer, TimeDelta
from fabrikon.model import Model, ModelNotFittedError
from fabrikon.model.models import KernelDensityEstimate
from saved_forms import assert_plain_form


def _fit(meta, values) -> KernelDensityEstimate:
    model = KernelDensityEstimate(meta).fit(pd.DataFrame({meta.name: values}))
    model.set_seed(0)
    return model


def _ages() -> np.ndarray:
    rng = np.random.default_rng(2)
    return np.concatenate([rng.normal(35, 8, 300).round(), rng.normal(70, 3, 100).round(), [np.nan] * 40])


@pytest.fixture
def ages() -> KernelDensityEstimate:
    return _fit(Integer("age"), _ages())


def test_whole_number_probability_is_the_cell_mass_of_scipys_kernel(ages):
    values = pd.Series([18, 35, 36, 52, 70, 200], dtype="int64")
    training = _ages()[~np.isnan(_ages())]
    kde = gaussian_kde(training, bw_method="silverman")
    # The plain form: SciPy's integral over a cell one precision (1) wide around each value.
    want = np.array([kde.integrate_box_1d(v - 0.5, v + 0.5) for v in values])
    got = ages.probability(values)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    assert isinstance(ages.probability(35), float) and ages.probability(35) == pytest.approx(want[1], abs=1e-12)
    assert ages.probability(None) == pytest.approx(40 / 440)
    assert ages.integrate(-1000, 1000) == pytest.approx(1.0) and ages.integrate(40, 40) == 0.0


def test_float_probability_is_a_density():
    values = np.random.default_rng(3).normal(0.0, 2.0, 300)
    model = _fit(Float("x"), values)
    kde = gaussian_kde(values - values.min(), bw_method="silverman")
    np.testing.assert_allclose(model.probability([0.0, 1.5]), kde([-values.min(), 1.5 - values.min()]))
    assert model.probability(0.0).shape == (1,)
    assert model.integrate(-100.0, 100.0) == pytest.approx(1.0)


def test_whole_number_draws_follow_the_cell_probabilities():
    model = _fit(Integer("x"), np.repeat(np.arange(10), 50))
    sample = model.sample(30000, produce_nans=False)["x"]
    assert sample.dtype == "int64"
    for value in (-1, 0, 1, 5, 9):
        share = (sample == value).mean()
        p = model.probability(value)
        # Draws rounded to the nearest value: truncation toward the minimum would shift mass by one.
        assert abs(share - p) < 4 * np.sqrt(p * (1 - p) / len(sample)) + 1e-3


@pytest.mark.parametrize(
    ("meta", "values", "grid"),
    [
        (Integer("n"), [100, 300, 700, 1200, 1500, 400], 100),
        (DateTime("d"), pd.to_datetime(["2021-01-04", "2021-01-09", "2021-02-14", "2021-03-01"]), pd.Timedelta("1D")),
        (TimeDelta("t"), pd.to_timedelta([15, 45, 90, 240, 600], unit="min"), pd.Timedelta("15min")),
    ],
)
def test_draws_stay_on_the_grid_of_the_training_values(meta, values, grid):
    model = _fit(meta, values)
    sample = model.sample(500, produce_nans=False)[meta.name]
    assert sample.dtype == pd.Series(values).dtype
    assert ((sample - model.min) % grid == type(grid)(0)).all()
    assert sample.nunique() > 3


@pytest.mark.parametrize("meta_class", [Integer, Float, DateTime])
@pytest.mark.parametrize(
    ("values", "expected"),
    [([5, 5, 5], 5), ([7, None, None], 7), ([None, None], None)],
    ids=["constant", "single value", "all missing"],
)
def test_degenerate_columns_are_point_masses(meta_class, values, expected):
    if meta_class is DateTime:
        values = pd.to_datetime(
            [None if v is None else pd.Timestamp("2020-01-01") + pd.Timedelta(days=v) for v in values]
        )
        expected = None if expected is None else pd.Timestamp("2020-01-01") + pd.Timedelta(days=expected)
    model = _fit(meta_class("c"), values)
    sample = model.sample(6, produce_nans=False)["c"]
    if expected is None:
        assert sample.isna().all()
        assert np.isnan(model.probability(0 if meta_class is not DateTime else "2020-01-01")).all()
    else:
        assert (sample == expected).all()
        if meta_class is not Float:
            assert model.probability(expected) == 1.0
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = Model.from_dict_with_class_name(d)
    pd.testing.assert_series_equal(rebuilt.sample(6, produce_nans=False)["c"], sample)


def test_update_keeps_earlier_values_where_they_were():
    model = _fit(Integer("x"), [10, 12, 15])
    model.update_model(pd.DataFrame({"x": [5, 20, None]}))
    assert model.min == 5
    np.testing.assert_array_equal(model._kernel.offsets, [5, 7, 10, 0, 15])
    whole = _fit(Integer("x"), [10, 12, 15, 5, 20, None])
    np.testing.assert_allclose(model.probability([5, 11, 20]), whole.probability([5, 11, 20]), atol=1e-12)
    fresh = KernelDensityEstimate(Integer("x")).update_model(pd.DataFrame({"x": [1, 4, 9]}))
    np.testing.assert_array_equal(fresh._kernel.offsets, [0, 3, 8])


def test_saved_kernel_is_plain_data_and_restores_the_model(ages):
    d = ages.to_dict()
    assert_plain_form(d)
    assert set(d["kernel"]) == {"offsets", "bw_method"} and d["kernel"]["bw_method"] == "silverman"
    rebuilt = Model.from_dict_with_class_name(d)
    queries = [20, 35, 70]
    np.testing.assert_allclose(rebuilt.probability(queries), ages.probability(queries), rtol=0, atol=1e-15)
    assert rebuilt.integrate(30, 40) == pytest.approx(ages.integrate(30, 40), abs=1e-15)
    rebuilt.set_seed(8)
    ages.set_seed(8)
    pd.testing.assert_frame_equal(rebuilt.sample(100), ages.sample(100))

    unfitted = Model.from_dict_with_class_name(KernelDensityEstimate(Integer("age")).to_dict())
    for use in (lambda m: m.sample(1), lambda m: m.probability(None), lambda m: m.integrate(0, 1)):
        with pytest.raises(ModelNotFittedError):
            use(unfitted)
    with pytest.raises(TypeError, match="pickled kernels are not loaded"):
        KernelDensityEstimate.from_dict(dict(d, kernel=b"\x80\x04cos\nsystem\n."))
    with pytest.raises(ValueError, match="Unknown bandwidth rule"):
        KernelDensityEstimate.from_dict(dict(d, kernel=dict(d["kernel"], bw_method="__import__")))


def test_sample_arguments(ages):
    assert ages.sample(0).shape == (0, 1) and list(ages.sample(1).columns) == ["age"]
    conditions = pd.DataFrame({"other": range(5)}, index=range(10, 15))
    assert ages.sample(5, conditions=conditions).index.equals(pd.RangeIndex(5))
    for kwargs in ({"n": True}, {"n": np.int64(2)}, {"n": 2, "associations": ()}):
        with pytest.raises(TypeError, match="has incorrect type"):
            ages.sample(**kwargs)


def test_plot_draws_the_curve_without_changing_the_global_theme(ages):
    before = dict(mpl.rcParams)
    fig = ages.plot(kde_grid_num=50, style="darkgrid")
    assert tuple(fig.get_size_inches()) == (7, 4)
    ax = fig.axes[0]
    x, y = ax.lines[0].get_data()
    assert len(x) == 50 and ax.get_facecolor() != mpl.colors.to_rgba(before["axes.facecolor"])
    assert all(label.get_rotation() == 90 for label in ax.get_xticklabels())
    assert dict(mpl.rcParams) == before
    fig2, ax2 = mpl.pyplot.subplots()
    assert ages.plot(ax=ax2) is fig2
    with pytest.raises(ValueError, match="no minimum or maximum"):
        _fit(Integer("c"), [None, None]).plot()


def test_dates_in_text_of_their_own_format_are_learned():
    from fabrikon.metadata import MetaExtractor
    from fabrikon.model import ModelFactory

    days = pd.Timestamp("2021-03-01") + pd.to_timedelta(np.random.default_rng(1).integers(0, 40, 60), unit="D")
    df = pd.DataFrame({"when": days.strftime("%d/%m/%Y")})
    model = ModelFactory()(MetaExtractor.extract(df))["when"]
    assert isinstance(model, KernelDensityEstimate)
    model.fit(df)
    sample = pd.to_datetime(model.sample(200)["when"])
    assert (
        sample.notna().all()
        and sample.between(days.min() - pd.Timedelta(days=20), days.max() + pd.Timedelta(days=20)).all()
    )
