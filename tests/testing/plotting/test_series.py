"""Panel series plots: column plotters, rows, single sequences and the checked multi-index panel plot."""

from __future__ import annotations

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_hex

from fabrikon.testing.plotting import series
from fabrikon.testing.plotting.series import (
    PlotType,
    ShareSetting,
    _plot_categorical,
    _plot_column,
    plot_multi_index_dataframes,
    plot_row,
    plot_series,
    plot_sorrelind,
    sequence_index_plot,
)
from plot_panels import make_panel


def _indexed(df: pd.DataFrame) -> pd.DataFrame:
    return df.set_index(["id", "t"])


@pytest.fixture
def grid_calls(monkeypatch):
    """The keyword arguments of every axes_grid call of the row plots."""
    calls = []
    real = series.axes_grid

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(series, "axes_grid", spy)
    return calls


def test_plot_column_recognises_plot_types_by_identity():
    fig, ax = plt.subplots()
    with pytest.raises(ValueError) as error:
        _plot_column(ax, _indexed(make_panel([5], 0)), 0, "x", 1)
    assert str(error.value) == (
        "Unknown PlotType 1. PlotType has to be either PlotType.CONTINUOUS or PlotType.CATEGORICAL"
    )
    assert not ax.lines and not ax.patches


def test_category_counts_with_missing_and_numeric_categories():
    df = pd.DataFrame(
        {"id": [7] * 4, "t": range(4), "c": ["a", "b", "a", None], "n": [1.0, 2.0, np.nan, 1.0], "v": range(4)}
    ).set_index(["id", "t"])
    fig, ax = plt.subplots()
    counts = _plot_categorical(ax, df, 7, "c")
    assert counts.to_dict() == {"a": 2, "b": 1, "Null": 1}
    # Numbers beside the "Null" filler: the bars stand at their labels as text.
    counts = _plot_categorical(ax, df, 7, "n")
    assert counts.to_dict() == {1.0: 2, 2.0: 1, "Null": 1}
    assert sorted(label.get_text() for label in ax.get_xticklabels()) == ["1.0", "2.0", "Null", "a", "b"]


@pytest.mark.parametrize(
    ("share", "sharey", "wspace", "panels", "legend"),
    [
        (ShareSetting.NONE, False, 0.1, 3, False),
        (ShareSetting.PLOT, False, 0.05, 1, True),
        (ShareSetting.X_AXIS, False, 0.05, 3, False),
        (ShareSetting.AXES, True, 0.05, 3, False),
    ],
)
def test_plot_row_share_settings(grid_calls, share, sharey, wspace, panels, legend):
    df = _indexed(make_panel([10, 12, 8], 0))
    fig, row_ax = plt.subplots(1, 1)
    plot_row([df, df], "x", [0, 1, 2], row_ax, share, PlotType.CONTINUOUS)
    (call,) = grid_calls
    assert (call["row_titles"], call["sharey"], call["wspace"]) == (["x"], sharey, wspace)
    assert call["col_titles"] == ([""] if share is ShareSetting.PLOT else ["0", "1", "2"])
    drawn = [ax for ax in fig.axes if ax.lines]
    assert len(drawn) == panels
    assert sum(len(ax.lines) for ax in drawn) == 6  # two frames, three entities
    if legend:
        assert [t.get_text() for t in drawn[0].get_legend().get_texts()] == ["0", "0", "1", "1", "2", "2"]
    else:
        assert all(ax.get_legend() is None for ax in drawn)


def test_plot_row_titles_and_categorical_rows(grid_calls):
    df = _indexed(make_panel([10, 12], 0))
    fig = plt.figure()
    top, bottom = fig.add_gridspec(2, 1).subplots()
    plot_row(df, "x", [0, 1], top, ShareSetting.AXES, PlotType.CONTINUOUS)
    plot_row(df, "state", [0, 1], bottom, ShareSetting.PLOT, PlotType.CATEGORICAL)
    assert grid_calls[0]["col_titles"] == ["0", "1"]
    assert grid_calls[1]["row_titles"] == ["Count"] and grid_calls[1]["col_titles"] == [""]
    categorical = [ax for ax in fig.axes if ax.patches]
    assert len(categorical) == 1
    assert categorical[0].get_xlabel() == "state" and categorical[0].get_legend() is None
    assert all(label.get_rotation() == 90 for label in categorical[0].get_xticklabels())


def test_a_tuple_of_frames_is_one_frame():
    df = _indexed(make_panel([5], 0))
    fig, ax = plt.subplots()
    with pytest.raises(AttributeError):
        plot_row((df, df), "x", [0], ax, ShareSetting.NONE, PlotType.CONTINUOUS)


def test_sequence_index_plot_draws_one_collection_of_cells():
    fig, ax = plt.subplots()
    sequence_index_plot(["b", "a", "b"], None, ax)
    (cells,) = ax.collections
    assert [path.vertices[:4].tolist() for path in cells.get_paths()] == [
        [[j, 0.0], [j + 1, 0.0], [j + 1, 2.0], [j, 2.0]] for j in range(3)
    ]
    cmap = matplotlib.colormaps["YlGn"]
    assert [to_hex(c) for c in cells.get_facecolors()] == [to_hex(cmap(f)) for f in (0.5, 0.0, 0.5)]
    assert not ax.get_yaxis().get_visible()
    fig, ax = plt.subplots()
    sequence_index_plot(np.arange(50_000) % 7, None, ax, cmap_name="viridis")
    assert len(ax.collections) == 1 and len(ax.collections[0].get_paths()) == 50_000


@pytest.mark.parametrize(
    ("values", "as_line"),
    [
        (np.array([1.0, 2.0, 0.5]), True),
        (np.array([1, -2, 3]), True),
        (np.array([1, 2, 3], dtype=np.uint8), False),
        (np.array([True, False, True]), False),
        (np.array(["a", "b", "a"], dtype=object), False),
    ],
)
def test_plot_sorrelind_draws_numbers_as_lines_and_the_rest_as_cells(values, as_line):
    fig, ax = plt.subplots()
    plot_sorrelind(pd.Series(values), pd.Series(range(3)), ax)
    assert (len(ax.lines), ax.get_yaxis().get_visible()) == ((1, True) if as_line else (0, False))


def test_plot_series_draws_only_numbers():
    fig, ax = plt.subplots()
    plot_series(pd.Series(["a", "2", "b"]), ax=ax)
    assert not ax.lines
    plot_series(pd.Series(["1", "x", "3"], index=[10, 11, 12]), ax=ax, color="red")
    (line,) = ax.lines
    assert line.get_xdata().tolist() == [10, 12] and line.get_ydata().tolist() == [1, 3]
    assert line.get_color() == "red"


# --- the multi-index panel plot --------------------------------------------------------------------


def test_panel_plot_layout_order_colours_and_notices(panel_meta, capsys, monkeypatch):
    shown = []
    monkeypatch.setattr(series.plt, "show", lambda: shown.append(True))
    orig, synth = make_panel([30, 20, 25, 40, 35], 1), make_panel([25, 22, 30, 40, 35], 2)
    before = orig.copy()
    plot_multi_index_dataframes([orig, synth], panel_meta, columns_to_plot=["state", "y", "x"])
    pd.testing.assert_frame_equal(orig, before)  # the caller's frames are not changed
    assert shown == [True]
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (25.0, 9.0)  # five entities, three columns
    assert capsys.readouterr().out == "No categories to plot provided so plotting all 5 categories...\n"
    rows = [ax.texts[0].get_text() for ax in fig.axes if ax.texts and ax.texts[0].get_rotation() == 90]
    assert rows[:3] == ["y", "x", "state"]  # continuous rows first, each block in the order asked for
    panels = [ax for ax in fig.axes if ax.lines]
    assert len(panels) == 10 and [ax.get_title() for ax in panels[:5]] == ["0", "1", "2", "3", "4"]
    assert [line.get_color() for line in panels[0].lines] == ["#312874", "#FF4D5B"]  # original first


def test_panel_plot_single_frame_and_defaults(panel_meta, capsys):
    df = make_panel([30, 20, 25, 40, 35], 1)
    fig, ax = plt.subplots()
    plot_multi_index_dataframes(df, panel_meta, categories_to_group_plots=[3, 1], ax=ax)
    assert plt.get_fignums() == [fig.number]  # drawn into the given axes
    assert capsys.readouterr().out == "No columns to plot provided so plotting all 3 columns...\n"
    assert sum(len(a.lines) for a in fig.axes) == 4 and sum(1 for a in fig.axes if a.patches) == 2


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"drop": "y"}, "^Meta provided must apply to all dataframes provided. df_meta received had columns \\{"),
        (
            {"columns_to_plot": ["x", "nope"]},
            "^The following columns were specified that were not found in the df_meta: ",
        ),
        (
            {"categories_to_group_plots": [1, 4]},
            "^The following columns were specified that were not found in the df: \\{4\\}$",
        ),
    ],
)
def test_panel_plot_checks_before_drawing(panel_meta, change, message):
    orig = make_panel([30, 20, 25, 40, 35], 1)
    synth = make_panel([30, 20, 25, 40], 2)  # entity 4 is missing
    if "drop" in change:
        synth = synth.drop(columns=change.pop("drop"))
    with pytest.raises(ValueError, match=message):
        plot_multi_index_dataframes([orig, synth], panel_meta, **change)
    assert plt.get_fignums() == []


def test_panel_plot_needs_a_meta_with_columns(panel_meta):
    panel_meta.columns = pd.Index([])
    with pytest.raises(ValueError) as error:
        plot_multi_index_dataframes(make_panel([5], 0), panel_meta)
    assert str(error.value) == "df_meta must have column values set but this df_meta does not: " + repr(panel_meta)
