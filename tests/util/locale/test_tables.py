"""The country tables: contents, normal form and order as lookups rely on them."""

import re
import unicodedata

import pytest
from babel.core import get_global

from fabrikon.util.locale.orvantis import name_to_alpha2
from fabrikon.util.locale.rendavel import rendavel
from fabrikon.util.locale.tessaron import tessaron

TABLES = {"name_to_alpha2": name_to_alpha2, "rendavel": rendavel, "tessaron": tessaron}
ALIASES = {  # alias -> the key it follows directly
    "iran": "iran, islamic republic of",
    "south korea": "korea, republic of",
    "moldova": "moldova, republic of",
    "russia": "russian federation",
    "turkey": "türkiye",
    "taiwan": "taiwan, province of china",
    "venezuela": "venezuela, bolivarian republic of",
    "vietnam": "viet nam",
    "uk": "united states",
}


def test_sizes_and_codes():
    assert (len(name_to_alpha2), len(rendavel), len(tessaron)) == (258, 249, 249)
    codes = set(tessaron.values())
    assert len(codes) == 249
    assert all(re.fullmatch(r"[A-Z]{2}", code) for code in codes)
    assert set(name_to_alpha2.values()) == codes
    assert set(rendavel.values()) == codes
    assert "XK" not in codes


def test_alpha3_table_matches_the_standard():
    # Babel carries the ISO alpha-3 -> alpha-2 mapping among its territory aliases.
    aliases = get_global("territory_aliases")
    wrong = {a3: a2 for a3, a2 in tessaron.items() if a2 not in aliases.get(a3.upper(), ())}
    assert wrong == {}
    assert all(re.fullmatch(r"[a-z]{3}", key) for key in tessaron)


@pytest.mark.parametrize("table", [name_to_alpha2, rendavel], ids=["name_to_alpha2", "rendavel"])
def test_name_keys_are_normalised(table):
    for key in table:
        assert key == unicodedata.normalize("NFC", key.strip().lower()), key
        assert all(ch.isalpha() or ch in " ,()'-." for ch in key), key
        assert len(key) != 3


def test_keys_with_diacritics():
    def accented(table):
        return [key for key in table if not key.isascii()]

    assert sorted(accented(name_to_alpha2)) == sorted(
        ["åland islands", "côte d'ivoire", "curaçao", "réunion", "saint barthélemy", "türkiye"]
    )
    assert sorted(accented(rendavel)) == sorted(
        ["åland islands", "republic of côte d'ivoire", "curaçao", "réunion", "saint barthélemy", "republic of türkiye"]
    )


def test_shared_keys_agree_and_short_keys():
    shared = set(name_to_alpha2) & set(rendavel)
    assert len(shared) == 83
    assert all(name_to_alpha2[key] == rendavel[key] for key in shared)
    assert not set(tessaron) & (set(name_to_alpha2) | set(rendavel))
    assert [key for table in (name_to_alpha2, rendavel) for key in table if len(key) < 4] == ["uk"]


@pytest.mark.parametrize("name", TABLES)
def test_order_follows_alpha3_codes(name):
    table = TABLES[name]
    alpha3 = {a2: a3 for a3, a2 in tessaron.items()}
    keys = [key for key in table if key not in ALIASES] if name == "name_to_alpha2" else list(table)
    order = [alpha3[table[key]] for key in keys]
    assert order == sorted(order)
    assert len(set(order)) == 249


def test_aliases_follow_their_country():
    keys = list(name_to_alpha2)
    for alias, before in ALIASES.items():
        assert keys[keys.index(alias) - 1] == before
        if alias != "uk":
            assert name_to_alpha2[alias] == name_to_alpha2[before]
    assert name_to_alpha2["uk"] == name_to_alpha2["united kingdom"] == "GB"
    assert keys[keys.index("united kingdom") - 1 : keys.index("united kingdom") + 2] == [
        "gabon",
        "united kingdom",
        "georgia",
    ]
    assert keys[keys.index("puerto rico") + 1] == "korea, democratic people's republic of"


@pytest.mark.parametrize(
    "key, tables, code",
    [
        ("united kingdom of great britain and northern ireland", {"rendavel"}, "GB"),
        ("türkiye", {"name_to_alpha2"}, "TR"),
        ("turkey", {"name_to_alpha2"}, "TR"),
        ("czechia", {"name_to_alpha2"}, "CZ"),
        ("czech republic", {"rendavel"}, "CZ"),
        ("korea, republic of", {"name_to_alpha2", "rendavel"}, "KR"),
        ("korea, democratic people's republic of", {"name_to_alpha2"}, "KP"),
        ("democratic people's republic of korea", {"rendavel"}, "KP"),
        ("congo", {"name_to_alpha2"}, "CG"),
        ("congo, the democratic republic of the", {"name_to_alpha2", "rendavel"}, "CD"),
        ("usa", {"tessaron"}, "US"),
        *[(name, {"name_to_alpha2"}, None) for name in ("syria", "myanmar", "eswatini", "north macedonia")],
        *[(name, {"name_to_alpha2"}, None) for name in ("macao", "cabo verde", "timor-leste")],
        *[
            (name, set(), None)
            for name in (
                "england",
                "great britain",
                "north korea",
                "democratic republic of the congo",
                "bolivia",
                "tanzania",
                "laos",
                "vatican",
                "kosovo",
                "burma",
                "swaziland",
                "ivory coast",
                "UK",
                " uk",
                "re\u0301union",
                "USA",
                "GB",
            )
        ],
    ],
)
def test_which_tables_hold_a_key(key, tables, code):
    assert {name for name, table in TABLES.items() if key in table} == tables
    if code is not None:
        assert {TABLES[name][key] for name in tables} == {code}
