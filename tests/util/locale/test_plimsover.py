"""Provider kinds and the locales the installed fake-data library ships per kind."""

import os
import pkgutil

import faker.providers
import pytest

from fabrikon.util.locale.plimsover import Provider, valid_locales


@pytest.fixture
def fresh_cache():
    valid_locales.cache_clear()
    yield
    valid_locales.cache_clear()


def test_provider_members():
    assert len(Provider) == 24
    assert all(member.value == member.name.lower() for member in Provider)
    assert Provider("company") is Provider.COMPANY and Provider["PERSON"] is Provider.PERSON
    assert Provider.COMPANY != "company"
    assert list(Provider)[0] is Provider.ADDRESS and list(Provider)[-1] is Provider.USER_AGENT


def test_person_locales_scanned_once(fresh_cache, monkeypatch):
    scans = []
    real = pkgutil.iter_modules
    monkeypatch.setattr(pkgutil, "iter_modules", lambda path: scans.append(path) or real(path))
    first = valid_locales(Provider.PERSON)
    assert valid_locales(Provider.PERSON) is first
    assert len(scans) == 1
    person_dir = os.path.join(faker.providers.__path__[-1], "person")
    on_disk = sorted(
        name
        for name in os.listdir(person_dir)
        if os.path.isfile(os.path.join(person_dir, name, "__init__.py"))
        or (name.endswith(".py") and name != "__init__.py")
    )
    assert first == [name.removesuffix(".py") for name in on_disk]
    assert {"en_GB", "de_DE", "fr_FR"} <= set(first)


def test_listing_of_a_provider_directory(fresh_cache, monkeypatch, tmp_path):
    person = tmp_path / "person"
    for package in ("zz_ZZ", "en_XX", "de_XX"):
        (person / package).mkdir(parents=True)
        (person / package / "__init__.py").write_text("")
    (person / "__init__.py").write_text("")
    (person / "plain.py").write_text("")
    (person / "notes.txt").write_text("")
    (person / "data").mkdir()  # no initialiser: not a package
    monkeypatch.setattr(faker.providers, "__path__", ["/elsewhere", str(tmp_path)])
    assert valid_locales(Provider.PERSON) == ["de_XX", "en_XX", "plain", "zz_ZZ"]
    missing = valid_locales(Provider.COMPANY)
    assert missing == [] and valid_locales(Provider.COMPANY) is missing


@pytest.mark.parametrize("value", ["person", None, type("Fake", (), {"value": "../../.."})()])
def test_only_provider_kinds_are_listed(fresh_cache, value):
    with pytest.raises(TypeError, match="Argument 'provider_type' has incorrect type \\(expected Provider, got "):
        valid_locales(value)
    with pytest.raises(TypeError):
        valid_locales()
    with pytest.raises(TypeError):
        valid_locales(kind=Provider.PERSON)
