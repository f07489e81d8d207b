"""axes_grid: shapes of the returned grid, titles, shared axes and placement inside the divided axes."""

from __future__ import annotations

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import pytest

from fabrikon.util import axes_grid
from fabrikon.util.plotting import axes_grid as axes_grid_of_module


@pytest.fixture
def figure():
    fig = plt.figure(figsize=(8, 6))
    yield fig
    plt.close(fig)


@pytest.mark.parametrize(
    ("rows", "cols", "shape"),
    [(1, 3, (3,)), (3, 1, (3,)), (2, 2, (2, 2)), (1, 1, (1,))],
)
def test_grid_shape_follows_the_titles(figure, rows, cols, shape):
    ax = figure.add_subplot(1, 1, 1)
    grid = axes_grid(ax, row_titles=[f"r{i}" for i in range(rows)], col_titles=[f"c{j}" for j in range(cols)])
    assert grid.shape == shape
    assert not ax.axison
    assert len(figure.axes) == 1 + rows * cols
    assert axes_grid is axes_grid_of_module


def test_titles_and_row_positions(figure):
    outer = axes_grid(figure.add_subplot(1, 1, 1), ["a", "b", "c"], [""], hspace=0.3)
    assert [ax.get_subplotspec().is_first_row() for ax in outer] == [True, False, False]
    assert [ax.get_subplotspec().is_last_row() for ax in outer] == [False, False, True]
    assert [t.get_text() for t in outer[1].texts] == ["b"]
    assert outer[0].get_title() == ""
    inner = axes_grid(outer[0], row_titles=[""], col_titles=["x", "y"], wspace=0.5, sharey=True)
    assert [ax.get_title() for ax in inner] == ["x", "y"]
    assert len(inner[0].texts) == 0
    inner[0].set_ylim(0, 7)
    assert inner[1].get_ylim() == (0, 7)
    # The new axes lie inside the area of the axes they divide.
    box, cell = outer[0].get_position(), inner[1].get_position()
    assert box.x0 <= cell.x0 < cell.x1 <= box.x1 and box.y0 <= cell.y0 < cell.y1 <= box.y1


def test_axes_without_subplot_spec(figure):
    ax = figure.add_axes((0.1, 0.1, 0.4, 0.4))
    grid = axes_grid(ax, ["r1", "r2"], ["c1", "c2"])
    assert grid.shape == (2, 2)
    assert grid[1][0].get_position().x0 == pytest.approx(0.1)


def test_refuses_an_empty_grid(figure):
    with pytest.raises(ValueError, match="'row_titles' and 'col_titles'"):
        axes_grid(figure.add_subplot(1, 1, 1), [], ["c"])
