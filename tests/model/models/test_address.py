"""The address meta and model: learned postcodes, rows per country, missing values and saved forms."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.config import AddressLabels
from fabrikon.metadata import DataFrameMeta, MetaExtractor
from fabrikon.metadata.rules.association import Association
from fabrikon.model import DataFrameModel
from fabrikon.model.models.address import Address, AddressModel
from fabrikon.model.models.histogram import Histogram
from saved_forms import assert_plain_form

LABELS = AddressLabels(street="street", city="city", postcode="pc", country="land", full_address="full")


@pytest.fixture
def addresses() -> pd.DataFrame:
    rng = np.random.default_rng(6)
    n = 300
    df = pd.DataFrame(
        {
            "street": "1 High Street",
            "city": "Leeds",
            "pc": rng.choice(["LS1 4AP", "LS2 7HY", "M1 1AE"], n, p=[0.6, 0.3, 0.1]).astype(object),
            "land": "United Kingdom",
            "full": "1 High Street, Leeds, LS1 4AP",
            "id": np.arange(n),
        }
    )
    df.loc[rng.random(n) < 0.1, ["street", "city", "pc", "land", "full"]] = np.nan
    df.loc[rng.random(n) < 0.1, "city"] = np.nan
    return df


@pytest.fixture
def model(addresses) -> DataFrameModel:
    meta = MetaExtractor.extract(addresses, annotations=[Address("address", labels=LABELS)])
    return DataFrameModel(meta).fit(addresses)


def test_meta_and_model_saved_forms(addresses, model):
    address = model["address"]
    assert type(address) is AddressModel and isinstance(address.postcode_model, Histogram)
    assert sorted(address.postcode_model.categories) == ["LS1 4AP", "LS2 7HY", "M1 1AE"]
    d = model.to_dict()
    assert_plain_form(d)
    meta = DataFrameMeta.from_dict(d["meta"])
    assert meta["address"].labels == LABELS and meta["address"].to_dict() == d["meta"]["children"][1]
    rebuilt = DataFrameModel.from_dict(d)
    assert type(rebuilt["address"]) is AddressModel and rebuilt["address"].postcode_model.name == "pc"
    model.set_seed(3)
    rebuilt.set_seed(3)
    pd.testing.assert_frame_equal(rebuilt.sample(200), model.sample(200))
    with pytest.raises(TypeError, match="Argument 'labels'"):
        Address("a", labels={"street": "s"})


def test_sampled_addresses(addresses, model):
    n = 3000
    sample = model.sample(n)
    present = sample.dropna(subset=["street", "city", "pc", "full"])
    # Learned postcodes, at their shares; streets and cities from the default locale.
    assert set(sample["pc"].dropna()) == {"LS1 4AP", "LS2 7HY", "M1 1AE"}
    assert abs((sample["pc"] == "LS1 4AP").sum() / sample["pc"].notna().sum() - 0.6) < 0.04
    assert set(sample["land"].dropna()) == {"United Kingdom"}
    assert (present["full"] == present["street"] + ", " + present["city"] + ", " + present["pc"]).all()
    for column in ["street", "city", "pc", "land", "full"]:
        share = addresses[column].isna().mean()
        assert abs(sample[column].isna().mean() - share) <= 4 * np.sqrt(share * (1 - share) / n) + 0.01, column

    conditions = pd.DataFrame({"land": ["Germany", None, "France"], "pc": ["10115", "LS1 4AP", None]})
    given = model["address"].sample(conditions=conditions, produce_nans=False)
    model.meta["address"].convert_df_for_children(given)
    assert given["pc"].tolist()[:2] == ["10115", "LS1 4AP"] and pd.isna(given["pc"].iloc[2])
    assert given["land"].tolist()[0] == "Germany" and pd.isna(given["land"].iloc[1])
    by_country = model["address"].sample(conditions=pd.DataFrame({"land": ["Germany"] * 20}), produce_nans=False)
    model.meta["address"].convert_df_for_children(by_country)
    assert by_country["pc"].str.fullmatch(r"\d{5}").all()  # postcodes of the row's country


def test_associations_may_bind_the_learned_columns_only(model):
    address = model["address"]
    address.check_associations([Association(associations=["pc", "land", "id"])])
    with pytest.raises(ValueError, match="column: street which is generated as new"):
        address.check_associations([Association(associations=["street"])])
