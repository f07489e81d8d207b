"""Countries and locales that one provider kind can serve."""

import pytest

import fabrikon.util.locale.locale as loc
from fabrikon.util.locale.locale import (
    Provider,
    get_locales_from_code,
    get_supported_country_codes,
    get_supported_country_names,
    valid_locales,
)
from fabrikon.util.locale.orvantis import name_to_alpha2
from fabrikon.util.locale.tessaron import tessaron


@pytest.fixture(scope="module")
def person_support():
    return get_supported_country_names(Provider.PERSON), get_supported_country_codes(Provider.PERSON)


def test_supported_person_countries(person_support):
    names, codes = person_support
    offered = valid_locales(Provider.PERSON)
    assert 0 < len(codes) <= 249 and 0 < len(names) <= 424
    for table in (names, codes):
        assert all(locales and set(locales) <= set(offered) for locales in table.values())
    # Codes come in the tables' order (ascending alpha-3); names shared by both tables once,
    # at their place among the common names.
    order = list(tessaron.values())
    assert [order.index(code) for code in codes] == sorted(order.index(code) for code in codes)
    common = [name for name in names if name in name_to_alpha2]
    assert list(names)[: len(common)] == common
    assert {"GB", "DE", "FR"} <= set(codes)
    # Every name of a country gets the list of its code.
    for group, code in [
        (["uk", "united kingdom", "united kingdom of great britain and northern ireland"], "GB"),
        (["turkey", "türkiye", "republic of türkiye"], "TR"),
        (["germany", "federal republic of germany"], "DE"),
    ]:
        assert [names.get(name) for name in group] == [codes.get(code)] * len(group)
    # A country with a locale the kind lacks keeps only the offered ones, in order.
    swiss = get_locales_from_code("CH")
    assert codes.get("CH", []) == [locale for locale in swiss if locale in offered]


def test_results_are_fresh(person_support):
    codes = get_supported_country_codes(Provider.PERSON)
    assert codes == person_support[1] and codes is not person_support[1]
    codes["GB"].append("xx")
    assert "xx" not in get_supported_country_codes(Provider.PERSON)["GB"]


def test_kind_without_locales_and_partial_catalogue(monkeypatch):
    catalogue: list[str] = []
    monkeypatch.setattr(loc, "valid_locales", lambda provider_type: catalogue)
    assert get_supported_country_codes(Provider.PERSON) == {}
    catalogue.extend(["it_CH", "fr_CH", "en_AU"])
    assert get_supported_country_codes(Provider.PERSON) == {"AU": ["en_AU"], "CH": ["fr_CH", "it_CH"]}
    names = get_supported_country_names(Provider.PERSON)
    assert names == {
        "australia": ["en_AU"],
        "switzerland": ["fr_CH", "it_CH"],
        "swiss confederation": ["fr_CH", "it_CH"],
    }


def test_wrong_calls():
    with pytest.raises(TypeError):
        get_supported_country_names()
    with pytest.raises(TypeError):
        get_supported_country_codes(Provider.PERSON, Provider.COMPANY)
    with pytest.raises(TypeError, match="Argument 'provider_type' has incorrect type"):
        get_supported_country_codes("person")
