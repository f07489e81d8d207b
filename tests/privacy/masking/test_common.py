"""What every mask shares: text form, exact name checks, plain saved forms, missing values, process-wide generators."""

from __future__ import annotations

import datetime
import io
import random
import warnings

import numpy as np
import pandas as pd
import pytest

from fabrikon.privacy.masking import (
    AcronymMask,
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    IdentityMask,
    NanMask,
    RedactionMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
    WhitespaceMask,
)
from fabrikon.privacy.masking.calvorine import MaskingFactory
from fabrikon.transformer.exceptions import NonInvertibleTransformError
from saved_forms import assert_plain_form

TEXTS = ["alpha beta", None, "gamma", np.nan, "delta epsilon", "zeta"]
DATES = ["2020-01-05", None, "2020-02-01", "2020-03-15", None, "2020-01-06"]
NUMBERS = [1.5, None, 7.0, 3.0, np.nan, 9.0]
ENTITY = ["a", "a", None, "b", "b", None]

# (id, mask builder for column "c", column values)
CASES = [
    ("null", lambda: NanMask("c"), TEXTS),
    ("hashing", lambda: HashingMask("c"), TEXTS),
    ("format-preserving", lambda: FormatPreservingMask("c", r"[A-Z]{4}\d{3}"), TEXTS),
    ("date-shift-keep-order", lambda: DateShiftMask("c", upper_bound=3, lower_bound=3), DATES),
    ("date-shift-keep-diff", lambda: DateShiftMask("c", maintain_diff=True, entity_col="e"), DATES),
    ("date-shift-order-per-entity", lambda: DateShiftMask("c", entity_col="e"), DATES),
    ("date-shift-free", lambda: DateShiftMask("c", maintain_order=False), DATES),
    ("rounding", lambda: RoundingMask("c", bins=2), NUMBERS),
    ("redaction", lambda: RedactionMask("c"), TEXTS),
    ("time-extraction", lambda: TimeExtractionMask("c"), DATES),
    ("typo", lambda: TypoMask("c", typo_rate=1.0, seed=1), TEXTS),
    ("whitespace", lambda: WhitespaceMask("c", whitespace_rate=1.0, seed=1), TEXTS),
    ("acronym", lambda: AcronymMask("c", ["-", "_"]), TEXTS),
]
IDS = [case[0] for case in CASES]


def _frame(values: list) -> pd.DataFrame:
    return pd.DataFrame({"c": pd.Series(values, dtype=object), "e": ENTITY, "keep": range(len(values))})


# The null mask writes "" into missing values too: it has a test of its own.
GAP_KEEPING = [case for case in CASES if case[0] != "null"]


@pytest.mark.parametrize(("build", "values"), [case[1:] for case in GAP_KEEPING], ids=[c[0] for c in GAP_KEEPING])
def test_missing_values_stay_missing_and_the_frame_keeps_its_shape(build, values):
    df = _frame(values)
    before = df.copy()
    mask = build()
    out = mask.fit(df).transform(df)
    assert out is df
    assert list(out.columns) == ["c", "e", "keep"]
    pd.testing.assert_frame_equal(out[["e", "keep"]], before[["e", "keep"]])
    was_missing = before["c"].isna()
    assert out["c"].isna().tolist() == was_missing.tolist()
    assert not out["c"].astype(str).isin(["nan", "None", "NaT", "<NA>"])[~was_missing].any()


@pytest.mark.parametrize(
    "build",
    [case[1] for case in GAP_KEEPING if case[2] is TEXTS],
    ids=[case[0] for case in GAP_KEEPING if case[2] is TEXTS],
)
def test_categorical_text_columns_are_masked_too(build):
    df = pd.DataFrame({"c": pd.Series(["alpha beta", None, "gamma", "alpha beta"], dtype="category")})
    before = df["c"].copy()
    out = build().fit(df).transform(df)
    assert out["c"].isna().tolist() == before.isna().tolist()
    assert (out["c"].astype(object) != before.astype(object))[before.notna()].all()


@pytest.mark.parametrize(
    "column",
    [pd.Series(TEXTS, dtype=object), pd.Series(NUMBERS), pd.Series(["x", None, "y", "x", None, "z"], dtype="category")],
    ids=["texts", "numbers", "categories"],
)
def test_null_mask_leaves_no_information_not_even_the_gaps(column):
    df = pd.DataFrame({"c": column, "keep": range(len(column))})
    out = NanMask("c").transform(df)
    assert out is df and out["c"].tolist() == [""] * len(column) and out["keep"].tolist() == list(range(len(column)))
    # A frame without the column gets it; one without rows keeps none.
    assert NanMask("c").transform(pd.DataFrame({"k": [1, 2]}))["c"].tolist() == ["", ""]
    assert list(NanMask("c").transform(pd.DataFrame({"c": []})).columns) == ["c"]


@pytest.mark.filterwarnings("error::pandas.errors.SettingWithCopyWarning")
@pytest.mark.parametrize(("build", "values"), [case[1:] for case in CASES], ids=IDS)
def test_a_slice_of_a_frame_is_masked_quietly_and_alone(build, values):
    """Masks write into the frame they are given, also a slice of a larger one, and into nothing else."""
    parent = pd.concat([_frame(values), _frame(values)], ignore_index=True)
    before = parent.copy()
    rows = parent[parent.index >= len(values)]
    original = rows["c"].tolist()
    mask = build()
    out = mask.fit(rows).transform(rows)
    assert out is rows
    assert out["c"].tolist() != original
    pd.testing.assert_frame_equal(parent, before)
    try:
        restored = mask.inverse_transform(out)
    except NonInvertibleTransformError:
        return
    assert restored is rows
    pd.testing.assert_frame_equal(parent, before)


def test_the_null_mask_adds_its_column_to_a_slice_quietly():
    parent = pd.DataFrame({"keep": range(4)})
    rows = parent[parent["keep"] > 0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.SettingWithCopyWarning)
        assert NanMask("c").transform(rows)["c"].tolist() == ["", "", ""]
    assert list(parent.columns) == ["keep"]


@pytest.mark.parametrize(("build", "values"), [case[1:] for case in CASES], ids=IDS)
def test_no_mask_touches_the_process_wide_generators(build, values):
    python_state = random.getstate()
    numpy_state = np.random.get_state()[1].copy()  # noqa: NPY002 - the global state must stay untouched
    mask = build()
    mask.fit(_frame(values))
    mask.transform(_frame(values))
    assert random.getstate() == python_state
    assert np.array_equal(np.random.get_state()[1], numpy_state)  # noqa: NPY002


@pytest.mark.parametrize(("build", "values"), [case[1:] for case in CASES], ids=IDS)
def test_saved_forms_are_plain_and_rebuild_an_equal_mask(build, values):
    mask = build()
    mask.fit(_frame(values))
    saved = mask.to_dict()
    assert_plain_form(saved)
    rebuilt = type(mask).from_dict(dict(saved))
    assert type(rebuilt) is type(mask)
    assert rebuilt.to_dict() == saved
    assert repr(rebuilt) == repr(mask) == f'{type(mask).__name__}(name="c")'
    assert str(mask) == repr(mask)


class _Text(str):
    pass


MASK_CLASSES = [
    NanMask,
    HashingMask,
    lambda name: FormatPreservingMask(name, r"\d"),
    DateShiftMask,
    RoundingMask,
    RedactionMask,
    TimeExtractionMask,
    TypoMask,
    WhitespaceMask,
    AcronymMask,
]


@pytest.mark.parametrize("build", MASK_CLASSES)
@pytest.mark.parametrize("name", [None, 3, _Text("c")], ids=["None", "int", "str-subclass"])
def test_a_column_name_that_is_not_exactly_a_str_is_refused(build, name):
    with pytest.raises(TypeError, match="'name'"):
        build(name)


@pytest.mark.parametrize(
    "mask",
    [
        NanMask("c"),
        RoundingMask("c", bins=[0, 1]),
        RedactionMask("c"),
        TimeExtractionMask("c"),
        DateShiftMask("c"),
        TypoMask("c"),
        WhitespaceMask("c"),
        AcronymMask("c"),
    ],
    ids=repr,
)
def test_one_way_masks_cannot_be_inverted(mask):
    df = pd.DataFrame({"c": ["x"]})
    mask.fit(df)
    with pytest.raises(NonInvertibleTransformError):
        mask.inverse_transform(df)
    assert df["c"].tolist() == ["x"]


def test_masks_of_metas_read_only_the_name():
    from fabrikon.metadata.value import DateTime, FormattedString, String

    class HashingSub(HashingMask):
        pass

    assert type(HashingSub.from_meta(String("email"))) is HashingSub
    assert type(HashingSub.from_dict({"name": "email"})) is HashingMask
    assert DateShiftMask.from_meta(DateTime("d")).to_dict() == DateShiftMask("d").to_dict()
    assert TimeExtractionMask.from_meta(DateTime("d")).to_dict() == TimeExtractionMask("d").to_dict()
    assert NanMask.from_meta(String("s")).name == "s"
    assert RoundingMask.from_meta(String("s")).n_bins == 20
    assert RedactionMask.from_meta(String("s")).to_dict() == RedactionMask("s").to_dict()
    assert FormatPreservingMask.from_meta(FormattedString("f", pattern=r"\d{3}")).pattern == r"\d{3}"
    with pytest.raises(ValueError, match="Meta doesn't have the property `pattern` defined."):
        FormatPreservingMask.from_meta(FormattedString("f"))


def test_the_identity_mask_passes_its_column_through_both_ways():
    df = pd.DataFrame({"c": [1, None, 3]})
    mask = IdentityMask(name="c")
    assert mask.fit(df) is mask
    assert mask.transform(df) is df
    assert mask.inverse_transform(df) is df
    assert df["c"].tolist()[0] == 1
    assert IdentityMask.from_dict(mask.to_dict()).name == "c"
    # It passes any column label through; None labels nothing.
    assert IdentityMask(name=0).name == 0
    with pytest.raises(TypeError, match="'name'"):
        IdentityMask(None)


def test_masks_warn_when_their_settings_change_nothing():
    from fabrikon.privacy.masking import UnmaskedColumnWarning

    for build in (
        lambda: DateShiftMask("visit", upper_bound=0, lower_bound=0),
        lambda: RedactionMask("visit", portion=0.0),
        lambda: TypoMask("visit", typo_rate=0),
        lambda: WhitespaceMask("visit", whitespace_rate=0.0),
    ):
        with pytest.warns(UnmaskedColumnWarning, match="column 'visit'"):
            build()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        DateShiftMask("visit", upper_bound=0, lower_bound=1)
        RedactionMask("visit", portion=0.0, pattern="x", repl="y")


@pytest.mark.parametrize(
    "build", [lambda: HashingMask("id", seed="k"), lambda: FormatPreservingMask("id", r"[A-Z]{4}\d{3}", seed=5)]
)
@pytest.mark.parametrize(
    ("fitted", "given"),
    [
        (pd.Series([1.0, np.nan, 3.0]), pd.Series([1, 2, 3])),  # read as floats because of a gap, then as integers
        (pd.Series([1, 2, 3]), pd.Series(["1", "2", "3"])),  # the same IDs read as text
        (pd.Series(["1", "2", "3"]), pd.Series([1, 2, 3], dtype=object)),
    ],
    ids=["float-then-int", "int-then-text", "text-then-int"],
)
def test_id_columns_mask_alike_however_they_were_read(build, fitted, given):
    mask = build()
    first = mask.fit(pd.DataFrame({"id": fitted})).transform(pd.DataFrame({"id": fitted}))["id"]
    second = mask.transform(pd.DataFrame({"id": given}))["id"]
    assert second[0] == first[0] and second[2] == first[2] and second.notna().all()
    # The inverse is exact for a value that is the only original of its mask.
    assert mask.inverse_transform(pd.DataFrame({"id": [second[1]]}))["id"].tolist() == [given[1]]


# One id column as pandas may hold it: as integers, as floats beside a gap (so a CSV file
# with an empty cell reads it), as nullable integers, as float32 and as text.
ID_READS = {
    "integers": pd.Series([100017, 100018, 100019]),
    "floats-from-csv": pd.read_csv(io.StringIO("id\n100017\n100018\n\n"), skip_blank_lines=False)["id"],
    "nullable": pd.Series([100017, 100018, None], dtype="Int64"),
    "float32": pd.Series([100017, 100018, np.nan], dtype="float32"),
    "texts": pd.Series(["100017", "100018", "100019"]),
}


@pytest.mark.parametrize(
    "build",
    [lambda: HashingMask("id", seed="k"), lambda: FormatPreservingMask("id", r"\d{6}", seed=7)],
    ids=["hashing", "format-preserving"],
)
def test_an_id_column_masks_alike_however_it_was_read(build):
    masked, restored = {}, {}
    for read, column in ID_READS.items():
        df = pd.DataFrame({"id": column.copy()})
        mask = build()
        out = mask.fit(df).transform(df.copy())
        masked[read] = out["id"].tolist()[:2]
        restored[read] = mask.inverse_transform(out)["id"]
    assert all(values == masked["integers"] for values in masked.values()), masked
    assert masked["integers"][0] != masked["integers"][1]
    for read, column in ID_READS.items():
        pd.testing.assert_series_equal(restored[read], column, check_names=False, check_dtype=False)


# --- the date masks: numbers and truth values are no dates --------------------------------

DATE_MASKS = [
    ("date-shift", lambda: DateShiftMask("c", upper_bound=3)),
    ("date-shift-free", lambda: DateShiftMask("c", maintain_order=False, date_format="%Y-%m-%d")),
    ("time-extraction", lambda: TimeExtractionMask("c")),
    ("time-extraction-month", lambda: TimeExtractionMask("c", portion="month", date_format="%Y-%m-%d")),
]
NOT_DATES = [
    ("floats", pd.Series([77.0, np.nan, 81.5]), "numbers (dtype float64)"),
    ("nullable-integers", pd.Series([77, None, 12], dtype="Int64"), "numbers (dtype Int64)"),
    ("object-integers", pd.Series([77, None, 12], dtype=object), "numbers (values of type int)"),
    ("object-numbers-among-dates", pd.Series(["2020-01-05", 77.0, None], dtype=object), "(values of type float)"),
    ("category-of-numbers", pd.Series([4, 12, 4], dtype="category"), "numbers (values of type int"),
    ("truth-values", pd.Series([True, False, True]), "truth values (dtype bool)"),
    ("nullable-truth-values", pd.Series([True, None, False], dtype="boolean"), "truth values (dtype boolean)"),
    ("object-truth-values", pd.Series([True, None, np.True_], dtype=object), "truth values (values of type bool"),
]


@pytest.mark.parametrize(("column", "held"), [case[1:] for case in NOT_DATES], ids=[case[0] for case in NOT_DATES])
@pytest.mark.parametrize("build", [case[1] for case in DATE_MASKS], ids=[case[0] for case in DATE_MASKS])
def test_date_masks_refuse_numbers_and_truth_values_in_fit_and_transform(build, column, held):
    df = pd.DataFrame({"c": column, "keep": range(3)})
    before = df.copy()
    mask = build()
    for step in (mask.fit, mask.transform):  # transform works without fit, so it checks too
        with pytest.raises(ValueError) as caught:
            step(df)
        message = str(caught.value)
        assert message.startswith(f"Column 'c' of {mask!r} holds ") and held in message, message
        assert "1970" not in message and "77" not in message  # no value of the column is shown
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    ("date_format", "read_as"), [(None, "dates: "), ("%d/%m/%Y", "dates in the format '%d/%m/%Y': ")]
)
@pytest.mark.parametrize("build", [DateShiftMask, TimeExtractionMask], ids=["date-shift", "time-extraction"])
def test_date_masks_name_the_column_and_themselves_when_texts_do_not_parse(build, date_format, read_as):
    df = pd.DataFrame({"c": ["2020-01-05", "next tuesday", None]})
    before = df.copy()
    mask = build("c", date_format=date_format)
    with pytest.raises(ValueError) as caught:
        mask.transform(df)
    assert str(caught.value).startswith(f"Column 'c' of {mask!r} cannot be read as {read_as}")
    assert isinstance(caught.value.__cause__, ValueError) and caught.value.__cause__ is not caught.value
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(pd.to_datetime(["2017-04-09", None, "2019-12-31"])),
        pd.Series([pd.Timestamp("2017-04-09"), None, pd.Timestamp("2019-12-31")], dtype=object),
        pd.Series([datetime.date(2017, 4, 9), None, datetime.date(2019, 12, 31)], dtype=object),
        pd.Series(["2017-04-09", None, "2019-12-31"], dtype="category"),
    ],
    ids=["datetimes", "object-timestamps", "object-dates", "category-of-texts"],
)
def test_date_masks_still_mask_datetimes_and_date_texts(column):
    df = pd.DataFrame({"c": column})
    years = TimeExtractionMask("c").fit(df).transform(df.copy())["c"]
    assert [None if pd.isna(v) else int(v) for v in years] == [2017, None, 2019]
    shifted = DateShiftMask("c", upper_bound=2).fit(df).transform(df.copy())["c"]
    moved = shifted - pd.to_datetime(pd.Series(column, dtype=object))
    assert moved.isna().tolist() == [False, True, False] and moved.dropna().between("0D", "2D").all()
    # A column with no value at all holds no number either.
    empty = pd.DataFrame({"c": [np.nan, np.nan]})
    assert DateShiftMask("c").fit(empty).transform(empty)["c"].isna().all()


def test_a_date_mask_after_a_mask_that_writes_numbers_is_refused():
    df = pd.DataFrame({"c": ["2017-04-09", "2019-12-31"]})
    config = {"hollenby": [{"name": "c", "portion": "month"}], "wendmoor": [{"name": "c"}]}
    masks = MaskingFactory().create_masks(df, config)
    with pytest.raises(ValueError, match=r"Column 'c' of DateShiftMask\(name=\"c\"\) holds numbers \(dtype int32\)"):
        masks.fit_transform(df)
