"""Small utilities shared across the package (argument checks, plotting grids, locales, ...)."""

from fabrikon.util.plotting import axes_grid

__all__ = ["axes_grid"]
