"""Latent-space scores: usage tables, the divergence on the grid and the chunked quality curves."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from scipy.stats import norm

from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.insight import latent
from fabrikon.metadata.factory import MetaExtractor

ROWS = 400


def _table(rows: int = ROWS, seed: int = 4) -> pd.DataFrame:
    """Whole numbers, real numbers with gaps, categories, a binary target and dates."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(["red", "green", "blue"], rows, p=[0.5, 0.3, 0.2])
    income = rng.lognormal(3.0, 0.5, rows) * np.where(colour == "red", 2.0, 1.0)
    income[rng.random(rows) < 0.1] = np.nan
    return pd.DataFrame(
        {
            "age": rng.integers(18, 90, rows),
            "income": income,
            "colour": colour,
            "target": (rng.random(rows) < np.where(colour == "red", 0.7, 0.2)).astype(int),
            "joined": (pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, rows), unit="D")).strftime(
                "%Y-%m-%d"
            ),
        }
    )


def _tiny_synthesizer(df: pd.DataFrame) -> VastmereSynthesizer:
    config = VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
    return VastmereSynthesizer(MetaExtractor.extract(df), config=config)


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    return _table()


@pytest.fixture(scope="module")
def trained(table) -> VastmereSynthesizer:
    """A small synthesizer of the table that has learned briefly. Tests must not change it."""
    tf.keras.utils.set_random_seed(3)
    synth = _tiny_synthesizer(table)
    synth.learn(table, num_iterations=100, verbose=0)
    return synth


def _latent_frame(means: list[list[float]], stddevs: list[list[float]]) -> pd.DataFrame:
    m = np.asarray(means, dtype=float)
    s = np.asarray(stddevs, dtype=float)
    columns = {f"m_{d}": m[:, d] for d in range(m.shape[1])} | {f"s_{d}": s[:, d] for d in range(s.shape[1])}
    return pd.DataFrame(columns)


# --- usage -------------------------------------------------------------------------------


def test_usage_table_is_sorted_and_ranked():
    rng = np.random.default_rng(0)
    spreads = [0.5, 0.0, 2.0, 0.05]
    means = rng.normal(size=(200, 4)) * spreads
    df = _latent_frame(means, np.full((200, 4), 0.8))
    usage = latent.latent_dimension_usage(df)
    assert list(usage.columns) == ["dimension", "usage", "rank"]
    assert usage["dimension"].tolist() == [1, 3, 0, 2]  # least used first
    assert usage["rank"].tolist() == [0, 1, 2, 3] and usage.index.tolist() == [0, 1, 2, 3]
    assert usage["dimension"].dtype == np.int64 and usage["rank"].dtype == np.int64
    np.testing.assert_allclose(usage["usage"], np.round(means[:, [1, 3, 0, 2]].std(axis=0, ddof=1), 3))
    assert latent.total_latent_space_usage(df) == round(float(usage["usage"].sum()), 3)

    stddev = latent.latent_dimension_usage(df, usage_type="stddev")
    np.testing.assert_allclose(stddev["usage"], [1.0 - 0.64] * 4)
    assert latent.total_latent_space_usage(df, "stddev") == pytest.approx(1.44)


@pytest.mark.parametrize(
    "means, stddevs, usage_type, want",
    [
        ([[0.3, 1.0]] * 5, [[0.2, 0.9]] * 5, "mean", 0.0),  # means that do not vary
        ([[0.3, 1.0], [1.0, 2.0]], [[1.0, 1.0]] * 2, "stddev", 0.0),  # deviations that stay at 1
        ([[0.3, 1.0]], [[0.2, 0.9]], "mean", math.nan),  # one row has no sample deviation
    ],
)
def test_usage_edge_cases(means, stddevs, usage_type, want):
    total = latent.total_latent_space_usage(_latent_frame(means, stddevs), usage_type)
    assert type(total) is float
    assert (math.isnan(total) and math.isnan(want)) or total == want


@pytest.mark.parametrize(
    "usage_type, error, message",
    [
        ("variance", ValueError, "Argument 'usage_type' must be one of 'mean', 'stddev', got 'variance'"),
        (None, TypeError, r"Argument 'usage_type' has incorrect type \(expected str, got NoneType\)"),
        (b"mean", TypeError, "expected str, got bytes"),
    ],
)
def test_usage_type_is_checked(usage_type, error, message):
    df = _latent_frame([[0.0], [1.0]], [[1.0], [1.0]])
    for function in (latent.latent_dimension_usage, latent.total_latent_space_usage):
        with pytest.raises(error, match=message):
            function(df, usage_type)


def test_density_sums_normal_densities():
    m = np.array([0.0, 1.5, -2.0])
    v = np.array([1.0, 0.25, 4.0])
    assert latent.density(0.7, m, v) == pytest.approx(norm.pdf(0.7, m, np.sqrt(v)).sum(), rel=1e-12)
    assert latent.density(0.0, 0.0, 1.0) == pytest.approx(norm.pdf(0.0), rel=1e-12)


# --- divergence --------------------------------------------------------------------------


def _kl_per_grid_point(df_new: pd.DataFrame, df_orig: pd.DataFrame, dimensions: list[int]) -> float:
    """The divergence as one density call per grid point and side (finite inputs only)."""
    grid = np.arange(-5, 5, 0.02)
    total = 0.0
    for d in dimensions:
        m, v = df_new[f"m_{d}"].to_numpy(), df_new[f"s_{d}"].to_numpy() ** 2
        mo, vo = df_orig[f"m_{d}"].to_numpy(), df_orig[f"s_{d}"].to_numpy() ** 2
        p = np.array([latent.density(x, m, v) for x in grid]) / len(m)
        q = np.array([latent.density(x, mo, vo) for x in grid]) / len(mo)
        total += 0.02 * np.sum(p * np.log(p / q))
    return total


def test_divergence_of_a_table_from_itself_is_zero_and_grows_for_a_part(trained, table):
    df_latent = trained._encode(table)
    assert latent.latent_kl_difference(trained, df_latent, table) == 0.0
    part = table[table["colour"] == "red"]
    score = latent.latent_kl_difference(trained, df_latent, part, num_dims=4)
    assert isinstance(score, np.float64) and score > 0
    # The grid kernel gives what one density call per grid point gives.
    want = _kl_per_grid_point(trained._encode(part), df_latent, [0, 1, 2, 3])
    assert score == pytest.approx(want, rel=1e-7)


def test_divergence_dimensions(trained, table):
    df_latent = trained._encode(table)
    part = table.iloc[:60]
    order = latent.latent_dimension_usage(df_latent)["dimension"].tolist()  # least used first
    per_dim = {d: _kl_per_grid_point(trained._encode(part), df_latent, [d]) for d in order}
    cases = {0: order, 4: order, 10: order, 1: order[-1:], 2: order[-2:], -1: order[1:]}
    for num_dims, dims in cases.items():
        got = latent.latent_kl_difference(trained, df_latent, part, num_dims=num_dims)
        assert got == pytest.approx(sum(per_dim[d] for d in dims), rel=1e-7), num_dims
    with pytest.raises(TypeError, match="Argument 'num_dims' has incorrect type"):
        latent.latent_kl_difference(trained, df_latent, part, num_dims=True)


def test_divergence_is_finite_where_a_density_vanishes(trained, table):
    # Reference rows with tiny deviations at one end of the grid: their density underflows
    # to 0 over most of the grid, where the new rows' density does not (an infinite term
    # before), and the new rows' own narrow codes leave grid points where p is 0 (0 ln 0).
    far = _latent_frame([[4.9] * 4] * 20, [[1e-3] * 4] * 20)
    score = latent.latent_kl_difference(trained, far, table.iloc[:50], num_dims=0)
    assert np.isfinite(score) and score > 0
    near = _latent_frame([[0.0] * 4] * 20, [[1.0] * 4] * 20)
    assert latent.latent_kl_difference(trained, near, table.iloc[:50], num_dims=0) < score
    narrow = _latent_frame([[-4.9] * 4] * 3, [[1e-3] * 4] * 3)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(trained, "_encode", lambda *args, **kwargs: narrow)
        assert np.isfinite(latent.latent_kl_difference(trained, near, table.iloc[:3], num_dims=0))
    # A deviation of exactly 0 has no density; it is floored instead of failing.
    point = _latent_frame([[0.5] * 4] * 3, [[0.0] * 4] * 3)
    assert np.isfinite(latent.latent_kl_difference(trained, point, table.iloc[:50], num_dims=0))


def test_divergence_refuses_empty_frames(trained, table):
    df_latent = trained._encode(table.iloc[:10])
    with pytest.raises(ValueError, match="Argument 'new_data' must hold at least one row, got 0 rows"):
        latent.latent_kl_difference(trained, df_latent, table.iloc[:0])
    with pytest.raises(ValueError, match="Argument 'df_latent_orig' must hold at least one row"):
        latent.latent_kl_difference(trained, df_latent.iloc[:0], table)
    with pytest.raises(TypeError, match="Argument 'synth' has incorrect type"):
        latent.latent_kl_difference("synth", df_latent, table)


# --- learning and encoding ---------------------------------------------------------------


class _QuickLearning:
    """Stands in for a synthesizer's ``learn``: records each call, then learns a few steps only."""

    def __init__(self, synth: VastmereSynthesizer) -> None:
        self.learn = synth.learn
        self.calls: list[dict] = []

    def __call__(self, df_train, num_iterations, **kwargs):
        self.calls.append(dict(rows=len(df_train), num_iterations=num_iterations, **kwargs))
        return self.learn(df_train=df_train, num_iterations=50, verbose=0)


def test_get_latent_space_learns_and_encodes(table, monkeypatch):
    tf.keras.utils.set_random_seed(1)
    calls = []
    learn = VastmereSynthesizer.learn

    def quick(self, df_train, num_iterations=None, **kwargs):
        calls.append(num_iterations)
        return learn(self, df_train, num_iterations=50, verbose=0)

    monkeypatch.setattr(VastmereSynthesizer, "learn", quick)
    df_latent = latent.get_latent_space(table.iloc[:100])
    assert calls == [5000]
    assert len(df_latent) == 100 and df_latent.index.tolist() == list(range(100))
    k = df_latent.shape[1] // 2
    assert list(df_latent.columns) == [f"m_{i}" for i in range(k)] + [f"s_{i}" for i in range(k)]


# The table's first rows: up to 3 rows no column reaches the engine (every column is
# constant or sampled directly), from 4 rows the binary target does, from 10 most columns.
@pytest.mark.parametrize("rows", [1, 2, 3, 4, 10])
def test_get_latent_space_of_a_few_rows(table, monkeypatch, rows):
    tf.keras.utils.set_random_seed(1)
    learn = VastmereSynthesizer.learn
    monkeypatch.setattr(
        VastmereSynthesizer, "learn", lambda self, df_train, num_iterations=None: learn(self, df_train, 20, verbose=0)
    )
    df = table.iloc[:rows]
    df_latent = latent.get_latent_space(df)
    assert df_latent.shape[0] == rows and df_latent.index.tolist() == list(range(rows))
    assert np.isfinite(df_latent.to_numpy()).all()
    # rows of which the engine sees nothing share one code; rows it sees apart get codes apart
    assert (df_latent.nunique() == 1).all() == (rows <= 3)


def test_get_data_quality_learns_new_rows_and_scores_all(table, monkeypatch):
    tf.keras.utils.set_random_seed(2)
    synth = _tiny_synthesizer(table)
    quick = _QuickLearning(synth)
    monkeypatch.setattr(synth, "learn", quick)
    old, new = table.iloc[:150], table.iloc[150:250]
    score = latent.get_data_quality(synth, old, new, callbacks=[])
    assert quick.calls == [dict(rows=100, num_iterations=None, callbacks=[])]
    assert score == latent.total_latent_space_usage(synth._encode(pd.concat([old, new])))
    assert latent.get_data_quality(synth, None, new) == latent.total_latent_space_usage(synth._encode(new))
    with pytest.raises(TypeError, match="num_iterations"):
        latent.get_data_quality(synth, old, new, num_iterations=10)
    assert len(quick.calls) == 2  # the colliding call never reached learn


# --- quality by chunk --------------------------------------------------------------------


def test_quality_by_chunk_on_a_learned_synthesizer(trained, table):
    # A synthesizer trained briefly on 400 rows of mixed columns: four finite scores.
    before = trained._encode(table.iloc[:20])
    reports = []
    quality = latent.dataset_quality_by_chunk(table, 4, trained, reports.append)
    assert quality.index.name == "num_rows" and quality.index.dtype == np.int64
    assert quality.index.tolist() == [100, 200, 300, 400]
    assert list(quality.columns) == ["quality"] and quality["quality"].dtype == np.float64
    assert np.isfinite(quality["quality"]).all()
    assert quality["quality"].iloc[-1] == 0.0  # all rows against all rows
    assert reports == [0, 50, 62, 75, 87, 100]
    pd.testing.assert_frame_equal(trained._encode(table.iloc[:20]), before)  # only encoded, not trained

    remainder = latent.dataset_quality_by_chunk(table.iloc[:10], 3, trained)
    assert remainder.index.tolist() == [3, 6, 9]  # the tenth row is left out
    assert latent.dataset_quality_by_chunk(table.iloc[:7], 1, trained).index.tolist() == [7]


def test_quality_by_chunk_old_learns_each_chunk(table, monkeypatch):
    tf.keras.utils.set_random_seed(6)
    synth = _tiny_synthesizer(table)
    quick = _QuickLearning(synth)
    monkeypatch.setattr(synth, "learn", quick)
    reports = []
    quality = latent.dataset_quality_by_chunk_old(table.iloc[:100], 3, synth, reports.append)
    assert [call["rows"] for call in quick.calls] == [33, 33, 33]
    assert all(call["num_iterations"] is None for call in quick.calls)
    assert reports == [0, 5, 33, 66, 100]
    assert quality.index.tolist() == [33, 66, 99] and quality.index.name == "num_rows"
    usage = latent.latent_dimension_usage(synth._encode(table.iloc[:99]))["usage"]
    assert quality["quality"].iloc[-1] == pytest.approx(usage[usage > 0.1].sum())


@pytest.mark.parametrize("function", [latent.dataset_quality_by_chunk, latent.dataset_quality_by_chunk_old])
@pytest.mark.parametrize(
    "n, error, message",
    [
        (0, ValueError, r"Argument 'n' must lie between 1 and the number of rows of 'df' \(12\), got 0"),
        (-2, ValueError, "got -2"),
        (13, ValueError, "got 13"),
        (True, TypeError, r"Argument 'n' has incorrect type \(expected int, got bool\)"),
        (2.0, TypeError, "expected int, got float"),
        (None, TypeError, "expected int, got NoneType"),
    ],
)
def test_chunk_count_is_checked_before_anything_runs(function, n, error, message, table, monkeypatch):
    monkeypatch.setattr(VastmereSynthesizer, "learn", lambda *args, **kwargs: pytest.fail("learned"))
    reports = []
    with pytest.raises(error, match=message):
        function(table.iloc[:12], n, None, reports.append)
    assert reports == []
