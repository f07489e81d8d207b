"""Address columns: streets, cities, postcodes and countries from the fake-data library's address data.

An ``Address`` annotation groups the columns of one address (street, city, postcode,
country, full address). ``AddressModel`` learns the postcodes of the table with a
hidden histogram (``postcode_model``), which the single-table synthesizer lets its
engine learn with the other columns, and the countries with a histogram of its own
(``country_model``) together with the countries seen with each postcode, so that a
row's country is drawn to agree with its postcode. Everything else is generated anew
per row by the address generator of the row's country ("en_GB" where the country is
missing or not recognised); an address without a country column is generated for
one of the meta's locales ("en_GB" when it has none), drawn per row.

Randomness: every draw comes from generators the model owns (its numpy generator and
fake-data generators seeded from it).
"""

from __future__ import annotations

import warnings
from collections import Counter
from typing import Any

import numpy as np
import pandas as pd
from faker import Faker

from fabrikon.metadata import MetaNotExtractedError
from fabrikon.metadata.missing import is_missing
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.value import Address, AddressLabels
from fabrikon.model.base import DiscreteModel, Model, SampleRequest
from fabrikon.model.factory import register_annotation_model
from fabrikon.model.models._identity import RowsOfConditions, add_annotation_nans, saved_annotation_meta
from fabrikon.model.models.histogram import Histogram
from fabrikon.util.locale.locale import Provider, get_country_to_provder_map, get_provider
from fabrikon.util.person import annotation_columns, seed_provider, seed_providers
from fabrikon.util.typecheck import check_type, typechecked

__all__ = ["Address", "AddressModel"]

# The locale of address tables without locales, and of rows whose country is missing or unknown.
DEFAULT_LOCALE = "en_GB"


class AddressModel(RowsOfConditions, DiscreteModel[Address, str]):
    """The model of an address annotation.

    Postcodes come from the conditions when they hold the postcode column (the
    engine's values), else from the hidden ``postcode_model`` once it is fitted, else
    from the row's generator. The country comes from the conditions when they hold the
    country column; else, once ``country_model`` has learned the countries, it is drawn
    per row as written in training: among the countries seen with the row's postcode at
    their shares there (missing postcodes count as one postcode of their own), and at
    the countries' overall shares for a postcode never seen, or within the association
    rules that bind the country column. The country chooses each row's generator. An
    address without a country column, and a model saved before it learned countries,
    give each row the country of one of the meta's locales instead. The full address is
    street, city and postcode joined by ", ".

    Args:
        meta: The address annotation meta.

    Raises:
        KeyError: the postcode label names no column of the meta.
    """

    @typechecked
    def sampled_directly(self, num_rows: int) -> bool:
        """Always: the model generates addresses itself; the engine learns only its postcodes."""
        return True

    def hidden_models(self, learned: bool = False) -> list[Model[Any]]:
        """The postcode and country models; an engine learns only the postcode model, once its column has categories.

        The countries are drawn by the address model itself, given the rows' postcodes.
        """
        if not learned:
            return [model for model in (self.postcode_model, self.country_model) if model is not None]
        if self.postcode_model is None:
            return []
        try:
            if len(self.postcode_model.categories) == 0:
                return []
        except MetaNotExtractedError:
            return []
        return [self.postcode_model]

    def __init__(self, meta: Address) -> None:
        super().__init__(meta=meta)
        postcode, country = meta.labels.postcode, meta.labels.country
        self.postcode_model: Histogram[Any] | None = Histogram(meta=meta[postcode]) if postcode else None  # type: ignore[arg-type]  # a column meta found by name is typed as the base ValueMeta
        self.country_model: Histogram[Any] | None = Histogram(meta=meta[country]) if country else None  # type: ignore[arg-type]  # a column meta found by name is typed as the base ValueMeta
        # Postcode (None for a missing one) -> country -> number of training rows.
        self._postcode_countries: dict[Any, dict[Any, int]] = {}
        self._providers: dict[Any, Faker] = {}
        self._warned: set[Any] = set()

    @property
    def labels(self) -> AddressLabels:
        """The meta's labels: the column of each part of the address."""
        return self._meta.labels

    @property
    def locales(self) -> list[str]:
        """A new list of the meta's locales, or ["en_GB"] when it has none."""
        locales = self._meta.locales
        return [DEFAULT_LOCALE] if locales is None else list(locales)

    def fit(self, df: pd.DataFrame) -> AddressModel:
        """Learn the postcodes and countries of ``df`` (which may hold the address's columns or its packed column).

        Returns:
            The model itself.
        """
        super().fit(df)
        with annotation_columns(self._meta, df):
            if self.postcode_model is not None:
                self.postcode_model.fit(df)
            if self.country_model is not None:
                self.country_model.fit(df)
                self._postcode_countries = self._countries_by_postcode(df)
        return self

    def _countries_by_postcode(self, df: pd.DataFrame) -> dict[Any, dict[Any, int]]:
        """Per postcode of ``df`` (None for a missing one), the number of rows of each country seen with it."""
        if not self.labels.postcode:
            return {}
        postcodes = df[self.labels.postcode].tolist()
        countries = df[self.labels.country].tolist()
        pairs = Counter(
            (None if is_missing(postcode) else postcode, country)
            for postcode, country in zip(postcodes, countries)
            if not is_missing(country)
        )
        result: dict[Any, dict[Any, int]] = {}
        for (postcode, country), count in pairs.items():
            result.setdefault(postcode, {})[country] = int(count)
        return result

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Reseed the model, its postcode and country models and every generator it holds, from one seed."""
        sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
        own, postcode, country = sequence.spawn(3)
        if self.postcode_model is not None:
            self.postcode_model.set_seed(postcode)
        if self.country_model is not None:
            self.country_model.set_seed(country)
        super().set_seed(own)
        seed_providers(self._providers, self._rng)

    def _provider(self, key: Any) -> Faker:
        """The seeded address generator of a locale or country (the default locale for unknown ones)."""
        provider = self._providers.get(key)
        if provider is not None:
            return provider
        provider = None
        if type(key) is str:
            try:
                provider = get_country_to_provder_map([key], Provider.ADDRESS)[key]
            except LookupError:
                provider = None
        if provider is None:
            if key not in self._warned:
                self._warned.add(key)
                warnings.warn(
                    f"Country {key!r} of address '{self.name}' is not recognised; its addresses are generated "
                    f"for the default locale '{DEFAULT_LOCALE}'.",
                    stacklevel=3,
                )
            provider = get_provider([DEFAULT_LOCALE], Provider.ADDRESS)
        self._providers[key] = seed_provider(provider, self._rng)
        return provider

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """Generate addresses for ``n`` rows (the rows of ``conditions`` when given).

        Whole addresses are missing at the meta's share of missing rows; each generated
        column then gets further missing values up to its own share. Columns taken from
        the conditions keep theirs.

        Returns:
            The address's packed annotation column (as the meta's ``revert_df_from_children``
            makes it), rows labelled 0 to n - 1.

        Raises:
            ValueError: neither ``n`` nor ``conditions`` is given, or ``n`` is negative.
            TypeError: ``n`` is not an int or None, ``associations`` not a list or None.
        """
        n, produce_nans, conditions, associations = request
        labels = self.labels
        given: set[str] = set()
        postcodes: list[Any] | None = None
        if labels.postcode and conditions is not None and labels.postcode in conditions:
            postcodes = conditions[labels.postcode].to_numpy(dtype=object).tolist()
            given.add(labels.postcode)
        countries: np.ndarray | None = None
        if labels.country and conditions is not None and labels.country in conditions:
            countries = conditions[labels.country].to_numpy(dtype=object)
            given.add(labels.country)
        elif self._draws_countries():
            if postcodes is None and self._draws_postcodes():
                postcodes = self._draw_postcodes(n)
            countries = self._draw_countries(n, postcodes, conditions, associations)
        if countries is not None:
            keys = [DEFAULT_LOCALE if is_missing(c) else c for c in countries.tolist()]
        else:
            locales = np.empty(len(self.locales), dtype=object)
            locales[:] = self.locales
            keys = locales[self._rng.integers(0, len(locales), n)].tolist() if n else []
        providers = [self._provider(key) for key in keys]

        df = pd.DataFrame(index=pd.RangeIndex(n))
        streets = [p.street_address() for p in providers]
        cities = [p.city() for p in providers]
        if postcodes is None:
            # Learned postcodes would not agree with a country given for the row: its generator makes them.
            if countries is None and self._draws_postcodes():
                postcodes = self._draw_postcodes(n)
            else:
                postcodes = [p.postcode() for p in providers]
        if labels.street:
            df[labels.street] = streets
        if labels.city:
            df[labels.city] = cities
        if labels.postcode:
            df[labels.postcode] = postcodes
        if labels.country:
            if countries is not None:
                df[labels.country] = countries
            else:
                df[labels.country] = [p.current_country() for p in providers]
        if labels.full_address:
            df[labels.full_address] = [
                ", ".join(str(part) for part in parts if not is_missing(part))
                for parts in zip(streets, cities, postcodes)
            ]
        if produce_nans:
            self._add_nans(df, given)
        self._meta.revert_df_from_children(df)
        return df

    def _draws_postcodes(self) -> bool:
        """Whether the postcode model has been fitted."""
        return self.postcode_model is not None and self.postcode_model._probabilities is not None

    def _draw_postcodes(self, n: int) -> list[Any]:
        """``n`` postcodes drawn from the postcode model at their learned shares."""
        assert self.postcode_model is not None
        drawn = self.postcode_model.sample(n, produce_nans=False)
        return drawn[self.postcode_model.name].to_numpy(dtype=object).tolist()

    def _draws_countries(self) -> bool:
        """Whether the country model has learned some country (models saved without one have not)."""
        probabilities = None if self.country_model is None else self.country_model._probabilities
        return probabilities is not None and sum(probabilities.values()) > 0

    def _draw_countries(
        self, n: int, postcodes: list[Any] | None, conditions: pd.DataFrame | None, associations: list | None
    ) -> np.ndarray:
        """A learned country for each of ``n`` rows, agreeing with the row's postcode (``postcodes``, when known).

        Within association rules that bind the country column, the country model draws
        given the columns the conditions (and ``postcodes``) hold. Otherwise each row draws
        among the countries seen with its postcode in training, at their shares there; rows
        whose postcode was never seen, or without postcodes, draw at the overall shares.
        """
        model = self.country_model
        assert model is not None
        rules = [rule for rule in associations or [] if model.name in rule.associations]
        if rules:
            known = pd.DataFrame(index=pd.RangeIndex(n)) if conditions is None else conditions.copy()
            if postcodes is not None and self.labels.postcode:
                known[self.labels.postcode] = pd.Series(postcodes, dtype=object)
            drawn = model.sample(n, produce_nans=False, conditions=known, associations=rules)
            return drawn[model.name].to_numpy(dtype=object)
        countries = model.sample(n, produce_nans=False)[model.name].to_numpy(dtype=object)
        if postcodes is None or not self._postcode_countries:
            return countries
        rows_of: dict[Any, list[int]] = {}
        for row, postcode in enumerate(postcodes):
            try:
                rows_of.setdefault(None if is_missing(postcode) else postcode, []).append(row)
            except TypeError:  # a value that is no key was never seen: the overall shares stay
                continue
        for postcode, rows in rows_of.items():
            seen = self._postcode_countries.get(postcode)
            if not seen:
                continue
            choices = np.empty(len(seen), dtype=object)
            choices[:] = list(seen)
            if len(choices) == 1:
                countries[rows] = choices[0]
                continue
            weights = np.fromiter(seen.values(), dtype=np.float64, count=len(seen))
            countries[rows] = choices[self._rng.choice(len(choices), size=len(rows), p=weights / weights.sum())]
        return countries

    def _add_nans(self, df: pd.DataFrame, given: set[str]) -> None:
        columns = [c for c in self._meta.column_keys if c in df.columns and c not in given]
        add_annotation_nans(df, columns, self._meta, self.nan_freq, self._rng)

    @typechecked
    def check_associations(self, associations: list[Association]) -> None:
        """Refuse association rules that bind an address column the model generates anew.

        The postcode and country columns (learned or given) may be bound.

        Raises:
            TypeError: ``associations`` is not a list.
            ValueError: a rule binds another column of the address.
        """
        generated = set(self._meta.column_keys) - {self.labels.postcode, self.labels.country}
        for rule in associations:
            for column in rule.associations:
                if column in generated:
                    raise ValueError(
                        f"Association attributed to column: {column} which is generated as new by model: "
                        f"{type(self).__name__}. Consider removing the association or changing the model."
                    )

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The saved form: the base's entries and, when the model has them, "postcode_model" and "country_model".

        With a country model, "postcode_countries" maps each postcode (None for a missing
        one) to the number of training rows of each country seen with it.
        """
        d = super().to_dict()
        if self.postcode_model is not None:
            d.update({"postcode_model": self.postcode_model.to_dict()})
        if self.country_model is not None:
            d.update(
                {
                    "country_model": self.country_model.to_dict(),
                    "postcode_countries": {
                        postcode: dict(counts) for postcode, counts in self._postcode_countries.items()
                    },
                }
            )
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> AddressModel:
        """Rebuild an address model of this class with its postcode and country models.

        A form saved before the model learned countries has no "country_model": the
        rebuilt model then gives each row the country of one of the meta's locales, as
        the saved one did.

        Raises:
            TypeError: ``d`` is not a dict, or "country_model" or "postcode_countries" is
                not a dict (of dicts).
            KeyError: ``d`` has no "meta".
        """
        meta = saved_annotation_meta(Address, d["meta"])
        model = cls(meta=meta)
        saved = d.get("postcode_model")
        if isinstance(saved, dict):
            postcode_model = Histogram.from_dict_with_class_name(saved)
            if postcode_model.name in meta:
                postcode_model._meta = meta[postcode_model.name]
            model.postcode_model = postcode_model  # type: ignore[assignment]  # the registry gives the class the saved form names
        saved = d.get("country_model")
        if saved is not None and model.country_model is not None:
            check_type(saved, "country_model", dict)
            assert isinstance(saved, dict)
            model.country_model._set_weights(saved)
            model._postcode_countries = _saved_postcode_countries(d.get("postcode_countries"))
        return model


def _saved_postcode_countries(saved: object) -> dict[Any, dict[Any, int]]:
    """The countries seen per postcode, from a saved form (none when it has none).

    Raises:
        TypeError: ``saved`` is neither None nor a dict of dicts.
    """
    if saved is None:
        return {}
    check_type(saved, "postcode_countries", dict)
    assert isinstance(saved, dict)
    result: dict[Any, dict[Any, int]] = {}
    for postcode, counts in saved.items():
        check_type(counts, f"postcode_countries[{postcode!r}]", dict)
        result[postcode] = {country: int(count) for country, count in counts.items()}
    return result


register_annotation_model(Address, AddressModel)
