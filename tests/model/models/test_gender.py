"""The gender model: values sorted under gender keys, key shares learned row by row, saved form."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import MetaNotExtractedError
from fabrikon.metadata.value import String
from fabrikon.model.base import Model
from fabrikon.model.models.person import GenderModel
from saved_forms import assert_plain_form


@pytest.fixture
def titles() -> pd.DataFrame:
    rng = np.random.default_rng(2)
    values = rng.choice(["Mrs", "Ms", "Mr", "Mr.", "Mx", "Dr"], 600, p=[0.2, 0.2, 0.3, 0.1, 0.05, 0.15]).astype(object)
    values[rng.random(600) < 0.1] = None
    return pd.DataFrame({"title": values, "other": 1})


def test_default_patterns_sort_titles_under_keys():
    model = GenderModel(String("title", categories=["Dr", "Mr", "Mr.", "Mrs", "Ms", "Mx", "ind"]))
    # "Mrs" is female only (the dot in "mr\.?" is a dot); undetected titles are ambiguous.
    assert model.collections == {"F": ["Mrs", "Ms"], "M": ["Mr", "Mr."], "NB": ["Mx", "ind"], "A": ["Dr"]}
    assert model.categories == ["F", "M", "NB", "A"]
    assert GenderModel(String("t", categories=["ms", "MRS"])).categories == ["F"]
    with pytest.raises(MetaNotExtractedError):
        _ = GenderModel(String("t")).categories
    with pytest.raises(TypeError, match="Argument 'regex_male'"):
        GenderModel(String("t"), regex_male=None)


def test_fit_learns_key_shares_row_by_row(titles):
    original = titles.copy()
    model = GenderModel(String("title")).fit(titles)  # extracts the meta first
    pd.testing.assert_frame_equal(titles, original)
    present = titles["title"].dropna()
    expected = {
        "F": present.isin(["Mrs", "Ms"]).mean(),
        "M": present.isin(["Mr", "Mr."]).mean(),
        "NB": (present == "Mx").mean(),
        "A": (present == "Dr").mean(),
    }
    assert model._probabilities == pytest.approx(expected)
    keys = model.keys_of(pd.Series(["Mr", None, "Queen", "Mx"], index=[7, 3, 5, 1]))
    assert keys.index.tolist() == [7, 3, 5, 1]
    assert keys.tolist()[0] == "M" and keys.tolist()[3] == "NB" and keys.iloc[1:3].isna().all()

    model.set_seed(0)
    sample = model.sample(4000)["title"]
    assert set(sample.dropna()) <= {"F", "M", "NB", "A"}
    assert abs(sample.isna().mean() - titles["title"].isna().mean()) < 0.03
    assert abs((sample == "A").sum() / sample.notna().sum() - expected["A"]) < 0.03

    model.update_model(pd.DataFrame({"title": ["Mx"] * 600}))
    assert model._probabilities["NB"] > 0.5


def test_saved_form_round_trip(titles):
    model = GenderModel(String("title"), regex_female=r"^(mrs|ms|miss)$").fit(titles)
    d = model.to_dict()
    assert_plain_form(d)
    rebuilt = Model.from_dict_with_class_name(d)
    assert type(rebuilt) is GenderModel and rebuilt.regex_female == r"^(mrs|ms|miss)$"
    assert rebuilt._probabilities == model._probabilities and rebuilt.collections == model.collections
    bare = GenderModel.from_dict({"meta": d["meta"], "probabilities": d["probabilities"]})
    assert (bare.regex_female, bare.regex_male, bare.regex_non_binary) == (None, None, None)
    with pytest.raises(TypeError, match="Argument 'd'"):
        GenderModel.from_dict([("meta", d["meta"])])
    with pytest.raises(KeyError):
        GenderModel.from_dict({"probabilities": {}})
