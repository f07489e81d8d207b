"""The format-preserving mask: replacements matching a pattern, reproducible from the seed and collision-free."""

from __future__ import annotations

import re

import pandas as pd
import pytest

from fabrikon.metadata.value import FormattedString
from fabrikon.privacy.masking import FormatPreservingMask

PATTERN = r"[A-Z]{3}-\d{4}"


def test_replacements_match_the_pattern_and_depend_on_seed_and_value_only():
    values = ["anna", "bert", "carl", "anna", None]
    a = FormatPreservingMask("c", PATTERN, seed=0)
    b = FormatPreservingMask("c", PATTERN, seed=0)
    out_a = a.fit(pd.DataFrame({"c": values})).transform(pd.DataFrame({"c": values}))["c"]
    out_b = b.transform(pd.DataFrame({"c": list(reversed(values))}))["c"][::-1].reset_index(drop=True)
    assert out_a.tolist() == out_b.tolist()
    assert all(re.fullmatch(PATTERN, text) for text in out_a.dropna())
    assert out_a[0] == out_a[3] and out_a.isna().tolist() == [False] * 4 + [True]
    assert FormatPreservingMask("c", PATTERN, seed=1)._generate_random_string("anna") != out_a[0]
    assert a._seed == 0


def test_a_small_pattern_gives_distinct_replacements_until_it_runs_out():
    digits = pd.DataFrame({"c": [str(i) for i in range(10)]})
    mask = FormatPreservingMask("c", r"\d", seed=3)
    masked = mask.fit(digits).transform(digits.copy())
    assert sorted(masked["c"]) == [str(i) for i in range(10)]
    assert mask.inverse_transform(masked)["c"].tolist() == digits["c"].tolist()
    with pytest.raises(ValueError, match="too few distinct replacements for column 'c'"):
        mask.transform(pd.DataFrame({"c": ["one more"]}))


def test_numbers_and_texts_round_trip_through_the_saved_form():
    df = pd.DataFrame({"zip": [1011, 2022, 1011], "code": ["x", "y", "z"]})
    mask = FormatPreservingMask("zip", r"\d{5}")
    masked = mask.fit(df).transform(df.copy())
    assert masked["zip"].str.fullmatch(r"\d{5}").all()
    rebuilt = FormatPreservingMask.from_dict(mask.to_dict())
    pd.testing.assert_frame_equal(rebuilt.inverse_transform(masked), df)


def test_a_given_mapping_is_used_and_grown():
    mapping = {"kept": "ABC-0000"}
    mask = FormatPreservingMask("c", PATTERN, mapping=mapping)
    out = mask.transform(pd.DataFrame({"c": ["kept", "new"]}))
    assert out["c"][0] == "ABC-0000"
    assert mask.to_dict()["mapping"] is mapping and set(mapping) == {"kept", "new"}


def test_settings_are_checked_and_secrets_stay_out_of_messages():
    with pytest.raises(ValueError) as info:
        FormatPreservingMask.from_dict({"name": "c", "pattern": None, "seed": 987654321, "mapping": {"anna": "X"}})
    message = str(info.value)
    assert message.startswith("Config for FormatPreservingMask doesn't have the property `pattern`. Provided config: `")
    assert message.endswith("`.") and "987654321" not in message and "anna" not in message
    with pytest.raises(ValueError, match="'pattern' must be a valid regular expression"):
        FormatPreservingMask("c", "[unclosed")
    with pytest.raises(ValueError, match="at most 1000 characters"):
        FormatPreservingMask("c", "a" * 1001)
    with pytest.raises(TypeError, match="'seed'"):
        FormatPreservingMask("c", PATTERN, seed=True)
    with pytest.raises(TypeError, match="'val'"):
        FormatPreservingMask("c", PATTERN)._generate_random_string(None)


@pytest.mark.parametrize(
    "values",
    [
        [f"{i} {['High', 'Mill', 'Station'][i % 3]} {['Road', 'Street'][i % 2]}" for i in range(1, 41)],
        [f"{['ann', 'bob', 'carl'][i % 3]}{i}@{['example', 'mail'][i % 2]}.com" for i in range(40)],
        [f"978-{i % 9 + 1}-{i:03d}-{70000 + i}-{i % 10}" for i in range(40)],
        # Digits every value shares ("10", "+44 20") and whole numbers of a range.
        [f"10.{i}.{i * 37 % 256}.{i * 91 % 256}" for i in range(40)],
        [f"+44 20 {7000 + i:04d} {i * 7919 % 10000:04d}" for i in range(40)],
    ],
    ids=["street", "email", "isbn", "ip-address", "phone"],
)
def test_inferred_patterns_with_words_and_numbers_are_masked_within_their_format(values):
    meta = FormattedString("c").extract(pd.DataFrame({"c": values}))
    assert meta.pattern is not None and all(re.fullmatch(meta.pattern, v) for v in values)
    mask = FormatPreservingMask.from_meta(meta)
    df = pd.DataFrame({"c": values})
    masked = mask.fit(df).transform(df.copy())
    assert masked["c"].str.fullmatch(meta.pattern).all() and masked["c"].is_unique
    assert mask.inverse_transform(masked)["c"].tolist() == values


# Twenty values under a pattern of 27 texts: their first draws collide often.
CROWDED = [f"v{i}" for i in range(20)]


@pytest.mark.parametrize(
    "order",
    [
        list(reversed(CROWDED)),
        [CROWDED[i] for i in (7, 3, 19, 0, 12, 5, 16, 1, 9, 14, 2, 18, 6, 11, 4, 17, 8, 13, 10, 15)],
        [value for value in CROWDED for _ in range(2)][::-3] + CROWDED + [None],  # repeats and a gap
    ],
    ids=["reversed", "shuffled", "repeated"],
)
def test_the_same_values_get_the_same_replacements_in_any_row_order(order):
    def masked(values, seen=()):
        mask = FormatPreservingMask("c", "[a-c]{3}", seed=7)
        mask.fit(pd.DataFrame({"c": list(seen)}))
        out = mask.transform(pd.DataFrame({"c": values}))["c"]
        return mask, dict(zip(values, out, strict=True))

    for seen in ((), ["w0", "w1", "w2"]):  # new values met by transform alone, then after a fit
        _, expected = masked(CROWDED, seen)
        mask, got = masked(order, seen)
        got.pop(None, None)  # the gap stays a gap: checked with the other masks
        assert got == expected
        assert len(set(mask.mapping.values())) == len(mask.mapping) == len(seen) + 20
        # The mapping keeps the order in which values were first met.
        assert list(mask.mapping) == [*seen, *dict.fromkeys(value for value in order if value is not None)]
    # New values met by fit.
    fitted = FormatPreservingMask("c", "[a-c]{3}", seed=7).fit(pd.DataFrame({"c": order}))
    assert fitted.mapping == masked(CROWDED)[0].mapping


# Replacements that meet no other, as earlier releases gave them (seed 11): their first draws.
@pytest.mark.parametrize(
    ("pattern", "values", "expected"),
    [
        (PATTERN, ["anna", "bert", "carl"], ["DDU-4611", "QPZ-1545", "BTW-5366"]),
        (r"\d{6}", [100017, 100018.0, "x7"], ["457905", "083895", "741098"]),  # a whole float takes its integer text
    ],
    ids=["texts", "numbers"],
)
def test_a_replacement_that_meets_no_other_is_the_one_earlier_releases_gave(pattern, values, expected):
    mask = FormatPreservingMask("c", pattern, seed=11)
    assert mask.fit_transform(pd.DataFrame({"c": values}))["c"].tolist() == expected


def test_a_shared_mapping_keeps_joins_under_a_crowded_pattern():
    # Under a crowded pattern, a table masked apart joins when its mask is given the first mapping.
    first = FormatPreservingMask("c", "[a-c]{3}", seed=7)
    first.fit(pd.DataFrame({"c": CROWDED[:12]}))
    known = dict(first.mapping)
    second = FormatPreservingMask("c", "[a-c]{3}", seed=7, mapping=first.mapping)
    out = second.transform(pd.DataFrame({"c": CROWDED[6:]}))["c"].tolist()
    assert out[:6] == [known[v] for v in CROWDED[6:12]]
    assert len(set(second.mapping.values())) == 20
