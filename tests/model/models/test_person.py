"""The person model: coherent persons per row and country, conditions, missing values and the saved form."""

from __future__ import annotations

import random
import re
import warnings

import faker.generator
import numpy as np
import pandas as pd
import pytest

from fabrikon.config import PersonModelConfig
from fabrikon.metadata import MetaExtractor
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.value import Person, PersonLabels, String
from fabrikon.model import DataFrameModel, ModelFactory
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.models.histogram import Histogram
from fabrikon.model.models.person import CountryModel, GenderModel, PersonModel
from saved_forms import assert_plain_form

LOCALE_OF = {"United Kingdom": "en_GB", "Germany": "de_DE", "FR": "fr_FR", "Atlantis": "en_GB"}
LABELS = PersonLabels(
    gender="gender",
    title="title",
    firstname="first",
    lastname="last",
    email="email",
    username="user",
    mobile_number="mobile",
    country="country",
)


def _names(locale: str, kind: str) -> set[str]:
    module = __import__(f"faker.providers.person.{locale}", fromlist=["Provider"])
    return set(getattr(module.Provider, kind))


def _quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


@pytest.fixture(scope="module")
def people() -> pd.DataFrame:
    """300 persons with titles, genders, e-mails and countries; 8% missing persons, further missing e-mails."""
    rng = np.random.default_rng(11)
    n = 300
    gender = rng.choice(["Female", "Male", "Non-binary"], n, p=[0.45, 0.45, 0.1]).astype(object)
    title = np.where(gender == "Female", rng.choice(["Mrs", "Ms"], n), np.where(gender == "Male", "Mr", "Mx"))
    first = rng.choice(["Ann", "Bo", "Cy", "Di"], n)
    last = rng.choice(["Xu", "Yates", "Zorn"], n)
    df = pd.DataFrame(
        {
            "id": np.arange(n),
            "gender": gender,
            "title": title.astype(object),
            "first": first.astype(object),
            "last": last.astype(object),
            "email": [f"{a}.{b}@example.com".lower() for a, b in zip(first, last)],
            "user": [f"{a}{b}{i}".lower() for i, (a, b) in enumerate(zip(first, last))],
            "mobile": [f"07{rng.integers(10**8, 10**9)}" for _ in range(n)],
            "country": rng.choice(list(LOCALE_OF), n, p=[0.45, 0.3, 0.2, 0.05]).astype(object),
        }
    )
    person_columns = ["gender", "title", "first", "last", "email", "user", "mobile", "country"]
    df.loc[rng.random(n) < 0.08, person_columns] = np.nan
    df.loc[rng.random(n) < 0.1, "email"] = np.nan
    return df


@pytest.fixture(scope="module")
def fitted(people):
    person = Person("person", labels=LABELS)
    meta = MetaExtractor.extract(people, annotations=[person])
    model = ModelFactory()(meta)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(people)
    unknown = [str(w.message) for w in caught if "not recognised" in str(w.message)]
    assert len(unknown) == 1 and "'Atlantis'" in unknown[0]
    return model


def test_sampled_persons_are_coherent(people, fitted):
    assert isinstance(fitted["person"], PersonModel)
    fitted.set_seed(1)
    n = 2000
    sample = fitted.sample(n)
    assert list(sample.columns) == list(people.columns) and sample.index.equals(pd.RangeIndex(n))

    # Missing shares follow the training data, column by column.
    for column in people.columns:
        share = people[column].isna().mean()
        assert abs(sample[column].isna().mean() - share) <= 4 * np.sqrt(share * (1 - share) / n) + 0.01, column

    present = sample.dropna(subset=["first"])
    female, male = {}, {}
    for country in [*LOCALE_OF, None]:
        locale = LOCALE_OF.get(country, "en_GB")
        female[country], male[country] = _names(locale, "first_names_female"), _names(locale, "first_names_male")
    for row in present.itertuples():
        country = None if pd.isna(row.country) else row.country
        assert row.title in {"Female": {"Mrs", "Ms"}, "Male": {"Mr"}, "Non-binary": {"Mx"}}[row.gender]
        if row.gender == "Female":
            assert row.first in female[country], row
        elif row.gender == "Male":
            assert row.first in male[country], row
        assert row.last in _names(LOCALE_OF.get(country, "en_GB"), "last_names"), row

    # E-mails and user names are made from the row's names, lower case and without blanks.
    for column in ("user", "email"):
        rows = present.dropna(subset=[column])
        for row in rows.itertuples():
            value = getattr(row, column)
            local = value.split("@")[0]
            first, last = (re.sub(r"\s+", "", part).lower() for part in (row.first, row.last))
            assert re.fullmatch(re.escape(first) + r"[.\-_]?" + re.escape(last) + r"\d*", local), (value, row)
            if column == "email":
                assert PersonModel.check_email(value)
    assert sample["user"].dropna().is_unique and sample["email"].dropna().is_unique
    assert sample["mobile"].dropna().str.fullmatch(r"07\d{9}").all()
    assert set(sample["country"].dropna()) == set(LOCALE_OF)


def test_conditions_steer_gender_and_country(fitted):
    model = fitted["person"]
    model.set_seed(2)
    conditions = pd.DataFrame(
        {
            "gender": ["F", "Male", None, "M", "woman", "NB"],
            "country": ["Germany", "Narnia", "FR", None, "United Kingdom", "FR"],
        },
        index=[10, 11, 12, 13, 14, 15],
    )
    with pytest.warns(UserWarning, match="'Narnia'"):
        packed = model.sample(conditions=conditions)
    assert packed.index.equals(pd.RangeIndex(6)) and list(packed.columns) == ["person"]
    frame = packed.copy()
    model.meta.convert_df_for_children(frame)
    # The gender keys follow the conditions row by row; values come back as the data's values.
    assert frame["gender"].tolist()[:2] == ["Female", "Male"] and frame["gender"].tolist()[3:] == [
        "Male",
        "Female",
        "Non-binary",
    ]
    assert frame.iloc[2].isna().all()  # a missing gender is a missing person
    assert frame["country"].tolist()[:2] == ["Germany", "Narnia"] and pd.isna(frame["country"].iloc[3])
    assert frame["first"].iloc[0] in _names("de_DE", "first_names_female")
    assert frame["first"].iloc[1] in _names("en_GB", "first_names_male")  # unknown country: default locale
    assert frame["first"].iloc[3] in _names("en_GB", "first_names_male")  # missing country: the model's locales

    kept = model.sample(conditions=conditions.reset_index(drop=True), produce_nans=False)
    model.meta.convert_df_for_children(kept)
    assert kept[["first", "last", "user", "mobile"]].notna().all().all()


def test_missing_persons_are_added_when_the_conditions_have_none(people, fitted):
    # An engine may hand back genders without missing values: whole persons still go missing
    # at the person's share, rather than single columns at random.
    model = fitted["person"]
    model.set_seed(9)
    n = 3000
    conditions = pd.DataFrame({"gender": ["F", "M"] * (n // 2), "country": "Germany"})
    frame = model.sample(conditions=conditions)
    model.meta.convert_df_for_children(frame)
    columns = ["gender", "title", "first", "last", "email", "user", "mobile", "country"]
    whole = people[columns].isna().all(axis=1).mean()
    assert abs(frame[columns].isna().all(axis=1).mean() - whole) < 4 * np.sqrt(whole * (1 - whole) / n)
    assert (frame["first"].isna() == frame["last"].isna()).all()  # first names went missing only with whole persons


def test_title_only_and_anonymous_persons():
    rng = np.random.default_rng(4)
    n = 200
    titles = pd.DataFrame({"title": rng.choice(["Mrs", "Mr", "Dr"], n).astype(object), "name": "x"})
    person = Person("person", labels=PersonLabels(title="title", firstname="name"))
    meta = MetaExtractor.extract(titles, annotations=[person])
    model = DataFrameModel(meta).fit(titles)
    hidden = model["person"].hidden_model_gender
    assert isinstance(hidden, GenderModel) and hidden.name == "title"
    assert hidden.collections == {"F": ["Mrs"], "M": ["Mr"], "A": ["Dr"]}
    # The engine hands the hidden gender back as keys in the title column: followed row by row.
    sample = model.sample(conditions=pd.DataFrame({"title": ["F", "M", "A", None]}))
    assert sample["title"].tolist()[:3] == ["Mrs", "Mr", "Dr"] and sample.iloc[3].isna().all()
    assert sample["name"].iloc[0] in _names("en_GB", "first_names_female")

    anonymous = pd.DataFrame({"name": np.where(rng.random(n) < 0.2, None, "x"), "other": 1})
    person = Person("person", labels=PersonLabels(firstname="name"), locales=["de_DE", "fr_FR"])
    meta = MetaExtractor.extract(anonymous, annotations=[person])
    model = DataFrameModel(meta).fit(anonymous)
    person_model = model["person"]
    assert type(person_model.hidden_model_gender) is Histogram and person_model.hidden_model_country is None
    sample = model.sample(2000)["name"]
    assert abs(sample.isna().mean() - anonymous["name"].isna().mean()) < 0.04
    assert set(person_model.country_to_provider_map) == {"de_DE", "fr_FR"}
    names = _names("de_DE", "first_names") | _names("fr_FR", "first_names")
    assert set(sample.dropna()) <= names


def test_saved_form_rebuilds_the_same_model(people, fitted):
    d = fitted.to_dict()
    assert_plain_form(d)
    rebuilt = _quiet(DataFrameModel.from_dict, d)
    person = rebuilt["person"]
    assert type(person) is PersonModel and person.to_dict().keys() == d["children"]["person"].keys()
    assert type(person.hidden_model_gender) is GenderModel and type(person.hidden_model_country) is CountryModel
    assert person.config == fitted["person"].config
    # Samples per country without refitting, and draws what the original draws.
    fitted.set_seed(5)
    _quiet(rebuilt.set_seed, 5)
    pd.testing.assert_frame_equal(_quiet(rebuilt.sample, 300), fitted.sample(300))

    anonymous = PersonModel(Person("p", labels=PersonLabels(firstname="f")))
    again = PersonModel.from_dict(anonymous.to_dict())
    assert type(again.hidden_model_gender) is Histogram and "hidden_model_country" not in anonymous.to_dict()
    assert PersonModel.from_dict({"meta": anonymous.to_dict()["meta"]}).config == PersonModelConfig()
    with pytest.raises(TypeError, match="mapping"):
        PersonModel.from_dict({"meta": anonymous.to_dict()["meta"], "config": None})


def test_sampling_leaves_process_wide_random_state_alone(fitted):
    np_state = np.random.get_state()  # noqa: NPY002 - the process-wide state is what is checked
    py_state, faker_state = random.getstate(), faker.generator.random.getstate()
    fitted["person"].sample(50)
    assert random.getstate() == py_state and faker.generator.random.getstate() == faker_state
    after = np.random.get_state()  # noqa: NPY002
    assert after[0] == np_state[0] and (after[1] == np_state[1]).all() and after[2:] == np_state[2:]


def test_refusals_and_checks(fitted):
    model = fitted["person"]
    with pytest.raises(ValueError, match="One of 'n' or 'conditions' must be given."):
        model.sample()
    with pytest.raises(TypeError, match="Argument 'n'"):
        model.sample(True)
    with pytest.raises(ValueError, match="must not be negative"):
        model.sample(-1)
    bare = PersonModel(
        Person("p", labels=PersonLabels(firstname="f", country="c"), children=[String("f"), String("c")])
    )
    with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
        _ = bare.country_to_provider_map
    with pytest.raises(TypeError, match="Argument 'value'"):
        bare.country_to_provider_map = None
    bare.hidden_model_country = None
    with pytest.raises(ValueError, match="Got country label but no country conditions or country model."):
        bare._sample_conditional(num_rows=2, gender_conditions=pd.Series(["F", "M"]), country_conditions=None)

    model.check_associations([Association(associations=["gender", "country", "id"])])
    with pytest.raises(ValueError) as refused:
        model.check_associations([Association(associations=["title"])])
    lines = str(refused.value).split("\n")
    assert len(lines) == 5 and lines[0] == "Association attributed to column: title which is generated as new"
    assert lines[1] == " " * 28 + "by model: PersonModel." and lines[2].startswith(" " * 28 + "PersonModel does not")


@pytest.mark.parametrize(
    ("text", "locales", "expected"),
    [
        ("jane.doe@mail.example.com", ["en"], True),
        ("jane doe@mail.com", ["en"], False),
        ("jane@localhost", ["en"], False),
        ("jane@-mail.com", ["en"], False),
        ("jane@[192.168.0.1]", ["en"], True),
        ("jane@mail.com trailing words", ["en"], False),
        ("anything at all", ["de_DE"], True),
        ("anything at all", ["en_GB", "de_DE"], True),
        ("anything at all", ["en_US"], False),
        ("anything at all", [], False),
    ],
)
def test_check_email(text, locales, expected):
    assert PersonModel.check_email(text, locales) is expected


def test_check_email_refuses_wrong_types():
    with pytest.raises(TypeError, match="Argument 's'"):
        PersonModel.check_email(None)
    with pytest.raises(TypeError, match="Argument 'locales'"):
        PersonModel.check_email("a@b.com", ("en",))


def test_user_names_are_unique_for_every_input():
    rng = np.random.default_rng(0)
    firsts = pd.Series(["Ann"] * 300 + ["Mary Jo", None, "Bo", "BO"], dtype=object)
    lasts = pd.Series(["Lee"] * 300 + ["Van Dyke", "Xu", None, "lee"], dtype=object)
    names = PersonModel.generate_usernames(firsts, lasts, rng=rng)
    present = names.dropna()
    assert names.index.equals(firsts.index) and len(present) == 302 and present.is_unique
    assert names.iloc[301:303].isna().all()  # a missing first or last name gives no user name
    assert not present.str.contains(r"\s|[A-Z]").any()
    assert re.fullmatch(r"maryjo[.\-_]?vandyke\d*", names.iloc[300])
    empty = PersonModel.generate_usernames(pd.Series([], dtype=object), pd.Series([], dtype=object))
    assert len(empty) == 0


def test_user_names_joined_from_cleaned_names_are_those_cleaned_whole():
    # Names cleaned once per distinct value and joined give the texts of the rows cleaned
    # whole: blanks, capitals, dots that meet or end the text, a capital sigma whose lower
    # case depends on what follows, names that clean to nothing, missing and non-text names.
    from fabrikon.model.models import _person_text

    rng = np.random.default_rng(4)
    firsts = ["Ann", "Mary Jo", "Klaus-D.", ".Eve", "ΟΔΥΣΣΕΑΣ", "Σ", " ", "İlkay", None, "Bo\t", 7]
    lasts = ["Lee", "Van Dyke", "Dubois.", "..", "ΣΑΣ", "Ωσ", "", "O'Neil", None, "X Y", 3.5]
    n = 3_000
    first = pd.Series(np.array(firsts, dtype=object)[rng.integers(0, len(firsts), n)]).astype("string")
    last = pd.Series(np.array(lasts, dtype=object)[rng.integers(0, len(lasts), n)]).astype("string")
    separators = pd.Series(np.array(["", ".", "-", "_"], dtype=object)[rng.integers(0, 4, n)])
    suffix = pd.Series(np.where(rng.random(n) < 0.5, rng.integers(0, 101, n).astype(str), ""), dtype="string")
    joined = _person_text._joined_names(first, separators, last, suffix)
    pd.testing.assert_series_equal(joined, _person_text._cleaned_joins(first, separators, last, suffix))


def test_value_generators():
    rng = np.random.default_rng(1)
    numbers = PersonModel.generate_phone_numbers(pd.Series([False, True, False]), "+44 (0) xxxX", rng=rng)
    assert re.fullmatch(r"\+44 \(0\) \d{3}X", numbers[0]) and numbers[1] is pd.NA
    assert PersonModel.generate_phone_numbers(pd.Series([False]), "no digits").tolist() == ["no digits"]
    assert len(PersonModel.generate_password(5, 5, rng=rng)) == 5 and PersonModel.generate_password(0, 0) == ""
    assert re.fullmatch(r"[A-Za-z0-9]{8,16}", PersonModel.generate_password())
    with pytest.raises(ValueError, match="pwd_length_min"):
        PersonModel.generate_password(9, 8)
    with pytest.raises(TypeError, match="Argument 'pwd_length_max'"):
        PersonModel.generate_password(8, 16.0)

    model = PersonModel(Person("p", labels=PersonLabels(firstname="f")), PersonModelConfig(pwd_length=(6, 6)))
    passwords = model.generate_passwords(pd.Series(["a", None, "b"]))
    assert passwords.dtype == "string" and passwords.str.fullmatch(r"[A-Za-z0-9]{6}").all()

    keys = model.map_to_gender_keys(
        pd.Series(["Female", None, "M", "NB", "Unknown", "MALE"], index=[5, 4, 3, 2, 1, 0]),
        mapping={"M": model.config.gender_male_regex, "F": model.config.gender_female_regex},
    )
    assert keys.index.tolist() == [5, 4, 3, 2, 1, 0]
    assert keys.tolist()[2:] == ["M", "NB", "A", "M"] and keys.iloc[0] == "F" and pd.isna(keys.iloc[1])

    values = model.generate_values_from_collections(
        pd.Series(["F", "M", None, "NB"], index=[3, 2, 1, 0]), {"F": ["Mrs"], "M": ["Mr"], "NB": []}
    )
    assert values.index.tolist() == [3, 2, 1, 0] and values.tolist()[:2] == ["Mrs", "Mr"]
    assert values.iloc[2:].isna().all()
    assert PersonModel.generate_from_collections(1, {"1": ["x"]}) == "x"
    assert PersonModel.generate_from_collections("A", {"A": []}) is pd.NA

    for gender, kind in (("F", "first_names_female"), ("M", "first_names_male"), (None, "first_names")):
        assert model.generate_random_first_name(gender, "en_GB") in _names("en_GB", kind)
    with pytest.raises(ValueError, match="Unrecognised gender: f"):
        model.generate_random_first_name("f", "en_GB")
    with pytest.raises(TypeError, match="Argument 'country'"):
        model.generate_random_first_name("F", np.str_("en_GB"))
