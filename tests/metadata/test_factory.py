"""The metadata extractor: the meta chosen for each kind of column, saved forms, rules and call forms."""

from __future__ import annotations

import hashlib
import inspect
import itertools
import json
import uuid

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import DataFrameMeta, MetaExtractor, Nominal, ValueMeta
from fabrikon.metadata.rules import Association
from fabrikon.metadata.value import (
    JSON,
    Bool,
    DateTime,
    Float,
    FormattedString,
    Integer,
    IntegerBool,
    OrderedString,
    String,
    TimeDelta,
)
from saved_forms import assert_plain_form

N = 20


@pytest.fixture(scope="module")
def mixed():
    rng = np.random.default_rng(1)
    words = ["lorem", "ipsum", "dolor", "sit", "amet", "consectetur"]
    return pd.DataFrame(
        {
            "int": rng.integers(-50, 50, N),
            "int_nan": [float(v) if v % 4 else np.nan for v in range(N)],
            "float": rng.normal(size=N),
            "bool": [True, False] * (N // 2),
            "flag": [0, 1, 1, 0] * (N // 4),
            "date_text": pd.date_range("2021-03-01", periods=N, freq="D").strftime("%d/%m/%Y"),
            "clock": pd.date_range("2021-03-01", periods=N, freq="37min").strftime("%H:%M"),
            "zoned": pd.date_range("2021-03-01", periods=N, freq="h", tz="America/New_York"),
            "span": pd.to_timedelta(rng.integers(1, 100, N), unit="m"),
            "category": ["red", "green", "blue", "red"] * (N // 4),
            "free": [" ".join(words[: 1 + i % 6]) + f" {i}" for i in range(N)],
            "code": [f"AB-{1000 + 7 * i}" for i in range(N)],
            "payload": [json.dumps({"k": i % 3, "inner": {"t": "xy"[i % 2]}}) for i in range(N)],
            "constant": 7,
            "grade": pd.Categorical(["lo", "hi"] * (N // 2), categories=["lo", "mid", "hi"], ordered=True),
        }
    )


EXPECTED = {
    "int": Integer,
    "int_nan": Integer,
    "float": Float,
    "bool": Bool,
    "flag": IntegerBool,
    "date_text": DateTime,
    "clock": DateTime,  # a time of day, not a code of digits
    "zoned": DateTime,
    "span": TimeDelta,
    "category": String,
    "free": String,
    "code": FormattedString,
    "payload": JSON,
    "constant": Nominal,
    "grade": OrderedString,
}


def test_each_column_kind_gets_its_meta(mixed):
    meta = MetaExtractor.extract(mixed)
    assert {name: type(child) for name, child in meta.items()} == EXPECTED
    assert meta.num_rows == N and meta.num_columns == len(EXPECTED) and list(meta.columns) == list(mixed.columns)
    assert meta["date_text"].date_format == "%d/%m/%Y" and meta["zoned"].date_format is None
    assert meta["clock"].date_format == "%H:%M"
    assert meta["zoned"].min == np.datetime64("2021-03-01T05:00", "ns")  # held as naive UTC
    assert meta["int_nan"].nan_freq == 0.25 and meta["int_nan"].unit_meta.precision == 1
    assert meta["code"].pattern == r"AB\-1[0-9]{3}"  # the constant letters and the first digit stay as they are
    assert [type(c) for c in meta["payload"].children] == [Integer, String]
    assert meta["grade"].categories == ["lo", "mid", "hi"] and meta["constant"].categories == [7]
    assert meta["flag"].categories == [0, 1] and meta["category"].categories == ["blue", "green", "red"]


def test_saved_form_round_trip_gives_equal_metas(mixed):
    meta = MetaExtractor.extract(mixed)
    d = meta.to_dict()
    assert_plain_form(d)
    rebuilt = DataFrameMeta.from_dict(d)
    assert rebuilt.to_dict() == d
    assert {name: type(child) for name, child in rebuilt.items()} == EXPECTED


def test_the_frame_is_left_alone(mixed):
    before = mixed.copy()
    MetaExtractor.extract(mixed)
    pd.testing.assert_frame_equal(mixed, before)


@pytest.mark.parametrize(
    ("values", "meta_class"),
    [
        (pd.array([1, None, 3], dtype="Int64"), Integer),
        ([1.0, np.nan, 0.0], IntegerBool),
        ([1.5, 2.0, np.nan], Float),
        ([1.0, 2.0, 3.0], Float),  # whole floats without gaps stay floats
        (pd.Series([True, None, False], dtype=object), Bool),
        (pd.Series([1, 2.5, None], dtype=object), Float),
        (pd.Series(["1", "2", "3"]), String),  # digit texts are codes, not dates or numbers
        (pd.Series([[1], [2], None], dtype=object), ValueMeta),
        (pd.Series([b"x", b"y", b"x"], dtype=object), Nominal),
        ([np.nan, np.nan, np.nan], Nominal),
        (pd.Categorical(["b", "a", "b"]), String),
        (pd.Series(["2020-01-01", "2020-02-01", "soon"]), String),
        (pd.Series(['{"a": 1}', "{oops", '{"a": 2}']), String),
    ],
)
def test_column_rules(values, meta_class):
    meta = MetaExtractor.extract(pd.DataFrame({"c": values}))
    assert type(meta["c"]) is meta_class


def test_formatted_texts_keep_their_words_length_and_distinctness():
    rng = np.random.default_rng(4)
    n = 120
    frame = pd.DataFrame(
        {
            "street": [
                f"{rng.integers(1, 300)} {rng.choice(['High', 'Mill'])} {rng.choice(['Road', 'Lane'])}"
                for _ in range(n)
            ],
            "isbn": [
                "978-%s-%s-%d" % (str(x)[1 : k + 1], str(x)[k + 1 :], x % 7)
                for x, k in zip(rng.integers(10**9, 2 * 10**9, n), rng.integers(1, 6, n), strict=True)
            ],
            "id": [f"C{i:03d}" for i in range(n)],
        }
    )
    meta = MetaExtractor.extract(frame)
    assert [type(meta[c]) for c in frame] == [FormattedString] * 3
    street, isbn, ids = meta["street"], meta["isbn"], meta["id"]
    assert street.pattern == r"[0-9]{1,3}\ (?:High|Mill)\ (?:Lane|Road)" and street.length is None
    assert street.word_shares[0] == {
        "High": pytest.approx((frame["street"].str.contains("High")).mean()),
        "Mill": pytest.approx((frame["street"].str.contains("Mill")).mean()),
    }
    # The house number is a whole number of its range; the ISBN's groups, with leading zeros, are not.
    numbers = frame["street"].str.split(" ").str[0].astype(int)
    assert street.number_ranges == [[numbers.min(), numbers.max()]]
    assert (isbn.pattern, isbn.length, isbn.word_shares, isbn.number_ranges) == (
        r"978\-[0-9]{1,5}\-[0-9]{4,8}\-[0-9]",
        16,
        None,
        None,
    )
    assert (ids.distinct, street.distinct) == (True, frame["street"].is_unique)


def test_hexadecimal_ids_are_formatted_texts_and_look_alikes_are_not():
    rng = np.random.default_rng(2)
    n = 40
    words = ["".join(rng.choice(list("abcdef"), rng.integers(3, 7))) for _ in range(n)]
    frame = pd.DataFrame(
        {
            "hashed": [hashlib.sha256(f"customer {i}".encode()).hexdigest() for i in range(n)],
            "uuid": [str(uuid.UUID(int=int(rng.integers(2**63)) << 64 | int(rng.integers(2**63)))) for _ in range(n)],
            "words": words,  # words of the letters a-f only
            "words_and_numbers": [w if i % 2 else str(rng.integers(1000, 9999)) for i, w in enumerate(words)],
            "unpadded": [f"{x:x}" for x in rng.choice(5000, n, replace=False)],  # hex numbers of varying width
            "house_numbers": [f"{i}{'ab'[i % 2] if i % 3 else ''}" for i in range(1, n + 1)],
        }
    )
    meta = MetaExtractor.extract(frame)
    assert {name: type(child) for name, child in meta.items()} == {
        "hashed": FormattedString,
        "uuid": FormattedString,
        "words": String,
        "words_and_numbers": String,
        "unpadded": String,
        "house_numbers": String,
    }
    assert meta["hashed"].pattern == "[0-9a-f]{64}"
    assert frame["uuid"].str.fullmatch(meta["uuid"].pattern).all() and meta["uuid"].pattern.count("[0-9a-f]") == 5


def test_class_and_instance_calls_agree_and_signature(mixed):
    small = mixed[["int", "category"]]
    assert MetaExtractor.extract(small).to_dict() == MetaExtractor().extract(small).to_dict()
    assert list(inspect.signature(MetaExtractor.extract).parameters) == ["df", "annotations", "associations"]
    saved = MetaExtractor.extract
    try:
        MetaExtractor.extract = staticmethod(lambda df, **kwargs: saved(df.fillna(0), **kwargs))
        assert MetaExtractor().extract(pd.DataFrame({"x": [1.0, None]})).x.nan_freq == 0.0
    finally:
        MetaExtractor.extract = saved
    assert MetaExtractor().extract(pd.DataFrame({"x": [1.0, None]})).x.nan_freq == 0.5


def test_association_of_two_categorical_columns_binds_the_seen_pairs():
    df = pd.DataFrame({"city": ["Oslo", "Rome", "Oslo", "Lima"] * 5, "lang": ["no", "it", "no", "es"] * 5})
    meta = MetaExtractor.extract(df, associations=[Association(["city", "lang"])])
    mask = meta.associations[0].binding_mask
    seen = set(zip(df["city"], df["lang"]))
    for (i, city), (j, lang) in itertools.product(
        enumerate(meta["city"].categories), enumerate(meta["lang"].categories)
    ):
        assert mask[i, j] == ((city, lang) in seen)
    assert mask.sum() == 3


@pytest.mark.parametrize(
    ("frame", "error", "message"),
    [
        (pd.DataFrame({0: [1]}), TypeError, "Column labels must be texts"),
        (pd.DataFrame([[1, 2]], columns=["a", "a"]), ValueError, r"repeated: \['a'\]"),
    ],
)
def test_frames_that_cannot_be_described(frame, error, message):
    with pytest.raises(error, match=message):
        MetaExtractor.extract(frame)


@pytest.mark.parametrize(
    "cell",
    ['{"a": ' + "[" * 100_000 + "]" * 100_000 + "}", '{"a": ' + '{"b": ' * 100_000 + "1" + "}" * 100_001],
)
def test_json_texts_nested_too_deeply_name_their_column(cell):
    df = pd.DataFrame({"payload": [cell, '{"a": 1}'], "n": [1, 2]})
    with pytest.raises(ValueError, match="Column 'payload' holds a JSON text nested too deeply to read"):
        MetaExtractor.extract(df)
    with pytest.raises(ValueError, match="Column 'payload' holds a JSON text nested too deeply"):
        JSON.unpack_json(df["payload"], "payload")
