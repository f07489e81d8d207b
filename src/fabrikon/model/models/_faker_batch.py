"""Whole columns of Faker's names and e-mail domains drawn at once, from Faker's own lists, with the model's generator.

Faker draws one value per call and rebuilds the weights of a weighted list (500 last
names, say) and their running sum on every call. Here the lists and their cumulative
weights are read once per list (per provider and locale) and a whole column is drawn
with the model's numpy generator: the values and their distribution are Faker's (a
weighted list by its weights, any other list uniformly, a generator over several
locales picking the locale per value as Faker does, by the locale weights or
uniformly), the random source is the model's. Only Faker's own methods are batched:
where a locale overrides one (a custom ``last_name``, a company format with an
argument group or a token we do not batch), the batch functions return None and the
caller draws per value through Faker.
"""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
from faker.generator import _re_token
from faker.providers.company import Provider as CompanyProvider
from faker.providers.internet import Provider as InternetProvider
from faker.providers.person import Provider as PersonProvider
from faker.utils import text

__all__ = ["first_names", "last_names", "domain_names"]

# The cumulative weights of every weighted list met, by the list's identity (the list
# is kept so its identity stays its own).
_TABLES: dict[int, tuple[object, np.ndarray, np.ndarray | None]] = {}

# The lists behind each batched method: method -> (Faker's own function, attribute
# read first, fallback method when the provider lacks that attribute).
_PERSON_LISTS: dict[str, tuple[Callable[..., Any], str, str | None]] = {
    "first_name": (PersonProvider.first_name, "first_names", None),
    "last_name": (PersonProvider.last_name, "last_names", None),
    "first_name_female": (PersonProvider.first_name_female, "first_names_female", "first_name"),
    "first_name_male": (PersonProvider.first_name_male, "first_names_male", "first_name"),
}


def _table(elements: Any, use_weighting: bool) -> tuple[np.ndarray, np.ndarray | None]:
    """The values of a Faker list and their cumulative weights (None: uniform), computed once per list."""
    entry = _TABLES.get(id(elements))
    if entry is None or entry[0] is not elements:
        if isinstance(elements, dict):
            if not isinstance(elements, OrderedDict):
                raise ValueError("Use OrderedDict only to avoid dependency on PYTHONHASHSEED (See #363).")
            keys = list(elements.keys())
            cdf = np.cumsum(np.asarray(list(elements.values()), dtype=np.float64))
        else:
            keys, cdf = list(elements), None
        values = np.empty(len(keys), dtype=object)
        values[:] = keys
        entry = _TABLES[id(elements)] = (elements, values, cdf)
    values, cdf = entry[1], entry[2]
    return values, cdf if use_weighting else None


def _draw_index(elements: Any, use_weighting: bool, n: int, rng: np.random.Generator) -> np.ndarray:
    """The positions of ``n`` values of a Faker list, as its ``random_element`` draws them (weighted or uniform)."""
    values, cdf = _table(elements, use_weighting)
    if cdf is None:
        return rng.integers(0, len(values), n)
    index = np.searchsorted(cdf, rng.random(n) * cdf[-1], side="right")
    return np.minimum(index, len(values) - 1)


def _draw(elements: Any, use_weighting: bool, n: int, rng: np.random.Generator) -> np.ndarray:
    """``n`` values of a Faker list, as its ``random_element`` draws them (weighted or uniform)."""
    return _table(elements, use_weighting)[0][_draw_index(elements, use_weighting, n, rng)]


def _own(provider: Any, name: str, function: Callable[..., Any]) -> bool:
    """Whether ``provider``'s method ``name`` is Faker's ``function`` itself, not a locale's own."""
    return getattr(type(provider), name, None) is function


def _person_list(factory: Any, method: str) -> tuple[Any, bool] | None:
    """The list a single-locale generator's person ``method`` draws from, or None where it is not Faker's own."""
    bound = getattr(factory, method, None)
    provider = getattr(bound, "__self__", None)
    while provider is not None:
        function, attribute, fallback = _PERSON_LISTS[method]
        if not _own(provider, method, function):
            return None
        if hasattr(provider, attribute):
            return getattr(provider, attribute), bool(provider.__use_weighting__)
        if fallback is None:
            return None
        method = fallback
    return None


def _locale_rows(proxy: Any, method: str, n: int, rng: np.random.Generator) -> list[tuple[Any, np.ndarray]] | None:
    """The single-locale generators of ``proxy`` with the rows each serves: Faker's choice of locale per value."""
    factories = list(getattr(proxy, "_factories", ()))
    if not factories or not all(hasattr(factory, method) for factory in factories):
        return None
    if len(factories) == 1:
        return [(factories[0], np.arange(n))]
    weights = getattr(proxy, "_weights", None)
    if weights:
        cdf = np.cumsum(np.asarray(weights, dtype=np.float64))
        chosen = np.minimum(np.searchsorted(cdf, rng.random(n) * cdf[-1], side="right"), len(factories) - 1)
    else:
        chosen = rng.integers(0, len(factories), n)
    return [(factory, np.flatnonzero(chosen == i)) for i, factory in enumerate(factories)]


def _column(proxy: Any, method: str, n: int, rng: np.random.Generator) -> np.ndarray | None:
    """``n`` values of a person ``method`` of ``proxy``, or None where the method is not batched."""
    groups = _locale_rows(proxy, method, n, rng)
    if groups is None:
        return None
    lists = [_person_list(factory, method) for factory, _ in groups]
    if any(found is None for found in lists):
        return None
    out = np.empty(n, dtype=object)
    for (_, rows), found in zip(groups, lists):
        elements, weighted = found  # type: ignore[misc]  # None was ruled out above
        out[rows] = _draw(elements, weighted, len(rows), rng)
    return out


def first_names(proxy: Any, kind: str, n: int, rng: np.random.Generator) -> np.ndarray | None:
    """``n`` first names of ``kind`` "female", "male" or "any" (``first_name_female``, ``_male``, ``first_name``).

    Returns:
        An object array, or None where ``proxy`` does not draw them by Faker's own methods.
    """
    method = {"female": "first_name_female", "male": "first_name_male", "any": "first_name"}[kind]
    return _column(proxy, method, n, rng)


def last_names(proxy: Any, n: int, rng: np.random.Generator) -> np.ndarray | None:
    """``n`` last names (``last_name``), or None where ``proxy`` does not draw them by Faker's own method."""
    return _column(proxy, "last_name", n, rng)


def _token_column(factory: Any, token: str, n: int, rng: np.random.Generator) -> np.ndarray | None:
    """``n`` values of a company-format token of a single-locale generator, or None where it is not batched."""
    if token in _PERSON_LISTS:
        found = _person_list(factory, token)
        return None if found is None else _draw(found[0], found[1], n, rng)
    if token == "company_suffix":
        provider = getattr(getattr(factory, token, None), "__self__", None)
        if provider is None or not _own(provider, token, CompanyProvider.company_suffix):
            return None
        return _draw(provider.company_suffixes, bool(provider.__use_weighting__), n, rng)
    return None


def _domain_word(internet: Any, company: str) -> str:
    """``domain_word`` of one company text: its first word, in ASCII, slugified and in lower case."""
    return text.slugify(internet._to_ascii(company.split(" ").pop(0)), allow_unicode=True).lower()


def _by_character(internet: Any) -> bool:
    """Whether ``internet``'s ``_to_ascii`` turns a text into ASCII character by character.

    Faker's own does: each replacement swaps one character, and the transliteration
    table maps each character on its own to ASCII. The ASCII form of a joined text is
    then the ASCII forms of its parts joined.
    """
    return _own(internet, "_to_ascii", InternetProvider._to_ascii) and all(
        isinstance(search, str) and len(search) == 1 for search, _ in internet.replacements
    )


def _piece_words(internet: Any, values: list[str], by_character: bool) -> tuple[np.ndarray, ...]:
    """Per text of a company's piece: the slug of its part before a space, and how it joins with its neighbours.

    Returns the slugs and, as bool arrays, whether the text has a space (the first word
    ends in it), whether its slug may be joined to others ("plain": its ASCII form has
    no blank, which slugifying would strip at the ends of the part but turn into "-"
    inside a word), whether the slug is empty, starts with "-" and ends with "-".
    """
    count = len(values)
    slugs = np.empty(count, dtype=object)
    flags = {key: np.zeros(count, dtype=bool) for key in ("space", "plain", "empty", "starts", "ends")}
    for i, value in enumerate(values):
        word = value.split(" ").pop(0)
        ascii_word = internet._to_ascii(word)
        slug = text.slugify(ascii_word, allow_unicode=True).lower()
        slugs[i] = slug
        flags["space"][i] = len(word) < len(value)
        flags["plain"][i] = by_character and not any(c.isspace() for c in ascii_word)
        flags["empty"][i] = slug == ""
        flags["starts"][i] = slug.startswith("-")
        flags["ends"][i] = slug.endswith("-")
    return slugs, flags["space"], flags["plain"], flags["empty"], flags["starts"], flags["ends"]


def _domain_words(internet: Any, pieces: list[Any], n: int) -> np.ndarray:
    """``domain_word`` of ``n`` company texts, each the join of ``pieces`` (texts, or columns of ``n`` texts).

    Slugifying an ASCII text without blanks drops the characters that are neither word
    characters nor "-" one by one, lowers the case and folds runs of "-" into one. So
    the slug of a joined text is the join of its parts' slugs where every part is
    plain (see ``_piece_words``) and no two parts meet in "--": there the word is built
    from the slugs of the distinct values of each piece. Other rows are slugified
    whole, as ``domain_word`` does, once per distinct company text.
    """
    by_character = _by_character(internet)
    words = np.full(n, "", dtype=object)
    going = np.ones(n, dtype=bool)  # the row's first word has not ended yet
    joined = np.ones(n, dtype=bool)  # the row's word is the join of its parts' slugs
    ends_dash = np.zeros(n, dtype=bool)  # the row's word so far ends in "-"
    for piece in pieces:
        if isinstance(piece, str):
            codes, distinct = np.zeros(n, dtype=np.intp), [piece]
        else:
            codes, uniques = pd.factorize(piece, use_na_sentinel=False)
            distinct = uniques.tolist()
        slugs, space, plain, empty, starts, ends = (a[codes] for a in _piece_words(internet, distinct, by_character))
        words[going] = words[going] + slugs[going]
        joined &= ~going | (plain & ~(ends_dash & starts))
        ends_dash = np.where(going & ~empty, ends, ends_dash)
        going &= ~space
    rows = np.flatnonzero(~joined)
    if len(rows):
        companies = np.full(len(rows), "", dtype=object)
        for piece in pieces:
            companies = companies + (piece if isinstance(piece, str) else piece[rows])
        inverse, unique = pd.factorize(companies)
        words[rows] = np.array([_domain_word(internet, company) for company in unique.tolist()], dtype=object)[inverse]
    return words


def _factory_domains(factory: Any, n: int, rng: np.random.Generator) -> np.ndarray | None:
    """``n`` domain names of one single-locale generator, or None where its methods are not Faker's own."""
    internet = getattr(factory.domain_name, "__self__", None)
    company_provider = getattr(getattr(factory, "company", None), "__self__", None)
    if (
        internet is None
        or company_provider is None
        or not _own(internet, "domain_name", InternetProvider.domain_name)
        or not _own(internet, "domain_word", InternetProvider.domain_word)
        or not _own(internet, "tld", InternetProvider.tld)
        or not _own(company_provider, "company", CompanyProvider.company)
    ):
        return None
    formats = company_provider.formats
    values, _ = _table(formats, True)
    chosen = _draw_index(formats, bool(company_provider.__use_weighting__), n, rng)
    words = np.empty(n, dtype=object)
    for i, pattern in enumerate(values.tolist()):
        rows = np.flatnonzero(chosen == i)
        if len(rows) == 0:
            continue
        pieces: list[Any] = []
        position = 0
        for match in _re_token.finditer(pattern):
            token, argument_group = match.groups()
            if argument_group:
                return None
            column = _token_column(factory, token, len(rows), rng)
            if column is None:
                return None
            pieces.extend([pattern[position : match.start()], column])
            position = match.end()
        pieces.append(pattern[position:])
        words[rows] = _domain_words(
            internet, [piece for piece in pieces if not isinstance(piece, str) or piece], len(rows)
        )
    # domain_name gives its text in lower case; the words are already.
    tlds = np.array([str(tld).lower() for tld in _table(internet.tlds, True)[0].tolist()], dtype=object)
    return words + "." + tlds[_draw_index(internet.tlds, bool(internet.__use_weighting__), n, rng)]


def domain_names(proxy: Any, n: int, rng: np.random.Generator) -> np.ndarray | None:
    """``n`` domain names as ``domain_name()`` makes them (a company's first word and a top-level domain, lower case).

    Returns:
        An object array, or None where ``proxy`` does not make them by Faker's own methods.
    """
    groups = _locale_rows(proxy, "domain_name", n, rng)
    if groups is None:
        return None
    out = np.empty(n, dtype=object)
    for factory, rows in groups:
        domains = _factory_domains(factory, len(rows), rng)
        if domains is None:
            return None
        out[rows] = domains
    return out
