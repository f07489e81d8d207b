"""The company model: rows from one locale, per-country generation, missing values and the saved form."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import MetaExtractor
from fabrikon.metadata.value import Company, String
from fabrikon.model import DataFrameModel
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.models.company import CompanyModel
from saved_forms import assert_plain_form

PARAMS = {"name": "co", "suffix": "legal", "country": "land", "full_name": "full"}


def _suffixes(locale: str) -> set[str]:
    module = __import__(f"faker.providers.company.{locale}", fromlist=["Provider"])
    return set(module.Provider.company_suffixes)


def _frame(countries, n: int = 200, missing: float = 0.0, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "co": rng.choice(["Acme", "Globex", "Initech"], n).astype(object),
            "legal": rng.choice(["Ltd", "GmbH"], n).astype(object),
            "land": rng.choice(countries, n).astype(object),
            "full": "x",
            "id": np.arange(n),
        }
    )
    df.loc[rng.random(n) < missing, ["co", "legal", "land", "full"]] = np.nan
    df.loc[rng.random(n) < missing, "co"] = np.nan
    return df


def _model(df: pd.DataFrame, params=PARAMS, locales=None) -> DataFrameModel:
    company = Company("company", params=dict(params), locales=locales)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return DataFrameModel(MetaExtractor.extract(df, annotations=[company])).fit(df)


def test_fixed_locales_make_each_row_from_one_locale():
    model = _model(_frame(["x"]), locales=["de_DE", "fr_FR"])
    company = model["company"]
    assert isinstance(company, CompanyModel) and not company._conditional_generation
    sample = model.sample(400, produce_nans=False, conditions=pd.DataFrame(index=range(5, 405)))
    assert sample.index.equals(pd.RangeIndex(400)) and sample.notna().all().all()
    assert set(sample["land"]) == {"Germany", "France"}
    for row in sample.itertuples():
        assert row.legal in _suffixes({"Germany": "de_DE", "France": "fr_FR"}[row.land]), row
        assert row.full == f"{row.co} {row.legal}"
    # Without locales and without a country column: the default locale.
    plain = _model(_frame(["x"]), params={"name": "co", "suffix": "legal"})
    assert set(plain.sample(50)["legal"]) <= _suffixes("en_US")
    with pytest.raises(ValueError, match="Locales not recognised or available"):
        CompanyModel(Company("c", params={"name": "co"}, locales=["xx_XX"]))


def test_per_country_rows_follow_their_country():
    train = _frame(["Germany", "France", "Narnia", None], seed=1)
    company = Company("company", params=dict(PARAMS))
    meta = MetaExtractor.extract(train, annotations=[company])
    model = DataFrameModel(meta)
    unextracted = CompanyModel(Company("c", params={"country": "land"}, children=[String("land")]))
    with pytest.raises(ModelNotFittedError):
        unextracted.sample(conditions=pd.DataFrame({"land": ["Germany"]}))
    with pytest.warns(UserWarning, match="'Narnia'"):
        model.fit(train)
    conditions = pd.DataFrame({"land": ["Germany", None, "Italy", "Narnia", "France"]}, index=[9, 3, 7, 1, 0])
    sample = model["company"].sample(n=99, conditions=conditions, produce_nans=False)  # n is ignored per country
    model.meta["company"].convert_df_for_children(sample)
    assert sample.index.equals(pd.RangeIndex(5))
    assert sample["land"].tolist()[2:] == ["Italy", "Narnia", "France"] and pd.isna(sample["land"].iloc[1])
    expected = ["de_DE", "en_US", "it_IT", "en_US", "fr_FR"]
    for locale, (legal, name, full) in zip(expected, sample[["legal", "co", "full"]].itertuples(index=False)):
        assert legal in _suffixes(locale) and full == f"{name} {legal}"

    # Without countries in the conditions, the hidden country model draws them from those learned.
    drawn = model["company"].sample(conditions=pd.DataFrame({"other": [1] * 50}))
    model.meta["company"].convert_df_for_children(drawn)
    for table in (drawn, model.sample(n=50)):
        assert len(table) == 50 and set(table["land"].dropna()) <= {"Germany", "France", "Narnia"}
    with pytest.raises(TypeError, match="Argument 'n'"):
        model["company"].sample(n=3.0, conditions=conditions)
    with pytest.raises(TypeError, match="Argument 'associations'"):
        model["company"].sample(conditions=conditions, associations=())


def test_missing_values_reach_every_columns_share():
    train = _frame(["x"], n=400, missing=0.15, seed=3)
    model = _model(train, locales=["de_DE"])
    n = 4000
    sample = model.sample(n)
    for column in ["co", "legal", "land", "full"]:
        share = train[column].isna().mean()
        assert abs(sample[column].isna().mean() - share) <= 4 * np.sqrt(share * (1 - share) / n) + 0.01, column
    whole = train[["co", "legal", "land", "full"]].isna().all(axis=1).mean()
    assert abs(sample[["legal", "land", "full"]].isna().all(axis=1).mean() - whole) < 0.03

    per_country = _model(_frame(["Germany", "France"], n=400, missing=0.15, seed=4))
    countries = pd.DataFrame({"land": ["Germany"] * 300})
    kept = per_country.sample(conditions=countries)
    assert kept["land"].eq("Germany").all() and kept["co"].isna().any()  # the given countries stay


def test_saved_form_generates_per_country_without_refit():
    model = _model(_frame(["Germany", "France"], seed=5))
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = DataFrameModel.from_dict(d)
    assert type(rebuilt["company"]) is CompanyModel and rebuilt["company"]._conditional_generation
    conditions = pd.DataFrame({"land": ["France", "Germany"] * 20})
    model.set_seed(8)
    rebuilt.set_seed(8)
    pd.testing.assert_frame_equal(rebuilt.sample(conditions=conditions), model.sample(conditions=conditions))
