"""The time-series assessor: a time-series synthesizer's output against the original panel.

``TindrelAssessor`` shows the series of chosen entities, original beside synthetic, and
grids of lagged correlations between every ordered pair of entities (autocorrelations on
the diagonal), original stems beside synthetic ones. The windowed lagged correlation
runs in the native core (``fabrikon._native.lagged_correlation``).

Importing this module applies the shared plotting style (``set_plotting_style``), which
changes matplotlib's process-wide settings.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib.axes import Axes

from fabrikon import _native
from fabrikon.model import ContinuousModel, DiscreteModel
from fabrikon.testing import Assessor
from fabrikon.testing.plotting import set_plotting_style
from fabrikon.testing.plotting.distributions import _common_numpy_dtypes
from fabrikon.testing.plotting.series import plot_multi_index_dataframes
from fabrikon.util.plotting import axes_grid
from fabrikon.util.typecheck import typechecked

if TYPE_CHECKING:
    from fabrikon.metadata.cressworth import DataFrameMeta

__all__ = ["TindrelAssessor", "COLOR_SYNTH", "COLOR_ORIG"]

set_plotting_style()

COLOR_SYNTH = "#ff515e"
COLOR_ORIG = "#3a327b"


class TindrelAssessor(Assessor):
    """Compares the panel a time-series synthesizer produced with the original panel.

    Args:
        synth: The synthesizer that produced ``df_synth``: its ``id_idx`` and ``time_idx``
            name the entity and time columns, its ``df_meta`` describes the panel and its
            ``df_model_sorrelind`` holds the models of the series columns. The meta gets
            its ``id_index`` and ``time_index`` set to those columns (it stays shared).
        df_orig: The original panel, id and time as ordinary columns, with every column of ``df_synth``.
        df_synth: The synthetic panel, laid out the same way.
        identifiers: The entities to show, in order; None takes the entities of both
            panels, in their order in the original.

    Both panels are cast to one plain dtype map built from both of them and indexed by
    (id, time) in private copies; the caller's frames are not changed.

    Raises:
        TypeError: ``identifiers`` is not a list or None.
        ValueError: a column has an extension dtype the plots cannot map.
        KeyError: the original lacks a column of the synthetic panel, or either lacks the id or time column.
    """

    @typechecked
    def __init__(
        self, synth: Any, df_orig: pd.DataFrame, df_synth: pd.DataFrame, identifiers: list | None = None
    ) -> None:
        self.id_idx = synth.id_idx
        self.time_idx = synth.time_idx
        df_meta: DataFrameMeta = synth.df_meta
        df_meta.id_index = synth.id_idx
        df_meta.time_index = synth.time_idx
        self.df_meta = df_meta

        dtypes = _common_numpy_dtypes(df_orig, df_synth)
        self.df_orig = df_meta.set_indices(df_orig.astype(dtypes).copy())
        self.df_synth = df_meta.set_indices(df_synth.astype(dtypes).copy())

        models = synth.df_model_sorrelind.children
        self.categorical = [model.name for model in models if isinstance(model, DiscreteModel)]
        self.continuous = [model.name for model in models if isinstance(model, ContinuousModel)]

        if identifiers is None:
            # The entities of both panels, in the original's order, so the plots are the same on every run.
            in_synth = set(pd.unique(df_synth[self.id_idx]))
            identifiers = [value for value in pd.unique(df_orig[self.id_idx]) if value in in_synth]
        self.identifiers = pd.Index(identifiers, name=self.id_idx)

        super().__init__(df_meta=df_meta)

    @staticmethod
    def plot_series(y: pd.Series, x: pd.Series | None = None, ax: Axes | None = None, **kwargs: Any) -> None:
        """Draw ``y`` as a line over ``x`` (positions 0, 1, ... when None), values that do not parse left out.

        Tick labels are turned by 45 degrees in 5-point type. Nothing is drawn for fewer
        than two values. ``kwargs`` go to the axes' ``plot``.
        """
        if not ax:
            ax = plt.gca()
        x = np.arange(0, len(y), 1) if x is None else x.values
        y = pd.to_numeric(y, errors="coerce")
        if len(y) > 1:
            ax.plot(x, y.values, **kwargs)
            ax.set_xticks(ax.get_xticks(), ax.get_xticklabels(), rotation=45, fontsize=5, ha="right")

    @staticmethod
    @typechecked
    def scaled_correlation(x: Any, y: Any, window: int = 20, lags: int = 100, num_samples: int = 50) -> np.ndarray:
        """Lagged Pearson correlation of two series, averaged over randomly placed windows.

        For every lag l below the smaller of ``lags`` and N - ``window`` - 1, the mean over
        ``num_samples`` windows of the correlation of ``x[o + l : o + l + window]`` with
        ``y[o : o + window]``, each offset o drawn uniformly from [0, N - ``window`` - 1 - l)
        with numpy's process-wide generator (``np.random.randint``), which the package never
        seeds: two calls give different estimates unless the caller seeds it
        (``np.random.seed``) with the same seed before each. Series of
        different lengths are first cut to the shorter length N. Windows where either
        stretch is constant give no value; a lag without any value is NaN.

        Args:
            x: The series shifted by the lag (one-dimensional, numeric).
            y: The other series.
            window: The length of the stretches, at least 1.
            lags: The number of lags asked for.
            num_samples: The number of windows per lag.

        Returns:
            A float array of one mean correlation per lag, empty when N <= ``window`` + 1.

        Raises:
            TypeError: ``window``, ``lags`` or ``num_samples`` is not an int.
            ValueError: ``window`` is below 1 or ``num_samples`` negative.
        """
        if window < 1:
            raise ValueError("Argument 'window' must be at least 1, got %d" % window)
        if num_samples < 0:
            raise ValueError("Argument 'num_samples' must not be negative, got %d" % num_samples)
        x = np.asarray(x, dtype=np.float64).ravel()
        y = np.asarray(y, dtype=np.float64).ravel()
        n = min(x.size, y.size)
        x, y = x[:n], y[:n]
        num_lags = min(lags, n - window - 1)
        if num_lags < 1:
            return np.empty(0)
        smallest_num_windows = n - num_lags - window
        window_offsets = np.array(
            [
                # Drawn from numpy's process-wide generator (the exception to the rule that
                # objects own their generator): seeding it with np.random.seed before a call
                # repeats the estimate. Nothing in the package seeds it.
                np.random.randint(0, high, size=num_samples)  # noqa: NPY002 - the process-wide generator, as above
                for high in range(smallest_num_windows, smallest_num_windows + num_lags)
            ][::-1],
            dtype=np.int64,
        ).reshape(num_lags, num_samples)
        correlations = _native.lagged_correlation(
            np.ascontiguousarray(x), np.ascontiguousarray(y), window_offsets, window
        )
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a lag without any value is NaN
            return np.nanmean(correlations, axis=0)

    @typechecked
    def show_series(self, columns: list | None = None, figsize: tuple | None = None) -> None:
        """Draw the chosen columns of every shown entity, original and synthetic on the same panels, and show them.

        Args:
            columns: The columns to draw; None draws all.
            figsize: (width, height) of a new figure in inches; None lets the panel plot size it.

        Raises:
            TypeError: ``columns`` is not a list or None.
        """
        ax = None
        if figsize is not None:
            _, ax = plt.subplots(figsize=figsize)
        plot_multi_index_dataframes(
            (self.df_orig.reset_index(), self.df_synth.reset_index()),
            self.df_meta,
            columns_to_plot=columns,
            categories_to_group_plots=self.identifiers.to_list(),
            ax=ax,
        )

    def _entity_series(self, df: pd.DataFrame, identifier: Any, column: Any) -> np.ndarray:
        """The column's values of one entity in time order, gaps filled forward, then backward."""
        sr = df.loc[pd.IndexSlice[identifier, :], column]
        return sr.ffill().bfill().values

    @typechecked
    def show_auto_associations(
        self, columns: list | None = None, max_diff: int = 30, window: int = 5, num_samples: int = 50
    ) -> None:
        """Draw, per continuous column, a grid of lagged-correlation stems for every ordered pair of shown entities.

        Cell [i][j] shows ``scaled_correlation`` of entity i's series with entity j's for
        lags 0 to ``max_diff`` - 1: the original's stems at each lag, the synthetic's 0.2
        to the right. Each column gets an 8-inch band of a 20-inch wide figure titled
        "Autocorrelation", which stays open.

        Args:
            columns: Continuous columns to show; None or empty shows all.
            max_diff: The number of lags.
            window: The length of the correlated stretches.
            num_samples: The number of windows per lag.

        Raises:
            TypeError: an argument has the wrong type.
            ValueError: a column is not a continuous one, or there is no column to show.
        """
        if not columns:
            columns = self.continuous
        for column in columns:
            if column not in self.continuous:
                raise ValueError("The provided column '" + str(column) + "' is not a continuous column.")
        if not columns:
            raise ValueError("There is no continuous column to show")

        n = len(columns)
        h = 8 * n + 3
        fig = plt.figure(figsize=(20, h))
        grid = fig.add_gridspec(
            nrows=n, ncols=1, left=0.05, right=0.95, bottom=1 / h, top=(h - 2) / h, wspace=0, hspace=0.2
        )
        titles = [str(identifier) for identifier in self.identifiers]
        lags = np.array(range(max_diff))
        for column, cell in zip(columns, grid):
            ax = fig.add_subplot(cell)
            ax.set_title(column, fontsize=16, pad=32)
            ax.set_axis_off()
            if len(self.identifiers) == 0:
                continue
            axes = axes_grid(ax, titles, titles, wspace=0.0, hspace=0.0)
            if len(self.identifiers) == 1:  # a grid of one row comes back indexed by column only
                axes = [axes]
            for i, id_a in enumerate(self.identifiers):
                for j, id_b in enumerate(self.identifiers):
                    axis = axes[i][j]
                    corr_orig, corr_synth = (
                        self.scaled_correlation(
                            self._entity_series(df, id_a, column),
                            self._entity_series(df, id_b, column),
                            window=window,
                            lags=max_diff,
                            num_samples=num_samples,
                        )
                        for df in (self.df_orig, self.df_synth)
                    )
                    max_length = min(len(corr_orig), max_diff)
                    if max_length:
                        axis.stem(lags[:max_length], corr_orig[:max_length], linefmt="C0-")
                    max_length = min(len(corr_synth), max_diff)
                    if max_length:
                        axis.stem(lags[:max_length] + 0.2, corr_synth[:max_length], linefmt="C1:")
                    axis.label_outer()
        plt.suptitle("Autocorrelation", fontweight="bold", fontsize=24)
