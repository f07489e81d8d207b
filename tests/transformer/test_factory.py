"""A whole table through the factory's transformer: numeric model inputs going in, the original table coming back."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.config import MetaTransformerConfig
from fabrikon.metadata import MetaExtractor
from fabrikon.model.factory import ModelFactory
from fabrikon.model.models.person import GenderModel
from fabrikon.transformer.base import Transformer
from fabrikon.transformer.child.skelmond import DropColumnTransformer, DropConstantColumnTransformer
from fabrikon.transformer.factory import TransformerFactory
from fabrikon.transformer.tressaly import DataFrameTransformer
from saved_forms import assert_plain_form

N = 40


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    rng = np.random.default_rng(7)
    hours = np.sort(rng.choice(np.arange(5000), N, replace=False))
    df = pd.DataFrame(
        {
            "int": rng.integers(0, 1000, N),
            "int_nan": pd.array(rng.integers(0, 500, N), dtype="Int64"),
            "float": rng.normal(100.0, 10.0, N),
            "bool": rng.random(N) < 0.5,
            "boolish": rng.choice(["True", "False"], N),
            "day": (pd.Timestamp("2020-01-01") + pd.to_timedelta(hours // 2, unit="D")).strftime("%Y-%m-%d"),
            "minute": (pd.Timestamp("2021-05-01 08:30") + pd.to_timedelta(hours * 61, unit="min")).strftime(
                "%d/%m/%Y %H:%M"
            ),
            "zoned": pd.Timestamp("2022-03-01", tz="Europe/Amsterdam") + pd.to_timedelta(hours * 977, unit="s"),
            "delta": pd.to_timedelta(rng.integers(0, 10**5, N), unit="s"),
            "category": rng.choice(["red", "green", "blue"], N),
            "title": rng.choice(["Mr", "Ms", "Mx", "Dr", None], N),
            "constant": "same",
            "code": [f"AB-{i:03d}-{rng.integers(10, 99)}" for i in rng.permutation(N)],
        }
    )
    df.loc[[1, 5], "int_nan"] = pd.NA
    df.loc[3, "float"] = np.nan
    df.loc[4, "day"] = np.nan
    df.loc[6, "zoned"] = pd.NaT
    return df


@pytest.fixture(scope="module")
def df_model(table):
    df_model = ModelFactory()(MetaExtractor.extract(table))
    df_model["title"] = GenderModel(df_model.meta["title"])
    return df_model


def assert_same_table(back: pd.DataFrame, df: pd.DataFrame) -> None:
    # The dropped column stays dropped; the constant column comes back as the last column.
    assert list(back.columns) == [c for c in df.columns if c not in ("code", "constant")] + ["constant"]
    for name in back.columns:
        got, want = back[name], df[name]
        if name == "title":  # the gender column comes back as its keys
            want = want.map({"Mr": "M", "Ms": "F", "Mx": "NB", "Dr": "A"})
        assert got.dtype == want.dtype, name
        present = want.notna()
        assert got.isna().tolist() == (~present).tolist(), name
        if name == "float":
            np.testing.assert_allclose(got[present].to_numpy(), want[present].to_numpy(), rtol=1e-6)
        else:
            assert got[present].tolist() == want[present].tolist(), name


@pytest.mark.parametrize("max_workers", [None, 3])
def test_table_round_trip_through_model_inputs(table, df_model, max_workers):
    t = DataFrameTransformer.from_meta(df_model)
    kinds = {name: type(child) for name, child in zip(df_model, t.transformers)}
    assert kinds["code"] is DropColumnTransformer and kinds["constant"] is DropConstantColumnTransformer

    original = table.copy()
    t.fit(table)
    out = t.transform(table, max_workers=max_workers)[t.out_columns]
    pd.testing.assert_frame_equal(table, original)
    # Model inputs: scaled float32 numbers and int64 codes, nothing missing.
    assert set(map(str, out.dtypes)) == {"float32", "int64"} and not out.isna().any().any()
    assert {"int_nan_nan", "float_nan", "day_nan", "zoned_nan", "day_hour", "minute_month"} <= set(out.columns)
    assert "constant" not in out and "code" not in out
    assert sorted(out["title"].unique()) == [0, 1, 2, 3, 4]  # gender keys F, M, NB, A; 0 for missing

    assert_same_table(t.inverse_transform(out, max_workers=max_workers), table)

    saved = t.to_dict()
    assert_plain_form(saved)
    rebuilt = Transformer.from_dict(saved)
    out_again = rebuilt.transform(table)[rebuilt.out_columns]
    pd.testing.assert_frame_equal(out_again, out)
    assert_same_table(rebuilt.inverse_transform(out_again), table)


def test_missing_values_are_produced_only_when_asked(table, df_model):
    config = MetaTransformerConfig(continuous_only_dates=True, quantile=True)
    t = DataFrameTransformer.from_meta(df_model, config=config)
    out = t.fit(table).transform(table)[t.out_columns]
    assert "day_hour" not in out
    back = t.inverse_transform(out, produce_nans=False)
    assert back[["int_nan", "float", "day", "zoned"]].notna().all().all()
    assert t.inverse_transform(out)["int_nan"].isna().sum() == 2


def test_durations_of_few_values_are_coded_as_their_categories():
    steps = pd.to_timedelta([31, 28, 31, 30, 31, 30, None, 31] * 5, unit="D")
    df = pd.DataFrame({"step": steps})
    df_model = ModelFactory()(MetaExtractor.extract(df))
    assert type(df_model["step"]).__name__ == "Histogram"
    t = DataFrameTransformer.from_meta(df_model).fit(df)
    out = t.transform(df)[t.out_columns]
    # Code 0 is a missing value: only the missing step gets it.
    assert ((out["step"] == 0) == df["step"].isna()).all()
    back = t.inverse_transform(out)
    assert back["step"].dtype == df["step"].dtype and back["step"].equals(df["step"])


def test_models_the_factory_cannot_transform_are_named():
    class Odd:
        name = "odd"

    with pytest.raises(TypeError, match="'odd'.*neither a continuous nor a discrete model"):
        TransformerFactory()._column_transformer("odd", Odd())
