"""Panel time series of one or more tables, drawn side by side entity by entity.

The tables are indexed by entity identifier (level ``ID_INDEX_IDX``) and time.
``plot_multi_index_dataframes`` checks the tables against their meta and draws one row
of panels per column (lines over time for continuous columns, bars of category counts
for categorical ones) and one panel per entity; ``plot_row`` and the block functions
draw single rows; ``plot_sorrelind``, ``plot_series``, ``sequence_index_plot`` and
``sequence_line_plot`` draw one sequence. Importing the module changes no global setting.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from enum import Enum
from typing import Any

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import seaborn as sns
from matplotlib.axes import Axes
from matplotlib.collections import PolyCollection

from fabrikon.insight.dataset import categorical_or_continuous_values
from fabrikon.metadata.cressworth import DataFrameMeta
from fabrikon.testing.plotting.style import set_plotting_style
from fabrikon.util import axes_grid
from fabrikon.util.typecheck import typechecked

__all__ = [
    "ShareSetting",
    "PlotType",
    "ID_INDEX_IDX",
    "plot_row",
    "plot_continuous_sorrelind",
    "plot_categorical_sorrelind",
    "plot_sorrelind",
    "plot_series",
    "sequence_index_plot",
    "sequence_line_plot",
    "plot_multi_index_dataframes",
]

logger = logging.getLogger(__name__)


class ShareSetting(Enum):
    """How the panels of one row share space and axes: not at all, one panel for all
    entities, or one panel per entity with the row's x axes or all axes aligned."""

    NONE = 0
    PLOT = 1
    X_AXIS = 2
    AXES = 3


class PlotType(Enum):
    """How a column is drawn: a line over time, or bars of category counts."""

    CONTINUOUS = 0
    CATEGORICAL = 1


# Position of the entity-identifier level in a panel frame's row index.
ID_INDEX_IDX = 0


def _plot_column(axis: Axes, df: pd.DataFrame, id_name: Any, plot_name: Any, plot_type: PlotType) -> pd.Series:
    """Draw column ``plot_name`` of entity ``id_name`` of ``df`` on ``axis``; return the drawn series.

    Raises:
        ValueError: ``plot_type`` is not a member of ``PlotType``.
    """
    if plot_type is PlotType.CONTINUOUS:
        return _plot_continuous(axis, df, id_name, plot_name)
    if plot_type is PlotType.CATEGORICAL:
        return _plot_categorical(axis, df, id_name, plot_name)
    raise ValueError(
        "Unknown PlotType "
        + str(plot_type)
        + ". PlotType has to be either "
        + str(PlotType.CONTINUOUS)
        + " or "
        + str(PlotType.CATEGORICAL)
    )


def _plot_continuous(axis: Axes, df: pd.DataFrame, id_name: Any, plot_name: Any) -> pd.Series:
    """Draw the entity's column as a line over time, labelled with the identifier; return it."""
    ts = df.xs(id_name)[plot_name]
    axis.plot(ts.index, ts.values, label=id_name)
    return ts


def _plot_categorical(axis: Axes, df: pd.DataFrame, id_name: Any, plot_name: Any) -> pd.Series:
    """Draw the entity's category counts as bars (missing values count as "Null"); return the counts."""
    count_series = df.xs(id_name).fillna("Null").groupby(plot_name).count().max(axis=1)
    # Numbers and the "Null" filler side by side: matplotlib takes bar positions of one kind only.
    axis.bar(count_series.index.astype(str), count_series.values)
    return count_series


# Room one date tick label takes on a panel ("2021-01-01" and the gap to the next), and
# half the width of such a label: the least distance of a labelled tick from the panel's edge (points).
_DATE_TICK_ROOM = 80.0
_DATE_LABEL_HALF = 30.0


def _thin_date_ticks(axis: Axes) -> None:
    """Date ticks on the x axis of ``axis`` only as many as their labels fit side by side, none at its edges.

    A panel's date labels are as long as the panel is narrow; matplotlib's own choice
    would let them run into each other, and a label centred on a tick at the panel's
    edge runs into the label of the next panel. Axes of numbers keep their ticks.
    """
    import matplotlib.dates as mdates

    if not isinstance(axis.xaxis.get_major_locator(), mdates.DateLocator):
        return

    class InnerDateLocator(mdates.AutoDateLocator):
        """matplotlib's date ticks, less those whose label would reach past the axes' left or right edge."""

        def __call__(self) -> Any:
            ticks = np.asarray(super().__call__())
            axes = self.axis.axes
            box = axes.get_window_extent()
            half = _DATE_LABEL_HALF * axes.get_figure().dpi / 72.0
            if len(ticks) == 0:
                return ticks
            x = axes.transData.transform(np.column_stack([ticks, np.zeros(len(ticks))]))[:, 0]
            inner = ticks[(x >= box.x0 + half) & (x <= box.x1 - half)]
            if len(inner) or box.width < 2 * half:
                return inner
            # A panel whose ticks all sit near its edges gets one at its middle (a whole day where it spans days).
            low, high = axes.get_xlim()
            middle = (low + high) / 2
            return np.array([round(middle) if high - low >= 2 else middle])

    width = axis.get_position().width * axis.get_figure().get_figwidth() * 72.0
    locator = InnerDateLocator(minticks=2, maxticks=max(2, int(width // _DATE_TICK_ROOM)))
    axis.xaxis.set_major_locator(locator)
    axis.xaxis.set_major_formatter(mdates.AutoDateFormatter(locator))


def plot_row(
    dfs: pd.DataFrame | list[pd.DataFrame],
    name: Any,
    ids: Sequence[Any],
    ax: Axes,
    share: ShareSetting,
    plot_type: PlotType,
    last_row: bool = False,
) -> None:
    """Turn ``ax`` into a row of panels, one per entity (one for all with ``ShareSetting.PLOT``); draw column ``name``.

    Every frame of ``dfs`` (a list; anything else is one frame) is drawn on each panel, in
    order. The row is titled with the column name (continuous) or "Count" (categorical);
    in the first row of its grid the panels carry the identifiers as titles.

    Args:
        dfs: A frame or a list of frames indexed by (identifier, time).
        name: The column to draw.
        ids: The entities, one panel each.
        ax: The axes that becomes the row; it must belong to a grid (``get_subplotspec``).
        share: How the panels share space and axes.
        plot_type: Lines over time or bars of counts.
        last_row: Show the x tick labels and label of this row as of the grid's last row.

    Raises:
        ValueError: ``plot_type`` is not a member of ``PlotType``; ``dfs`` is an empty list.
        KeyError: an identifier or the column is missing from a frame.
    """
    if isinstance(dfs, list) and not dfs:
        raise ValueError("Argument 'dfs' must hold at least one frame, got an empty list")
    row_titles = [name if plot_type == PlotType.CONTINUOUS else "Count"]
    spec = ax.get_subplotspec()
    # As text: a grid leaves out empty titles, and an identifier 0 must keep its title.
    col_titles = [str(id_name) for id_name in ids] if spec.is_first_row() else ["" for _ in ids]
    if share is ShareSetting.PLOT:
        col_titles = [""]
    share_y = share is ShareSetting.AXES
    w = 0.1 if share is ShareSetting.NONE else 0.05
    ax_columns = axes_grid(ax=ax, row_titles=row_titles, col_titles=col_titles, sharey=share_y, wspace=w)

    for n, id_name in enumerate(ids):
        axis = ax_columns[0] if len(col_titles) == 1 else ax_columns[n]
        if isinstance(dfs, list):
            for df in dfs:
                series = _plot_column(axis, df, id_name, name, plot_type)
        else:
            series = _plot_column(axis, dfs, id_name, name, plot_type)

        if plot_type == PlotType.CATEGORICAL:
            axis.xaxis.set_tick_params(which="both", labelbottom=True)
            axis.set_xlabel(series.index.name)
            axis.xaxis.set_tick_params(rotation=90)
        if plot_type == PlotType.CONTINUOUS:
            _thin_date_ticks(axis)
            if spec.is_last_row():
                axis.set_xlabel(series.index.name)
            else:
                axis.xaxis.set_tick_params(which="both", labelbottom=False)
            if share is ShareSetting.PLOT:
                axis.legend()
            if share is ShareSetting.AXES:
                axis.label_outer()
            if share is ShareSetting.NONE or last_row:
                axis.xaxis.set_tick_params(which="both", labelbottom=True)
                axis.set_xlabel(series.index.name)


def plot_continuous_sorrelind(
    dfs: pd.DataFrame | list[pd.DataFrame],
    names: Sequence[Any],
    ids: Sequence[Any],
    axes: Sequence[Axes],
    share: ShareSetting,
) -> None:
    """Draw one row of lines per column name, on the axes of the same position; the last name's row gets x labels."""
    _plot_rows(dfs, names, ids, axes, share, PlotType.CONTINUOUS, label_last_row=True)


def plot_categorical_sorrelind(
    dfs: pd.DataFrame | list[pd.DataFrame],
    names: Sequence[Any],
    ids: Sequence[Any],
    axes: Sequence[Axes],
    share: ShareSetting,
) -> None:
    """Draw one row of count bars per column name, on the axes of the same position."""
    _plot_rows(dfs, names, ids, axes, share, PlotType.CATEGORICAL, label_last_row=False)


def _plot_rows(
    dfs: pd.DataFrame | list[pd.DataFrame],
    names: Sequence[Any],
    ids: Sequence[Any],
    axes: Sequence[Axes],
    share: ShareSetting,
    plot_type: PlotType,
    label_last_row: bool,
) -> None:
    """Draw one row per column name, on the axes of the same position; the last row gets x labels if asked."""
    for row_name, row_ax in zip(names, axes):
        plot_row(dfs, row_name, ids, row_ax, share, plot_type, last_row=label_last_row and row_name == names[-1])


def plot_sorrelind(x: pd.Series, t: Any, ax: Axes) -> None:
    """Draw one sequence: signed integers and floats as a line over ``t``, anything else as a strip of cells."""
    if x.dtype.kind in ("i", "f"):
        sequence_line_plot(x=x, t=t, ax=ax)
    else:
        sequence_index_plot(x=x, t=t, ax=ax)


def plot_series(sr: pd.Series, ax: Axes | None = None, **kwargs: Any) -> None:
    """Draw the numeric values of ``sr`` as a line at their index positions (values that do not parse are left out).

    Nothing is drawn when fewer than two numbers remain. ``kwargs`` go to the axes' ``plot``.
    """
    if not ax:
        ax = plt.gca()
    x = pd.to_numeric(sr, errors="coerce").dropna()
    if len(x) > 1:
        ax.plot(x.index, x.values, **kwargs)


@typechecked
def sequence_index_plot(x: Any, t: Any, ax: Axes, cmap_name: str = "YlGn") -> None:
    """Draw one cell per element of ``x``, from j to j + 1 and 0 to 2, coloured by the value's rank among all values.

    The k distinct values, sorted, take the colours of the map ``cmap_name`` at 0, 1/k,
    ..., (k - 1)/k. The cells are one collection, so long sequences stay quick to draw.
    ``t`` is not used. The y axis is hidden.

    Raises:
        TypeError: ``cmap_name`` is not a str.
        KeyError: a value is not found among the distinct values (a NaN), or ``cmap_name``
            is not a registered colour map.
    """
    values = np.unique(x)
    val2idx = {val: i for i, val in enumerate(values)}
    cmap = matplotlib.colormaps[cmap_name]
    colors = [cmap(i / len(values)) for i in range(len(values))]
    facecolors = [colors[val2idx[val]] for val in x]
    cells = [[(j, 0.0), (j + 1, 0.0), (j + 1, 2.0), (j, 2.0)] for j in range(len(facecolors))]
    ax.add_collection(PolyCollection(cells, facecolors=facecolors, edgecolors="face"))
    ax.autoscale_view()
    ax.get_yaxis().set_visible(False)


def sequence_line_plot(x: Any, t: Any, ax: Axes) -> None:
    """Draw the values ``x`` over the times ``t`` as a line."""
    sns.lineplot(x=t, y=x, ax=ax)


# --- the multi-index panel plot ----------------------------------------------------------------


def _verify_df_meta_has_required_parameters_set(df_meta: DataFrameMeta) -> None:
    if df_meta.columns is None or df_meta.columns.empty:
        raise ValueError("df_meta must have column values set but this df_meta does not: " + repr(df_meta))
    if not df_meta.children:
        raise ValueError("df_meta must have child values set but this df_meta does not: " + repr(df_meta))


def _verify_df_meta_applies_to_dfs(df_meta: DataFrameMeta, dfs: Sequence[pd.DataFrame]) -> None:
    allowed_columns = set(df_meta.columns)
    for df in dfs:
        df_columns = set(df.columns)
        if df_columns != allowed_columns:
            raise ValueError(
                "Meta provided must apply to all dataframes provided. df_meta received had columns "
                + str(allowed_columns)
                + " whilst one dataframe had the following columns "
                + str(df_columns)
                + "."
            )


def _verify_columns_exist_in_df_meta(df_meta: DataFrameMeta, columns: Sequence[Any]) -> None:
    items_in_columns_not_in_df_meta = set(columns) - set(df_meta.columns)
    if items_in_columns_not_in_df_meta:
        raise ValueError(
            "The following columns were specified that were not found in the df_meta: "
            + str(items_in_columns_not_in_df_meta)
        )


def _verify_names_exist_in_df_index(df: pd.DataFrame, names: Sequence[Any]) -> None:
    items_in_names_not_in_df_meta = set(names) - set(df.index.get_level_values(ID_INDEX_IDX))
    if items_in_names_not_in_df_meta:
        raise ValueError(
            "The following columns were specified that were not found in the df: " + str(items_in_names_not_in_df_meta)
        )


def plot_multi_index_dataframes(
    dfs: pd.DataFrame | Sequence[pd.DataFrame],
    df_meta: DataFrameMeta,
    columns_to_plot: Sequence[Any] | None = None,
    categories_to_group_plots: Sequence[Any] | None = None,
    share_setting: ShareSetting = ShareSetting.AXES,
    ax: Axes | None = None,
) -> None:
    """Draw panel tables entity by entity and column by column in one figure, then lay it out and show it.

    Each frame holds the meta's id and time columns as ordinary columns and exactly the
    meta's columns; the frames are copied and indexed by (identifier, time), the caller's
    stay unchanged. Continuous columns get rows of lines on top, categorical columns rows
    of count bars below, in the order of ``columns_to_plot``; every entity gets a panel;
    the frames are drawn on each panel in order, in successive colours of the style.

    Args:
        dfs: A frame or a sequence of frames (the original first).
        df_meta: The meta of every frame, with its id and time index set.
        columns_to_plot: The columns to draw; None or empty draws all (a notice is printed).
        categories_to_group_plots: The entities to draw; None or empty draws all of the
            first frame, in order of appearance (a notice is printed).
        share_setting: How the panels of a row share space and axes.
        ax: The axes whose area holds the panels; None makes a figure of 5 inches per
            entity by 3 inches per column.

    Raises:
        ValueError: the meta has no columns or no children; a frame's columns differ from
            the meta's; a requested column is not in the meta; a requested entity is
            missing from a frame.
        UnknownIndexMetaError: the meta has neither an id nor a time index.
    """
    if isinstance(dfs, pd.DataFrame):
        dfs = [dfs]
    _verify_df_meta_has_required_parameters_set(df_meta)
    _verify_df_meta_applies_to_dfs(df_meta, dfs)
    dfs = [df_meta.set_indices(df.copy()) for df in dfs]

    if not columns_to_plot:
        columns_to_plot = list(dfs[0].columns)
        print("No columns to plot provided so plotting all " + str(len(columns_to_plot)) + " columns...")
    _verify_columns_exist_in_df_meta(df_meta, columns_to_plot)
    if not categories_to_group_plots:
        categories_to_group_plots = dfs[0].index.get_level_values(ID_INDEX_IDX).unique().values
        print(
            "No categories to plot provided so plotting all " + str(len(categories_to_group_plots)) + " categories..."
        )
    for df in dfs:
        _verify_names_exist_in_df_index(df, categories_to_group_plots)

    categorical_metas, continuous_metas = categorical_or_continuous_values(df_meta)
    categorical_names = {meta.name for meta in categorical_metas}
    continuous_names = {meta.name for meta in continuous_metas}
    # In the order asked for, so the rows come out the same on every run.
    categorical_columns_to_plot = [name for name in dict.fromkeys(columns_to_plot) if name in categorical_names]
    continuous_columns_to_plot = [name for name in dict.fromkeys(columns_to_plot) if name in continuous_names]

    set_plotting_style()
    number_rows = len(columns_to_plot)
    number_columns = len(categories_to_group_plots)
    if ax is None:
        _, ax = plt.subplots(1, 1, figsize=(5 * number_columns, 3 * number_rows))
    row_titles = continuous_columns_to_plot + categorical_columns_to_plot
    axs = axes_grid(ax, row_titles=row_titles, col_titles=[""], hspace=0.3)
    n_continuous = len(continuous_columns_to_plot)
    plot_continuous_sorrelind(
        dfs, continuous_columns_to_plot, categories_to_group_plots, axs[:n_continuous], share_setting
    )
    plot_categorical_sorrelind(
        dfs, categorical_columns_to_plot, categories_to_group_plots, axs[n_continuous:], share_setting
    )
    plt.tight_layout()
    plt.show()
