"""Plot grids: dividing one matplotlib axes into a titled grid of new axes.

matplotlib is imported when a grid is made, not when this module is imported.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["axes_grid"]

# Distance of a row title from the left edge of its row's first axes, in points.
_ROW_TITLE_PAD = 30.0


@typechecked
def axes_grid(
    ax: Any,
    row_titles: Sequence[str],
    col_titles: Sequence[str],
    sharex: bool = False,
    sharey: bool = False,
    wspace: float | None = None,
    hspace: float | None = None,
) -> np.ndarray:
    """Divide the area of ``ax`` into a grid of new axes, one row per row title and one column per column title.

    ``ax`` itself stays in its figure with its frame and ticks hidden. The new axes
    are laid out in a grid spec inside the area of ``ax``, so each answers
    ``get_subplotspec`` with its place in the grid. Column titles are the titles of the
    first row's axes, row titles are written left of each row's first axes; empty
    titles are not drawn.

    Args:
        ax: The axes to divide.
        row_titles: One title per row.
        col_titles: One title per column.
        sharex: Whether all new axes share their x axis.
        sharey: Whether all new axes share their y axis.
        wspace: Horizontal space between the axes (a fraction of the mean axes width).
        hspace: Vertical space between the axes (a fraction of the mean axes height).

    Returns:
        The new axes as a numpy array of objects: of shape (rows, columns), reduced to
        one dimension when there is one row (indexed by column) or one column (indexed
        by row); a one-by-one grid gives an array holding its one axes.

    Raises:
        ValueError: there are no row titles or no column titles.
    """
    from matplotlib.gridspec import GridSpec

    nrows, ncols = len(row_titles), len(col_titles)
    if nrows == 0 or ncols == 0:
        raise argument_value_error(
            ("row_titles", "col_titles"), "each hold at least one title", shown="%d and %d" % (nrows, ncols)
        )
    fig = ax.get_figure()
    spec = ax.get_subplotspec()
    if spec is not None:
        grid = spec.subgridspec(nrows, ncols, wspace=wspace, hspace=hspace)
    else:
        box = ax.get_position()
        grid = GridSpec(
            nrows,
            ncols,
            figure=fig,
            left=box.x0,
            right=box.x1,
            bottom=box.y0,
            top=box.y1,
            wspace=wspace,
            hspace=hspace,
        )
    ax.set_axis_off()
    axes = np.empty((nrows, ncols), dtype=object)
    for row in range(nrows):
        for col in range(ncols):
            first = axes[0, 0] if (row, col) != (0, 0) else None
            axes[row, col] = fig.add_subplot(
                grid[row, col], sharex=first if sharex else None, sharey=first if sharey else None
            )
    for col, title in enumerate(col_titles):
        if title:
            axes[0, col].set_title(title)
    for row, title in enumerate(row_titles):
        if title:
            axes[row, 0].annotate(
                title,
                xy=(0.0, 0.5),
                xycoords="axes fraction",
                xytext=(-_ROW_TITLE_PAD, 0.0),
                textcoords="offset points",
                ha="right",
                va="center",
                rotation=90,
            )
    if nrows == 1:
        return axes[0]
    if ncols == 1:
        return axes[:, 0]
    return axes
