"""Formatted strings and sequential identifiers: values, missing values, errors and saved settings."""

from __future__ import annotations

import random
import re

import numpy as np
import pandas as pd
import pytest
import rstr

from fabrikon.metadata.value import FormattedString, String
from fabrikon.model import Model, ModelNotFittedError
from fabrikon.model.models import FormattedStringModel, SequentialFormattedString
from fabrikon.util.regex_program import compile_pattern, compile_with_words
from saved_forms import assert_plain_form


def test_formatted_strings_match_the_pattern_and_repeat_with_a_seed():
    meta = FormattedString("code", pattern=r"[A-Z]{3}-\d{4}", nan_freq=0.2)
    model = FormattedStringModel(meta)
    model.set_seed(4)
    sample = model.sample(2000, conditions=pd.DataFrame({"x": range(2000)}, index=range(5, 2005)))
    column = sample["code"]
    assert sample.index.equals(pd.RangeIndex(2000)) and column.dtype == object
    assert all(re.fullmatch(r"[A-Z]{3}-\d{4}", value) for value in column.dropna())
    assert column.dropna().nunique() > 0.99 * column.notna().sum()
    assert abs(column.isna().mean() - 0.2) < 4 * np.sqrt(0.2 * 0.8 / 2000)
    model.set_seed(4)
    pd.testing.assert_frame_equal(model.sample(2000), sample)
    assert model.sample(50, produce_nans=False)["code"].notna().all()
    # The pattern is read from the meta at every sample.
    meta.pattern = "z{2}"
    assert set(model.sample(3, produce_nans=False)["code"]) == {"zz"}


@pytest.mark.parametrize(
    "pattern",
    [
        r"[A-Z]{2}-[0-9]{6}",  # the identifier of a formatted column
        r"[aab]\w{0,3}[^a-z]x*",  # a listed-twice character, classes, negation, varying and open repeats
        r"(ab|cde){1,2}",  # a repeated alternation of texts
        r"(a[0-9]|cde)x",  # not expressed by a program: drawn per row as before
    ],
)
def test_strings_drawn_at_once_follow_the_per_row_distribution(pattern):
    n = 6000
    model = FormattedStringModel(FormattedString("code", pattern=pattern, nan_freq=0.0))
    model.set_seed(1)
    drawn = model.sample(n)["code"].tolist()
    xeger = rstr.Rstr(random.Random(1))
    per_row = [xeger.xeger(pattern) for _ in range(n)]
    assert all(re.fullmatch(pattern, value) for value in drawn)

    def frequencies(values: list[str]) -> pd.DataFrame:
        # Share of each character (or of "no character") at each position.
        width = max(len(v) for v in drawn + per_row)
        cells = pd.DataFrame([list(v.ljust(width, "\0")) for v in values])
        return cells.apply(lambda col: col.value_counts(normalize=True)).fillna(0.0)

    a, b = frequencies(drawn).align(frequencies(per_row), fill_value=0.0)
    # Binomial standard error of a share at n = 6000 is below 0.0065.
    assert (a - b).abs().to_numpy().max() < 0.03


def test_formatted_string_without_pattern():
    model = FormattedStringModel(FormattedString("code"))
    assert model.sample(0).shape == (0, 1)
    with pytest.raises(ModelNotFittedError, match="^FormattedStringModel doesn't have a pattern specified.$"):
        model.sample(1)
    model.meta.pattern = 5
    with pytest.raises(TypeError, match="Argument 'pattern' has incorrect type"):
        model.pattern  # noqa: B018


STREET = r"[0-9]{1,3}\ (?:High|Mill|Station)\ (?:Road|Way)"
STREET_SHARES = [{"High": 0.6, "Mill": 0.1, "Station": 0.3}, {"Road": 0.75, "Way": 0.25}]
ISBN = r"[0-9]{3}\-[0-9]{1,5}\-[0-9]{1,7}\-[0-9]{1,7}\-[0-9]"


@pytest.mark.parametrize(
    ("meta", "lengths"),
    [
        (FormattedString("a", pattern=STREET, word_shares=STREET_SHARES, nan_freq=0.0), set(range(10, 17))),
        (FormattedString("a", pattern=STREET, word_shares=STREET_SHARES, length=14, nan_freq=0.0), {14}),
        (FormattedString("a", pattern=ISBN, length=17, nan_freq=0.0), {17}),
    ],
    ids=["words", "words-and-length", "isbn"],
)
def test_words_come_at_their_shares_and_codes_keep_their_length(meta, lengths):
    model = FormattedStringModel(meta)
    model.set_seed(6)
    column = model.sample(5000)["a"]
    assert column.str.fullmatch(meta.pattern).all()
    assert set(column.str.len()) <= lengths
    if meta.word_shares is not None:
        words = column.str.split(" ", expand=True)
        assert set(words[1]) <= {"High", "Mill", "Station"} and set(words[2]) <= {"Road", "Way"}
    if meta.word_shares is not None and meta.length is None:
        assert words[1].value_counts(normalize=True)[["High", "Mill", "Station"]].tolist() == pytest.approx(
            [0.6, 0.1, 0.3], abs=0.03
        )
        assert (words[2] == "Road").mean() == pytest.approx(0.75, abs=0.03)


def test_ids_come_back_distinct_while_the_format_has_room():
    ids = [f"C{i:03d}" for i in range(1, 951)]
    meta = FormattedString("id").extract(pd.DataFrame({"id": ids}))
    model = FormattedStringModel(meta)
    model.set_seed(8)
    column = model.sample(950)["id"]
    assert column.nunique() == 950 and column.str.fullmatch("C[0-9]{3}").all()
    more = model.sample(1200)["id"]
    assert more.nunique() == 1000  # every code of the format, then repeats
    # A saved form written before the distinct flag was kept: drawn independently, as then.
    saved = model.to_dict()
    for key in ("word_shares", "length", "distinct"):
        del saved["meta"][key]
    old = Model.from_dict_with_class_name(saved)
    old.set_seed(8)
    plain = compile_pattern("C[0-9]{3}").draw(950, np.random.default_rng(8))
    assert old.sample(950)["id"].tolist() == plain and len(set(plain)) < 700


def test_whole_numbers_keep_their_range_and_forms_saved_without_them_draw_as_before():
    rng = np.random.default_rng(5)
    streets = [f"{rng.integers(1, 200)} {rng.choice(['High', 'Mill'])} Road" for _ in range(300)]
    meta = FormattedString("a").extract(pd.DataFrame({"a": streets}))
    low, high = meta.number_ranges[0]
    model = FormattedStringModel(meta)
    model.set_seed(2)
    written = model.sample(3000)["a"].str.split(" ").str[0]
    assert (written.astype(int).astype(str) == written).all() and written.astype(int).between(low, high).all()
    # A saved form written before the ranges were kept draws its digits as a class, as then.
    saved = model.to_dict()
    del saved["meta"]["number_ranges"]
    old = Model.from_dict_with_class_name(saved)
    old.set_seed(2)
    plain = compile_with_words(meta.pattern, meta.word_shares).draw(3000, np.random.default_rng(2))
    assert old.sample(3000)["a"].tolist() == plain and any(value.startswith("0") for value in plain)
    # Ranges that do not fit the pattern's runs of digits (one run, two ranges) leave the digits to the pattern.
    unfit = FormattedStringModel(FormattedString("b", pattern="[0-9]{1,2}", number_ranges=[[1, 5], [1, 5]]))
    unfit.set_seed(3)
    assert unfit.sample(50)["b"].tolist() == compile_pattern("[0-9]{1,2}").draw(50, np.random.default_rng(3))


def test_shares_that_do_not_fit_the_pattern_leave_the_pattern_to_itself():
    # The pattern was changed after the shares were inferred: its words are drawn uniformly.
    meta = FormattedString("a", pattern=r"(?:High|Low)-[0-9]", word_shares=[{"High": 0.9, "Mid": 0.1}], nan_freq=0.0)
    model = FormattedStringModel(meta)
    model.set_seed(1)
    column = model.sample(4000)["a"]
    assert column.str.fullmatch(meta.pattern).all()
    assert column.str.startswith("High").mean() == pytest.approx(0.5, abs=0.04)


@pytest.mark.parametrize(
    ("pattern", "settings", "n", "exclude", "room"),
    [
        ("C[0-9]{3}", {}, 950, {f"C{i:03d}" for i in range(100)}, 900),  # listed: the last unused ones are found
        ("[A-Z][0-9]", {}, 300, ["A1", "Z9", "not of the format"], 258),  # more asked for than there is room
        (r"[A-Z]{2}-[0-9]{4}", {}, 3000, (), 6_760_000),  # too large to list: drawn in rounds
        (r"([ab])\1[0-9]", {}, 30, {"aa0"}, 19),  # a back reference: drawn per row, room found by retries
        # Words at their shares and a length narrow the room: one digit before the rarer word.
        (
            r"[0-9]{1,2}-(?:North|Southwest)",
            {"word_shares": [{"North": 0.9, "Southwest": 0.1}], "length": 11},
            200,
            (),
            10,
        ),
        (r"[0-9]{1,2}-(?:North|South)", {"word_shares": [{"North": 1.0, "South": 0.0}]}, 200, (), 110),
        # Whole numbers narrow the room to their range: 3 to 12 and a digit; two digits of 10 to 99.
        (r"[0-9]{1,2}-[0-9]", {"number_ranges": [[3, 12], None]}, 200, {"3-0", "12-9"}, 98),
        (r"[0-9]{1,3}-x", {"number_ranges": [[7, 130]], "length": 4}, 200, (), 90),
    ],
)
def test_distinct_values_fill_the_room_of_the_format(pattern, settings, n, exclude, room):
    model = FormattedStringModel(FormattedString("key", pattern=pattern, **settings))  # never fitted
    model.set_seed(3)
    values = model.sample_distinct(n, exclude=exclude)
    assert len(values) == min(n, room) and len(set(values)) == len(values)
    assert not set(values) & set(exclude)
    assert all(re.fullmatch(pattern, value) for value in values)
    if "length" in settings:
        assert {len(value) for value in values} == {settings["length"]}
    if "word_shares" in settings:
        assert not any(value.endswith("South") for value in values)
    model.set_seed(3)
    assert model.sample_distinct(n, exclude=exclude) == values


def test_distinct_values_argument_errors():
    model = FormattedStringModel(FormattedString("key"))
    assert model.sample_distinct(0) == []
    with pytest.raises(ModelNotFittedError, match="doesn't have a pattern specified"):
        model.sample_distinct(1)
    model.meta.pattern = "[a-z]"
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        model.sample_distinct(True)
    with pytest.raises(ValueError, match="Argument 'n' must not be negative, got -1"):
        model.sample_distinct(-1)
    with pytest.raises(TypeError, match="Argument 'exclude' has incorrect type"):
        model.sample_distinct(2, exclude="ab")


@pytest.mark.parametrize(
    ("settings", "n", "rows"),
    [
        ({"length": 4}, 3, {0: "0000", 2: "0002"}),
        ({"length": 3}, 1001, {7: "007", 1000: "1000"}),
        ({"length": 2, "prefix": "ID-", "suffix": "/x"}, 124, {5: "ID-05/x", 123: "ID-123/x"}),
        ({}, 12, {3: "3", 11: "11"}),  # no length: no padding
    ],
)
def test_sequential_identifiers(settings, n, rows):
    model = SequentialFormattedString(String("sid", nan_freq=0.0), **settings)
    assert model._fitted
    column = model.sample(n)["sid"]
    assert len(column) == n and column.notna().all()
    assert {row: column[row] for row in rows} == rows
    assert model.sample(n)["sid"].equals(column)


def test_sequential_missing_rows_hold_nothing_else():
    model = SequentialFormattedString(String("sid", nan_freq=1.0), length=3, prefix="P")
    assert model.sample(5)["sid"].isna().all()
    assert model.sample(5, produce_nans=False)["sid"].tolist() == ["P000", "P001", "P002", "P003", "P004"]
    assert not SequentialFormattedString(String("sid"))._fitted


@pytest.mark.parametrize(
    ("kwargs", "argument"),
    [({"length": np.int64(3)}, "length"), ({"prefix": 1}, "prefix"), ({"suffix": b"x"}, "suffix")],
)
def test_sequential_constructor_checks(kwargs, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        SequentialFormattedString(String("sid"), **kwargs)


def test_saved_forms_keep_settings_and_pattern():
    sequential = SequentialFormattedString(String("sid", nan_freq=0.0), length=5, prefix="A", suffix="Z")
    formatted = FormattedStringModel(FormattedString("code", pattern="[a-c]{2}", nan_freq=0.0))
    for model in (sequential, formatted):
        d = model.to_dict()
        assert_plain_form(d)
        rebuilt = Model.from_dict_with_class_name(d)
        assert type(rebuilt) is type(model)
    rebuilt = Model.from_dict_with_class_name(sequential.to_dict())
    assert rebuilt.sample(2, produce_nans=False)["sid"].tolist() == ["A00000Z", "A00001Z"]
    assert Model.from_dict_with_class_name(formatted.to_dict()).pattern == "[a-c]{2}"
    bare = SequentialFormattedString.from_dict({"meta": String("sid").to_dict()})
    assert (bare.length, bare.prefix, bare.suffix) == (None, None, None)
    with pytest.raises(TypeError, match="Argument 'length' has incorrect type"):
        SequentialFormattedString.from_dict(dict(sequential.to_dict(), length="5"))
