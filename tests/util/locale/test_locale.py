"""Country lookup, locales of a country and Faker provider selection."""

import warnings

import numpy as np
import pytest
from faker import Faker

import fabrikon.util.locale.locale as loc
from fabrikon.util.locale.locale import (
    Provider,
    _validate_locales,
    get_country_to_provder_map,
    get_locales_from_code,
    get_locales_from_country,
    get_provider,
    get_provider_from_country,
    lookup_country_code,
    parse_undefined_code,
)


class _Text(str):
    pass


@pytest.fixture
def offered(monkeypatch):
    """Replace the locale catalogue by a fixed one; returns the list to fill."""
    catalogue: list[str] = []
    monkeypatch.setattr(loc, "valid_locales", lambda provider_type: catalogue)
    return catalogue


@pytest.mark.parametrize(
    "country, code",
    [
        ("  United Kingdom \t", "GB"),
        ("UNITED KINGDOM", "GB"),
        ("uk", "GB"),
        ("UK", "GB"),
        ("gbr", "GB"),
        ("GBR", "GB"),
        ("GB", "GB"),
        ("United Kingdom of Great Britain and Northern Ireland", "GB"),
        ("\u00a0France\u3000", "FR"),
        ("Federal Republic of Germany", "DE"),
        ("Türkiye", "TR"),
        ("TURKEY", "TR"),
        ("Re\u0301union", "RE"),  # decomposed accent
        ("CÔTE D'IVOIRE", "CI"),
        ("South Korea", "KR"),
        ("Korea, Republic of", "KR"),
        ("Democratic People's Republic of Korea", "KP"),
        ("Congo", "CG"),
        ("usa", "US"),
        ("US", "US"),
        ("Czech Republic", "CZ"),
    ],
)
def test_lookup_country_code(country, code):
    assert lookup_country_code(country) == code
    assert lookup_country_code(country=country) == code


@pytest.mark.parametrize("country", ["gb", " GB", "Atlantis", "", "england", "North Korea", "XK", "Kosovo"])
def test_unknown_country(country):
    message = "Country name '" + country + "' not recognized."
    with pytest.raises(LookupError) as raised:
        lookup_country_code(country)
    assert str(raised.value) == message
    with pytest.raises(LookupError) as raised:
        get_locales_from_country(country)
    assert str(raised.value) == message
    with pytest.raises(LookupError):
        get_provider_from_country(country, Provider.PERSON)


@pytest.mark.parametrize(
    "function, name",
    [
        (lookup_country_code, "country"),
        (get_locales_from_country, "country"),
        (get_locales_from_code, "code"),
        (parse_undefined_code, "code"),
        (lambda value: get_provider_from_country(value, Provider.PERSON), "country"),
    ],
)
@pytest.mark.parametrize("value", [None, 826, np.str_("GB"), _Text("GB")])
def test_country_arguments_must_be_str(function, name, value):
    expected = "Argument '%s' has incorrect type (expected str, got %s)" % (name, type(value).__name__)
    with pytest.raises(TypeError, match=expected.replace("(", r"\(").replace(")", r"\)")):
        function(value)


@pytest.mark.parametrize(
    "country, locale",
    [
        ("Germany", "de_DE"),
        ("Switzerland", "fr_CH"),
        ("united kingdom", "en_GB"),
        ("BRA", "pt_BR"),
        ("United States", "en_US"),  # no official language: Babel's likely locale
        ("Mexico", "es_MX"),
    ],
)
def test_locales_from_country(country, locale):
    locales = get_locales_from_country(country)
    assert locale in locales
    code = lookup_country_code(country)
    assert all(entry.endswith("_" + code) for entry in locales)
    assert len(set(locales)) == len(locales)


def test_locales_from_code():
    assert get_locales_from_code("AU")[-1] == "en_AU"
    assert get_locales_from_code("NZ")[-1] == "en_NZ"
    assert "en_au" not in get_locales_from_code("au")
    assert all(locale.endswith("_ch") for locale in get_locales_from_code("ch"))
    with pytest.raises(LookupError, match=r"^Could not find a valid locale for country code 'AQ'\.$"):
        get_locales_from_code("AQ")
    # A known country without any locale fails the same way, never with an empty list.
    with pytest.raises(LookupError, match="country code 'AQ'"):
        get_locales_from_country("Antarctica")


@pytest.mark.parametrize("code, expected", [("US", "en_US"), ("MX", "es_MX"), ("XX", None), ("", None), ("a b", None)])
def test_parse_undefined_code(code, expected):
    assert parse_undefined_code(code) == expected


def test_get_provider_warns_and_drops_unoffered_locales(offered):
    offered.extend(["en_GB", "de_DE"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert get_provider([], Provider.PERSON).locales == Faker().locales
        assert get_provider(("en_GB", "en_GB"), Provider.PERSON).locales == ["en_GB"]

    with pytest.warns(UserWarning) as caught:
        provider = get_provider(["xx_XX"], Provider.PERSON)
    assert [str(w.message) for w in caught] == ["Some locales are not available for person provider: {'xx_XX'}"]
    assert provider.locales == Faker().locales

    with pytest.warns(UserWarning, match="company provider: {'xx_XX'}"):
        provider = get_provider(["xx_XX", "de_DE"], Provider.COMPANY)
    assert provider.locales == ["de_DE"]

    for locales in (["en_GB", "xx_XX"], iter(["en_GB", "xx_XX"])):
        with pytest.raises(ValueError, match=r"^Locales not recognised: {'xx_XX'}$"):
            get_provider(locales, Provider.PERSON, raise_on_failure=True)


def test_validate_locales(offered):
    offered.append("en_GB")
    assert _validate_locales([], provider_type=Provider.COMPANY) is None
    assert _validate_locales(["en_GB"], Provider.COMPANY) is None
    with pytest.raises(ValueError) as raised:
        _validate_locales(["xx", "en_GB", "xx"], provider_type=Provider.COMPANY)
    assert str(raised.value) == "Locales not recognised or available: ['xx', 'xx']"


def test_provider_from_country_takes_first_offered_locale(offered):
    assert get_locales_from_country("Switzerland")[0] == "de_CH"
    offered.extend(["it_CH", "fr_CH"])
    assert get_provider_from_country("Switzerland", provider_type=Provider.PERSON).locales == ["fr_CH"]
    offered.clear()
    with pytest.raises(ValueError, match=r"^Could not find a valid provider for country 'Switzerland'\.$"):
        get_provider_from_country("Switzerland", Provider.PERSON)


@pytest.mark.parametrize(
    "country, locale",
    [("Germany", "de_DE"), ("GB", "en_GB"), ("fra", "fr_FR"), ("Japan", "ja_JP"), ("Brazil", "pt_BR")],
)
def test_provider_from_country_with_installed_faker(country, locale):
    provider = get_provider_from_country(country, Provider.PERSON)
    assert provider.locales == [locale]
    assert isinstance(provider.first_name(), str)


def test_country_to_provider_map(offered):
    offered.extend(["de_CH", "fr_CH", "en_GB"])
    with pytest.warns(UserWarning, match="it_CH"):
        providers = get_country_to_provder_map(["Switzerland", "en_GB", "Switzerland"], Provider.PERSON)
    assert list(providers) == ["Switzerland", "en_GB"]
    assert providers["en_GB"].locales == ["en_GB"]
    assert providers["Switzerland"].locales == ["de_CH", "fr_CH"]

    with pytest.raises(LookupError, match="'Atlantis' not recognized"):
        get_country_to_provder_map(["en_GB", "Atlantis"], Provider.PERSON)
    with pytest.raises(TypeError, match="Argument 'country'"):
        get_country_to_provder_map(["en_GB", None], Provider.PERSON)
