"""The masking factory, and a whole table masked by every technique from one configuration."""

from __future__ import annotations

import hashlib
import hmac
import re

import numpy as np
import pandas as pd
import pytest

from fabrikon import api
from fabrikon.privacy.masking import (
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    IdentityMask,
    NanMask,
    RedactionMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
)
from fabrikon.privacy.masking.calvorine import MaskingFactory
from fabrikon.privacy.masking.redaction import patterns
from fabrikon.transformer.tressaly import DataFrameTransformer


@pytest.fixture
def people() -> pd.DataFrame:
    return pd.DataFrame(
        {
            "id": [1, 2, 3],
            "age": [31, 45, 27],
            "email": ["a@x.org", "b@y.org", "c@z.org"],
            "phone": ["0612", "0613", "0614"],
            "notes": ["calm", None, "loud voice"],
        }
    )


def _children(transformer: DataFrameTransformer) -> list[tuple[str, str]]:
    return [(type(mask).__name__, mask.name) for mask in transformer.transformers]


def test_children_follow_the_frames_column_order(people):
    config = {"rounding": [{"name": "age", "bins": 5}], "hashing": [{"name": "phone"}, {"name": "email"}]}
    transformer = MaskingFactory().create_masks(people, config)
    assert isinstance(transformer, DataFrameTransformer) and transformer.name == "df"
    assert _children(transformer) == [
        ("IdentityMask", "id"),
        ("RoundingMask", "age"),
        ("HashingMask", "email"),
        ("HashingMask", "phone"),
        ("IdentityMask", "notes"),
    ]
    assert transformer.meta.name == "masked_columns_meta" and list(transformer.meta.columns) == list(people.columns)
    assert transformer.meta.children == []
    assert all(not mask.is_fitted() for mask in transformer.transformers)


def test_empty_configurations_and_frames(people):
    assert all(isinstance(m, IdentityMask) for m in MaskingFactory().create_masks(people, {}).transformers)
    assert MaskingFactory().create_masks(pd.DataFrame(), {}).transformers == []
    # Labels that are no texts get their pass-through masks too.
    numbered = pd.DataFrame([[1, "a"], [2, "b"]])
    transformer = MaskingFactory().create_masks(numbered, {})
    assert [(type(m).__name__, m.name) for m in transformer.transformers] == [("IdentityMask", 0), ("IdentityMask", 1)]
    pd.testing.assert_frame_equal(transformer.fit(numbered).transform(numbered.copy()), numbered)


def test_keys_select_by_their_beginning_and_one_column_may_take_several_masks(people):
    config = {"typo": [{"name": "notes"}], "hashing_2": [{"name": "notes"}], "nan_x": [{"name": "id"}]}
    assert _children(MaskingFactory().create_masks(people, config)) == [
        ("NanMask", "id"),
        ("IdentityMask", "age"),
        ("IdentityMask", "email"),
        ("IdentityMask", "phone"),
        ("TypoMask", "notes"),
        ("HashingMask", "notes"),
    ]


@pytest.mark.parametrize(
    ("config", "error", "match"),
    [
        ({"x_hashing": [{"name": "email"}]}, ValueError, r"^Given masking technique 'x_hashing' for column 'email' "),
        ({"hashing": [{"name": "emial"}, {"name": "phon"}]}, ValueError, "lacks: 'emial', 'phon'"),
        ({"hashing": [{"seed": "k"}]}, KeyError, "has no 'name'"),
        ({"kestralin": [{"name": "phone"}]}, ValueError, "doesn't have the property `pattern`"),
        ({"hashing": ["email"]}, TypeError, "must be a mapping"),
        ([("hashing", [{"name": "email"}])], TypeError, "'config'"),
    ],
)
def test_a_faulty_configuration_is_refused_before_anything_is_masked(people, config, error, match):
    with pytest.raises(error, match=match):
        MaskingFactory().create_masks(people, config)


@pytest.fixture
def visits() -> pd.DataFrame:
    """Patients' visits (step 1 of the scenario): identifiers, contact data, dates per patient, money and notes."""
    rng = np.random.default_rng(11)
    n = 60
    patient = np.repeat(np.arange(12), 5)
    visit = pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 400, n), unit="D")
    return pd.DataFrame(
        {
            "id": np.arange(n),
            "patient": patient,
            "email": [f"patient{p}@example.org" for p in patient],
            "phone": [f"06{rng.integers(10**7, 10**8)}" for _ in range(n)],
            "code": [f"C{p:03d}" for p in patient],
            "visit": visit,
            "admitted": visit.strftime("%Y-%m-%d"),
            "birth": [f"19{rng.integers(40, 99)}-0{rng.integers(1, 9)}-1{rng.integers(0, 9)}" for _ in range(n)],
            "salary": rng.normal(3000, 800, n).round(2),
            "card": ["1234567812345678"] * n,
            "ssn": [f"{rng.integers(10**8, 10**9)}" for _ in range(n)],
            "notes": (["fine", "call back later", "", "   ", None, "needs follow up"] * 10),
        }
    )


def test_a_table_is_masked_by_every_technique_and_the_reversible_masks_undo_it(visits):
    # Step 2: all eight techniques, a second hashing key and two masks on one column.
    config = {
        "wendmoor": [{"name": "visit", "entity_col": "patient", "maintain_diff": True, "upper_bound": 30}],
        "wendmoor_order": [{"name": "admitted", "entity_col": "patient", "upper_bound": 10, "lower_bound": 10}],
        "kestralin": [{"name": "code", "pattern": r"[A-Z]{3}-\d{4}", "seed": 11}],
        "hashing": [{"name": "email", "seed": "hospital key"}],
        "hashing_2": [{"name": "phone"}],
        "nan": [{"name": "ssn"}],
        "redaction": [{"name": "card", **patterns["credit_card"]}],
        "rounding": [{"name": "salary", "bins": 4}],
        "hollenby": [{"name": "birth"}],
        "typo": [{"name": "notes", "typo_rate": 0.5, "seed": 3}],
        "redaction_notes": [{"name": "notes", "portion": 0.5, "mask_start": False}],
    }
    original = visits.copy()

    # Step 3: build, fit and transform; the caller's frame stays as it was.
    transformer = MaskingFactory().create_masks(visits, config)
    masked = transformer.fit(visits).transform(visits)
    pd.testing.assert_frame_equal(visits, original)
    assert list(masked.columns) == list(original.columns)
    for column in ("id", "patient"):
        pd.testing.assert_series_equal(masked[column], original[column])

    shift = (masked["visit"] - original["visit"]).dt.days
    assert (shift.groupby(original["patient"]).nunique() == 1).all() and shift.between(0, 30).all()
    admitted = pd.to_datetime(original["admitted"])
    for _, rows in masked.groupby("patient").groups.items():
        before, after = admitted[rows].sort_values(), masked.loc[rows, "admitted"]
        diffs = after[before.index].diff().dropna()
        assert (diffs[before.diff().dropna() >= pd.Timedelta(days=1)] >= pd.Timedelta(days=1)).all()
    assert ((masked["admitted"] - admitted).dt.days.abs() <= 10).all()

    assert masked["code"].str.fullmatch(r"[A-Z]{3}-\d{4}").all()
    assert masked.groupby("patient")["code"].nunique().eq(1).all() and masked["code"].nunique() == 12
    expected_email = [hmac.new(b"hospital key", e.encode(), hashlib.sha256).hexdigest() for e in original["email"]]
    assert masked["email"].tolist() == expected_email
    assert masked["phone"].str.fullmatch("[0-9a-f]{64}").all()
    assert (masked["ssn"] == "").all()
    assert (masked["card"] == "************5678").all()
    assert masked["salary"].str.match(r"^\(").all() and masked["salary"].nunique() == 4
    assert masked["birth"].tolist() == [int(b[:4]) for b in original["birth"]]
    notes = masked["notes"]
    assert notes[original["notes"].isna()].isna().all()
    assert (notes[original["notes"] == ""] == "").all() and (notes[original["notes"] == "   "] == " **").all()
    assert notes.dropna().map(lambda text: re.search(r"\*+$", text) is not None or text == "").all()

    # Step 4: the reversible masks travel through their saved forms and undo the masking.
    by_name = {mask.name: mask for mask in transformer.transformers}
    for column in ("email", "phone", "code"):
        rebuilt = type(by_name[column]).from_dict(by_name[column].to_dict())
        restored = rebuilt.inverse_transform(masked[[column]].copy())
        pd.testing.assert_series_equal(restored[column], original[column])
    undone = transformer.inverse_transform(masked)
    for column in ("email", "phone", "code", "id", "patient"):
        pd.testing.assert_series_equal(undone[column], original[column])


def test_the_factory_builds_each_technique_from_its_settings(people):
    config = {
        "wendmoor": [{"name": "notes", "upper_bound": 0, "lower_bound": 2}],
        "kestralin": [{"name": "phone", "pattern": r"\d{4}", "seed": 0}],
        "hashing": [{"name": "email", "seed": "k"}],
        "nan": [{"name": "id"}],
        "redaction": [{"name": "notes", "portion": 0.5}],
        "rounding": [{"name": "age", "bins": [0, 30, 60]}],
        "hollenby": [{"name": "notes", "portion": "month"}],
        "typo": [{"name": "notes", "typo_rate": 0.3}],
    }
    masks = MaskingFactory().create_masks(people, config).transformers
    kinds = [type(mask) for mask in masks]
    assert kinds == [
        NanMask,
        RoundingMask,
        HashingMask,
        FormatPreservingMask,
        DateShiftMask,
        RedactionMask,
        TimeExtractionMask,
        TypoMask,
    ]
    assert masks[4].upper_bound == 0 and masks[5].portion == 0.5 and masks[6].portion == "month"
    assert masks[7].typo_rate == 0.3 and masks[1].bins == [0, 30, 60] and masks[3]._seed == 0


def test_a_fitted_table_of_masks_travels_through_its_plain_saved_form(people):
    from fabrikon.privacy.masking import AcronymMask, WhitespaceMask
    from saved_forms import assert_plain_form

    transformer = MaskingFactory().create_masks(people, {"hashing": [{"name": "email"}]})
    # Masks without a class key of their own in their saved form still come back as themselves.
    transformer.transformers[2] = WhitespaceMask(name="phone", whitespace_rate=0.0)
    transformer.transformers[4] = AcronymMask(name="notes")
    masked = transformer.fit(people).transform(people)

    saved = transformer.to_dict()
    assert_plain_form(saved)
    rebuilt = DataFrameTransformer.from_dict(saved)
    assert _children(rebuilt) == _children(transformer)
    pd.testing.assert_series_equal(rebuilt.inverse_transform(masked.copy())["email"], people["email"])


@pytest.mark.parametrize(
    "config, message",
    [
        ({"rounding": [{"name": "num", "bin": 2}]}, r"RoundingMask takes no setting 'bin' \(its settings: bins\)"),
        ({"hashing_2": [{"name": "num", "salt": "x"}]}, "HashingMask takes no setting 'salt'"),
        ({"redaction": [{"name": "num", "repls": "*"}]}, "RedactionMask takes no setting 'repls'"),
        ({"typo": [{"name": "num", "typo_rat": 0.5}]}, "TypoMask takes no setting 'typo_rat'"),
        ({"nan": [{"name": "num", "portion": 0.5}]}, "takes no setting 'portion' \\(its settings: none but 'name'\\)"),
    ],
)
def test_unknown_mask_settings_are_refused(config, message):
    df = pd.DataFrame({"num": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match=message):
        MaskingFactory().create_masks(df, config)
    problems = api._masking_problems(config)
    assert len(problems) == 1 and re.search(message, problems[0]), problems
