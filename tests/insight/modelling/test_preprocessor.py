"""The modelling preprocessor: label and one-hot rules, canonical categories, scaling, imputing, lifecycle."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import LabelEncoder, OneHotEncoder, StandardScaler

from fabrikon.insight.modelling import ModellingPreprocessor
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.factory import ModelFactory


def _model(df: pd.DataFrame):
    return ModelFactory()(MetaExtractor.extract(df))


@pytest.fixture
def people() -> pd.DataFrame:
    rng = np.random.default_rng(8)
    rows = 120
    colour = rng.choice(["blue", "green", "red"], rows)
    return pd.DataFrame(
        {
            "height": rng.normal(170.0, 10.0, rows),
            "colour": colour,
            "bought": (rng.random(rows) < 0.4).astype(int),
            "weight": np.where(rng.random(rows) < 0.1, np.nan, rng.normal(70.0, 8.0, rows)),
        },
        index=rng.permutation(np.arange(1000, 1000 + rows)),
    )


def test_encodes_categories_then_numbers(people):
    pre = ModellingPreprocessor(target="bought")
    out = pre.fit_transform(people)
    assert list(out.columns) == ["colour_green", "colour_red", "bought", "height", "weight"]
    assert list(pre.processed_columns) == list(out.columns)
    assert out.index.tolist() == list(range(len(people)))
    np.testing.assert_array_equal(out["colour_green"], (people["colour"] == "green").to_numpy())
    np.testing.assert_array_equal(out["bought"], people["bought"].to_numpy())  # labels of "0" and "1"
    assert out["height"].mean() == pytest.approx(0.0, abs=1e-9) and out["height"].std(ddof=0) == pytest.approx(1.0)
    assert not out.isna().any().any()  # the gaps of weight are imputed
    kinds = {name: type(encoder) for name, encoder in pre.column_encoders.items()}
    assert kinds == dict(colour=OneHotEncoder, bought=LabelEncoder, height=StandardScaler, weight=Pipeline)
    assert [step for step, _ in pre.column_encoders["weight"].steps] == ["imputer", "scaler"]
    assert pre.column_encoders["colour"].categories_[0].tolist() == ["blue", "green", "red"]


def test_missing_values_are_a_category(people):
    df = people.copy()
    df.loc[df.index[:5], "colour"] = None
    out = ModellingPreprocessor(target=None).fit_transform(df)
    assert [c for c in out.columns if c.startswith("colour")] == ["colour_green", "colour_nan", "colour_red"]
    assert out["colour_nan"].sum() == 5


@pytest.mark.parametrize(
    "num_categories, target, label_encoded",
    [(10, None, False), (11, None, True), (2, "kind", True), (2, "", False)],
)
def test_label_rule(num_categories, target, label_encoded):
    # 100 rows: more categories than the square root of the row count (10) are label-encoded.
    kinds = [f"k{i:02d}" for i in range(num_categories)]
    df = pd.DataFrame({"kind": [kinds[i % num_categories] for i in range(100)]})
    out = ModellingPreprocessor(target=target).fit_transform(df)
    if label_encoded:
        assert list(out.columns) == ["kind"]
        assert out["kind"].tolist() == [i % num_categories for i in range(100)]
    else:
        assert list(out.columns) == [f"kind_{k}" for k in kinds[1:]]


def test_whole_numbers_read_alike_in_int_and_float_columns():
    # The original holds integer codes; the synthetic copy holds them in a float column with
    # gaps. Fitted on both, the preprocessor encodes each alike ("2", never "2.0").
    rng = np.random.default_rng(2)
    original = pd.DataFrame({"code": rng.integers(1, 4, 60), "x": rng.normal(size=60)})
    synthetic = pd.DataFrame({"code": rng.integers(1, 4, 60).astype(float), "x": rng.normal(size=60)})
    synthetic.loc[:4, "code"] = np.nan
    pre = ModellingPreprocessor(target=None)
    pre.fit(pd.concat([original, synthetic], ignore_index=True))
    assert "code" in [model.name for model in pre._categorical]
    assert list(pre.processed_columns[:3]) == ["code_2", "code_3", "code_nan"]
    encoded = pre.transform(original)
    np.testing.assert_array_equal(encoded["code_2"], (original["code"] == 2).to_numpy())
    assert encoded["code_nan"].sum() == 0
    assert pre.transform(synthetic)["code_nan"].sum() == 5


def test_unseen_category_is_named(people):
    pre = ModellingPreprocessor(target="bought")
    pre.fit(people[people["colour"] != "red"])
    with pytest.raises(
        ValueError, match="Column 'colour' holds categories not seen when the preprocessor was fitted: 'red'"
    ):
        pre.transform(people)


def test_imputer_follows_the_model_and_the_fitted_data(people):
    complete = people.dropna()
    model = _model(complete)  # knows no missing weight
    pre = ModellingPreprocessor(target=None, df_model=model)
    pre.fit(people)  # which has some
    assert isinstance(pre.column_encoders["weight"], Pipeline)
    assert not pre.transform(people).isna().any().any()
    plain = ModellingPreprocessor(target=None, df_model=model)
    plain.fit(complete)
    assert type(plain.column_encoders["weight"]) is StandardScaler


def test_dates_are_scaled_as_time():
    days = pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(np.arange(40) * 10, unit="D"))
    days[3::4] = pd.NaT
    texts = days.dt.strftime("%d/%m/%Y")
    for column in (days, texts):
        df = pd.DataFrame({"when": column, "x": np.arange(40.0)})
        pre = ModellingPreprocessor(target=None)
        out = pre.fit_transform(df)
        assert type(pre.column_encoders["when"]) is Pipeline and np.isfinite(out["when"]).all()
        # Evenly spaced dates stay evenly spaced; the missing ones take the mean.
        first, second, third, missing = out["when"].iloc[:4]
        assert second - first == pytest.approx(third - second) and missing == pytest.approx(0.0, abs=1e-9)


def test_lifecycle_and_errors(people, caplog):
    pre = ModellingPreprocessor(target="bought")
    with pytest.raises(
        ValueError, match=r"Preprocessor has not been fit yet. Call 'fit\(\)' before calling 'transform\(\)'"
    ):
        pre.transform(people)
    with pytest.raises(ValueError, match="before accessing 'processed_columns'"):
        _ = pre.processed_columns
    pre.fit(people.iloc[:60])
    first = pre.transform(people)
    with caplog.at_level(logging.INFO, logger="fabrikon.insight.modelling.preprocessor"):
        again = pre.fit_transform(people.iloc[60:])
    assert "Preprocessor has already been fitted." in caplog.messages
    pd.testing.assert_frame_equal(again, first.iloc[60:].reset_index(drop=True))

    assert list(pre.transform(people[["height", "colour"]]).columns) == ["colour_green", "colour_red", "height"]
    assert pre.transform(pd.DataFrame({"other": [1, 2]})).shape == (0, 0)
    with pytest.raises(KeyError, match="bought"):
        partly = ModellingPreprocessor(target=None, df_model=_model(people))
        partly.fit(people[["colour"]])
        partly.transform(people)

    nothing = ModellingPreprocessor(target=None, df_model=_model(people))
    nothing.fit(pd.DataFrame({"other": [1.0]}))
    assert nothing.processed_columns.size == 0

    out = ModellingPreprocessor.preprocess(people, target="bought")
    pd.testing.assert_frame_equal(out, ModellingPreprocessor(target="bought").fit_transform(people))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "target"),
        ((3,), {}, r"Argument 'target' has incorrect type \(expected str, got int\)"),
        (
            ("bought",),
            {"df_model": {}},
            r"Argument 'df_model' has incorrect type \(expected DataFrameModel, got dict\)",
        ),
    ],
)
def test_constructor_checks(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        ModellingPreprocessor(*args, **kwargs)
