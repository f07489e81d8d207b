"""The bank model: every row cut from one IBAN, missing values, refusals and the saved form."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import MetaExtractor
from fabrikon.metadata.value import Bank, BankLabels
from fabrikon.model import DataFrameModel
from fabrikon.model.models.bank import BankModel
from saved_forms import assert_plain_form

LABELS = BankLabels(bic="bic", sort_code="sort", account="acct")


def _bank_frame(n: int = 300, missing: float = 0.0, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"bic": "NWBK", "sort": "601613", "acct": "31926819", "id": np.arange(n)})
    df.loc[rng.random(n) < missing, ["bic", "sort", "acct"]] = np.nan
    df.loc[rng.random(n) < missing, "acct"] = np.nan
    return df


def _model(df: pd.DataFrame, labels: BankLabels = LABELS) -> DataFrameModel:
    bank = Bank("bank", labels=labels)
    return DataFrameModel(MetaExtractor.extract(df, annotations=[bank])).fit(df)


class _Ibans:
    """A stand-in generator that hands out given IBANs."""

    def __init__(self, ibans):
        self._ibans = iter(ibans)

    def seed_instance(self, seed):
        pass

    def iban(self):
        return next(self._ibans)


def test_each_row_is_cut_from_one_iban():
    model = _model(_bank_frame())
    bank = model["bank"]
    bank._provider = _Ibans(["GB33BUKB20201555555555", "GB94BARC10201530093459"])
    sample = model.sample(2, conditions=pd.DataFrame({"x": [1, 2]}, index=[8, 9]))
    assert sample.index.equals(pd.RangeIndex(2))
    assert sample["sort"].tolist() == ["202015", "102015"] and sample["acct"].tolist() == ["55555555", "30093459"]
    assert sample["bic"].tolist() == ["BUKB", "BARC"]  # characters 4 to 8: the bank code

    bank._provider = None
    sample = model.sample(500)
    assert sample["bic"].str.fullmatch(r"[A-Z]{4}").all()
    assert sample["sort"].str.fullmatch(r"\d{6}").all() and sample["acct"].str.fullmatch(r"\d{8}").all()
    assert len(bank.sample(0)) == 0

    only_sort = _model(_bank_frame()[["sort", "id"]], labels=BankLabels(sort_code="sort"))
    assert set(only_sort.sample(3).columns) == {"sort", "id"}


def test_missing_values_and_seeding():
    train = _bank_frame(400, missing=0.2, seed=2)
    model = _model(train)
    n = 4000
    sample = model.sample(n)
    for column in ["bic", "sort", "acct"]:
        share = train[column].isna().mean()
        assert abs(sample[column].isna().mean() - share) <= 4 * np.sqrt(share * (1 - share) / n) + 0.01, column
    assert model.sample(500, produce_nans=False)[["bic", "sort", "acct"]].notna().all().all()

    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = DataFrameModel.from_dict(d)
    assert type(rebuilt["bank"]) is BankModel
    model.set_seed(4)
    rebuilt.set_seed(4)
    pd.testing.assert_frame_equal(rebuilt.sample(100), model.sample(100))


def test_refusals():
    bank = _model(_bank_frame())["bank"]
    with pytest.raises(ValueError, match="must not be negative"):
        bank.sample(-1)
    with pytest.raises(TypeError, match="Argument 'n'"):
        bank.sample(True)
    with pytest.raises(TypeError, match="Argument 'associations'"):
        bank.sample(3, associations=())
    with pytest.raises(TypeError, match="Argument 'd'"):
        BankModel.from_dict([])
    with pytest.raises(KeyError):
        BankModel.from_dict({"class_name": "BankModel"})
