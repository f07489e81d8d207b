"""The time-series assessor: construction, the windowed lagged correlation, and its two views."""

from __future__ import annotations

from types import SimpleNamespace

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.factory import ModelFactory
from fabrikon.testing import Assessor
from fabrikon.testing.plotting import series
from fabrikon.testing.sorrelind import TindrelAssessor
from plot_panels import make_panel

scaled_correlation = TindrelAssessor.scaled_correlation


def _synthesizer(df: pd.DataFrame) -> SimpleNamespace:
    """What the assessor reads of a time-series synthesizer: its index columns, meta and series models."""
    meta = MetaExtractor.extract(df)
    model = ModelFactory()(meta)
    return SimpleNamespace(
        id_idx="id",
        time_idx="t",
        df_meta=meta,
        df_model_sorrelind=SimpleNamespace(children=[model["x"], model["y"], model["state"]]),
    )


@pytest.fixture
def panels() -> tuple[pd.DataFrame, pd.DataFrame]:
    """Five original entities of unequal lengths; the synthetic panel lacks entity 1 and has an entity 9."""
    orig = make_panel([30, 20, 25, 40, 35], 1)
    synth = make_panel([28, 22, 31, 40, 26, 33], 2)
    synth = synth[synth["id"] != 1].replace({"id": {5: 9}})
    return orig, synth


def test_construction(panels):
    orig, synth_df = panels
    before = orig.copy()
    synth = _synthesizer(orig)
    assessor = TindrelAssessor(synth, orig, synth_df)
    assert isinstance(assessor, Assessor)
    assert assessor.df_meta is synth.df_meta
    assert (synth.df_meta.id_index, synth.df_meta.time_index) == ("id", "t")
    assert list(assessor.df_orig.index.names) == ["id", "t"] and "id" not in assessor.df_orig.columns
    assert (assessor.categorical, assessor.continuous) == (["state"], ["x", "y"])
    assert assessor.identifiers.tolist() == [0, 2, 3, 4] and assessor.identifiers.name == "id"
    pd.testing.assert_frame_equal(orig, before)
    given = TindrelAssessor(_synthesizer(orig), orig, synth_df, identifiers=[4, 0])
    assert given.identifiers.tolist() == [4, 0]
    with pytest.raises(TypeError, match="identifiers"):
        TindrelAssessor(_synthesizer(orig), orig, synth_df, identifiers=(4, 0))


def test_one_dtype_map_for_both_panels(panels):
    """A missing count in the original meets the synthetic panel's integer column."""
    orig, synth_df = panels
    orig = orig.assign(count=np.where(np.arange(len(orig)) % 9 == 0, np.nan, 3.0))
    synth_df = synth_df.assign(count=3)
    assessor = TindrelAssessor(_synthesizer(orig), orig, synth_df)
    assert assessor.df_orig["count"].isna().sum() == orig["count"].isna().sum()
    assert assessor.df_synth["count"].dtype == np.float64


# --- the windowed lagged correlation ------------------------------------------------------------------


def test_scaled_correlation_finds_the_lag_between_two_series():
    walk = np.cumsum(np.random.default_rng(5).normal(size=200))
    x, y = walk[:-3], walk[3:]  # y at t is x at t + 3
    result = scaled_correlation(x, y, window=10, lags=8, num_samples=20)
    assert result.shape == (8,)
    assert np.argmax(result) == 3 and result[3] == pytest.approx(1.0)
    auto = scaled_correlation(walk, walk, window=10, lags=5)
    assert auto[0] == pytest.approx(1.0)


@pytest.mark.parametrize(
    ("n", "window", "lags", "length"),
    [(6, 5, 30, 0), (7, 5, 30, 1), (40, 5, 30, 30), (20, 5, 30, 14)],
)
def test_scaled_correlation_caps_the_lags_by_the_series_length(n, window, lags, length):
    x = np.sin(np.arange(n) * 0.7)
    assert len(scaled_correlation(x, x, window=window, lags=lags)) == length


def test_scaled_correlation_of_unequal_lengths_and_constant_series():
    rng = np.random.default_rng(2)
    long, short = rng.normal(size=60), rng.normal(size=25)
    for _ in range(50):  # windows placed by the longer series would run past the shorter one
        assert len(scaled_correlation(long, short, window=5, lags=30)) == 25 - 5 - 1
        assert len(scaled_correlation(short, long, window=5, lags=30)) == 25 - 5 - 1
    assert np.isnan(scaled_correlation(np.ones(30), long, window=5, lags=10)).all()


@pytest.mark.parametrize("argument", [{"window": 5.0}, {"lags": True}, {"num_samples": np.int64(3)}])
def test_scaled_correlation_takes_whole_numbers_only(argument):
    with pytest.raises(TypeError, match=next(iter(argument))):
        scaled_correlation(np.zeros(30), np.zeros(30), **argument)


# --- the views -----------------------------------------------------------------------------------------


def test_show_auto_associations_draws_a_grid_per_column(panels):
    orig, synth_df = panels
    assessor = TindrelAssessor(_synthesizer(orig), orig, synth_df, identifiers=[0, 2, 3])
    assessor.show_auto_associations(columns=["y"], max_diff=10, num_samples=5)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (20.0, 11.0)
    assert fig._suptitle.get_text() == "Autocorrelation"
    cells = [ax for ax in fig.axes if ax.containers]
    assert len(cells) == 9  # three entities: every ordered pair, the diagonal included
    orig_stems, synth_stems = cells[0].containers
    assert orig_stems.markerline.get_xdata().tolist() == list(range(10))
    assert synth_stems.markerline.get_xdata().tolist() == pytest.approx([lag + 0.2 for lag in range(10)])
    assert orig_stems.markerline.get_ydata()[0] == pytest.approx(1.0)  # lag 0 of an entity with itself


def test_show_auto_associations_all_columns_one_entity_and_errors(panels):
    orig, synth_df = panels
    assessor = TindrelAssessor(_synthesizer(orig), orig, synth_df, identifiers=[3])
    assessor.show_auto_associations(columns=[], max_diff=5, num_samples=4)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (20.0, 19.0)  # both continuous columns
    assert [ax.get_title() for ax in fig.axes if ax.get_title() in ("x", "y")] == ["x", "y"]
    assert sum(1 for ax in fig.axes if ax.containers) == 2
    plt.close("all")
    with pytest.raises(ValueError) as error:
        assessor.show_auto_associations(columns=["x", "state"])
    assert str(error.value) == "The provided column 'state' is not a continuous column."
    assert plt.get_fignums() == []
    with pytest.raises(TypeError, match="columns"):
        assessor.show_auto_associations(columns=("x",))
    # An entity listed twice gets a full grid like two entities.
    TindrelAssessor(_synthesizer(orig), orig, synth_df, identifiers=[2, 2]).show_auto_associations(max_diff=3)
    assert sum(1 for ax in plt.gcf().axes if ax.containers) == 2 * 4


def test_show_auto_associations_without_common_entities_computes_nothing(panels):
    orig, synth_df = panels
    assessor = TindrelAssessor(_synthesizer(orig), orig, synth_df.assign(id=synth_df["id"] + 100))
    assert assessor.identifiers.empty
    assessor.show_auto_associations(max_diff=5)
    assert not any(ax.containers for ax in plt.gcf().axes)


def test_show_series_draws_both_panels(panels, monkeypatch):
    monkeypatch.setattr(series.plt, "show", lambda: None)
    orig, synth_df = panels
    assessor = TindrelAssessor(_synthesizer(orig), orig, synth_df)
    assessor.show_series(columns=["x", "state"], figsize=(12, 5))
    fig = plt.gcf()
    assert plt.get_fignums() == [fig.number] and tuple(fig.get_size_inches()) == (12.0, 5.0)
    lines = [ax for ax in fig.axes if ax.lines]
    assert [ax.get_title() for ax in lines] == ["0", "2", "3", "4"]
    assert all(len(ax.lines) == 2 for ax in lines)  # original and synthetic


def _overlapping(boxes) -> list[tuple[int, int]]:
    return [(i, j) for i, a in enumerate(boxes) for j, b in enumerate(boxes) if i < j and a.overlaps(b)]


def test_show_series_reads_cleanly(panels, monkeypatch):
    """Row titles stand apart from each other and from the tick labels; date labels do not run together."""
    monkeypatch.setattr(series.plt, "show", lambda: None)
    orig, synth_df = panels
    TindrelAssessor(_synthesizer(orig), orig, synth_df, identifiers=[0, 2, 3, 4]).show_series(
        columns=["x", "y", "state"]
    )
    fig = plt.gcf()
    fig.canvas.draw()
    titles = [text for ax in fig.axes for text in ax.texts if text.get_rotation() == 90]
    assert sorted(text.get_text() for text in titles) == ["Count", "state", "x", "x", "y", "y"]
    panels_drawn = [ax for ax in fig.axes if ax.axison]
    labels = [
        label.get_window_extent()
        for ax in panels_drawn
        for label in ax.get_xticklabels() + ax.get_yticklabels()
        if label.get_visible() and label.get_text()
    ]
    boxes = [text.get_window_extent() for text in titles]
    assert not _overlapping([boxes[i] for i, t in enumerate(titles) if t.get_text() in ("state", "Count")])
    assert not any(box.overlaps(label) for box in boxes for label in labels)
    dates = [ax for ax in panels_drawn if ax.lines and ax.get_xlabel() == "t"]
    assert len(dates) == 4
    date_labels = [label.get_window_extent() for ax in dates for label in ax.get_xticklabels() if label.get_text()]
    assert len(date_labels) >= 4 and not _overlapping(date_labels)


def test_narrow_date_panels_keep_one_label_each_without_overlap(monkeypatch):
    monkeypatch.setattr(series.plt, "show", lambda: None)
    orig, synth_df = make_panel([6, 5, 6, 4, 6, 5, 6, 5], 1), make_panel([6, 5, 6, 4, 6, 5, 6, 5], 2)
    TindrelAssessor(_synthesizer(orig), orig, synth_df).show_series(columns=["x"], figsize=(12, 4))
    fig = plt.gcf()
    fig.canvas.draw()
    dates = [[label for label in ax.get_xticklabels() if label.get_text()] for ax in fig.axes if ax.lines]
    assert len(dates) == 8 and all(len(labels) == 1 for labels in dates)
    assert not _overlapping([labels[0].get_window_extent() for labels in dates])


def test_plot_series():
    fig, ax = plt.subplots()
    TindrelAssessor.plot_series(pd.Series([3.0]), ax=ax)
    assert not ax.lines
    TindrelAssessor.plot_series(pd.Series(["1", "x", "3"]), ax=ax, color="red")
    (line,) = ax.lines
    assert line.get_xdata().tolist() == [0, 1, 2] and np.isnan(line.get_ydata()[1])
    assert all(label.get_rotation() == 45 and label.get_fontsize() == 5 for label in ax.get_xticklabels())
