"""Annotation metas: labels and params, lossless packing of their columns, extraction and saved forms."""

from __future__ import annotations

import pandas as pd
import pytest

from fabrikon.metadata import DataFrameMeta, MetaExtractor
from fabrikon.metadata.value import Bank, BankLabels, Company, Person, PersonLabels, String
from saved_forms import assert_plain_form


@pytest.fixture
def people():
    return pd.DataFrame(
        {
            "id": [1, 2, 3, 4],
            "first": ["Ann", None, "Cy", "Di"],
            "last": ["Xu", None, None, "Wu"],
            "born": pd.to_datetime(["1990-01-01", None, "1985-05-05", "1970-07-07"]),
            "iban_bank": ["NWBK", "BARC", None, "LOYD"],
        }
    )


def test_labels_params_and_checks():
    person = Person("p", labels=PersonLabels(firstname="first", country="land"), locales=["en_GB"])
    assert person.params == {"firstname": "first", "country": "land"} and person.column_keys == ["first", "land"]
    assert Bank("b", labels=BankLabels(bic="x")).params == {"bic": "x"}
    company = Company("c", params={"name": "co", "full_name": "co_full"})
    assert company.column_keys == ["co", "co_full"] and "country" not in company.params
    with pytest.raises(ValueError, match="Argument 'params' must name only the labels .*, got 'ceo'"):
        Company("c", params={"ceo": "x"})
    with pytest.raises(TypeError, match="Argument 'firstname'"):
        PersonLabels(firstname=3)
    with pytest.raises(TypeError, match="Argument 'labels'"):
        Person("p", labels={"firstname": "first"})
    with pytest.raises(ValueError, match="are not the columns its labels name"):
        Person("p", children=[String("other")], labels=PersonLabels(firstname="first"))


def test_extractor_applies_annotations_and_packing_is_lossless(people):
    person = Person("person", labels=PersonLabels(firstname="first", lastname="last"))
    bank = Bank("bank", labels=BankLabels(bic="iban_bank"))
    meta = MetaExtractor.extract(people, annotations=[person, bank])
    assert list(meta) == ["id", "born", "person", "bank"] and meta.annotations == ["person", "bank"]
    assert person.nan_freq == 0.25 and person.categories == [] and person["last"].nan_freq == 0.5
    assert [c.name for c in person.children] == ["first", "last"] and person.num_rows == 4

    frame = people.copy()
    meta.convert_df_for_children(frame)
    assert list(frame.columns) == ["id", "person", "born", "bank"]
    assert frame["person"].iloc[0] == ("Ann", "Xu") and pd.isna(frame["person"].iloc[1])
    meta.revert_df_from_children(frame)
    assert list(frame.columns) == list(people.columns) and (frame.dtypes == people.dtypes).all()
    for column in people:
        assert frame[column].isna().tolist() == people[column].isna().tolist()
        assert frame[column].dropna().tolist() == people[column].dropna().tolist()

    with person.unfold(df=frame.assign(person=[("a", "b")] * 4).drop(columns=["first", "last"])) as inside:
        assert inside["first"].tolist() == ["a"] * 4
    assert "person" in inside and "first" not in inside


def test_update_and_saved_forms(people):
    company = Company("company", params={"name": "first"}, locales=["de_DE"])
    meta = MetaExtractor.extract(people, annotations=[company])
    meta.update_meta(pd.DataFrame({"id": [9], "first": [None], "last": ["Q"], "born": [None], "iban_bank": [None]}))
    assert company.num_rows == 5 and company.nan_freq == pytest.approx(2 / 5)
    d = meta.to_dict()
    assert_plain_form(d)
    rebuilt = DataFrameMeta.from_dict(d)
    assert rebuilt.to_dict() == d
    assert rebuilt["company"].params == {"name": "first"} and rebuilt["company"].locales == ["de_DE"]
    person = Person("p", labels=PersonLabels(email="mail"), locales=None)
    assert Person.from_dict(person.to_dict()).labels == PersonLabels(email="mail")


def test_annotation_naming_a_missing_column_is_refused(people):
    with pytest.raises(ValueError, match=r"not in the frame: \['nickname'\]"):
        MetaExtractor.extract(people, annotations=[Person("p", labels=PersonLabels(username="nickname"))])
