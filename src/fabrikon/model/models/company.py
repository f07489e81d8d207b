"""Company columns: names, legal forms, countries and full names from the fake-data library's company data.

``CompanyModel`` generates every column of a company annotation anew. It works in one
of two modes, fixed when it is built: with locales (the meta's, or "en_US" when the
company has no country column) each row is made by the generator of one of them,
drawn per row; without locales but with a country column it works per country: each
row is made by the generator of the country its country column names. The country
comes from the conditions when they hold the column; otherwise from the model's hidden
country model (``hidden_model_country``), a histogram of the country column that a
synthesizer's engine learns with the table, as it learns the countries of persons. A
row's name, legal form, country and full name always come from one generator, so they
belong to one locale.

Randomness: every draw comes from generators the model owns (its numpy generator and
fake-data generators seeded from it).
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import pandas as pd
from cleanco import basename
from faker import Faker

from fabrikon.metadata import MetaNotExtractedError
from fabrikon.metadata.missing import is_missing
from fabrikon.metadata.value import Company
from fabrikon.model.base import DiscreteModel, Model, NonAssociationModel, SampleRequest, check_sample_size
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.factory import register_annotation_model
from fabrikon.model.models.histogram import Histogram
from fabrikon.util.locale.locale import Provider, _validate_locales, get_locales_from_country, get_provider
from fabrikon.util.person import add_column_nans, annotation_columns, seed_provider, seed_providers
from fabrikon.util.typecheck import typechecked

__all__ = ["CompanyModel"]

# The locale of companies of a table without locales and without a country column,
# and of rows whose country is missing or not recognised.
DEFAULT_LOCALE = "en_US"

_MESSAGE_A = (
    "Conditions dataframe is required for conditional generation.\n The 'country'\n"
    "            label has been supplied, therefore the model is expecting to generate company names\n"
    "            based on the country column in the conditions dataframe."
)
_MESSAGE_B = (
    "Conditions dataframe is required for conditional generation. Either provide a\n"
    "                value for 'n' or a `conditions` dataframe."
)


class CompanyModel(DiscreteModel[Company, str], NonAssociationModel):
    """The model of a company annotation: the labels "name", "suffix", "country" and "full_name".

    Args:
        meta: The company annotation meta.

    Raises:
        ValueError: the meta's locales are not all offered for company data.
    """

    @typechecked
    def sampled_directly(self, num_rows: int) -> bool:
        """Always: the model generates companies itself (following a country column when it has one)."""
        return True

    def __init__(self, meta: Company) -> None:
        super().__init__(meta=meta)
        self._conditional_generation = False
        self.country_provider_map: dict[Any, Faker] = {}
        self._warned: set[Any] = set()
        self.hidden_model_country: Histogram[Any] | None = None
        if self.locales is None:
            self._conditional_generation = True
            self.hidden_model_country = Histogram(meta[meta.params["country"]])  # type: ignore[arg-type]  # a column meta found by name is typed as the base ValueMeta

    def hidden_models(self, learned: bool = False) -> list[Model[Any]]:
        """Per country, the hidden country model (learned by an engine as well); otherwise none."""
        return [] if self.hidden_model_country is None else [self.hidden_model_country]

    # --- properties -------------------------------------------------------------------------

    @property
    def locales(self) -> list[str] | None:
        """The locales of fixed-locale mode: the meta's (checked), else None with a country column, else ["en_US"].

        Raises:
            ValueError: some of the meta's locales are not offered for company data.
        """
        locales = self._meta.locales
        if locales is not None:
            _validate_locales(locales, provider_type=Provider.COMPANY)
            return locales
        if "country" in self._meta.params:
            return None
        return [DEFAULT_LOCALE]

    # --- fitting ------------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> CompanyModel:
        """Extract the meta from ``df``; per country, also build a generator for every country of it.

        Returns:
            The model itself.
        """
        super().fit(df)
        if self._conditional_generation:
            with annotation_columns(self._meta, df):
                providers = self.get_country_provider_map(df)
                if self.hidden_model_country is not None:
                    self.hidden_model_country.fit(df)
            self.country_provider_map = providers
        return self

    def get_country_provider_map(self, df: pd.DataFrame) -> dict[Any, Faker]:
        """A new seeded generator for every distinct country of the country column of ``df``.

        Missing values are not countries; a value that names no known country gets a
        generator of the default locale, with one warning.

        Raises:
            AssertionError: the meta has no "country" label or ``df`` no country column.
        """
        params = self._meta.params
        if "country" not in params:
            raise AssertionError(
                "'country' label not found in the metadata. Cannot generate conditional company names."
            )
        column = params["country"]
        if column not in df.columns:
            raise AssertionError(
                column + " column not found in the dataframe. Cannot generate conditional company names."
            )
        countries = dict.fromkeys(v for v in df[column].tolist() if not is_missing(v))
        return {country: self._provider_of_country(country) for country in countries}

    def _provider_of_country(self, country: Any) -> Faker:
        if type(country) is str:
            try:
                locales = get_locales_from_country(country)
            except LookupError:
                pass
            else:
                return seed_provider(get_provider(locales, provider_type=Provider.COMPANY), self._rng)
        if country not in self._warned:
            self._warned.add(country)
            warnings.warn(
                f"Country {country!r} of column '{self._meta.params['country']}' is not recognised; its companies "
                f"are generated for the default locale '{DEFAULT_LOCALE}'.",
                stacklevel=3,
            )
        return self._default_provider()

    def _default_provider(self) -> Faker:
        return seed_provider(get_provider([DEFAULT_LOCALE], provider_type=Provider.COMPANY), self._rng)

    def _known_countries(self) -> dict[Any, Faker]:
        """The per-country generators; a model rebuilt from its saved form builds them from the meta's countries.

        Raises:
            ModelNotFittedError: the model holds none and the meta knows no countries.
        """
        if not self.country_provider_map:
            column = self._meta.params["country"]
            try:
                countries = self._meta[column].categories  # type: ignore[attr-defined]  # a column meta found by name is typed as the base ValueMeta
            except (KeyError, MetaNotExtractedError) as error:
                raise ModelNotFittedError from error
            if not countries:
                raise ModelNotFittedError
            self.country_provider_map = {c: self._provider_of_country(c) for c in countries if not is_missing(c)}
        return self.country_provider_map

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Reseed the model's generator and, from it, every country generator the model knows."""
        if self._conditional_generation:
            try:
                self._known_countries()  # built before the reseeding: building draws
            except ModelNotFittedError:
                pass
        super().set_seed(seed)
        seed_providers(self.country_provider_map, self._rng)

    # --- sampling -----------------------------------------------------------------------------

    def _sample_size(self, n: int | None, conditions: pd.DataFrame | None) -> int:
        """Per country the number of condition rows (``n`` is ignored), else ``n``; otherwise ``n``, or that number.

        Raises:
            AssertionError: per country, neither conditions nor (with a hidden country model) ``n`` are given;
                otherwise neither ``n`` nor conditions.
            ValueError: ``n`` is negative.
        """
        if self._conditional_generation:
            if conditions is not None:
                return len(conditions)
            if n is None or not self._draws_countries():
                raise AssertionError(_MESSAGE_A)
            check_sample_size(n)
            return n
        if n is None:
            if conditions is None:
                raise AssertionError(_MESSAGE_B)
            n = len(conditions)
        check_sample_size(n)
        return n

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """Generate companies: ``n`` rows for the model's locales, or one row per condition row per country.

        Per country, ``n`` is ignored and the country column is taken from the conditions
        (missing countries stay missing and get companies of the default locale).
        Association rules are accepted and not used.

        Returns:
            The company's packed annotation column (as the meta's ``revert_df_from_children``
            makes it), rows labelled 0 to n - 1.

        Raises:
            AssertionError: conditions are needed but not given.
            ValueError: ``n`` is negative, or the conditions lack the country column.
            ModelNotFittedError: per country, the model knows no countries yet.
            TypeError: ``n`` is not an int or None, ``associations`` not a list or None.
        """
        n, produce_nans, conditions = request.n, request.produce_nans, request.conditions
        given: set[str] = set()
        if self._conditional_generation:
            column = self._meta.params["country"]
            hidden = self.hidden_model_country
            if (conditions is None or column not in conditions.columns) and hidden is not None and hidden._fitted:
                # Nothing gives the countries: draw them from the hidden country model.
                conditions = hidden.sample(n, produce_nans=False).rename(columns={hidden.name: column})
            else:
                given.add(column)
            if conditions is None:
                raise AssertionError(_MESSAGE_A)
            df = self._sample_conditional(conditions)
        else:
            df = self._sample_locales(n)
        if produce_nans:
            df = self.add_nans_for_row(df, exclude=given)
            df = self.add_nans_for_children(df, exclude=given)
        self._meta.revert_df_from_children(df)
        return df

    def _draws_countries(self) -> bool:
        """Whether the hidden country model has learned the countries (models saved before it had none)."""
        return self.hidden_model_country is not None and self.hidden_model_country._fitted

    @typechecked
    def _sample_locales(self, n: int) -> pd.DataFrame:
        """``n`` companies, each made by the generator of one of the model's locales drawn per row."""
        check_sample_size(n)
        locales = self.locales
        if locales is None:
            raise AssertionError
        provider = seed_provider(get_provider(locales, provider_type=Provider.COMPANY), self._rng)
        factories = provider.factories
        indices = self._rng.choice(len(factories), n)
        return self._generate([factories[i] for i in indices], country=None)

    def _sample_conditional(self, conditions: pd.DataFrame) -> pd.DataFrame:
        """One company per row of ``conditions``, made by the generator of the row's country."""
        column = self._meta.params["country"]
        if column not in conditions.columns:
            raise ValueError("Country column not found in the conditions dataframe.")
        countries = conditions[column].reset_index(drop=True)
        providers = self._known_countries()
        default = None
        rows: list[Faker] = []
        for country in countries.tolist():
            if is_missing(country):
                if default is None:
                    default = self._default_provider()
                rows.append(default)
                continue
            provider = providers.get(country)
            if provider is None:
                provider = providers[country] = self._provider_of_country(country)
            rows.append(provider)
        return self._generate(rows, country=countries)

    def _generate(self, rows: list[Faker], country: pd.Series | None) -> pd.DataFrame:
        """The company columns for rows made by the given generators (labelled 0 to n - 1).

        ``country`` holds the country of each row when it is given rather than generated.
        """
        params = self._meta.params
        data: dict[str, list[Any]] = {}
        if "name" in params:
            data[params["name"]] = [basename(p.company()) for p in rows]
        if "suffix" in params:
            data[params["suffix"]] = [p.company_suffix() for p in rows]
        if "country" in params:
            data[params["country"]] = (
                [p.current_country() for p in rows] if country is None else country.to_numpy(dtype=object).tolist()
            )
        if "full_name" in params:
            if "name" in params or "suffix" in params:
                data[params["full_name"]] = self._build_conditional_full_name(pd.DataFrame(data), rows)
            else:
                data[params["full_name"]] = [p.company() for p in rows]
        if not data:
            return pd.DataFrame(index=pd.RangeIndex(len(rows)))
        return pd.DataFrame(data, index=pd.RangeIndex(len(rows)))

    def _build_conditional_full_name(self, conditional_df: pd.DataFrame, provider: Faker | list[Faker]) -> list[str]:
        """Full names: the row's name and legal form joined by a blank; a part the table lacks is drawn fresh.

        ``provider`` is one generator for every row, or one per row.
        """
        params = self._meta.params
        n = len(conditional_df)
        rows = provider if isinstance(provider, list) else [provider] * n
        if "name" in params and "suffix" in params:
            names = conditional_df[params["name"]].tolist()
            suffixes = conditional_df[params["suffix"]].tolist()
        elif "name" in params:
            names = conditional_df[params["name"]].tolist()
            suffixes = [p.company_suffix() for p in rows]
        else:
            names = [basename(p.company()) for p in rows]
            suffixes = conditional_df[params["suffix"]].tolist()
        return [f"{name} {suffix}" for name, suffix in zip(names, suffixes)]

    # --- missing values -----------------------------------------------------------------------

    def add_nans_for_row(self, df: pd.DataFrame, exclude: set[str] | None = None) -> pd.DataFrame:
        """Make whole companies missing at the meta's share of missing rows.

        Columns in ``exclude`` (those taken from the conditions) keep their values.

        Returns:
            ``df``, changed in place.
        """
        share = self.nan_freq
        columns = [c for c in self._meta.column_keys if c in df.columns and c not in (exclude or set())]
        if not columns or share is None or not share > 0:
            return df
        missing = self._rng.random(len(df)) < share
        for column in columns:
            values = df[column].astype(object)
            values[missing] = np.nan
            df[column] = values
        return df

    def add_nans_for_children(self, df: pd.DataFrame, exclude: set[str] | None = None) -> pd.DataFrame:
        """Make further values of each column missing, up to the share its own meta records.

        Columns in ``exclude`` keep their values.

        Returns:
            ``df``, changed in place.
        """
        for child in self._meta.children:
            if child.name not in df.columns or child.name in (exclude or set()):
                continue
            try:
                target = child.nan_freq
            except MetaNotExtractedError:
                continue
            df[child.name] = add_column_nans(df[child.name], target, self._rng)
        return df

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The saved form of the base, plus "hidden_model_country" (per country)."""
        d = super().to_dict()
        if self.hidden_model_country is not None:
            d.update({"hidden_model_country": self.hidden_model_country.to_dict()})
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> CompanyModel:
        """Rebuild a company model and, when saved, its hidden country model (sharing the model's column meta).

        Raises:
            KeyError: ``d`` has no "meta".
            TypeError: "hidden_model_country" is not a dict.
        """
        model = super().from_dict(d)
        assert isinstance(model, CompanyModel)
        saved = d.get("hidden_model_country")
        if saved is not None and model.hidden_model_country is not None:
            if not isinstance(saved, dict):
                raise TypeError("Expected the 'hidden_model_country' of a company model dict to be a dict")
            model.hidden_model_country._set_weights(Histogram.from_dict(saved).get_weights())
        return model


register_annotation_model(Company, CompanyModel)
