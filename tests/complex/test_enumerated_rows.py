"""Tables along an evenly spaced axis: the generated rows keep what follows the axis."""

from __future__ import annotations

import io
import pathlib
import types

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from scipy.stats import spearmanr

from fabrikon.complex.brandolin import decode_rows, latent_features
from fabrikon.complex.fellwright import DataImputer
from fabrikon.complex.trennick import TindrelDifferenceSynthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata import MetaExtractor
from fabrikon.model.models.enumeration import Enumeration

_SAVED_BEFORE = pathlib.Path(__file__).parent / "data" / "enumerated_before.fabrikon"


def _config() -> VastmereConfig:
    return VastmereConfig(capacity=32, latent_size=4, num_layers=2, batch_size=32, learning_rate=0.01)


def _learned(df: pd.DataFrame, seed: int = 0, steps: int = 300, type_overrides=None) -> VastmereSynthesizer:
    tf.keras.utils.set_random_seed(seed)
    synth = VastmereSynthesizer(MetaExtractor.extract(df), config=_config(), type_overrides=type_overrides)
    synth.learn(df, num_iterations=steps, verbose=0)
    return synth


def _months(rows: int = 144) -> pd.DataFrame:
    noise = np.random.default_rng(1).normal(0.0, 15.0, rows)
    return pd.DataFrame(
        {"month": pd.date_range("2000-01-01", periods=rows, freq="MS"), "value": np.linspace(100, 600, rows) + noise}
    )


def _years(rows: int = 100) -> pd.DataFrame:
    noise = np.random.default_rng(2).normal(0.0, 5.0, rows)
    return pd.DataFrame({"year": np.arange(1900, 1900 + rows), "flow": np.linspace(10.0, 90.0, rows) + noise})


def _rank_correlation(values: pd.Series) -> float:
    return float(spearmanr(np.arange(len(values)), values.to_numpy(dtype=np.float64))[0])


@pytest.mark.parametrize(
    ("frame", "axis", "value", "expected_axis"),
    [
        (_months, "month", "value", lambda n: pd.date_range("2000-01-01", periods=n, freq="MS")),
        (_years, "year", "flow", lambda n: np.arange(1900, 1900 + n)),
    ],
    ids=["month starts", "whole-number years"],
)
def test_a_value_rising_along_the_axis_rises_in_the_generated_rows(frame, axis, value, expected_axis):
    df = frame()
    synth = _learned(df)
    assert isinstance(synth._df_model_shallow[axis], Enumeration)
    for rows in (len(df), 2 * len(df)):
        out = synth.synthesize(rows)
        # One row per step from the same first value, going on past the training axis.
        np.testing.assert_array_equal(out[axis].to_numpy(), np.asarray(expected_axis(rows)))
        assert out.index.equals(pd.RangeIndex(rows))
        # The trend keeps to the training range: a longer axis stretches it.
        assert _rank_correlation(out[value]) > 0.4
        assert out[value].iloc[: rows // 4].mean() < out[value].iloc[-rows // 4 :].mean()


def _two_axes(falling: bool) -> pd.DataFrame:
    rows = 80
    days = pd.date_range("2021-03-01", periods=rows, freq="D")
    noise = np.random.default_rng(3).normal(0.0, 2.0, rows)
    return pd.DataFrame(
        {"id": np.arange(1, rows + 1), "day": days[::-1] if falling else days, "level": np.arange(rows) + noise}
    )


def test_an_id_and_a_date_rising_together_stay_aligned():
    df = _two_axes(falling=False)
    out = _learned(df).synthesize(120)
    np.testing.assert_array_equal(out["id"].to_numpy(), np.arange(1, 121))
    expected = pd.Timestamp("2021-03-01") + pd.to_timedelta(out["id"] - 1, unit="D")
    np.testing.assert_array_equal(out["day"].to_numpy(), expected.to_numpy())
    assert _rank_correlation(out["level"]) > 0.4


def test_a_second_axis_falling_where_the_first_rises_goes_by_its_own_learned_values():
    df = _two_axes(falling=True)
    out = _learned(df).synthesize(80)
    np.testing.assert_array_equal(out["id"].to_numpy(), np.arange(1, 81))
    # Every day of the axis once, placed where its learned value falls: late days on early ids.
    assert sorted(out["day"]) == list(pd.date_range("2021-03-01", periods=80, freq="D"))
    assert _rank_correlation(out["day"].astype("int64")) < -0.4
    assert _rank_correlation(out["level"]) > 0.4


def test_an_override_with_a_falling_step_gives_its_first_value_to_the_smallest_learned_value():
    df = _years()
    meta = MetaExtractor.extract(df)
    override = Enumeration(meta["year"], start=2000, step=-1)
    tf.keras.utils.set_random_seed(0)
    synth = VastmereSynthesizer(meta, config=_config(), type_overrides=[override])
    synth.learn(df, num_iterations=300, verbose=0)
    out = synth.synthesize(100)
    np.testing.assert_array_equal(out["year"].to_numpy(), np.arange(2000, 1900, -1))
    # The earliest learned years come first, and with them the smallest flows.
    assert _rank_correlation(out["flow"]) > 0.4


def test_decoded_points_keep_their_places_and_number_the_axis_by_their_learned_values():
    df = _years()
    synth = _learned(df)
    # Points of the last training years first, then of the first ones.
    chosen = df.iloc[np.r_[90:100, 0:10]]
    out = decode_rows(synth, latent_features(synth, chosen), produce_nans=False)
    assert sorted(out["year"]) == list(range(1900, 1920))
    assert out["year"].iloc[:10].mean() > out["year"].iloc[10:].mean()
    assert out["flow"].iloc[:10].mean() > out["flow"].iloc[10:].mean()


def test_a_saved_model_keeps_the_order_of_its_axes():
    synth = _learned(_two_axes(falling=True))
    stream = io.BytesIO()
    synth.export_model(stream)
    loaded = VastmereSynthesizer.import_model(io.BytesIO(stream.getvalue()))
    assert loaded._enumerated_columns() == ["id", "day"]
    out = loaded.synthesize(80)
    assert _rank_correlation(out["day"].astype("int64")) < -0.4
    assert _rank_correlation(out["level"]) > 0.4


def test_a_model_saved_before_enumerations_were_learned_draws_its_sequences_as_then():
    loaded = VastmereSynthesizer.import_model(str(_SAVED_BEFORE))
    assert loaded._enumerated_columns() == []
    out = loaded.synthesize(50)
    np.testing.assert_array_equal(out["id"].to_numpy(), np.arange(1, 51))
    np.testing.assert_array_equal(out["day"].to_numpy(), pd.date_range("2020-01-01", periods=50).to_numpy())
    assert out["value"].between(-3.0, 13.0).all()


def test_the_imputer_keeps_the_given_values_of_an_enumerated_column():
    df = _two_axes(falling=False)
    imputer = DataImputer(_learned(df, steps=50))
    given = df.copy()
    given.loc[[3, 10], "level"] = np.nan
    given.loc[[5], "id"] = np.nan
    filled = imputer.impute_nans(given)
    assert filled.notna().all().all()
    kept = given["id"].notna()
    np.testing.assert_array_equal(filled.loc[kept, "id"], df.loc[kept, "id"])
    np.testing.assert_array_equal(filled["day"], df["day"])
    mask = pd.DataFrame(False, index=df.index, columns=df.columns)
    mask.loc[[1, 2], ["id", "day", "level"]] = True
    masked = imputer.impute_mask(df, mask)
    pd.testing.assert_frame_equal(masked.loc[:, ["id", "day"]], df.loc[:, ["id", "day"]])
    outliers = imputer.impute_outliers(df, outliers_percentile=0.2)
    pd.testing.assert_series_equal(outliers["id"], df["id"])


class _SortedRows:
    """Stands in for a synthesizer whose rows come sorted along an axis ("step"), each with a row count."""

    _distinct: dict = {}

    def __init__(self) -> None:
        self.frames: list[pd.DataFrame] = []

    def _synthesize(self, num_rows: int, **kwargs) -> pd.DataFrame:
        counts = np.random.default_rng(num_rows).choice([1, 2], size=num_rows)
        self.frames.append(pd.DataFrame({"step": np.arange(num_rows), "count": counts}))
        return self.frames[-1]


def test_linked_difference_rows_are_not_only_the_earliest_steps():
    training = pd.DataFrame({"step": np.arange(100), "count": np.tile([1, 2], 50)})
    transformer = types.SimpleNamespace(
        df=training,
        primary_tindrel_column="step",
        columns_to_diff=["step"],
        tindrel_columns=None,
        df_1_entry_per_group=None,
        df_multi_entry_per_group_diff=training,
        category_column="count",
    )
    synth = TindrelDifferenceSynthesizer(transformer)
    synth.synth_multi_row = stub = _SortedRows()
    synth._rng = np.random.default_rng(0)
    kept = synth._synthesize_difference_rows({1: 5, 2: 5}, {})
    assert len(stub.frames) == 1
    for count, needed in ((1, 10), (2, 15)):
        steps = kept.loc[kept["count"] == count, "step"]
        assert len(steps) == needed and steps.is_monotonic_increasing
        # Rows from all along the axis, not the first rows of that count alone.
        generated = stub.frames[0].loc[lambda frame, c=count: frame["count"] == c, "step"]
        assert steps.max() > generated.iloc[needed - 1]
