"""Bank-account columns: bank identifier, sort code and account number of United Kingdom accounts.

``BankModel`` learns nothing from the data but the shares of missing values: every
row is cut from one International Bank Account Number (IBAN) drawn for the locale
"en_GB" (two letters, two check digits, the 4-letter bank code, the 6-digit sort code
and the 8-digit account number). The "bic" column holds the row's 4-letter bank code,
so bank code, sort code and account of one row always belong together.

Randomness: every draw comes from generators the model owns (its numpy generator and
a fake-data generator seeded from it).
"""

from __future__ import annotations

from collections.abc import Sequence

import pandas as pd
from faker import Faker

from fabrikon.config.identity import BankLabels
from fabrikon.metadata.value import Bank
from fabrikon.model.base import DiscreteModel, NonAssociationModel, SampleRequest
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.factory import register_annotation_model
from fabrikon.model.models._identity import add_annotation_nans, saved_annotation_meta
from fabrikon.util.person import seed_provider
from fabrikon.util.typecheck import typechecked

__all__ = ["BankModel"]

_LOCALE = "en_GB"


class BankModel(DiscreteModel[Bank, str], NonAssociationModel):
    """The model of a bank-details annotation: the labels ``bic``, ``sort_code`` and ``account``.

    Args:
        meta: The bank annotation meta.
    """

    @typechecked
    def sampled_directly(self, num_rows: int) -> bool:
        """Always: the model generates bank details itself."""
        return True

    def __init__(self, meta: Bank) -> None:
        super().__init__(meta=meta)
        self._provider: Faker | None = None

    @property
    def categories(self) -> Sequence[str]:  # type: ignore[override]  # the meta's categories, as the meta holds them
        """The meta's categories.

        Raises:
            ModelNotFittedError: the meta reports no categories.
        """
        if self._meta.categories is None:
            raise ModelNotFittedError
        return self._meta.categories

    @property
    def labels(self) -> BankLabels:
        """The meta's labels: the column of each part of the bank details."""
        return self._meta.labels

    @property
    def params(self) -> dict[str, str]:
        """The meta's params: part label -> column name."""
        return self._meta.params

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """Generate ``n`` rows of bank details, each row cut from one new IBAN.

        Whole rows are missing at the meta's share of missing rows; each column then
        gets further missing values up to its own share. Conditions and association
        rules are accepted and not used.

        Returns:
            The bank's packed annotation column (as the meta's ``revert_df_from_children``
            makes it), rows labelled 0 to ``n`` - 1.

        Raises:
            TypeError: ``n`` is not an int, ``associations`` not a list or None.
            ValueError: ``n`` is negative.
        """
        n, produce_nans = request.n, request.produce_nans
        if self._provider is None:
            self._provider = Faker(locale=_LOCALE)
        provider = seed_provider(self._provider, self._rng)
        ibans = [provider.iban() for _ in range(n)]
        df = pd.DataFrame(index=pd.RangeIndex(n))
        labels = self.labels
        if labels.bic is not None:
            df[labels.bic] = [iban[4:8] for iban in ibans]
        if labels.sort_code is not None:
            df[labels.sort_code] = [iban[8:14] for iban in ibans]
        if labels.account is not None:
            df[labels.account] = [iban[14:] for iban in ibans]
        if produce_nans:
            self._add_nans(df)
        self._meta.revert_df_from_children(df)
        return df

    def _add_nans(self, df: pd.DataFrame) -> None:
        columns = [column for column in self.params.values() if column is not None and column in df.columns]
        add_annotation_nans(df, columns, self._meta, self.nan_freq, self._rng)

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> BankModel:
        """Rebuild a bank model of this class from its saved form (only its meta is read).

        Raises:
            TypeError: ``d`` is not a dict.
            KeyError: ``d`` has no "meta".
        """
        return cls(meta=saved_annotation_meta(Bank, d["meta"]))


register_annotation_model(Bank, BankModel)
