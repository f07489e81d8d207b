"""Names and e-mail domains drawn a column at a time follow Faker's own per-value draws."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from faker import Faker

from fabrikon.model.models import _faker_batch

N = 8_000


def _distance(a, b) -> float:
    """Total variation distance between the value frequencies of two samples."""
    p = pd.Series(list(a)).value_counts(normalize=True)
    q = pd.Series(list(b)).value_counts(normalize=True)
    p, q = p.align(q, fill_value=0.0)
    return 0.5 * float((p - q).abs().sum())


def _domain_shape(domain: str) -> str:
    # The company format shows in the word's hyphens; the top-level domain after the dot.
    word, tld = domain.rsplit(".", 1)
    return f"{word.count('-')}{word[:1]}.{tld}"


CASES = [
    ("first female", lambda f, n, rng: _faker_batch.first_names(f, "female", n, rng), "first_name_female", None),
    ("first male", lambda f, n, rng: _faker_batch.first_names(f, "male", n, rng), "first_name_male", None),
    ("first any", lambda f, n, rng: _faker_batch.first_names(f, "any", n, rng), "first_name", None),
    ("last", _faker_batch.last_names, "last_name", None),
    ("domain", _faker_batch.domain_names, "domain_name", _domain_shape),
]


@pytest.mark.parametrize("locales", [["en_GB"], ["en_GB", "de_DE"]], ids=["en_GB", "two locales"])
@pytest.mark.parametrize(("name", "batch", "method", "shape"), CASES, ids=[c[0] for c in CASES])
def test_batched_draws_follow_fakers_own(locales, name, batch, method, shape):
    fake = Faker(locales)
    fake.seed_instance(3)
    drawn = batch(fake, N, np.random.default_rng(3))
    assert drawn is not None and drawn.dtype == object and len(drawn) == N
    per_value = [getattr(fake, method)() for _ in range(N)]
    again = [getattr(fake, method)() for _ in range(N)]
    if shape is not None:
        drawn, per_value, again = ([shape(v) for v in values] for values in (drawn, per_value, again))
        assert all(d == d.lower() for d in drawn)
    # Two samples of Faker's own draws differ by their noise alone; batched draws by no more.
    assert _distance(drawn, per_value) < 1.3 * _distance(again, per_value) + 0.01


def test_locales_with_their_own_methods_are_not_batched():
    rng = np.random.default_rng(0)
    assert _faker_batch.first_names(Faker("ja_JP"), "female", 3, rng) is None
    assert _faker_batch.last_names(Faker("pl_PL"), 3, rng) is None
    assert _faker_batch.domain_names(Faker("ru_RU"), 3, rng) is None
    assert len(_faker_batch.last_names(Faker("en_GB"), 0, rng)) == 0


def _fakers_own_domain_word(fake: Faker, company: str) -> str:
    """Faker's own ``domain_word`` of a given company text."""
    fake.company = lambda: company
    try:
        return fake.domain_word()
    finally:
        del fake.company


@pytest.mark.parametrize("locale", ["en_GB", "de_DE", "fr_FR", "uk_UA", "pt_BR", "el_CY"])
def test_domain_words_are_fakers_own_for_the_same_draws(locale, monkeypatch):
    # The same generator state gives the same domains whether the words are built from
    # the slugs of their parts or each company text is slugified whole by Faker.
    fake = Faker(locale)
    batched = _faker_batch.domain_names(fake, 3_000, np.random.default_rng(5))
    factory = fake._factories[0]

    def per_value(internet, pieces, n):
        companies = np.full(n, "", dtype=object)
        for piece in pieces:
            companies = companies + piece
        return np.array([_fakers_own_domain_word(factory, company) for company in companies], dtype=object)

    monkeypatch.setattr(_faker_batch, "_domain_words", per_value)
    assert batched.tolist() == _faker_batch.domain_names(fake, 3_000, np.random.default_rng(5)).tolist()


@pytest.mark.parametrize(
    "replacements", [None, (("ab", "Z"), ("ß", "ss"))], ids=["own", "a replacement of two characters"]
)
def test_domain_words_of_awkward_parts_are_fakers_own(replacements):
    # Parts that slugifying changes when joined: hyphens that meet and fold, blanks at
    # a part's ends or inside, punctuation, empty slugs, letters that become several
    # ASCII ones, spaces that end the first word inside a part; and a replacement that
    # spans two parts.
    factory = Faker("de_DE")._factories[0]
    internet = factory.domain_name.__self__
    if replacements is not None:
        internet.replacements = replacements
    parts = np.array(
        [
            "Müller",
            "-",
            "Groß-",
            "-Öz",
            "O'Neil",
            "&",
            "a\tb",
            "Ab\t",
            "",
            "van der Berg",
            "Ærø",
            "x--y",
            "Łódź",
            "ΣΩ",
            "Da",
            "bo",
        ],
        dtype=object,
    )
    rng = np.random.default_rng(0)
    n = 6_000
    for between in ("-", ""):
        pieces = [parts[rng.integers(0, len(parts), n)], between, parts[rng.integers(0, len(parts), n)], " Inc"]
        words = _faker_batch._domain_words(internet, pieces, n)
        companies = pieces[0] + between + pieces[2] + " Inc"
        assert words.tolist() == [_fakers_own_domain_word(factory, company) for company in companies]
