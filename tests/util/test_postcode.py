"""Postcode patterns per country and their lookup by locale."""

import re

import pytest

from fabrikon.util.postcode import get_postcode_regex_from_locale, postcodes_dict


def test_patterns_are_well_formed():
    assert len(postcodes_dict) == 48 and len(set(postcodes_dict.values())) == 30
    for code, pattern in postcodes_dict.items():
        assert re.fullmatch(r"[A-Z]{2}", code)
        assert re.compile(pattern).groups == (6 if code in ("MX", "NL", "SA") else 3), code
    assert list(postcodes_dict)[:3] == ["GB", "AU", "BR"]


@pytest.mark.parametrize("locale, code", [("en_GB", "GB"), ("en_US", "US"), ("pt_BR", "BR"), ("de_DE_x", "DE")])
def test_pattern_of_locale(locale, code):
    assert get_postcode_regex_from_locale(locale) == postcodes_dict[code]
    assert get_postcode_regex_from_locale(locale=locale) == postcodes_dict[code]


@pytest.mark.parametrize(
    "locale, error, message",
    [
        ("en_gb", ValueError, "Country code gb not found in postcodes_dict"),
        ("sr_Latn_RS", ValueError, "Country code Latn not found in postcodes_dict"),
        ("xx_XK", ValueError, "Country code XK not found in postcodes_dict"),
        ("en", IndexError, "Locale 'en' has no country part"),
        (None, TypeError, "Argument 'locale' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_pattern_errors(locale, error, message):
    with pytest.raises(error) as raised:
        get_postcode_regex_from_locale(locale)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize(
    "code, postcode, groups",
    [
        ("GB", "AB12 3CD", ("AB", "12", "3CD")),
        ("GB", "sw1a 1aa", ("sw", "1a", "1aa")),
        ("NL", "1234AB", ("12", "34", "AB", None, None, None)),
        ("NL", "1234 AB", (None, None, None, "12", "34", " AB")),
        ("BR", "12345", ("12", "345", None)),
        ("BR", "12345-678", ("12", "345", "-678")),
        ("MX", "12345-6789", ("12", "3", "45", None, None, None)),
        ("CA", "K1A 0B1", ("K", "1A", " 0B1")),
    ],
)
def test_patterns_split_postcodes(code, postcode, groups):
    match = re.match(get_postcode_regex_from_locale("xx_" + code), postcode)
    assert match.groups() == groups
    if code == "MX":
        assert match.group(0) == "12345"


def test_added_country_is_found(monkeypatch):
    monkeypatch.setitem(postcodes_dict, "LU", r"(L-)?([0-9]{1})([0-9]{3})")
    assert get_postcode_regex_from_locale("lb_LU") == r"(L-)?([0-9]{1})([0-9]{3})"
