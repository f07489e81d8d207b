"""Original against synthetic data, column by column: distribution plots, cross tables and plain dtypes.

``show_distributions`` draws one plot per column of a table in one figure (grouped count
bars for categorical columns, kernel densities for numeric and date columns) and can add
the figure as a page to an open PDF file; ``plot_cross_tables`` draws the contingency
tables of two columns side by side; ``df_numpy_dtypes`` names a plain numpy dtype per
column so that columns in pandas extension dtypes can be plotted. Importing the module
changes no global setting; the distribution plots apply the shared style before drawing.
"""

from __future__ import annotations

import logging
import math
import numbers
import warnings
from collections.abc import Sequence
from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import seaborn as sns
from matplotlib.axes import Axes
from matplotlib.backends.backend_pdf import PdfPages
from matplotlib.colors import SymLogNorm
from pandas.api.types import (
    is_bool_dtype,
    is_datetime64_any_dtype,
    is_extension_array_dtype,
    is_numeric_dtype,
    is_string_dtype,
)

from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.value.datetime import DateTime, parse_datetimes
from fabrikon.model.base import ContinuousModel, DiscreteModel
from fabrikon.model.factory import ModelFactory
from fabrikon.model.pennigrove import DataFrameModel
from fabrikon.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style
from fabrikon.util.typecheck import argument_type_error, check_type, typechecked

__all__ = [
    "df_numpy_dtypes",
    "plot_cross_table",
    "plot_cross_tables",
    "plot_text_only",
    "categorical_distribution_plot",
    "continuous_distribution_plot",
    "show_distributions",
]

logger = logging.getLogger(__name__)

# Longest category label shown under a count plot.
_MAX_LABEL = 25


def _real(value: object, name: str) -> float:
    """A real number argument as a float; a bool or anything not a real number is refused."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise argument_type_error(name, "float", value)
    return float(value)


def _figsize(value: object, name: str) -> tuple[float, float]:
    """A (width, height) pair of numbers as two floats."""
    if not isinstance(value, Sequence) or isinstance(value, str) or len(value) != 2:
        raise TypeError("Argument '%.200s' must be a pair of numbers (width, height), got %.200r" % (name, value))
    return _real(value[0], name), _real(value[1], name)


def _categorical_dtype_name(sr: pd.Series) -> str:
    """The plain dtype of a categorical column: its categories' dtype, widened where values are missing."""
    dtype = sr.dtype.categories.dtype
    if sr.hasnans and dtype.kind in "iub":
        return "float64" if dtype.kind in "iu" else "object"
    return dtype.name


def df_numpy_dtypes(df: pd.DataFrame) -> dict[Any, str]:
    """A plain numpy dtype name per column of ``df``, for ``df.astype``.

    Nullable numeric columns map to their numpy type, or to "float64" when they hold a
    missing value; string columns to "object"; categorical columns to their categories'
    dtype (widened to "float64" or "object" when a whole-number or boolean column holds
    a missing value); numpy-backed columns keep their dtype.

    Args:
        df: The frame.

    Returns:
        A new dict from column label to dtype name, in column order.

    Raises:
        ValueError: a column has another extension dtype (zoned datetimes, intervals,
            periods, sparse values): "Cannot handle column <label> with dtype: <name>".
    """
    dtypes: dict[Any, str] = {}
    for column in df.columns:
        sr = df[column]
        if is_extension_array_dtype(sr):
            if is_numeric_dtype(sr):
                dtypes[column] = "float64" if sr.hasnans else sr.dtype.numpy_dtype.name
            elif is_string_dtype(sr):
                dtypes[column] = "object"
            elif isinstance(sr.dtype, pd.CategoricalDtype):
                dtypes[column] = _categorical_dtype_name(sr)
            else:
                raise ValueError("Cannot handle column " + str(column) + " with dtype: " + sr.dtype.name)
        else:
            dtypes[column] = sr.dtype.name
    return dtypes


def _common_numpy_dtypes(df_orig: pd.DataFrame, df_synth: pd.DataFrame) -> dict[Any, str]:
    """One dtype map for both frames: per column of ``df_synth``, a dtype that holds the values of both.

    A column that only one frame casts to a whole-number or boolean type, while the other
    holds missing or fractional values there, gets the common numpy type of the two
    (float64, or object), so no missing value is turned into a number or into True.
    Columns missing from ``df_orig`` keep the synthetic frame's dtype (``astype`` refuses them).
    """
    synth = df_numpy_dtypes(df_synth)
    orig = df_numpy_dtypes(df_orig[[column for column in df_synth.columns if column in df_orig.columns]])
    common: dict[Any, str] = {}
    for column, name in synth.items():
        other = orig.get(column, name)
        common[column] = name if other == name else np.result_type(np.dtype(name), np.dtype(other)).name
    return common


@typechecked
def plot_cross_table(counts: pd.DataFrame, title: str, ax: Axes | None = None) -> None:
    """Draw a table of counts as an annotated heat map on a symmetric logarithmic colour scale.

    Resets seaborn's global theme to the "white" style first.

    Args:
        counts: Integer counts, as ``pandas.crosstab`` makes them.
        title: The heat map's title; an empty text draws none.
        ax: The axes to draw on; None draws on pyplot's current axes.

    Raises:
        TypeError: ``title`` is not a str.
    """
    sns.set(style="white")
    cmap = sns.diverging_palette(220, 10, as_cmap=True)
    peak = np.max(counts.values)
    heatmap_ax = sns.heatmap(
        counts,
        cmap=cmap,
        norm=SymLogNorm(linthresh=0.1, vmin=-peak, vmax=peak, clip=True),
        square=True,
        linewidths=0.5,
        cbar=False,
        ax=ax,
        annot=True,
        fmt="d",
    )
    if ax:
        ax.set_ylim(ax.get_ylim()[0] + 0.5, ax.get_ylim()[1] - 0.5)
    if title:
        heatmap_ax.set_title(title)


@typechecked
def plot_cross_tables(
    df_test: pd.DataFrame, df_synth: pd.DataFrame, col_a: str, col_b: str, figsize: Any = (15, 11)
) -> None:
    """Draw the cross tables of ``col_a`` against ``col_b`` for the original and the synthetic frame, side by side.

    Both tables list every category of either frame, in sorted order, with zero counts
    where a frame lacks a combination. The new figure stays open.

    Args:
        df_test: The original frame.
        df_synth: The synthetic frame.
        col_a: The column of the tables' rows.
        col_b: The column of the tables' columns.
        figsize: (width, height) of the figure in inches.

    Raises:
        TypeError: ``col_a`` or ``col_b`` is not a str, or ``figsize`` is not a pair of numbers.
    """
    figsize = _figsize(figsize, "figsize")
    categories_a = pd.concat([df_test[col_a], df_synth[col_a]]).unique()
    categories_b = pd.concat([df_test[col_b], df_synth[col_b]]).unique()
    categories_a.sort()
    categories_b.sort()
    _, (ax1, ax2) = plt.subplots(1, 2, figsize=figsize, sharex=True, sharey=True)
    for df, title, ax in ((df_test, "Original", ax1), (df_synth, "Synthetic", ax2)):
        counts = pd.crosstab(
            pd.Categorical(df[col_a], categories=categories_a, ordered=True),
            pd.Categorical(df[col_b], categories=categories_b, ordered=True),
            dropna=False,
        )
        plot_cross_table(counts, title, ax=ax)
    for ax in (ax1, ax2):
        ax.set_xlabel(col_b)
        ax.set_ylabel(col_a)


@typechecked
def plot_text_only(text: str, ax: Axes | None = None) -> None:
    """Write ``text`` centred in ``ax`` (pyplot's current axes when None), whatever its data limits.

    Raises:
        TypeError: ``text`` is not a str.
    """
    if ax is None:
        ax = plt.gca()
    ax.text(0.5, 0.5, text, horizontalalignment="center", verticalalignment="center", transform=ax.transAxes)


@typechecked
def categorical_distribution_plot(
    col_test: pd.Series, col_synth: pd.Series, sample_size: int = 10000, ax: Axes | None = None
) -> None:
    """Draw the category counts of an original and a synthetic column as grouped bars.

    Missing values are left out. Both columns are sampled to the same number of rows (at
    most ``sample_size``, drawn with numpy's process-wide generator); the original is
    labelled "orig" and drawn in ``COLOR_ORIG``, the synthetic "synth" in ``COLOR_SYNTH``;
    categories are shown in sorted order, whole numbers as whole numbers (also where a
    column holds them as floats), their labels cut to 25 characters. Nothing is drawn
    when either column has no value. Applies the shared plotting style.

    Args:
        col_test: The original column; its name is the plot's column name.
        col_synth: The synthetic column.
        sample_size: The largest number of rows taken from each column.
        ax: The axes to draw on; None draws on pyplot's current axes.

    Raises:
        TypeError: ``sample_size`` is not an int.
    """
    col_test = col_test.dropna()
    col_synth = col_synth.dropna().rename(col_test.name)
    set_plotting_style()
    if len(col_test) == 0 or len(col_synth) == 0:
        return
    col_test, col_synth = _whole_numbers(col_test, col_synth)
    n = min(sample_size, len(col_test), len(col_synth))
    name = col_test.name
    concatenated = pd.concat(
        [
            # pandas' default random state, numpy's process-wide generator (never seeded here).
            col_test.to_frame().assign(dataset="orig").sample(n),
            col_synth.to_frame().assign(dataset="synth").sample(n),
        ]
    )
    # Categories in sorted order, not in the order the random samples happen to meet them.
    order = _category_order(concatenated[name])
    ax = sns.countplot(
        x=name,
        hue="dataset",
        data=concatenated,
        order=order,
        lw=1,
        alpha=0.7,
        palette={"orig": COLOR_ORIG, "synth": COLOR_SYNTH},
        ax=ax,
    )
    # Labels starting with "_" stay out of legends: the outlines add no entries.
    concatenated["dataset"] = "_" + concatenated["dataset"]
    sns.countplot(
        x=name,
        hue="dataset",
        data=concatenated,
        order=order,
        linewidth=1,
        palette={"_orig": COLOR_ORIG, "_synth": COLOR_SYNTH},
        fill=False,
        ax=ax,
    )
    labels = [label.get_text()[:_MAX_LABEL] for label in ax.get_xticklabels()]
    ax.set_xticks(ax.get_xticks())
    ax.set_xticklabels(labels, rotation=15, ha="right")
    ax.tick_params(axis="y", length=3, width=1, which="major", color="#D7E0FE")
    ax.legend()


def _whole_numbers(col_test: pd.Series, col_synth: pd.Series) -> tuple[pd.Series, pd.Series]:
    """Both columns as whole numbers (int64) when they hold only whole numbers, so that 1.0 is shown as 1.

    A column of whole numbers is held as floats where it had missing values (the
    synthetic column of a column with gaps); its categories are still whole numbers.
    Columns of other values, or with a fraction anywhere, are returned as they are.
    """
    sides = []
    for sr in (col_test, col_synth):
        if is_bool_dtype(sr) or not is_numeric_dtype(sr):
            return col_test, col_synth
        values = sr.to_numpy(dtype=np.float64)
        if not (np.isfinite(values).all() and (values == np.round(values)).all() and (np.abs(values) < 2**53).all()):
            return col_test, col_synth
        sides.append(sr.astype(np.int64))
    return sides[0], sides[1]


def _category_order(*columns: pd.Series) -> list[Any]:
    """The categories of the columns in a stable sorted order: numbers by value, anything else by its text."""
    categories = list(pd.unique(pd.concat(columns, ignore_index=True)))
    try:
        return sorted(categories)
    except TypeError:
        return sorted(categories, key=lambda value: (str(type(value)), str(value)))


def _as_values(sr: pd.Series, dates: bool) -> pd.Series:
    """The values of ``sr`` read as dates or as numbers; missing values and values that do not read are left out."""
    sr = sr.dropna()
    sr = pd.to_datetime(sr, errors="coerce") if dates else pd.to_numeric(sr, errors="coerce")
    return sr.dropna()


def _warn_unread(given: pd.Series, read: pd.Series, side: str, dates: bool) -> bool:
    """Warn when ``given`` held values of which none reads (``read`` is empty), so that its plot stays empty.

    Returns whether it warned.
    """
    values = given.dropna()
    if not len(values) or len(read):
        return False
    warnings.warn(
        "Column %.200r is not drawn: none of its %s values reads as %s (%d value%s, the first %.50r)"
        % (
            given.name,
            side,
            "a date" if dates else "a number",
            len(values),
            "" if len(values) == 1 else "s",
            values.iloc[0],
        ),
        UserWarning,
        stacklevel=3,
    )
    return True


def _dates_read(df_orig: pd.DataFrame, df_synth: pd.DataFrame, df_model: DataFrameModel) -> list[pd.DataFrame]:
    """Both frames with every column of a continuous model over a date meta as naive datetimes.

    Texts are read in the meta's date format (a CSV file holds dates as texts), zoned
    datetimes as UTC, so that such a column is drawn as dates. Other columns, and the
    given frames, are left as they are.
    """
    dates = {
        name: model.meta.date_format
        for name, model in df_model.items()
        if isinstance(model, ContinuousModel) and isinstance(model.meta, DateTime)
    }
    frames = []
    for df in (df_orig, df_synth):
        present = [name for name in dates if name in df.columns]
        if present:
            df = df.copy(deep=False)
            for name in present:
                df[name] = parse_datetimes(df[name], dates[name])
        frames.append(df)
    return frames


def continuous_distribution_plot(
    col_test: pd.Series,
    col_synth: pd.Series,
    remove_outliers: float = 0.0,
    sample_size: int = 10000,
    ax: Axes | None = None,
) -> None:
    """Draw kernel density curves of an original and a synthetic numeric or date column.

    Both columns are read as dates when either is a datetime column, else as numbers
    (values that do not parse are left out; a column none of whose values parses is
    not drawn, with a warning), and sampled to at most ``sample_size`` rows each. Both
    are trimmed to the range of the original between its percentiles
    ``50 * remove_outliers`` and ``100 - 50 * remove_outliers`` (the original's whole
    range when the two coincide). A density that cannot be estimated is logged at error level
    and the plot goes on. Applies the shared plotting style.

    Args:
        col_test: The original column.
        col_synth: The synthetic column.
        remove_outliers: The share of the original's values cut off, half at each tail (0 to 2).
        sample_size: The largest number of rows taken from each column.
        ax: The axes to draw on; None draws on pyplot's current axes.

    Raises:
        TypeError: ``remove_outliers`` is not a real number or ``sample_size`` not an int.
        ValueError: ``remove_outliers`` puts a percentile outside 0 to 100 (numpy's error).

    Warns:
        UserWarning: a column holds values of which none reads as a number (or a date).
    """
    remove_outliers = _real(remove_outliers, "remove_outliers")
    check_type(sample_size, "sample_size", int)
    ax = ax if ax else plt.gca()
    set_plotting_style()
    dates = is_datetime64_any_dtype(col_test) or is_datetime64_any_dtype(col_synth)
    given_test, given_synth = col_test, col_synth
    col_test = _as_values(col_test, dates)
    col_synth = _as_values(col_synth, dates)
    if len(col_test) == 0 or len(col_synth) == 0:
        if not _warn_unread(given_test, col_test, "original", dates):
            _warn_unread(given_synth, col_synth, "synthetic", dates)
        return
    # pandas' default random state, numpy's process-wide generator (never seeded here).
    col_test = col_test.sample(min(sample_size, len(col_test)))
    col_synth = col_synth.sample(min(sample_size, len(col_synth)))

    percentiles = (50 * remove_outliers, 100 - 50 * remove_outliers)
    lower, upper = np.percentile(col_test.values, percentiles)
    if lower == upper:
        lower, upper = col_test.min(), col_test.max()
    col_test = col_test[(col_test >= lower) & (col_test <= upper)]
    col_synth = col_synth[(col_synth >= lower) & (col_synth <= upper)]

    test_is_date = is_datetime64_any_dtype(col_test)
    kde_kws: dict[str, Any] = {}
    if not test_is_date and col_test.nunique() >= 2 and col_synth.nunique() >= 2:
        kde_kws["clip"] = (lower, upper)
    try:
        sns.kdeplot(col_test, lw=1, alpha=0.5, fill=True, color=COLOR_ORIG, label="orig", ax=ax, **kde_kws)
        sns.kdeplot(col_synth, lw=1, alpha=0.5, fill=True, color=COLOR_SYNTH, label="synth", ax=ax, **kde_kws)
    except Exception as e:
        logger.error(f"Column {col_test.name} cant be shown :: {e}")
    if test_is_date:
        ax.set_xticks(ax.get_xticks())
        ax.set_xticklabels(ax.get_xticklabels(), rotation=45, ha="right")
    ax.tick_params(axis="y", length=3, width=1, which="major", color="#D7E0FE")
    if ax.get_legend_handles_labels()[0]:
        ax.legend()


# Least room between the figure's edge and what the plots draw outside their frames, in points.
_EDGE_ROOM = 4.0


def _keep_inside(fig: Any, grid: Any) -> None:
    """Widen the grid's outer margins where the plots' labels would reach past the figure's edges.

    The grid's margins are a fixed share of the figure; long tick labels and the y label
    of the left column (or rotated date labels of the bottom row) can need more. Margins
    that suffice are kept.
    """
    renderer = fig.canvas.get_renderer()
    boxes = [ax.get_tightbbox(renderer) for ax in fig.axes if ax.get_visible()]
    boxes = [box for box in boxes if box is not None]
    if not boxes:
        return
    width, height = fig.bbox.width, fig.bbox.height
    room = _EDGE_ROOM * fig.dpi / 72.0
    params = grid.get_subplot_params(fig)
    left, right, bottom, top = params.left, params.right, params.bottom, params.top
    left += max(0.0, room - min(box.x0 for box in boxes)) / width
    right -= max(0.0, max(box.x1 for box in boxes) - (width - room)) / width
    bottom += max(0.0, room - min(box.y0 for box in boxes)) / height
    top -= max(0.0, max(box.y1 for box in boxes) - (height - room)) / height
    if (
        (left, right, bottom, top) != (params.left, params.right, params.bottom, params.top)
        and left < right
        and bottom < top
    ):
        grid.update(left=left, right=right, bottom=bottom, top=top)


def show_distributions(
    df_orig: pd.DataFrame,
    df_synth: pd.DataFrame,
    df_model: DataFrameModel | None = None,
    remove_outliers: float = 0.0,
    figsize: tuple | None = None,
    cols: int = 2,
    sample_size: int = 10000,
    mask_cols: bool = False,
    pdf_stream: PdfPages | None = None,
) -> None:
    """Draw the distribution of every column of an original and a synthetic table in one figure.

    Each column whose model is discrete gets a count plot, each continuous one a density
    plot, in a grid of ``cols`` plots per row filled row by row in column order; other
    columns take no cell. The figure has one legend ("orig", "synth") at its upper left,
    no plot keeps its own, and no x label is written; the grid's margins widen where labels
    would reach past the figure's edges. The new figure stays open.

    A column whose model is continuous over a date meta is drawn as dates in both frames:
    texts (as read from a CSV file) are read in the meta's date format. Then both frames
    are cast to one plain dtype map built from both of them, so a missing value of one
    frame is never turned into a number or into True by the other frame's types. The
    given frames are not changed.

    Args:
        df_orig: The original frame.
        df_synth: The synthetic frame, with the original's columns.
        df_model: The table's model; None builds it from ``df_orig``.
        remove_outliers: Passed to ``continuous_distribution_plot``.
        figsize: (width, height) in inches; None or empty gives 6 inches per plot column
            and 5 per plot row, plus 2 each way.
        cols: The number of plots per row, at least 1.
        sample_size: The largest number of rows taken from each column.
        mask_cols: Title the plots "col_0", "col_1", ... instead of the column names.
        pdf_stream: An open multi-page PDF file that gets the figure as one page.

    Raises:
        TypeError: ``cols`` or ``sample_size`` is not an int, ``figsize`` neither a tuple
            nor None, or ``remove_outliers`` not a real number.
        ValueError: ``cols`` is below 1, or a synthetic column has an extension dtype
            that ``df_numpy_dtypes`` cannot map.
    """
    check_type(cols, "cols", int)
    check_type(sample_size, "sample_size", int)
    check_type(figsize, "figsize", tuple, optional=True)
    remove_outliers = _real(remove_outliers, "remove_outliers")
    if cols < 1:
        raise ValueError("Argument 'cols' must be at least 1, got %r" % (cols,))

    if df_model is None:
        df_model = ModelFactory()(MetaExtractor.extract(df_orig))
    df_orig, df_synth = _dates_read(df_orig, df_synth, df_model)
    dtypes = _common_numpy_dtypes(df_orig, df_synth)
    df_orig = df_orig.astype(dtypes)
    df_synth = df_synth.astype(dtypes)

    rows = math.ceil(len(df_model) / cols)
    # Styled before the figure is made, so the first plot's axes get the style like the others.
    set_plotting_style()
    if not figsize:
        figsize = (6 * cols + 2, 5 * rows + 2)
    fig = plt.figure(figsize=figsize)
    grid = fig.add_gridspec(
        nrows=max(rows, 1), ncols=cols, left=0.05, bottom=0.05, right=0.95, top=0.95, wspace=0.2, hspace=0.3
    )

    n = 0
    last_ax = None
    for name, model in df_model.items():
        title = "col_%d" % n if mask_cols else name
        if isinstance(model, DiscreteModel):
            ax = fig.add_subplot(grid[n // cols, n % cols])
            ax.set_title(title)
            if len(model.categories) == 0:
                plot_text_only("NaN", ax=ax)
            else:
                categorical_distribution_plot(df_orig[name], df_synth[name], sample_size=sample_size, ax=ax)
        elif isinstance(model, ContinuousModel):
            ax = fig.add_subplot(grid[n // cols, n % cols])
            ax.set_title(title)
            continuous_distribution_plot(
                df_orig[name], df_synth[name], remove_outliers=remove_outliers, sample_size=sample_size, ax=ax
            )
        else:
            continue
        legend = ax.get_legend()
        ax.set_xlabel("")
        n += 1
        last_ax = ax
        if legend is not None:
            legend.remove()

    if last_ax is not None:
        handles, labels = last_ax.get_legend_handles_labels()
        fig.legend(handles, labels, loc="upper left", prop={"size": 14})
    _keep_inside(fig, grid)
    if pdf_stream:
        pdf_stream.savefig(fig)
