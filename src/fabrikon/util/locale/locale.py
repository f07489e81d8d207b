"""From a country, as users write it, to locales and fake-data generators.

A country text (common or official name, ISO 3166-1 alpha-3 or alpha-2 code) is
resolved to its alpha-2 code through the country tables; the code becomes locale
identifiers ("en_GB") from the official languages Babel records for the territory;
the locales become Faker generators, limited to the locales the installed library
ships for one provider kind (`Provider`). The fake-identity column models build on
these functions; `get_supported_country_names` and `get_supported_country_codes`
list what can be served per provider kind.

Only absolute imports: this module's name shadows the standard library's ``locale``.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Sequence
from unicodedata import normalize

from babel import Locale, UnknownLocaleError
from babel.languages import get_official_languages
from faker import Faker

from fabrikon.util.locale.orvantis import name_to_alpha2
from fabrikon.util.locale.plimsover import Provider, valid_locales
from fabrikon.util.locale.rendavel import rendavel
from fabrikon.util.locale.tessaron import tessaron
from fabrikon.util.typecheck import typechecked

__all__ = [
    "Provider",
    "valid_locales",
    "lookup_country_code",
    "get_locales_from_code",
    "parse_undefined_code",
    "get_locales_from_country",
    "get_provider",
    "get_provider_from_country",
    "get_country_to_provder_map",
    "get_supported_country_names",
    "get_supported_country_codes",
]


@typechecked
def lookup_country_code(country: str) -> str:
    """Resolve a country to its ISO 3166-1 alpha-2 code.

    The text is stripped of surrounding white space, lower-cased and brought into
    Unicode normal form NFC, then looked up as a common name (aliases such as "uk"
    included), an official name and a lower-case alpha-3 code, in that order. Failing
    those, the text as given is accepted when it is an upper-case alpha-2 code.

    Args:
        country: a country name or code, such as "United Kingdom", "gbr" or "GB".

    Returns:
        The upper-case alpha-2 code.

    Raises:
        TypeError: ``country`` is not exactly a ``str``.
        LookupError: the country is not recognised.
    """
    country_normed = normalize("NFC", country.strip().lower())
    if country_normed in name_to_alpha2:
        return name_to_alpha2[country_normed]
    if country_normed in rendavel:
        return rendavel[country_normed]
    if country_normed in tessaron:
        return tessaron[country_normed]
    if country in name_to_alpha2.values():
        return country
    raise LookupError("Country name '" + country + "' not recognized.")


@typechecked
def get_locales_from_code(code: str) -> list[str]:
    """The locale identifiers of a territory, from its official languages.

    Args:
        code: an alpha-2 code, such as "GB". It is used as given in the identifiers.

    Returns:
        A non-empty list of identifiers language + "_" + ``code``, in the order Babel
        gives the official languages ("en" is appended for "NZ" and "AU"); for a
        territory without official languages, the one locale most likely used there.

    Raises:
        TypeError: ``code`` is not exactly a ``str``.
        LookupError: no locale can be found for the code.
    """
    languages = list(get_official_languages(code))
    if code == "NZ" or code == "AU":
        languages.append("en")
    if languages:
        return [language + "_" + code for language in languages]
    undefined = parse_undefined_code(code)
    if undefined:
        return [undefined]
    raise LookupError("Could not find a valid locale for country code '" + code + "'.")


@typechecked
def parse_undefined_code(code: str) -> str | None:
    """The locale most likely used in a territory, from Babel's likely-subtag data.

    Args:
        code: a territory code.

    Returns:
        language + "_" + territory of the resolved locale, the language alone when it
        has no territory, or None when Babel cannot resolve the territory.

    Raises:
        TypeError: ``code`` is not exactly a ``str``.
    """
    try:
        parsed = Locale.parse("und_" + code)
    except (UnknownLocaleError, ValueError):
        return None
    if not parsed.language:
        return None
    if parsed.territory:
        return str(parsed.language) + "_" + str(parsed.territory)
    return parsed.language


@typechecked
def get_locales_from_country(country: str) -> list[str]:
    """The locale identifiers of a country given by name or code.

    Args:
        country: a country name or code (see `lookup_country_code`).

    Returns:
        The locales of the country's alpha-2 code (see `get_locales_from_code`).

    Raises:
        TypeError: ``country`` is not exactly a ``str``.
        LookupError: the country is not recognised, or no locale is known for it.
    """
    code = lookup_country_code(country)
    locales = get_locales_from_code(code)
    if not locales:
        warnings.warn("No locales found for country: " + country, stacklevel=2)
    return locales


def get_provider(locales: Sequence[str], provider_type: Provider, raise_on_failure=False) -> Faker:
    """A new Faker generator over the given locales that the provider kind offers.

    Args:
        locales: locale identifiers, such as ["en_GB", "fr_FR"].
        provider_type: the provider kind the generator is meant for.
        raise_on_failure: raise instead of warning when a locale is not offered.

    Returns:
        A generator over the offered locales, in their given order (repeats kept), or
        over Faker's default locale when none of them is offered.

    Raises:
        ValueError: ``raise_on_failure`` is set and some locale is not offered for the
            kind; the message lists the missing locales.
    """
    locales = list(locales)  # read twice below: a one-pass iterator must not lose the check
    validlocales = [locale for locale in locales if locale in valid_locales(provider_type)]
    missing = set(locales) - set(validlocales)
    if missing:
        if raise_on_failure:
            raise ValueError("Locales not recognised: " + str(missing))
        warnings.warn(
            "Some locales are not available for " + provider_type.value + " provider: " + str(missing),
            stacklevel=2,
        )
    if validlocales:
        return Faker(validlocales)
    return Faker()


@typechecked
def get_provider_from_country(country: str, provider_type: Provider) -> Faker:
    """A new Faker generator over the first of a country's locales the kind offers.

    Args:
        country: a country name or code (see `lookup_country_code`).
        provider_type: the provider kind the generator is meant for.

    Returns:
        A generator over that one locale.

    Raises:
        TypeError: ``country`` is not exactly a ``str``.
        LookupError: the country is not recognised, or no locale is known for it.
        ValueError: none of the country's locales is offered for the kind.
    """
    last_error: Exception | None = None
    for locale in get_locales_from_country(country):
        try:
            return get_provider([locale], provider_type, raise_on_failure=True)
        except Exception as error:  # a locale Faker cannot serve: try the next one
            last_error = error
    raise ValueError("Could not find a valid provider for country '" + country + "'.") from last_error


def _validate_locales(locales: Sequence[str], provider_type: Provider) -> None:
    """Check locales set explicitly by a user against those the provider kind offers.

    Args:
        locales: locale identifiers.
        provider_type: the provider kind.

    Raises:
        ValueError: some locales are not offered; the message lists them in their
            given order, repeats kept.
    """
    invalid_locales = [locale for locale in locales if locale not in valid_locales(provider_type)]
    if invalid_locales:
        raise ValueError("Locales not recognised or available: " + str(invalid_locales))


# "provder" (sic): other modules and users import the function under this name.
def get_country_to_provder_map(countries: Sequence[str], provider_type: Provider) -> dict[str, Faker]:
    """A new Faker generator for each entry of a list of countries and locales.

    An entry that is itself a locale offered for the kind gets a generator over that
    locale alone; any other entry is resolved as a country and gets a generator over
    its offered locales (those not offered are dropped with a warning; with none
    left, the generator uses Faker's default locale).

    Args:
        countries: country names, country codes or locale identifiers.
        provider_type: the provider kind the generators are meant for.

    Returns:
        A dict from each entry, unchanged, to its generator, in order of first
        occurrence; a repeated entry gets the generator built last.

    Raises:
        TypeError: an entry that is not an offered locale is not exactly a ``str``.
        LookupError: an entry is neither an offered locale nor a known country.
    """
    country_to_provider: dict[str, Faker] = {}
    for country in countries:
        if country in valid_locales(provider_type):
            provider = get_provider([country], provider_type)
        else:
            provider = get_provider(get_locales_from_country(country), provider_type)
        country_to_provider[country] = provider
    return country_to_provider


def _accepted_locales(keys_to_locales: dict[str, list[str]], provider_type: Provider) -> dict[str, list[str]]:
    """Keep, per key, the locales for which a generator of the kind can be built."""
    accepted: dict[str, list[str]] = {}
    for key, locales in keys_to_locales.items():
        for locale in locales:
            try:
                get_provider([locale], provider_type, raise_on_failure=True)
            except ValueError:
                continue
            accepted.setdefault(key, []).append(locale)
    return accepted


def _found_locales(keys: list[str], lookup: Callable[[str], list[str]]) -> dict[str, list[str]]:
    """A new dict from every key (in order) to its locales; keys that ``lookup`` finds nothing for are left out."""
    found: dict[str, list[str]] = {}
    for key in keys:
        try:
            found[key] = lookup(key)
        except LookupError:
            continue
    return found


def get_supported_country_names(provider_type: Provider) -> dict[str, list[str]]:
    """Every known country name that the provider kind can serve, with its locales.

    Args:
        provider_type: the provider kind.

    Returns:
        A new dict from country name (the common names, then the official names, in
        table order, each once) to the non-empty list of its locales the kind
        offers. Names without such a locale are left out.
    """
    all_country_names = list(name_to_alpha2.keys()) + list(rendavel.keys())
    return _accepted_locales(_found_locales(all_country_names, get_locales_from_country), provider_type)


def get_supported_country_codes(provider_type: Provider) -> dict[str, list[str]]:
    """Every alpha-2 code that the provider kind can serve, with its locales.

    Args:
        provider_type: the provider kind.

    Returns:
        A new dict from alpha-2 code (in ascending order of the alpha-3 codes) to the
        non-empty list of its locales the kind offers. Codes without such a locale
        are left out.
    """
    all_country_codes = list(name_to_alpha2.values()) + list(rendavel.values())
    return _accepted_locales(_found_locales(all_country_codes, get_locales_from_code), provider_type)
