"""The country model: one seeded generator per country, missing and unknown countries, rebuilding without refit."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import String
from fabrikon.model.base import Model
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.models.person import CountryModel, all_supported_locales
from fabrikon.util.locale.locale import Provider, valid_locales
from saved_forms import assert_plain_form


def _locales(provider) -> list[str]:
    return [str(locale) for locale in provider.locales]


@pytest.fixture
def countries() -> pd.DataFrame:
    values = ["Germany", "de_AT", None, "Germany", "germany", "Atlantis", np.nan, "FR"] * 25
    return pd.DataFrame({"country": values})


def test_fit_builds_a_generator_per_country(countries):
    model = CountryModel(String("country"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert model.fit(countries) is model
    unknown = [w for w in caught if "not recognised" in str(w.message)]
    assert len(unknown) == 1 and "'Atlantis'" in str(unknown[0].message)
    providers = model.country_to_provider_map
    # Missing values are not countries; texts differing in case are different values.
    assert list(providers) == ["Germany", "de_AT", "germany", "Atlantis", "FR"] == model.countries
    assert _locales(providers["Germany"]) == ["de_DE"] and _locales(providers["de_AT"]) == ["de_AT"]
    assert _locales(providers["FR"]) == ["fr_FR"] and _locales(providers["Atlantis"]) == ["en_GB"]
    assert providers["Germany"] is not providers["germany"]

    model.fit(pd.DataFrame({"country": ["Spain"] * 3}))
    assert list(model.country_to_provider_map) == ["Spain"]


def test_rebuilt_model_generates_per_country_without_refit(countries):
    model = CountryModel(String("country"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(countries)
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = Model.from_dict_with_class_name(d)
    assert type(rebuilt) is CountryModel
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        providers = rebuilt.country_to_provider_map  # built from the meta's categories
    assert set(providers) == set(model.country_to_provider_map)
    assert _locales(rebuilt.provider_for("Italy")) == ["it_IT"] and "Italy" in providers
    rebuilt.set_seed(3)
    sample = rebuilt.sample(2000)["country"]
    assert set(sample.dropna()) <= set(providers) and abs(sample.isna().mean() - 0.25) < 0.04

    with pytest.raises(ModelNotFittedError, match="Country model not fitted"):
        _ = CountryModel(String("country")).country_to_provider_map
    with pytest.raises(TypeError, match="Argument 'value'"):
        rebuilt.country_to_provider_map = [("Italy", None)]


def test_generators_are_seeded_from_the_model(countries):
    def names(seed: int) -> list[str]:
        model = CountryModel(String("country"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.fit(countries)
        model.set_seed(seed)
        return [provider.first_name() for provider in model.country_to_provider_map.values()]

    assert names(5) == names(5) != names(6)


def test_supported_locales_are_those_with_person_data():
    assert all_supported_locales() == valid_locales(Provider.PERSON) and "en_GB" in all_supported_locales()
