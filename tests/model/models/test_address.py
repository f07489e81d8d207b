"""The address meta and model: learned postcodes, rows per country, missing values and saved forms."""

from __future__ import annotations

import re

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
    model.set_seed(2)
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


# --- learned countries ------------------------------------------------------------------------

# Per country as a code and as a name: the postcodes of the training rows and the pattern
# of the postcodes the country's own address generator makes.
COUNTRIES = {
    "DE": ("Germany", 0.4, ["10115", "80331"], r"\d{5}"),
    "FR": ("France", 0.3, ["75001", "13001"], r"\d{5}"),
    "GB": ("United Kingdom", 0.3, ["LS1 4AP", "M1 1AE"], r"[A-Z]{1,2}\d[A-Z\d]? ?\d[A-Z]{2}"),
}


def _countries_frame(written: str, n: int = 400, seed: int = 8) -> pd.DataFrame:
    """``n`` addresses of DE/FR/GB at 40/30/30 (``written`` "code" or "name"), with postcodes of the country."""
    rng = np.random.default_rng(seed)
    codes = rng.choice(list(COUNTRIES), n, p=[share for _, share, _, _ in COUNTRIES.values()])
    postcodes = [COUNTRIES[code][2][rng.integers(2)] for code in codes]
    df = pd.DataFrame(
        {
            "street": "1 Main Street",
            "city": "Springfield",
            "pc": postcodes,
            "land": codes if written == "code" else [COUNTRIES[code][0] for code in codes],
            "full": "1 Main Street, Springfield",
        }
    )
    df.loc[rng.random(n) < 0.05, "land"] = np.nan
    return df


def _by_code(written: str) -> dict[str, str]:
    return {code if written == "code" else name: code for code, (name, _, _, _) in COUNTRIES.items()}


@pytest.mark.parametrize("written", ["code", "name"])
@pytest.mark.parametrize("with_postcode", [False, True])
def test_countries_are_learned_as_written_at_their_shares(written, with_postcode):
    df = _countries_frame(written)
    labels = AddressLabels(
        street="street", city="city", postcode="pc" if with_postcode else None, country="land", full_address="full"
    )
    if not with_postcode:
        df = df.drop(columns=["pc"])
    meta = MetaExtractor.extract(df, annotations=[Address("address", labels=labels)])
    model = DataFrameModel(meta).fit(df)
    model.set_seed(5)
    sample = model.sample(3000)
    by_code = _by_code(written)
    training = df["land"].value_counts(normalize=True)
    shares = sample["land"].value_counts(normalize=True)
    assert set(shares.index) == set(by_code)
    for country, share in training.items():
        assert abs(shares[country] - share) < 0.04, country
    assert abs(sample["land"].isna().mean() - df["land"].isna().mean()) < 0.03
    present = sample.dropna(subset=["land", "pc" if with_postcode else "full"])
    for country, code in by_code.items():
        rows = present[present["land"] == country]
        if with_postcode:
            # Learned postcodes keep their country.
            assert set(rows["pc"]) <= set(COUNTRIES[code][2]), country
        else:
            # Each row's address is made for its own country: the postcode closing the full address shows it.
            assert rows["full"].str.fullmatch(r"(?s).*, " + COUNTRIES[code][3]).all(), country


def test_given_postcodes_choose_the_country_seen_with_them():
    df = _countries_frame("name")
    df.loc[df["land"] == "France", "pc"] = np.nan  # a missing postcode counts as a postcode of its own
    meta = MetaExtractor.extract(df, annotations=[Address("address", labels=LABELS)])
    address = DataFrameModel(meta).fit(df)["address"]
    conditions = pd.DataFrame({"pc": ["80331", None, "LS1 4AP", "00000"] * 200})
    sample = address.sample(conditions=conditions, produce_nans=False)
    meta["address"].convert_df_for_children(sample)
    assert (sample["land"].iloc[0::4] == "Germany").all()
    assert (sample["land"].iloc[1::4] == "France").all()
    assert (sample["land"].iloc[2::4] == "United Kingdom").all()
    # A postcode never seen draws at the overall shares.
    assert sample["land"].iloc[3::4].nunique() == 3


def test_association_rules_binding_the_country_are_kept():
    df = _countries_frame("code").drop(columns=["pc"])
    df.insert(0, "region", np.where(df["land"] == "DE", "east", "west"))
    labels = AddressLabels(street="street", city="city", country="land")
    meta = MetaExtractor.extract(
        df.drop(columns=["full"]),
        annotations=[Address("address", labels=labels)],
        associations=[Association(["region", "land"])],
    )
    model = DataFrameModel(meta).fit(df.drop(columns=["full"]))
    sample = model.sample(1000, produce_nans=False, associations=list(meta.associations))
    assert (sample["land"] == "DE").equals(sample["region"] == "east")
    assert set(sample["land"]) == {"DE", "FR", "GB"}


def test_saved_forms_with_and_without_learned_countries():
    df = _countries_frame("code")
    meta = MetaExtractor.extract(df, annotations=[Address("address", labels=LABELS)])
    model = DataFrameModel(meta).fit(df)
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = DataFrameModel.from_dict(d)
    model.set_seed(4)
    rebuilt.set_seed(4)
    pd.testing.assert_frame_equal(rebuilt.sample(300), model.sample(300))

    # A form saved before the model learned countries loads and gives the rows its locales' country.
    address_form = dict(d["children"]["address"])
    del address_form["country_model"], address_form["postcode_countries"]
    assert_plain_form(address_form)
    old = AddressModel.from_dict(address_form)
    sample = old.sample(200, produce_nans=False)
    old.meta.convert_df_for_children(sample)
    assert set(sample["land"]) == {"United Kingdom"}
    assert set(sample["pc"]) <= {pc for _, _, postcodes, _ in COUNTRIES.values() for pc in postcodes}

    for key, bad, name in [
        ("country_model", [1], "country_model"),
        ("postcode_countries", [("10115", "DE")], "postcode_countries"),
        ("postcode_countries", {"10115": "DE"}, "postcode_countries['10115']"),
    ]:
        with pytest.raises(TypeError, match=re.escape(f"Argument '{name}'")):
            AddressModel.from_dict({**d["children"]["address"], key: bad})
