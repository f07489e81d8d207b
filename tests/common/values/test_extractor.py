"""The value extractor: one value layer per learned column, in the transformed table's layout."""

import numpy as np
import pandas as pd
import pytest

from fabrikon.common.values import CategoricalValue, ContinuousValue, DataFrameValue, DateValue, ValueExtractor
from fabrikon.config import ValueFactoryConfig
from fabrikon.metadata import DataFrameMeta, MetaExtractor
from fabrikon.model import DataFrameModel, Model, ModelFactory


@pytest.fixture(scope="module")
def df_model():
    rng = np.random.default_rng(0)
    n = 60
    df = pd.DataFrame(
        {
            "colour": rng.choice(["red", "green", None], n),
            "price": rng.normal(size=n),
            "when": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 10_000, n), unit="h"),
            "flag": rng.choice([True, False], n),
            "nothing": [None] * n,
        }
    )
    df.loc[[1, 5], "price"] = np.nan
    return ModelFactory()(MetaExtractor.extract(df))


def test_values_follow_the_models(df_model):
    df_value = ValueExtractor.extract(df_model)
    assert isinstance(df_value, DataFrameValue) and df_value.name == "df_value"
    kinds = {name: type(value) for name, value in df_value.items()}
    assert kinds == {
        "colour": CategoricalValue,
        "colour_nan": CategoricalValue,
        "price": ContinuousValue,
        "price_nan": CategoricalValue,
        "when": DateValue,
        "flag": CategoricalValue,
    }
    # The all-missing column is constant: the transformer drops it, so no value learns it.
    assert "nothing" not in df_value
    assert [df_value[name].num_categories for name in ["colour", "price_nan", "flag"]] == [2, 2, 2]
    assert df_value["colour"].embedding_size == 3 and df_value["colour"].temperature == 1.0


def test_configuration_reaches_the_values(df_model):
    config = ValueFactoryConfig(
        categorical_weight=2.0,
        temperature=0.5,
        categorical_similarity_based=True,
        continuous_weight=3.0,
        continuous_only_dates=True,
    )
    df_value = ValueExtractor.extract(df_model, config=config)
    assert type(df_value["when"]) is ContinuousValue and "when_nan" not in df_value
    colour = df_value["colour"]
    assert (colour.weight, colour.temperature, colour.similarity_based, colour.embedding_size) == (2.0, 0.5, True, 2)
    assert df_value["price"].weight == df_value["when"].weight == 3.0


def test_empty_and_refused_models(df_model):
    empty = ValueExtractor.extract(DataFrameModel(DataFrameMeta(name="deep_models")))
    assert len(empty) == 0 and empty.learned_input_size() == 0
    with pytest.raises(TypeError, match=r"'df_model' has incorrect type \(expected DataFrameModel, got dict\)"):
        ValueExtractor.extract(dict(df_model))
    odd = DataFrameModel(df_model.meta, models=[Model(df_model["colour"].meta)])
    with pytest.raises(TypeError, match="'Model' of column 'colour', which is neither"):
        ValueExtractor.extract(odd)
