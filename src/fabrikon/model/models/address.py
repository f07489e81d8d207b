"""Address columns: streets, cities, postcodes and countries from the fake-data library's address data.

An ``Address`` annotation groups the columns of one address (street, city, postcode,
country, full address). ``AddressModel`` learns the postcodes of the table with a
hidden histogram (``postcode_model``), which the single-table synthesizer lets its
engine learn with the other columns; everything else is generated anew per row by
the address generator of the row's locale: of the row's country when the conditions
hold the country column, else of one of the meta's locales ("en_GB" when it has
none), drawn per row.

Randomness: every draw comes from generators the model owns (its numpy generator and
fake-data generators seeded from it).
"""

from __future__ import annotations

import warnings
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
from fabrikon.util.typecheck import typechecked

__all__ = ["Address", "AddressModel"]

# The locale of address tables without locales, and of rows whose country is missing or unknown.
DEFAULT_LOCALE = "en_GB"


class AddressModel(RowsOfConditions, DiscreteModel[Address, str]):
    """The model of an address annotation.

    Postcodes come from the conditions when they hold the postcode column (the
    engine's values), else from the hidden ``postcode_model`` once it is fitted, else
    from the row's generator. The country comes from the conditions when they hold the
    country column, and then also chooses each row's generator; otherwise it is the
    country of the row's locale. The full address is street, city and postcode
    joined by ", ".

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
        """The postcode model; the engine learns it once its column has categories."""
        if self.postcode_model is None:
            return []
        if learned:
            try:
                if len(self.postcode_model.categories) == 0:
                    return []
            except MetaNotExtractedError:
                return []
        return [self.postcode_model]

    def __init__(self, meta: Address) -> None:
        super().__init__(meta=meta)
        postcode = meta.labels.postcode
        self.postcode_model: Histogram[Any] | None = Histogram(meta=meta[postcode]) if postcode else None  # type: ignore[arg-type]  # a column meta found by name is typed as the base ValueMeta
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
        """Learn the postcodes of ``df`` (which may hold the address's columns or its packed column).

        Returns:
            The model itself.
        """
        super().fit(df)
        if self.postcode_model is not None:
            with annotation_columns(self._meta, df):
                self.postcode_model.fit(df)
        return self

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Reseed the model, its postcode model and every generator it holds, from one seed."""
        sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
        own, postcode = sequence.spawn(2)
        if self.postcode_model is not None:
            self.postcode_model.set_seed(postcode)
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
        n, produce_nans, conditions = request.n, request.produce_nans, request.conditions
        labels = self.labels
        given: set[str] = set()
        if labels.country and conditions is not None and labels.country in conditions:
            countries = conditions[labels.country]
            given.add(labels.country)
            keys = [DEFAULT_LOCALE if is_missing(c) else c for c in countries.tolist()]
        else:
            countries = None
            locales = np.empty(len(self.locales), dtype=object)
            locales[:] = self.locales
            keys = locales[self._rng.integers(0, len(locales), n)].tolist() if n else []
        providers = [self._provider(key) for key in keys]

        df = pd.DataFrame(index=pd.RangeIndex(n))
        streets = [p.street_address() for p in providers]
        cities = [p.city() for p in providers]
        if labels.postcode and conditions is not None and labels.postcode in conditions:
            postcodes = conditions[labels.postcode].to_numpy(dtype=object).tolist()
            given.add(labels.postcode)
        elif self.postcode_model is not None and self.postcode_model._probabilities is not None and countries is None:
            drawn = self.postcode_model.sample(n, produce_nans=False)
            postcodes = drawn[self.postcode_model.name].to_numpy(dtype=object).tolist()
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
                df[labels.country] = countries.to_numpy(dtype=object)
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
        """The saved form: the base's entries and, when the model has one, "postcode_model"."""
        d = super().to_dict()
        if self.postcode_model is not None:
            d.update({"postcode_model": self.postcode_model.to_dict()})
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> AddressModel:
        """Rebuild an address model of this class with its postcode model.

        Raises:
            TypeError: ``d`` is not a dict.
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
        return model


register_annotation_model(Address, AddressModel)
