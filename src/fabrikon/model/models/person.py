"""Person columns: the gender model, the country model and the person model.

A person annotation groups the columns that describe one person (gender, title,
names, e-mail, user name, password, phone numbers, country). ``PersonModel`` learns
only what the data says about a person, a hidden gender (from the gender or the title
column) and, where the table has one, the country; every other attribute is generated
anew per row by a fake-data generator of the row's country, so names fit the row's
gender and country and e-mails and user names are made from the row's names.

``GenderModel`` sorts the values of a gender or title column under the gender keys
"F", "M", "NB" and "A" and learns how often each key occurs; ``CountryModel`` learns
the countries of a column and keeps a fake-data generator per country. The single-table
synthesizer lets its engine learn these two hidden models with the other columns and
hands their values back to the person model as sampling conditions.

Randomness: every draw comes from generators the model owns: its numpy generator and
fake-data generators seeded from it (``set_seed`` reseeds them all). Passwords made
here are fake data, never credentials.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
from faker import Faker

from fabrikon.config.identity import PersonLabels, PersonModelConfig
from fabrikon.metadata import MetaNotExtractedError, Nominal
from fabrikon.metadata.missing import is_missing
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.value import Person, String
from fabrikon.model.base import DiscreteModel, Model, SampleRequest
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.factory import register_annotation_model
from fabrikon.model.models import _faker_batch, _person_text
from fabrikon.model.models._identity import RowsOfConditions, saved_annotation_meta
from fabrikon.model.models.histogram import Histogram
from fabrikon.util.locale.locale import (
    Provider,
    get_country_to_provder_map,
    get_provider,
    get_supported_country_codes,
    get_supported_country_names,
    valid_locales,
)
from fabrikon.util.person import (
    add_column_nans,
    annotation_columns,
    collections_from_mapping,
    seed_provider,
    seed_providers,
)
from fabrikon.util.typecheck import (
    argument_type_error,
    check_type,
    result_type_error,
    typechecked,
)

__all__ = [
    "GenderModel",
    "CountryModel",
    "PersonModel",
    "all_supported_country_names",
    "all_supported_country_codes",
    "all_supported_locales",
]

# The locale of persons whose country is unknown, and of person tables without locales.
DEFAULT_LOCALE = "en_GB"

_DEFAULT_REGEX_FEMALE = r"^(mrs|ms)\.?$"
_DEFAULT_REGEX_MALE = r"^(mr)\.?$"
_DEFAULT_REGEX_NON_BINARY = r"^(ind|mx|per)\.?$"


def _warn_unknown_country(country: object, column: str, warned: set[Any]) -> None:
    """Warn once per value that a country is not recognised and gets the default locale."""
    try:
        if country in warned:
            return
        warned.add(country)
    except TypeError:
        pass
    warnings.warn(
        f"Country {country!r} of column '{column}' is not recognised; its rows are generated "
        f"for the default locale '{DEFAULT_LOCALE}'.",
        stacklevel=3,
    )


def _person_provider(country: object, column: str, rng: np.random.Generator, warned: set[Any]) -> Faker:
    """A seeded person generator for a country name, country code or locale.

    A value that is not a text, or a text that names no known country, gets a
    generator of the default locale, with one warning per value.
    """
    if type(country) is str:
        try:
            return seed_provider(get_country_to_provder_map([country], Provider.PERSON)[country], rng)
        except LookupError:
            pass
    _warn_unknown_country(country, column, warned)
    return seed_provider(get_provider([DEFAULT_LOCALE], Provider.PERSON), rng)


def _as_object_column(sr: pd.Series) -> pd.Series:
    """``sr`` as an object column whose missing values are NaN."""
    result = sr.astype(object)
    missing = sr.isna().to_numpy()
    if missing.any():
        result = result.copy()
        result[missing] = np.nan
    return result


class GenderModel(Histogram[str]):
    """The hidden gender of a person: a histogram over the gender keys of a gender or title column.

    The distinct values of the column are sorted under the keys "F" (female), "M"
    (male), "NB" (non-binary) and "A" (ambiguous) by three patterns, matched against a
    whole value and ignoring letter case; a value matched by several patterns or by
    none goes under "A". The model learns how often each key occurs and samples keys;
    a missing value stays missing.

    Args:
        meta: The meta of the gender or title column.
        regex_female: The pattern of the "F" values.
        regex_male: The pattern of the "M" values.
        regex_non_binary: The pattern of the "NB" values.

    Raises:
        TypeError: a pattern is not exactly a str.
    """

    holds_gender_keys = True

    key_female = "F"
    key_male = "M"
    key_non_binary = "NB"
    key_ambiguous = "A"

    _saved_settings = ("regex_female", "regex_male", "regex_non_binary")

    @typechecked
    def __init__(
        self,
        meta: String,
        regex_female: str = _DEFAULT_REGEX_FEMALE,
        regex_male: str = _DEFAULT_REGEX_MALE,
        regex_non_binary: str = _DEFAULT_REGEX_NON_BINARY,
    ) -> None:
        super().__init__(meta=meta)
        self.regex_female: str | None = regex_female
        self.regex_male: str | None = regex_male
        self.regex_non_binary: str | None = regex_non_binary

    @property
    def collections(self) -> dict[str, list[Any]]:
        """A new dict from gender key to the column values sorted under it; keys without values are left out.

        Raises:
            MetaNotExtractedError: the meta has no categories yet.
        """
        mapping = {
            self.key_female: self.regex_female,
            self.key_male: self.regex_male,
            self.key_non_binary: self.regex_non_binary,
        }
        result = collections_from_mapping(self._meta.categories, mapping, self.key_ambiguous)
        return {key: values for key, values in result.items() if len(values) > 0}

    @property
    def categories(self) -> list[str]:
        """The gender keys that have values, in the order of ``collections``."""
        return list(self.collections)

    def keys_of(self, sr: pd.Series) -> pd.Series:
        """The gender key of every value of ``sr``, row by row on its index.

        Values that are not among the meta's categories, and missing values, become missing.
        """
        inverse: dict[Any, str] = {}
        for key, values in self.collections.items():
            for value in values:
                inverse[value] = key
        text_inverse = {str(value): key for value, key in inverse.items()}

        def key_of(value: Any) -> Any:
            if is_missing(value):
                return np.nan
            try:
                key = inverse.get(value)
            except TypeError:
                key = None
            return key if key is not None else text_inverse.get(str(value), np.nan)

        distinct = {value: key_of(value) for value in sr.dropna().unique()}
        return pd.Series(
            [distinct.get(v, np.nan) if not is_missing(v) else np.nan for v in sr], index=sr.index, dtype=object
        )

    def _counts(self, df: pd.DataFrame) -> dict[Any, int]:
        counts = self.keys_of(df[self.name]).dropna().value_counts(sort=False)
        return dict(zip(counts.index.tolist(), counts.to_numpy().tolist()))

    def fit(self, df: pd.DataFrame) -> GenderModel:
        """Learn how often each gender key occurs in the model's column of ``df``.

        The meta is extracted from ``df`` first when it has no categories yet. The
        caller's frame is not changed.

        Returns:
            The model itself.

        Raises:
            KeyError: ``df`` lacks the model's column.
        """
        try:
            self.collections  # noqa: B018 - reading it tells whether the meta has categories
        except MetaNotExtractedError:
            self._meta.extract(df)
        super().fit(df)
        return self

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> GenderModel:
        """Rebuild a gender model: its meta, its key shares and its patterns (None where the dict has none).

        Raises:
            TypeError: ``d`` is not a dict, or a pattern is neither a str nor None.
            KeyError: ``d`` has no "meta".
        """
        model = cls(meta=cls._meta_from_dict(d["meta"]))
        model._set_weights(d)
        for key in cls._saved_settings:
            pattern = d.get(key)
            check_type(pattern, key, str, optional=True)
            setattr(model, key, pattern)
        return model


class CountryModel(Histogram[str]):
    """A model for countries.

    A histogram of a column of country names, codes or locales that also keeps a
    seeded person generator for every country it knows (``country_to_provider_map``).
    Missing values are not countries: they are left out of the map. A value that
    names no known country gets a generator of the default locale, with one warning.
    A model rebuilt from its saved form builds its map from the meta's categories the
    first time the map is read, so it generates per country without refitting.

    Args:
        meta: The meta of the country column.
    """

    def __init__(self, meta: Nominal) -> None:
        super().__init__(meta=meta)
        self._countries: list[Any] | None = None
        self._country_to_provider_map: dict[Any, Faker] | None = None
        self._warned: set[Any] = set()

    @property
    def categories(self) -> Sequence[str]:  # type: ignore[override]  # the meta's categories, as the meta holds them
        """The meta's categories.

        Raises:
            ModelNotFittedError: the meta reports no categories.
            MetaNotExtractedError: the meta was never extracted.
        """
        if self._meta.categories is None:
            raise ModelNotFittedError
        return self._meta.categories

    @property
    def countries(self) -> list[Any]:
        """The distinct countries known to the model (those of the last fit, in order of first appearance)."""
        self.country_to_provider_map  # noqa: B018 - builds the map (and the list) when absent
        return list(self._countries or [])

    @property
    def country_to_provider_map(self) -> dict[Any, Faker]:
        """Country value -> its person generator; built from the meta's categories when the model holds none.

        Raises:
            ModelNotFittedError: the model holds no map and its meta has no categories.
        """
        if self._country_to_provider_map is None:
            try:
                categories = self._meta.categories
            except MetaNotExtractedError as error:
                raise ModelNotFittedError("Country model not fitted.") from error
            countries = [c for c in categories if not is_missing(c)]
            providers = self._build_map(countries)
            self._countries, self._country_to_provider_map = countries, providers
        return self._country_to_provider_map

    @country_to_provider_map.setter
    def country_to_provider_map(self, value: dict[Any, Faker]) -> None:
        check_type(value, "value", dict)
        self._country_to_provider_map = value
        self._countries = list(value)

    def _build_map(self, countries: Sequence[Any]) -> dict[Any, Faker]:
        return {country: _person_provider(country, self.name, self._rng, self._warned) for country in countries}

    def provider_for(self, country: Any) -> Faker:
        """The generator of ``country``, built (and kept) when the model does not know the country yet.

        Raises:
            ModelNotFittedError: the model holds no map and its meta has no categories.
        """
        providers = self.country_to_provider_map
        provider = providers.get(country)
        if provider is None:
            provider = providers[country] = _person_provider(country, self.name, self._rng, self._warned)
        return provider

    def fit(self, df: pd.DataFrame) -> CountryModel:
        """Learn the shares of the countries of the model's column and build a generator per country.

        The countries and their generators are replaced together, once every generator
        is built; missing values are not countries.

        Returns:
            The model itself.

        Raises:
            KeyError: ``df`` lacks the model's column.
        """
        values = df[self.name]
        countries = list(dict.fromkeys(v for v in values.tolist() if not is_missing(v)))
        providers = self._build_map(countries)
        super().fit(df)
        self._countries, self._country_to_provider_map = countries, providers
        return self

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Reseed the model's generator and, from it, every country generator the model knows."""
        try:
            providers = self.country_to_provider_map  # built before the reseeding: building draws
        except ModelNotFittedError:
            providers = {}
        super().set_seed(seed)
        seed_providers(providers, self._rng)


def all_supported_country_names() -> dict[str, list[str]]:
    """Get all supported country names that can be used in the person model."""
    return get_supported_country_names(Provider.PERSON)


def all_supported_country_codes() -> dict[str, list[str]]:
    """Get all supported country codes that can be used in the person model."""
    return get_supported_country_codes(Provider.PERSON)


def all_supported_locales() -> list[str]:
    """Get all supported locales that can be used in the person model."""
    return valid_locales(Provider.PERSON)


class PersonModel(RowsOfConditions, DiscreteModel[Person, str]):
    """The model of a person annotation: hidden gender and country learned, everything else generated per row.

    The hidden gender is a ``GenderModel`` on the gender column, else on the title
    column, else a histogram giving each configured gender the same share (its share
    of missing values is the person's). With a country column a hidden ``CountryModel``
    learns the countries and a generator per country; without one, every row is drawn
    for one of the meta's locales ("en_GB" when it has none).

    A row whose hidden gender is missing is a missing person: all its columns are
    missing. Generated columns then get further missing values up to the share each
    had in the training data.

    Args:
        meta: The person annotation meta.
        config: The model's settings; None for a new default configuration.

    Raises:
        KeyError: a gender, title or country label names no column of the meta.
    """

    @typechecked
    def sampled_directly(self, num_rows: int) -> bool:
        """Always: the model generates persons itself; the engine learns only its hidden models."""
        return True

    def hidden_models(self, learned: bool = False) -> list[Model[Any]]:
        """The hidden gender and country models; the engine learns the gender and country models among them.

        The uniform histogram of a person without gender and title columns is not learned.
        """
        hidden = [self.hidden_model_gender, self.hidden_model_country]
        if learned:
            return [model for model in hidden if isinstance(model, GenderModel | CountryModel)]
        return [model for model in hidden if model is not None]

    def __init__(self, meta: Person, config: PersonModelConfig | None = None) -> None:
        super().__init__(meta=meta)
        config = config if config is not None else PersonModelConfig()
        self.config = config
        self._country_to_provider_map: dict[Any, Faker] = {}
        self.hidden_model_gender: Histogram[Any] | None = None
        self.hidden_model_country: CountryModel | None = None
        labels = meta.labels
        if labels.gender:
            self.hidden_model_gender = GenderModel(
                meta=meta[labels.gender],  # type: ignore[arg-type]  # a column meta found by name is typed as the base ValueMeta
                regex_female=config.gender_female_regex,
                regex_male=config.gender_male_regex,
                regex_non_binary=config.gender_non_binary_regex,
            )
        elif labels.title:
            self.hidden_model_gender = GenderModel(
                meta=meta[labels.title],  # type: ignore[arg-type]  # a column meta found by name is typed as the base ValueMeta
                regex_female=config.title_female_regex,
                regex_male=config.title_male_regex,
                regex_non_binary=config.title_non_binary_regex,
            )
        else:
            uniform_meta = String(
                str(self.name) + "_gender", categories=list(config.genders), nan_freq=self.nan_freq or 0.0
            )
            self.hidden_model_gender = Histogram(meta=uniform_meta)
            self.hidden_model_gender._probabilities = {g: 1.0 / len(config.genders) for g in config.genders}
        if labels.country:
            self.hidden_model_country = CountryModel(meta[labels.country])  # type: ignore[arg-type]  # a column meta found by name is typed as the base ValueMeta
        self.mobile_number_format = config.mobile_number_format
        self.home_number_format = config.home_number_format
        self.work_number_format = config.work_number_format
        self.dict_cache_size = config.dict_cache_size
        self.pwd_length = config.pwd_length
        self._default_provider: Faker | None = None
        self._warned: set[Any] = set()

    # --- properties -------------------------------------------------------------------------

    @property
    def default_locale(self) -> str:
        """The locale of a person table without locales: "en_GB"."""
        return DEFAULT_LOCALE

    @property
    def locales(self) -> list[str]:
        """A new list of the meta's locales, or of the default locale when the meta has none."""
        locales = self._meta.locales
        return [self.default_locale] if locales is None else list(locales)

    @property
    def labels(self) -> PersonLabels:
        """The meta's labels: the column of each attribute."""
        return self._meta.labels

    @property
    def params(self) -> dict[str, str] | None:
        """The meta's params: attribute label -> column name.

        Raises:
            TypeError: the meta's params are neither a dict nor None.
        """
        params = self._meta.params
        if params is not None and not isinstance(params, dict):
            raise result_type_error("dict", params)
        return params

    @property
    def country_to_provider_map(self) -> dict[Any, Faker]:
        """Country value (or locale) -> the generator of that country's persons, the very dict the model uses.

        Raises:
            ModelNotFittedError: the map is empty.
        """
        if not self._country_to_provider_map:
            raise ModelNotFittedError("Country model not fitted.")
        return self._country_to_provider_map

    @country_to_provider_map.setter
    def country_to_provider_map(self, value: dict[Any, Faker]) -> None:
        check_type(value, "value", dict)
        self._country_to_provider_map = value

    # --- fitting and seeding ------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> PersonModel:
        """Learn the hidden gender (and country) from ``df``.

        ``df`` may hold the person's columns or its packed annotation column; it is
        left as it was given.

        Returns:
            The model itself.
        """
        super().fit(df=df)
        with annotation_columns(self._meta, df):
            if isinstance(self.hidden_model_gender, GenderModel):
                self.hidden_model_gender.fit(df)
            elif isinstance(self.hidden_model_gender, Histogram) and not self.labels.gender and not self.labels.title:
                # The uniform gender carries the share of missing persons, known only now.
                self.hidden_model_gender.meta.nan_freq = self.nan_freq or 0.0
            if isinstance(self.hidden_model_country, CountryModel):
                self.hidden_model_country.fit(df)
                self.country_to_provider_map = self.hidden_model_country.country_to_provider_map
        return self

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Reseed the model, its hidden models and every generator it holds, from one seed."""
        sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
        own, gender, country = sequence.spawn(3)
        if self.hidden_model_gender is not None:
            self.hidden_model_gender.set_seed(gender)
        if self.hidden_model_country is not None:
            self.hidden_model_country.set_seed(country)
        # Built before the reseeding (building draws), and each generator's seed depends on
        # its country only: a rebuilt model draws what the original draws.
        providers = {**self._provider_map(), "\x00default": self._default()}
        super().set_seed(own)
        seed_providers(providers, self._rng)

    # --- generators per row -------------------------------------------------------------------

    def _default(self) -> Faker:
        """The generator of rows whose country is missing: one over the model's locales."""
        if self._default_provider is None:
            self._default_provider = seed_provider(get_provider(self.locales, Provider.PERSON), self._rng)
        return self._default_provider

    def _provider_map(self) -> dict[Any, Faker]:
        """The model's map; a model rebuilt without its map takes the hidden country model's."""
        if not self._country_to_provider_map and isinstance(self.hidden_model_country, CountryModel):
            try:
                self._country_to_provider_map = self.hidden_model_country.country_to_provider_map
            except ModelNotFittedError:
                pass
        return self._country_to_provider_map

    def _provider_of(self, country: Any) -> Faker:
        """The generator of one country value (or locale); missing ones get the default, new ones are added."""
        if is_missing(country):
            return self._default()
        providers = self._provider_map()
        provider = providers.get(country)
        if provider is None:
            column = self.labels.country or self.name
            provider = providers[country] = _person_provider(country, column, self._rng, self._warned)
        return provider

    def _provider_groups(self, country_conditions: pd.Series | None, n: int) -> list[tuple[Faker, np.ndarray]]:
        """The generator of the rows of each country (missing ones: the default), with the positions it serves."""
        if country_conditions is None:
            return [(self._default(), np.arange(n))]
        codes, uniques = pd.factorize(country_conditions.iloc[:n], use_na_sentinel=True)
        groups: dict[int, tuple[Faker, list[np.ndarray]]] = {}
        order = np.argsort(codes, kind="stable")
        bounds = np.searchsorted(codes[order], np.arange(-1, len(uniques) + 1))
        for code in range(-1, len(uniques)):
            rows = order[bounds[code + 1] : bounds[code + 2]]
            if len(rows) == 0:
                continue
            provider = self._default() if code < 0 else self._provider_of(uniques[code])
            groups.setdefault(id(provider), (provider, []))[1].append(rows)
        return [(provider, np.sort(np.concatenate(parts))) for provider, parts in groups.values()]

    def generate_random_first_name(self, gender: Any, country: Any) -> str | None:
        """A first name for one person of ``gender`` (a gender key or missing) and ``country``.

        A missing ``country`` gets a name of the model's locales.

        Raises:
            TypeError: ``country`` is neither a str nor missing, or the generator gives no text.
            ValueError: ``gender`` is neither missing nor one of "F", "M", "NB", "A".
        """
        if not is_missing(country) and type(country) is not str:
            raise argument_type_error("country", "str", country)
        return self._first_name(self._provider_of(country), gender)

    @staticmethod
    def _first_name(provider: Faker, gender: Any) -> str | None:
        known = isinstance(gender, str)
        if known and gender == GenderModel.key_female:
            name = provider.first_name_female()
        elif known and gender == GenderModel.key_male:
            name = provider.first_name_male()
        elif gender in (GenderModel.key_non_binary, GenderModel.key_ambiguous) if known else is_missing(gender):
            name = provider.first_name()
        else:
            raise ValueError("Unrecognised gender: " + str(gender))
        if name is not None and type(name) is not str:
            raise result_type_error("unicode", name)
        return name

    def generate_first_names(self, gender_conditions: pd.Series, country_conditions: pd.Series | None) -> pd.Series:
        """A first name per row, of the row's gender key and country (labelled 0 to n - 1).

        Raises:
            ValueError: a gender is neither missing nor a gender key.
        """
        n = (
            min(len(gender_conditions), len(country_conditions))
            if country_conditions is not None
            else len(gender_conditions)
        )
        genders = gender_conditions.iloc[:n].to_numpy(dtype=object)
        female = genders == GenderModel.key_female
        male = genders == GenderModel.key_male
        other = pd.isna(genders) | np.isin(genders, [GenderModel.key_non_binary, GenderModel.key_ambiguous])
        unknown = np.flatnonzero(~(female | male | other))
        if len(unknown):
            # Per row, as before, so that the first unrecognised gender raises.
            self._first_name(self._default(), genders[unknown[0]])
        names = np.empty(n, dtype=object)
        countries = None if country_conditions is None else country_conditions.iloc[:n]
        for provider, rows in self._provider_groups(countries, n):
            for kind, chosen in (("female", female[rows]), ("male", male[rows]), ("any", other[rows])):
                group = rows[chosen]
                if len(group) == 0:
                    continue
                drawn = _faker_batch.first_names(provider, kind, len(group), self._rng)
                names[group] = [self._first_name(provider, genders[row]) for row in group] if drawn is None else drawn
        return pd.Series(names, dtype=object)

    def generate_last_names(self, firstnames: pd.Series, country_conditions: pd.Series | None) -> pd.Series:
        """A last name of the row's country for every row with a first name; missing elsewhere (labelled 0 to n - 1)."""
        n = len(firstnames)
        present = firstnames.notna().to_numpy()
        names = np.full(n, np.nan, dtype=object)
        for provider, rows in self._provider_groups(country_conditions, n):
            group = rows[present[rows]]
            drawn = _faker_batch.last_names(provider, len(group), self._rng)
            names[group] = [provider.last_name() for _ in group] if drawn is None else drawn
        return pd.Series(names, dtype=object)

    # Generators that need no model state live in _person_text; the model offers them as before.
    generate_usernames = staticmethod(_person_text.generate_usernames)
    generate_password = staticmethod(_person_text.generate_password)
    generate_phone_numbers = staticmethod(_person_text.generate_phone_numbers)
    generate_from_collections = staticmethod(_person_text.generate_from_collections)
    check_email = staticmethod(_person_text.check_email)

    # "country_condtions" (sic) is the keyword callers pass; the other methods spell it right.
    def generate_emails(
        self, firstnames: pd.Series, lastnames: pd.Series, country_condtions: pd.Series | None
    ) -> pd.Series:
        """An e-mail address per row: a fresh unique user name from the row's names, "@" and a domain of its country.

        Returns:
            The addresses (dtype "string") on the index of ``firstnames``; missing where a name is missing.
        """
        present = (
            firstnames.notna() & pd.Series(lastnames.to_numpy(dtype=object), index=firstnames.index).notna()
        ).to_numpy()
        domains = np.full(len(firstnames), None, dtype=object)
        for provider, rows in self._provider_groups(country_condtions, len(firstnames)):
            group = rows[present[rows]]
            drawn = _faker_batch.domain_names(provider, len(group), self._rng)
            domains[group] = [provider.domain_name() for _ in group] if drawn is None else drawn
        usernames = self.generate_usernames(firstnames, lastnames, rng=self._rng)
        return usernames.str.cat(pd.Series(domains, index=usernames.index, dtype="string"), sep="@")

    def generate_passwords(self, firstnames: pd.Series) -> pd.Series:
        """A random password for every row (fake data, never a credential), dtype "string", labelled 0 to n - 1."""
        low, high = self.pwd_length[0], self.pwd_length[-1]
        if low > high:
            raise ValueError(f"Attribute 'pwd_length' must satisfy min <= max, got {self.pwd_length!r}")
        lengths = self._rng.integers(low, high + 1, len(firstnames))
        return pd.Series(_person_text.draw_passwords(lengths, self._rng), dtype="string")

    def generate_values_from_collections(self, conditions: pd.Series, collections: dict[str, list[Any]]) -> pd.Series:
        """For every row a value drawn uniformly from the collection of the row's gender key.

        Returns:
            The values on the index of ``conditions``; missing where the key is missing
            or has no values.

        Raises:
            TypeError: ``collections`` is not exactly a dict.
        """
        check_type(collections, "collections", dict)
        keys = conditions.to_numpy(dtype=object)
        missing = conditions.isna().to_numpy()
        result = np.full(len(keys), np.nan, dtype=object)
        for key, values in collections.items():
            rows = np.flatnonzero(~missing & (keys == key)) if len(values) > 0 else np.empty(0, dtype=np.intp)
            if len(rows):
                choices = np.empty(len(values), dtype=object)
                choices[:] = list(values)
                result[rows] = choices[self._rng.integers(0, len(values), len(rows))]
        return pd.Series(result, index=conditions.index, dtype=object)

    @typechecked
    def map_to_gender_keys(self, conditions: pd.Series, mapping: dict[str, str]) -> pd.Series:
        """The gender key of every value of ``conditions``, row by row on its index.

        A gender key given as a value ("F", "M", "NB", "A", as the engine hands the
        hidden gender back) is kept; other values are sorted by the patterns of
        ``mapping`` (undetected or ambiguous values give "A"); missing values stay missing.

        Raises:
            TypeError: ``mapping`` is not exactly a dict.
        """
        keys = (GenderModel.key_female, GenderModel.key_male, GenderModel.key_non_binary, GenderModel.key_ambiguous)
        distinct = [v for v in pd.unique(conditions.dropna().to_numpy(dtype=object))]
        found = collections_from_mapping(distinct, mapping, GenderModel.key_ambiguous)
        value_to_key: dict[Any, str] = {}
        for key, values in found.items():
            for value in values:
                value_to_key.setdefault(value, key)
        for value in distinct:
            if isinstance(value, str) and value in keys:
                value_to_key[value] = value
        # Each distinct value is looked up once; missing ones (code -1) take the table's last entry.
        codes, uniques = pd.factorize(conditions.to_numpy(dtype=object))
        table = np.empty(len(uniques) + 1, dtype=object)
        table[:-1] = [value_to_key.get(v, GenderModel.key_ambiguous) for v in uniques]
        table[-1] = np.nan
        return pd.Series(table[codes], index=conditions.index, dtype=object)

    # --- sampling -----------------------------------------------------------------------------

    def _gender_mapping(self) -> dict[str, str]:
        return {
            GenderModel.key_female: self.config.gender_female_regex,
            GenderModel.key_male: self.config.gender_male_regex,
            GenderModel.key_non_binary: self.config.gender_non_binary_regex,
        }

    def _title_mapping(self) -> dict[str, str]:
        return {
            GenderModel.key_female: self.config.title_female_regex,
            GenderModel.key_male: self.config.title_male_regex,
            GenderModel.key_non_binary: self.config.title_non_binary_regex,
        }

    def _gender_conditions(
        self, num_rows: int, produce_nans: bool, conditions: pd.DataFrame | None, associations: list | None
    ) -> pd.Series:
        labels = self.labels
        hidden = self.hidden_model_gender
        if conditions is not None:
            if labels.gender and labels.gender in conditions:
                return self.map_to_gender_keys(conditions[labels.gender], mapping=self._gender_mapping())
            if (
                isinstance(hidden, GenderModel)
                and not labels.gender
                and labels.title
                and hidden.name == labels.title
                and labels.title in conditions
            ):
                # The engine learned the hidden gender on the title column and handed it back.
                return self.map_to_gender_keys(conditions[labels.title], mapping=self._title_mapping())
        if hidden is not None:
            frame = hidden.sample(
                n=num_rows, produce_nans=produce_nans, conditions=conditions, associations=associations
            )
            return frame[hidden.name].reset_index(drop=True)
        keys = np.array([GenderModel.key_male, GenderModel.key_female], dtype=object)
        return pd.Series(keys[self._rng.integers(0, 2, num_rows)], dtype=object)

    def _country_conditions(
        self, num_rows: int, produce_nans: bool, conditions: pd.DataFrame | None, associations: list | None
    ) -> pd.Series | None:
        country = self.labels.country
        if country:
            if conditions is not None and country in conditions:
                return conditions[country]
            if self.hidden_model_country is not None:
                # Missing countries are added with the other columns' missing values, so that
                # missing persons count towards the country's share.
                frame = self.hidden_model_country.sample(
                    num_rows, produce_nans=False, conditions=conditions, associations=associations
                )
                return frame[self.hidden_model_country.name].reset_index(drop=True)
            return None
        locales = self.locales
        providers = get_country_to_provder_map(locales, Provider.PERSON)
        for provider in providers.values():
            seed_provider(provider, self._rng)
        self.country_to_provider_map = providers
        choices = np.empty(len(locales), dtype=object)
        choices[:] = locales
        return pd.Series(choices[self._rng.integers(0, len(locales), num_rows)] if num_rows else [], dtype=object)

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """Sample whole persons: their hidden gender and country, then every labelled column.

        The gender follows a gender column of ``conditions`` (or, for a person whose
        hidden gender is learned on its title, a title column), else the hidden gender
        model; the country follows a country column of ``conditions``, else the hidden
        country model. Association rules are passed on to the hidden models.

        Args:
            n: The number of rows; ignored when ``conditions`` are given.
            produce_nans: Whether missing persons and missing values are produced.
            conditions: Columns already sampled for the same rows.
            associations: Association rules.

        Returns:
            The person's packed annotation column (as the meta's ``revert_df_from_children``
            makes it), rows labelled 0 to n - 1.

        Raises:
            ValueError: neither ``n`` nor ``conditions`` is given, ``n`` is negative, or
                the person has a country column but neither country conditions nor a
                country model.
            TypeError: ``n`` is not an int or None, ``associations`` not a list or None.
        """
        n, produce_nans, conditions, associations = request
        num_rows = n
        gender_conditions = self._gender_conditions(num_rows, produce_nans, conditions, associations)
        country_conditions = self._country_conditions(num_rows, produce_nans, conditions, associations)
        df = self._sample_conditional(
            num_rows=num_rows,
            gender_conditions=gender_conditions,
            country_conditions=country_conditions,
            produce_nans=produce_nans,
        )
        if produce_nans:
            labels = self.labels
            kept = {labels.gender, self.hidden_model_gender.name if self.hidden_model_gender is not None else None}
            if conditions is not None and labels.country in conditions:
                kept.add(labels.country)
            self._top_up_nans(df, kept)
        self._meta.revert_df_from_children(df)
        return df

    @typechecked
    def _sample_conditional(
        self,
        num_rows: int,
        gender_conditions: pd.Series,
        country_conditions: pd.Series | None,
        produce_nans: bool = True,
    ) -> pd.DataFrame:
        """Build the person's columns for rows of given gender keys and countries, labelled 0 to ``num_rows`` - 1.

        Raises:
            ValueError: the person has a country column but ``country_conditions`` is None.
        """
        labels = self.labels
        gender_conditions = gender_conditions.reset_index(drop=True)
        if country_conditions is not None:
            country_conditions = country_conditions.reset_index(drop=True)
        df = pd.DataFrame(index=pd.RangeIndex(num_rows))
        if labels.gender is not None:
            collections = collections_from_mapping(
                seq=self._meta[labels.gender].categories,  # type: ignore[attr-defined]  # a column meta found by name is typed as the base ValueMeta
                mapping=self._gender_mapping(),
                ambiguous_key=GenderModel.key_ambiguous,
            )
            df[labels.gender] = self.generate_values_from_collections(
                conditions=gender_conditions, collections=collections
            )
        if labels.title is not None:
            collections = collections_from_mapping(
                seq=self._meta[labels.title].categories,  # type: ignore[attr-defined]  # a column meta found by name is typed as the base ValueMeta
                mapping=self._title_mapping(),
                ambiguous_key=GenderModel.key_ambiguous,
            )
            titles = self.generate_values_from_collections(conditions=gender_conditions, collections=collections)
            ambiguous = (titles == GenderModel.key_ambiguous).to_numpy(dtype=bool)
            if ambiguous.any():
                replacement = np.array(list(self._title_mapping()), dtype=object)
                titles[ambiguous] = replacement[self._rng.integers(0, len(replacement), int(ambiguous.sum()))]
            df[labels.title] = titles
        if labels.country is not None:
            if country_conditions is None:
                raise ValueError("Got country label but no country conditions or country model.")
            df[labels.country] = country_conditions.to_numpy(dtype=object)
        firstnames = self.generate_first_names(
            gender_conditions=gender_conditions, country_conditions=country_conditions
        )
        lastnames = self.generate_last_names(firstnames=firstnames, country_conditions=country_conditions)
        if labels.firstname is not None:
            df[labels.firstname] = firstnames
        if labels.lastname is not None:
            df[labels.lastname] = lastnames
        if labels.fullname is not None:
            full = firstnames.astype("string").str.cat(others=lastnames.astype("string"), sep=" ")
            df[labels.fullname] = _as_object_column(full)
        if labels.email is not None:
            emails = self.generate_emails(
                firstnames=firstnames, lastnames=lastnames, country_condtions=country_conditions
            )
            df[labels.email] = _as_object_column(emails)
        if labels.username is not None:
            usernames = self.generate_usernames(firstnames=firstnames, lastnames=lastnames, rng=self._rng)
            df[labels.username] = _as_object_column(usernames)
        if labels.password is not None:
            df[labels.password] = _as_object_column(self.generate_passwords(firstnames=firstnames))
        isna = firstnames.isna()
        for label, number_format in (
            (labels.mobile_number, self.mobile_number_format),
            (labels.home_number, self.home_number_format),
            (labels.work_number, self.work_number_format),
        ):
            if label is not None:
                numbers = self.generate_phone_numbers(isna=isna, number_format=number_format, rng=self._rng)
                df[label] = _as_object_column(numbers)
        if produce_nans:
            missing_persons = gender_conditions.isna().to_numpy()
            if missing_persons.any():
                for column in self._person_columns(df):
                    values = df[column].astype(object)
                    values[missing_persons] = np.nan
                    df[column] = values
        return df

    def _person_columns(self, df: pd.DataFrame) -> list[str]:
        """The labelled columns of ``df``, in label order, each once."""
        labels = self.labels
        columns = [getattr(labels, f.name) for f in dataclasses.fields(labels) if getattr(labels, f.name) is not None]
        return [c for c in dict.fromkeys(columns) if c in df.columns]

    def _top_up_nans(self, df: pd.DataFrame, kept: set[Any]) -> None:
        """Add missing persons and missing values up to the shares of the training data.

        First whole persons: when fewer rows are missing in every person column than the
        person's share of missing rows (the hidden gender, given by the conditions, may be
        missing less often), just as many further whole persons, drawn among the others, are
        made missing as bring their share to it (rounded up to a whole row). Then every column
        apart from those in ``kept`` (the hidden gender's, and those taken from the
        conditions) gets further missing values up to the share it had.
        """
        columns = self._person_columns(df)
        target = self.nan_freq
        if columns and target is not None and len(df) > 0:
            missing = df[columns].isna().all(axis=1).to_numpy()
            current = float(missing.mean())
            if target > current:
                # Exactly the persons short of the share (rounded up), so that the columns missing only
                # with whole persons reach their own share here and get no single missing values below.
                present = np.flatnonzero(~missing)
                count = min(len(present), math.ceil(round(target * len(df), 9)) - int(missing.sum()))
                extra = np.zeros(len(df), dtype=bool)
                extra[self._rng.choice(present, size=max(count, 0), replace=False)] = True
                for column in columns:
                    values = df[column].astype(object)
                    values[extra] = np.nan
                    df[column] = values
        for column in columns:
            if column in kept:
                continue
            try:
                target = self._meta[column].nan_freq
            except (KeyError, MetaNotExtractedError):
                continue
            df[column] = add_column_nans(df[column], target, self._rng)

    # --- checks and saved form ----------------------------------------------------------------

    @typechecked
    def check_associations(self, associations: list[Association]) -> None:
        """Refuse association rules that bind a person column the model generates anew.

        The gender and country columns (learned from the data) may be bound; columns
        outside the person may too.

        Raises:
            TypeError: ``associations`` is not a list.
            ValueError: a rule binds another column of the person.
        """
        params = self.params or {}
        person_columns = set(params.values())
        allowed = {self.labels.country, self.labels.gender}
        cls = type(self).__name__
        for rule in associations:
            for column in rule.associations:
                if column in person_columns and column not in allowed:
                    raise ValueError(
                        "Association attributed to column: "
                        + str(column)
                        + " which is generated as new\n                            by model: "
                        + cls
                        + ".\n                            "
                        + cls
                        + " does not support associations with this label\n"
                        "                            as it generates completely new data. Consider removing the "
                        "association\n                            or changing the model."
                    )

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The saved form: the base's entries, "config" and the dicts of the hidden models the model holds."""
        d = super().to_dict()
        d.update({"config": dataclasses.asdict(self.config)})
        if self.hidden_model_gender:
            d.update({"hidden_model_gender": self.hidden_model_gender.to_dict()})
        if self.hidden_model_country:
            d.update({"hidden_model_country": self.hidden_model_country.to_dict()})
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> PersonModel:
        """Rebuild a person model of this class, its configuration and its hidden models (each of its saved class).

        Raises:
            TypeError: ``d`` or its "config" is not a dict, or a setting is wrong.
            KeyError: ``d`` has no "meta".
            UnknownModelClassError: a hidden model's class is unknown or not of its kind.
        """
        meta = saved_annotation_meta(Person, d["meta"])
        entries = d.get("config", {})
        if not isinstance(entries, Mapping):
            raise TypeError("argument after ** must be a mapping, not %s" % type(entries).__name__)
        model = cls(meta=meta, config=PersonModelConfig(**dict(entries)))
        if "hidden_model_gender" in d:
            model.hidden_model_gender = _share_meta(
                Histogram.from_dict_with_class_name(_as_dict(d, "hidden_model_gender")), meta
            )
        if "hidden_model_country" in d:
            model.hidden_model_country = _share_meta(
                CountryModel.from_dict_with_class_name(_as_dict(d, "hidden_model_country")), meta
            )
        return model


def _as_dict(d: Mapping[str, object], key: str) -> dict[str, object]:
    value = d[key]
    if not isinstance(value, dict):
        raise TypeError("Expected the '%s' of a model dict to be a dict, got %.200s" % (key, type(value).__name__))
    return value


def _share_meta(model: Model[Any], meta: Person) -> Any:
    """Let a rebuilt hidden model use the person's own child meta of its column, where the person has one."""
    if model.name in meta:
        model._meta = meta[model.name]
    return model


register_annotation_model(Person, PersonModel)
