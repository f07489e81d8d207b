"""Distribution plots, cross tables and the plain dtype map, checked on what is drawn."""

from __future__ import annotations

import io
import logging
import re
import warnings

import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_pdf import PdfPages
from matplotlib.collections import PolyCollection

from fabrikon.testing.plotting import distributions
from fabrikon.testing.plotting.distributions import (
    categorical_distribution_plot,
    continuous_distribution_plot,
    df_numpy_dtypes,
    plot_cross_table,
    plot_cross_tables,
    plot_text_only,
    show_distributions,
)


@pytest.fixture
def table() -> pd.DataFrame:
    """Five plotted columns of every kind, one of them with missing values."""
    rng = np.random.default_rng(3)
    n = 120
    return pd.DataFrame(
        {
            "age": rng.integers(18, 90, n),
            "income": np.where(rng.random(n) < 0.1, np.nan, rng.lognormal(10, 0.5, n)),
            "colour": rng.choice(["red", "green", "blue"], n),
            "flag": rng.random(n) < 0.3,
            "date": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, n), unit="D"),
        }
    )


def _legend_texts(legend) -> list[str]:
    return [text.get_text() for text in legend.get_texts()]


# --- the dtype map -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("values", "dtype", "expected"),
    [
        ([1, 2], "Int64", "int64"),
        ([1, None], "Int64", "float64"),
        ([True, False], "boolean", "bool"),
        (["a", None], "string", "object"),
        (["a", "b"], "category", "object"),
        ([1, 2], "category", "int64"),  # categories that are not text
        ([1, None], "category", "float64"),
        ([1.5, np.nan], None, "float64"),
        ([1, 2], None, "int64"),
        ([True, False], None, "bool"),
        (["a", None], None, "object"),
        (pd.to_datetime(["2020-01-01", None]), None, "datetime64[ns]"),
    ],
)
def test_df_numpy_dtypes(values, dtype, expected):
    df = pd.DataFrame({"c": pd.Series(values, dtype=dtype)})
    assert df_numpy_dtypes(df) == {"c": expected}
    df.astype(df_numpy_dtypes(df))  # the map is castable


def test_df_numpy_dtypes_empty_frame_and_refused_dtype():
    assert df_numpy_dtypes(pd.DataFrame()) == {}
    zoned = pd.DataFrame({"when": pd.to_datetime(["2020-01-01"]).tz_localize("UTC")})
    with pytest.raises(ValueError, match="^Cannot handle column when with dtype: datetime64"):
        df_numpy_dtypes(zoned)


@pytest.mark.parametrize(
    ("orig", "synth", "expected"),
    [
        (pd.Series([1.0, np.nan]), pd.Series([1, 2]), "float64"),  # NaN cannot become an integer
        (pd.Series([True, None], dtype=object), pd.Series([True, False]), "object"),  # nor True
        (pd.Series([1, None], dtype="Int64"), pd.Series([1, 2], dtype="Int64"), "float64"),
        (pd.Series([1, 2]), pd.Series([1, 2]), "int64"),
    ],
)
def test_one_dtype_map_from_both_frames(orig, synth, expected):
    dtypes = distributions._common_numpy_dtypes(orig.to_frame("c"), synth.to_frame("c"))
    assert dtypes == {"c": expected}
    cast = orig.to_frame("c").astype(dtypes)["c"]
    assert cast.isna().sum() == orig.isna().sum()


# --- show_distributions ----------------------------------------------------------------------


def test_show_distributions_draws_one_page_with_a_grid_and_one_legend(table, tmp_path):
    synth = table.sample(frac=1.0, replace=True, random_state=0).reset_index(drop=True)
    synth["age"] = synth["age"].astype("Int64")  # nullable types of a synthesizer's output
    synth["flag"] = synth["flag"].astype("boolean")
    path = tmp_path / "report.pdf"
    with PdfPages(path) as pdf:
        show_distributions(table, synth, pdf_stream=pdf)
        assert pdf.get_pagecount() == 1
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (14.0, 17.0)  # five plots, two per row: three rows
    assert [ax.get_title() for ax in fig.axes] == ["age", "income", "colour", "flag", "date"]
    assert [ax.get_subplotspec().rowspan.start for ax in fig.axes] == [0, 0, 1, 1, 2]
    assert len(fig.legends) == 1 and _legend_texts(fig.legends[0]) == ["orig", "synth"]
    assert all(ax.get_legend() is None and ax.get_xlabel() == "" for ax in fig.axes)
    assert [len(ax.collections) for ax in fig.axes[:2]] == [2, 2]  # two densities
    assert len(fig.axes[2].patches) > 0  # count bars
    assert all(label.get_rotation() == 45 for label in fig.axes[4].get_xticklabels())
    assert path.stat().st_size > 0


def test_show_distributions_masks_names_and_skips_columns_without_plot(table):
    df = table[["colour", "age"]].assign(empty=None)
    show_distributions(df, df, cols=3, mask_cols=True, figsize=(4, 3))
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (4.0, 3.0)
    assert [ax.get_title() for ax in fig.axes] == ["col_0", "col_1", "col_2"]
    assert [text.get_text() for text in fig.axes[2].texts] == ["NaN"]  # a column without categories
    texts = [t.get_text() for ax in fig.axes for t in ax.texts + ax.get_xticklabels()]
    assert not {"colour", "age", "empty"} & set(texts)


def test_show_distributions_keeps_missing_values_of_the_original(table):
    """The original's missing values meet the synthetic frame's integer and boolean columns."""
    orig = table.assign(age=table["age"].where(table.index % 7 > 0), flag=table["flag"].astype(object))
    orig.loc[::5, "flag"] = None
    synth = table.copy()
    seen = []
    original_plot = distributions.categorical_distribution_plot

    def spy(col_test, col_synth, **kwargs):
        seen.append((col_test.name, col_test.isna().sum()))
        original_plot(col_test, col_synth, **kwargs)

    distributions.categorical_distribution_plot = spy
    try:
        show_distributions(orig, synth)
    finally:
        distributions.categorical_distribution_plot = original_plot
    assert dict(seen)["flag"] == orig["flag"].isna().sum()  # not turned into True
    assert len(plt.gcf().axes) == 5


def test_text_dates_read_from_a_file_are_drawn_as_dates(table):
    """Dates written to CSV come back as texts: each is read in its own format, day first included."""
    days = table["date"]
    written = pd.DataFrame(
        {
            "iso": days.dt.strftime("%Y-%m-%d"),
            "day_first": days.dt.strftime("%d/%m/%Y"),  # "13/01/2020" does not read month first
            "offset": days.dt.strftime("%Y-%m-%d 08:00:00+01:00"),
        }
    )
    orig = pd.read_csv(io.StringIO(written.to_csv(index=False)))
    synth = orig.iloc[::-1].reset_index(drop=True)
    before = orig.copy()
    show_distributions(orig, synth)
    fig = plt.gcf()
    first, last = mdates.date2num(days.min()), mdates.date2num(days.max())
    assert [len(ax.collections) for ax in fig.axes] == [2, 2, 2]  # two densities, as for a datetime column
    lo, hi = _x_range(fig.axes[0].collections[0])
    assert lo < first and hi > last and hi - lo < 2 * (last - first)  # over the dates, in days
    for ax in fig.axes:  # the same days in every format: the same curves
        for collection in ax.collections:
            assert _x_range(collection) == pytest.approx((lo, hi), abs=1.0), ax.get_title()
        assert all(label.get_rotation() == 45 for label in ax.get_xticklabels())
    pd.testing.assert_frame_equal(orig, before)


@pytest.mark.parametrize(
    ("orig", "synth", "message"),
    [
        (["a", "b"], ["c"], "none of its original values reads as a number \\(2 values, the first 'a'\\)"),
        ([1.0, 2.0], ["x", None], "none of its synthetic values reads as a number \\(1 value, the first 'x'\\)"),
    ],
)
def test_a_column_none_of_whose_values_reads_is_not_drawn_without_a_word(orig, synth, message):
    fig, ax = plt.subplots()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        continuous_distribution_plot(pd.Series(orig, name="v"), pd.Series(synth, name="v"), ax=ax)
    assert len(caught) == 1 and re.search("^Column 'v' is not drawn: " + message, str(caught[0].message))
    assert not ax.collections


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"cols": "2"}, TypeError, "cols"),
        ({"cols": True}, TypeError, "cols"),
        ({"sample_size": 10.0}, TypeError, "sample_size"),
        ({"figsize": [4, 3]}, TypeError, "figsize"),
        ({"remove_outliers": "0.1"}, TypeError, "remove_outliers"),
        ({"cols": 0}, ValueError, "'cols' must be at least 1, got 0"),
    ],
)
def test_show_distributions_refuses_bad_arguments(table, kwargs, error, match):
    with pytest.raises(error, match=match):
        show_distributions(table, table, **kwargs)
    assert plt.get_fignums() == []  # refused before anything is drawn


# --- the single-column plots -------------------------------------------------------------------


def test_categorical_plot_samples_equal_sizes_cuts_labels_and_puts_its_legend_on_the_given_axes():
    long = "a category label that is far too long"
    orig = pd.Series(["x", long] * 25, name="c")
    synth = pd.Series(["x", "y"] * 5000, name="c")
    fig, (ax, other) = plt.subplots(1, 2)
    plt.sca(other)
    categorical_distribution_plot(orig, synth, ax=ax)
    assert _legend_texts(ax.get_legend()) == ["orig", "synth"] and other.get_legend() is None
    labels = ax.get_xticklabels()
    assert long[:25] in [label.get_text() for label in labels]
    assert all(label.get_rotation() == 15 for label in labels)
    orig_bars, synth_bars = ax.containers[:2]
    assert sum(bar.get_height() for bar in orig_bars) == 50
    assert sum(bar.get_height() for bar in synth_bars) == 50


@pytest.mark.parametrize(
    ("orig", "synth", "labels"),
    [
        (list("ECADB") * 20, list("BDEAC") * 20, list("ABCDE")),
        ([3, 1, 2, 10] * 20, [10.0, np.nan, 2.0, 1.0, 3.0] * 16, ["1", "2", "3", "10"]),  # whole numbers with gaps
        ([0.5, 1.0, 2.0] * 20, [2.0, np.nan, 1.0] * 20, ["0.5", "1.0", "2.0"]),
        ([True, False] * 20, [False, True] * 20, ["False", "True"]),
        (["b", 2, "a", 1] * 20, [1, "a"] * 20, ["1", "2", "a", "b"]),  # mixed values: by type, then text
    ],
)
def test_categories_are_shown_sorted_and_whole_numbers_as_whole_numbers(orig, synth, labels):
    for seed in (1, 2):  # whatever the random samples meet first
        np.random.seed(seed)  # noqa: NPY002 - the plot samples from the process-wide generator
        fig, ax = plt.subplots()
        categorical_distribution_plot(pd.Series(orig, name="c"), pd.Series(synth, name="c"), sample_size=30, ax=ax)
        assert [label.get_text() for label in ax.get_xticklabels()] == labels
        plt.close(fig)


def test_show_distributions_keeps_every_label_inside_the_figure(table):
    synth = table.sample(frac=1.0, replace=True, random_state=0).reset_index(drop=True)
    table = table.assign(income=table["income"] * 1e-6)  # long tick labels of the left column
    show_distributions(table, synth)
    fig = plt.gcf()
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    for ax in fig.axes:
        box = ax.get_tightbbox(renderer)
        assert box.x0 >= 0 and box.y0 >= 0 and box.x1 <= fig.bbox.width and box.y1 <= fig.bbox.height, ax.get_title()
    assert fig.axes[0].get_position().x0 > 0.05  # the left margin grew to hold the y labels


def test_categorical_plot_of_an_empty_column_draws_nothing():
    fig, ax = plt.subplots()
    categorical_distribution_plot(pd.Series([None, None], name="c"), pd.Series(["a"], name="c"), ax=ax)
    assert not ax.patches and ax.get_legend() is None


def _x_range(collection: PolyCollection) -> tuple[float, float]:
    xs = collection.get_paths()[0].vertices[:, 0]
    return xs.min(), xs.max()


def test_continuous_plot_trims_both_columns_to_the_original_range():
    orig = pd.Series(np.arange(101.0), name="v")
    synth = pd.Series(np.linspace(-100.0, 200.0, 301), name="v")
    fig, ax = plt.subplots()
    continuous_distribution_plot(orig, synth, remove_outliers=0.1, ax=ax)
    (lo_o, hi_o), (lo_s, hi_s) = (_x_range(c) for c in ax.collections)
    assert lo_o >= 5.0 and hi_o <= 95.0  # the 5th to 95th percentile of the original
    assert lo_s >= 5.0 and hi_s <= 95.0
    fig, ax = plt.subplots()
    continuous_distribution_plot(orig, synth, ax=ax)
    assert _x_range(ax.collections[1])[0] >= 0.0 and _x_range(ax.collections[1])[1] <= 100.0
    assert _legend_texts(ax.get_legend()) == ["orig", "synth"]


def test_continuous_plot_logs_a_failed_density_and_goes_on(monkeypatch, caplog):
    def fail(*args, **kwargs):
        raise RuntimeError("singular matrix")

    monkeypatch.setattr(distributions.sns, "kdeplot", fail)
    fig, ax = plt.subplots()
    with caplog.at_level(logging.ERROR, logger=distributions.__name__):
        continuous_distribution_plot(pd.Series([1.0, 2.0, 3.0], name="v"), pd.Series([1.0, 2.0], name="v"), ax=ax)
    assert [r.getMessage() for r in caplog.records] == ["Column v cant be shown :: singular matrix"]


# --- cross tables and text -------------------------------------------------------------------------


def test_cross_tables_share_categories_of_both_frames():
    orig = pd.DataFrame({"a": ["x", "y", "x"], "b": [1, 2, 2]})
    synth = pd.DataFrame({"a": ["x", "z", "z"], "b": [1, 1, 3]})
    plot_cross_tables(orig, synth, "a", "b", figsize=(6, 3))
    ax1, ax2 = plt.gcf().axes
    assert (ax1.get_title(), ax2.get_title()) == ("Original", "Synthetic")
    assert [(ax.get_xlabel(), ax.get_ylabel()) for ax in (ax1, ax2)] == [("b", "a"), ("b", "a")]
    for ax in (ax1, ax2):
        cells = [text.get_text() for text in ax.texts]
        assert len(cells) == 9  # a: x, y, z against b: 1, 2, 3
    assert [t.get_text() for t in ax1.texts] == ["1", "1", "0", "0", "1", "0", "0", "0", "0"]
    assert [t.get_text() for t in ax2.texts] == ["1", "0", "0", "0", "0", "0", "1", "0", "1"]


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda: plot_cross_table(pd.DataFrame([[1]]), None), "title"),
        (lambda: plot_text_only(3), "text"),
        (lambda: plot_cross_tables(pd.DataFrame(), pd.DataFrame(), "a", 1), "col_b"),
        (lambda: plot_cross_tables(pd.DataFrame(), pd.DataFrame(), "a", "b", figsize=(1,)), "figsize"),
    ],
)
def test_text_arguments_are_checked(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def test_cross_table_limits_and_text_only():
    fig, ax = plt.subplots()
    plot_cross_table(pd.DataFrame([[1, 2], [3, 4]]), "", ax=ax)
    assert ax.get_ylim() == (2.5, -0.5) and ax.get_title() == ""
    plot_text_only("NaN")
    (text,) = plt.gca().texts[-1:]
    assert text.get_text() == "NaN" and text.get_position() == (0.5, 0.5)
    assert text.get_transform() == plt.gca().transAxes
