"""The data imputer: only the asked cells change, the caller's frame stays as it was, progress is reported."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.fellwright import DataImputer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.models import Histogram


def _cells_equal(a: pd.DataFrame, b: pd.DataFrame) -> np.ndarray:
    """Cell by cell: equal values, or missing in both."""
    missing = object()
    left = a.astype(object).where(a.notna(), missing).to_numpy()
    right = b.astype(object).where(b.notna(), missing).to_numpy()
    return left == right


@pytest.fixture
def spy(trained, monkeypatch):
    """Records the rows handed to the reconstruction."""
    calls = []
    reconstruct = trained._encode_deterministic

    def recording(df_encode, produce_nans=False):
        calls.append(df_encode.index.tolist())
        return reconstruct(df_encode, produce_nans=produce_nans)

    monkeypatch.setattr(trained, "_encode_deterministic", recording)
    return calls


def test_impute_nans_fills_every_gap_and_nothing_else(trained, scenario_frame, spy):
    rng = np.random.default_rng(4)
    blanked = scenario_frame.mask(rng.random(scenario_frame.shape) < 0.1)
    before = blanked.copy()
    progress = []

    filled = DataImputer(trained).impute_nans(blanked, progress_callback=progress.append)

    assert filled.notna().all().all()
    present = blanked.notna().to_numpy()
    assert _cells_equal(filled, blanked)[present].all()
    assert filled["count"].dtype == "Int64" and filled["stamp"].dtype == scenario_frame["stamp"].dtype
    pd.testing.assert_frame_equal(blanked, before)
    # One reconstruction, of the rows with a gap only.
    assert spy == [blanked.index[blanked.isna().any(axis=1)].tolist()]
    assert progress == [0, 60, 64, 68, 73, 77, 82, 86, 91, 95, 100]


def test_impute_mask_writes_only_the_masked_cells(trained, scenario_frame, spy):
    df = scenario_frame.iloc[:6].set_axis([5, 5, 3, 8, 8, 1])  # repeated row labels
    mask = pd.DataFrame(False, index=df.index, columns=df.columns)
    mask.iloc[1, 0] = mask.iloc[1, 3] = mask.iloc[4, 1] = True

    imputer = DataImputer(trained)
    out = imputer.impute_mask(df, mask.loc[:, list(reversed(df.columns))], produce_nans=False)

    expected = trained._encode_deterministic(df.iloc[[1, 4]])
    unchanged = _cells_equal(out, df)
    assert unchanged[~mask.to_numpy()].all()
    assert out.iloc[1, 0] == expected.iloc[0, 0] and out.iloc[1, 3] == expected.iloc[0, 3]
    assert out.iloc[4, 1] == expected.iloc[1, 1]
    assert out.dtypes.equals(df.dtypes)
    assert spy[0] == [5, 8]

    same = imputer.impute_mask(df, mask, inplace=True)
    assert same is df


def test_a_mask_without_cells_returns_a_copy_and_reports_100(trained, scenario_frame, spy):
    df = scenario_frame.iloc[:5]
    progress = []
    out = DataImputer(trained).impute_mask(df, df.isna() & False, progress_callback=progress.append)
    assert out is not df and out.equals(df)
    assert progress == [100] and spy == []


@pytest.mark.parametrize(
    ("make_mask", "text"),
    [
        (lambda df: df.isna().iloc[:-1], "must have same size, given df.size=45 and mask.size=36"),
        (lambda df: pd.DataFrame(np.zeros((9, 5), dtype=bool)), r"same shape, given df.shape=\(5, 9\)"),
        (lambda df: df.isna().rename(columns={"flag": "other"}), "column labels of the dataframe"),
        (lambda df: df.isna().set_axis(range(10, 15)), "row labels of the dataframe"),
    ],
    ids=["size", "shape", "columns", "rows"],
)
def test_masks_that_do_not_match_the_frame_are_refused(trained, scenario_frame, make_mask, text):
    df = scenario_frame.iloc[:5].copy()
    before = df.copy()
    with pytest.raises(ValueError, match=text):
        DataImputer(trained).impute_mask(df, make_mask(df), inplace=True)
    pd.testing.assert_frame_equal(df, before)


def test_impute_outliers_replaces_values_outside_the_band(trained, scenario_frame, spy):
    df = scenario_frame.copy()
    df.loc[3, "count"] = 500  # far out, in an integer column that also holds missing values
    before = df.copy()

    out = DataImputer(trained).impute_outliers(df)

    numbers = df["amount"].to_numpy()
    low, high = np.percentile(numbers, [2.5, 97.5])
    outside = (numbers < low) | (numbers > high)
    assert outside.sum() > 0
    changed = ~_cells_equal(out, df)
    assert not changed[:, ~df.columns.isin(["count", "amount"])].any()
    assert not changed[~outside, df.columns.get_loc("amount")].any()
    assert out.loc[3, "count"] < 100
    assert out["count"].dtype == "Int64" and out["count"].isna().sum() == df["count"].isna().sum()
    pd.testing.assert_frame_equal(df, before)
    assert len(spy) == 1


def test_impute_outliers_with_no_band_and_impute_nans_without_gaps_change_nothing(trained, scenario_frame, caplog):
    df = scenario_frame.iloc[:50].dropna()
    imputer = DataImputer(trained)
    progress = []
    assert imputer.impute_outliers(df, 0.0, progress_callback=progress.append).equals(df)
    assert progress == [0, 100]

    progress.clear()
    with caplog.at_level(logging.WARNING, logger="fabrikon.complex.fellwright"):
        out = imputer.impute_nans(df, progress_callback=progress.append)
    assert out.equals(df) and out is not df and progress == [0]
    assert "Given df doesn't contain NaNs. Returning it as it is." in caplog.messages

    with pytest.raises(TypeError, match="'outliers_percentile'"):
        imputer.impute_outliers(df, "5%")


def test_learning_and_losses_are_forwarded(trained, scenario_frame):
    class Recorder:
        _global_step = object()

        def __init__(self):
            self.calls = []

        def learn(self, **keywords):
            self.calls.append(keywords)
            return "ignored"

    recorder = Recorder()
    imputer = DataImputer(recorder)
    assert imputer._global_step is Recorder._global_step
    assert imputer.fit(scenario_frame, num_iterations=5, verbose=0) is None
    assert recorder.calls == [{"num_iterations": 5, "df_train": scenario_frame, "callbacks": None, "verbose": 0}]
    with pytest.raises(TypeError):
        imputer.learn(scenario_frame)
    with pytest.raises(TypeError, match="'num_iterations'"):
        imputer.learn(scenario_frame, num_iterations=5.0)

    real = DataImputer(trained)
    assert repr(real) == f"DataImputer(synthesizer={trained})"
    with pytest.raises(NotImplementedError):
        real._get_values()
    assert real._get_losses() == {}


def test_a_table_of_which_no_column_reaches_the_engine_is_imputed_from_its_column_models():
    # Three rows: every column is sampled directly or constant, so the engine learns nothing.
    df = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", "y", None], "c": [5, 5, 5]})
    synth = VastmereSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, num_iterations=2, verbose=0)
    imputed = DataImputer(synth).impute_nans(df)
    assert imputed.notna().all().all() and imputed["c"].tolist() == [5, 5, 5]
    assert imputed.loc[[0, 2], "a"].tolist() == [1.0, 3.0] and imputed.loc[[0, 1], "b"].tolist() == ["x", "y"]
    assert set(imputed["a"]) <= {1.0, 3.0} and set(imputed["b"]) <= {"x", "y"}


def test_impute_outliers_leaves_the_columns_the_synthesizer_samples_directly(tiny_config):
    # A row number and a code of many categories are sampled directly (the shallow side): the
    # reconstruction gives their values back as they are, so they must not be clipped either.
    tf.keras.utils.set_random_seed(3)
    rng = np.random.default_rng(8)
    n = 153
    codes = np.array([101, 419, 1250, 2210, 3307, 4410, 5150, 6001, 7077, 8123, 8800, 9100, 9400, 9757, 9901])
    amount = rng.normal(10.0, 1.0, n)
    amount[[5, 70, 140]] = [40.0, -25.0, 55.0]
    rare_ends = np.r_[1.0, np.full(13, 8.0), 1.0]
    code = rng.choice(codes, n, p=rare_ends / rare_ends.sum())
    df = pd.DataFrame({"row": np.arange(1, n + 1), "code": code, "amount": amount})
    meta = MetaExtractor.extract(df)
    synth = VastmereSynthesizer(meta, config=tiny_config(), type_overrides=[Histogram(meta["code"])])
    assert set(synth._df_model_shallow) == {"row", "code"}
    synth.learn(df, num_iterations=50, verbose=0)

    out = DataImputer(synth).impute_outliers(df)

    pd.testing.assert_series_equal(out["row"], df["row"])
    pd.testing.assert_series_equal(out["code"], df["code"])
    low, high = np.percentile(df["amount"], [2.5, 97.5])
    outside = ((df["amount"] < low) | (df["amount"] > high)).to_numpy()
    assert outside.sum() >= 3
    assert (out["amount"][~outside] == df["amount"][~outside]).all()
    assert (out["amount"][outside] != df["amount"][outside]).all()
