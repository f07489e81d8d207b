"""The evaluation tools' random picks come from numpy's process-wide generator: seeding it repeats them.

The sanitizer's final pick of rows, the distribution and classifier plots' row samples
and the time-series assessor's window offsets are the documented exceptions to the rule
that objects own their generator. Each is repeated by ``np.random.seed`` before the
call, and none seeds the generator itself.
"""
# ruff: noqa: NPY002 - the process-wide generator is what is checked

from __future__ import annotations

from collections.abc import Callable

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyClassifier

from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.factory import ModelFactory
from fabrikon.privacy.sanitizer import Sanitizer
from fabrikon.testing.plotting import modelling
from fabrikon.testing.plotting.distributions import categorical_distribution_plot, continuous_distribution_plot
from fabrikon.testing.sorrelind import TindrelAssessor


def _walk(n: int = 300) -> np.ndarray:
    return np.cumsum(np.random.default_rng(5).normal(size=n))


def _scaled_correlation() -> np.ndarray:
    walk = _walk()
    return TindrelAssessor.scaled_correlation(walk, walk[::-1].copy(), window=8, lags=6, num_samples=4)


class _Wrapped:
    """Stands in for a trained synthesizer whose every row is new: a batch of twice the rows asked for."""

    def __init__(self, original: pd.DataFrame):
        self.df_meta = MetaExtractor.extract(original)
        self._df_model = ModelFactory()(self.df_meta)

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        rows = 2 * num_rows
        return pd.DataFrame({"x": np.arange(rows) + 1000.0, "c": np.where(np.arange(rows) % 2, "a", "b")})


def _sanitizer_pick() -> list[float]:
    original = pd.DataFrame({"x": np.arange(50.0), "c": ["a", "b"] * 25})
    # the batch of 40 fresh rows is cut to 20 by a random pick
    return Sanitizer(_Wrapped(original), original).synthesize(20)["x"].tolist()


def _drawn(plot: Callable[[plt.Axes], None]) -> list[float]:
    """The bar heights and the density areas' vertices that ``plot`` draws on a new axes."""
    fig, ax = plt.subplots()
    try:
        plot(ax)
        heights = [patch.get_height() for patch in ax.patches]
        return heights + [float(y) for collection in ax.collections for y in collection.get_paths()[0].vertices[:, 1]]
    finally:
        plt.close(fig)


def _categorical_sample() -> list[float]:
    rng = np.random.default_rng(1)
    orig = pd.Series(rng.choice(list("abcde"), 500), name="c")
    synth = pd.Series(rng.choice(list("abcde"), 400), name="c")
    return _drawn(lambda ax: categorical_distribution_plot(orig, synth, sample_size=60, ax=ax))


def _continuous_sample() -> list[float]:
    rng = np.random.default_rng(2)
    orig = pd.Series(rng.normal(size=500), name="x")
    synth = pd.Series(rng.normal(size=400), name="x")
    return _drawn(lambda ax: continuous_distribution_plot(orig, synth, sample_size=30, ax=ax))


def _classifier_fit_sample(monkeypatch: pytest.MonkeyPatch) -> list[int]:
    seen: list[list[int]] = []

    class Recording:
        def __init__(self, target):
            self.target = target

        def fit(self, data):
            seen.append(data["a"].astype(int).tolist())

        def transform(self, data):
            return data.reset_index(drop=True)

    monkeypatch.setattr(modelling, "ModellingPreprocessor", Recording)
    monkeypatch.setattr(modelling, "_MAX_FIT_ROWS", 30)
    df = pd.DataFrame({"a": np.arange(120, dtype=float), "target": np.arange(120) % 2})
    modelling.plot_metrics_from_df(df.iloc[:60], df.iloc[60:], "target", DummyClassifier(), metrics="confusion_matrix")
    plt.close("all")
    return seen[0]


DRAWS = {
    "scaled_correlation": lambda monkeypatch: _scaled_correlation(),
    "sanitizer pick": lambda monkeypatch: _sanitizer_pick(),
    "categorical plot sample": lambda monkeypatch: _categorical_sample(),
    "continuous plot sample": lambda monkeypatch: _continuous_sample(),
    "classifier plot fitting sample": _classifier_fit_sample,
}


@pytest.fixture
def restore_numpy_state():
    state = np.random.get_state()
    yield
    np.random.set_state(state)


@pytest.mark.parametrize("draw", DRAWS.values(), ids=DRAWS.keys())
def test_seeding_numpy_repeats_the_draw_and_the_draw_seeds_nothing(draw, monkeypatch, restore_numpy_state):
    np.random.seed(11)
    first = draw(monkeypatch)
    np.random.seed(11)
    again = draw(monkeypatch)
    np.testing.assert_allclose(np.asarray(again, dtype=float), np.asarray(first, dtype=float))
    # without a new seed the generator moves on: the call drew from it and did not reseed it
    np.testing.assert_raises(AssertionError, np.testing.assert_allclose, draw(monkeypatch), first)


def test_scaled_correlation_places_its_windows_with_numpy_randint(restore_numpy_state):
    walk = _walk(60)
    x, y = walk, np.sin(np.arange(60) * 0.3)
    window, lags, num_samples = 7, 5, 6
    np.random.seed(4)
    got = TindrelAssessor.scaled_correlation(x, y, window=window, lags=lags, num_samples=num_samples)

    np.random.seed(4)
    start = 60 - lags - window
    offsets = np.array([np.random.randint(0, n, size=num_samples) for n in range(start, start + lags)][::-1])
    expected = [
        np.mean([np.corrcoef(x[o + lag : o + lag + window], y[o : o + window])[0, 1] for o in offsets[lag]])
        for lag in range(lags)
    ]
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)
