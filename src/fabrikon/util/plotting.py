"""Plot grids: dividing one matplotlib axes into a titled grid of new axes.

matplotlib is imported when a grid is made, not when this module is imported.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["axes_grid"]

# Distance of a row title from what its row draws at the left (tick labels, inner titles), in points.
_ROW_TITLE_PAD = 6.0


def _left_of_row(first: Any) -> Any:
    """A callable for an annotation's x coordinate: the box of all that is drawn at the left of ``first``.

    That is the tight box of the axes laid inside ``first`` (a grid made later in its
    area, with their tick labels and row titles), or else of ``first``'s own y axis
    (its tick labels and label); an axes without either gives its own frame. A row title
    placed left of this box is clear of the tick labels and of the titles of a grid inside it.
    """

    def box(renderer: Any) -> Any:
        from matplotlib.transforms import Bbox

        frame = first.get_window_extent(renderer)
        position = first.get_position()
        inner = [
            other.get_tightbbox(renderer)
            for other in first.get_figure().axes
            if other is not first
            and other.get_visible()
            and other.axison
            and position.x0 - 1e-9 <= other.get_position().x0
            and other.get_position().x1 <= position.x1 + 1e-9
            and position.y0 - 1e-9 <= other.get_position().y0
            and other.get_position().y1 <= position.y1 + 1e-9
        ]
        if not inner and first.axison:
            inner = [first.yaxis.get_tightbbox(renderer)]
        inner = [bbox for bbox in inner if bbox is not None and bbox.width > 0]
        if not inner:
            return frame
        left = min(min(bbox.x0 for bbox in inner), frame.x0)
        return Bbox.from_extents(left, frame.y0, frame.x1, frame.y1)

    return box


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
    first row's axes, row titles are written left of each row's first axes, clear of its
    y tick labels and of the titles of a grid later made inside it; empty titles are not drawn.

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
                xycoords=(_left_of_row(axes[row, 0]), "axes fraction"),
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
