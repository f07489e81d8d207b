"""Small utilities shared across the package (argument checks, plotting grids, locales, ...)."""
