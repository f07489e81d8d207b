"""The two-table synthesizer by counts: the prepared tables, refusals, children made in one call, a learned pair."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.brandolin import KeyNames
from fabrikon.complex.dunmarrow import TwoTableSynthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.factory import MetaExtractor
from linked_tables import children_per_parent, linked_tables, surveyed_species


@pytest.fixture(scope="module")
def pair():
    tables = linked_tables(num_customers=40, seed=2)
    return tables["customers"].drop(columns="age"), tables["orders"].drop(columns="shop_id")


@pytest.fixture(scope="module")
def metas(pair):
    return tuple(MetaExtractor.extract(df) for df in pair)


@pytest.mark.parametrize("fk_name", ["customer_id", "buyer"])
def test_training_tables_hold_the_children_of_every_parent(fk_name):
    first = pd.DataFrame({"tier": ["a", "b", "c"], "customer_id": [1, 2, 3]}, index=[7, 8, 9])
    second = pd.DataFrame({fk_name: [1, 1, 3, np.nan], "amount": [1.0, 2.0, 3.0, 4.0]})
    copies = first.copy(), second.copy()
    synth = TwoTableSynthesizer.__new__(TwoTableSynthesizer)
    synth.keys, synth.relation = ("customer_id", None), {"customer_id": fk_name}

    prepared_first, prepared_second = synth._build_relation((first, second))

    expected = pd.DataFrame({"customer_id": [1, 2, 3], "tier": ["a", "b", "c"], "fk_count": [2, 0, 1]})
    pd.testing.assert_frame_equal(prepared_first, expected)
    pd.testing.assert_frame_equal(prepared_second, second.drop(columns=fk_name))
    pd.testing.assert_frame_equal(first, copies[0])
    pd.testing.assert_frame_equal(second, copies[1])
    with pytest.raises(ValueError, match="already has a column 'fk_count'"):
        synth._build_relation((prepared_first, second))


def test_construction_refusals(metas):
    cases = [
        ({"relation": {"customer_id": "customer_id", "x": "y"}}, ValueError, "must map the first key 'customer_id'"),
        ({"relation": {}}, ValueError, "must map the first key"),
        ({"relation": {"tier": "customer_id"}}, ValueError, "must map the first key"),
        ({"relation": {"customer_id": "buyer"}}, ValueError, "^buyer is not a valid column name.$"),
        ({"keys": ("id", None)}, ValueError, "^id is not a valid column name.$"),
        ({"keys": ("customer_id", "line")}, ValueError, "^line is not a valid column name.$"),
        (
            {"keys": ["customer_id", None]},
            TypeError,
            r"Argument 'keys' has incorrect type \(expected tuple, got list\)",
        ),
        ({"df_metas": list(metas)}, TypeError, "Argument 'df_metas' has incorrect type"),
        ({"df_metas": metas[:1]}, ValueError, "Argument 'df_metas' must hold two items"),
    ]
    for change, error, message in cases:
        arguments = {"df_metas": metas, "keys": ("customer_id", "order_id"), **change}
        with pytest.raises(error, match=message):
            TwoTableSynthesizer(**arguments)


class _Learning(Exception):
    """Raised in place of the first table synthesizer's learning: the checks before it have passed."""


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (
            lambda df: df.assign(order_id=df["order_id"] % 7 + 1),
            r"^Column 'order_id' of the second table, given as its primary key \(the second of 'keys'\), repeats 7 "
            r"value\(s\) in \d+ row\(s\) \(e\.g\. \d\)",
        ),
        (
            lambda df: df.assign(order_id=np.where(df.index < 3, "AA", df["order_id"].astype(str))),
            r"repeats 1 value\(s\) in 2 row\(s\) \(e\.g\. 'AA'\)",
        ),
        (lambda df: df.drop(columns="order_id"), r"^The frame of the second table has no column 'order_id'"),
        (lambda df: df.assign(order_id=df["order_id"].where(df.index > 1)), None),  # two gaps repeat nothing
    ],
    ids=["numbers", "text", "missing", "gaps"],
)
def test_a_second_key_that_repeats_is_refused_before_learning(pair, metas, change, message, monkeypatch):
    first, second = pair
    synth = TwoTableSynthesizer(metas, ("customer_id", "order_id"))
    monkeypatch.setattr(VastmereSynthesizer, "learn", lambda *a, **k: (_ for _ in ()).throw(_Learning()))
    with pytest.raises(ValueError if message else _Learning, match=message):
        synth.learn((first, change(second)), num_iterations=1, verbose=0)


@pytest.mark.parametrize(
    ("foreign_keys", "message"),
    [
        (
            [np.nan] * 20,
            r"^No row of the second table names a parent through its foreign-key column 'customer_id': all 20 "
            r"value\(s\) of its column 'customer_id' are missing",
        ),
        (
            list(range(100, 120)),
            r"^No row of the second table names a parent through its foreign-key column 'customer_id': none of the 20 "
            r"present value\(s\) .* \(e\.g\. foreign key 100, parent key 0\)",
        ),
        ([np.nan] * 19 + [3.0], None),  # one row with a parent is learned
    ],
    ids=["all-missing", "none-a-parent", "one-parent"],
)
def test_a_second_table_without_any_row_of_a_parent_is_refused_before_learning(foreign_keys, message, monkeypatch):
    first = pd.DataFrame({"customer_id": range(20), "tier": list("ab") * 10})
    second = pd.DataFrame({"customer_id": foreign_keys, "amount": np.linspace(1.0, 2.0, 20)})
    synth = TwoTableSynthesizer(tuple(MetaExtractor.extract(df) for df in (first, second)), ("customer_id", None))
    monkeypatch.setattr(VastmereSynthesizer, "learn", lambda *a, **k: (_ for _ in ()).throw(_Learning()))
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # refused before any warning of keys that name no parent
        with pytest.raises(ValueError if message else _Learning, match=message):
            synth.learn((first, second), num_iterations=1, verbose=0)


class _Recorder:
    """Stands in for a trained table synthesizer: returns given frames and records the row counts asked for."""

    def __init__(self, make):
        self.make, self.calls = make, []

    def _model_of_column(self, column):
        return None

    def _synthesize(self, num_rows, produce_nans=True, progress_callback=None, named_apart=(), stacklevel=2):
        self.calls.append(num_rows)
        return self.make(num_rows)


@pytest.mark.parametrize(
    ("counts", "expected_keys"),
    [
        (pd.array([2, None, 1], dtype="Int64"), [10, 10, 12]),
        (np.array([-1.0, 3.0, 0.0]), [11, 11, 11]),
        (np.array([0, 0, 0]), []),
    ],
)
def test_children_are_made_in_one_call_and_take_their_parents_keys(metas, counts, expected_keys):
    synth = TwoTableSynthesizer(metas, ("customer_id", "order_id"))
    first = _Recorder(lambda n: pd.DataFrame({"customer_id": [10, 11, 12], "tier": "a", "fk_count": counts}))
    second = _Recorder(lambda n: pd.DataFrame({"order_id": np.ones(n, dtype=np.int64), "amount": np.arange(float(n))}))
    synth._synthesizers, synth._learned = [first, second], True
    synth._key_names = [KeyNames("customer_id", [10, 11, 12]), KeyNames("order_id", [1, 2, 3])]

    df_first, df_second = synth.synthesize(3)

    assert list(df_first.columns) == ["customer_id", "tier"]
    assert list(df_second.columns) == ["order_id", "amount", "customer_id"]
    assert df_second["customer_id"].tolist() == expected_keys and df_second["customer_id"].dtype == np.int64
    assert df_second.index.equals(pd.RangeIndex(len(expected_keys)))
    assert df_second["order_id"].is_unique
    assert len(second.calls) == 1 and (second.calls[0] == len(expected_keys) or not expected_keys)


def test_children_along_an_axis_go_to_their_parents_in_random_order(metas):
    # Both tables come in the order of their axes, as enumerated columns give them: taken in
    # that order, the first parents would get the earliest children.
    synth = TwoTableSynthesizer(metas, ("customer_id", "order_id"))
    n = 200
    first = _Recorder(lambda _: pd.DataFrame({"customer_id": np.arange(n), "tier": "a", "fk_count": np.ones(n)}))
    second = _Recorder(lambda k: pd.DataFrame({"order_id": np.arange(k), "amount": np.arange(float(k))}))
    synth._synthesizers, synth._learned = [first, second], True
    synth._key_names = [KeyNames("customer_id", list(range(n))), KeyNames("order_id", list(range(n)))]

    df_first, df_second = synth.synthesize(n)

    # Every generated child row is kept whole, and the children are grouped by parent.
    assert sorted(df_second["amount"]) == list(np.arange(float(n)))
    assert (df_second["order_id"].to_numpy() == df_second["amount"].to_numpy()).all()
    assert df_second["customer_id"].tolist() == df_first["customer_id"].tolist()
    # The children's columns do not follow their parent's place along the axis.
    assert abs(df_second["customer_id"].corr(df_second["amount"], method="spearman")) < 0.3


@pytest.mark.parametrize(
    ("share", "produce_nans", "expected_keys"),
    [
        # Three children of the counts; 1/4 of the training rows had no parent: one more row, without a key.
        (0.25, True, [10, 10, 12, None]),
        (0.5, True, [10, 10, 12, None, None, None]),
        (0.1, True, [10, 10, 12]),  # round(1/9 * 3) = 0
        (0.25, False, [10, 10, 12]),
    ],
)
def test_rows_without_a_parent_follow_the_counted_ones_at_their_training_share(
    metas, share, produce_nans, expected_keys
):
    synth = TwoTableSynthesizer(metas, ("customer_id", "order_id"))
    first = _Recorder(lambda n: pd.DataFrame({"customer_id": [10, 11, 12], "tier": "a", "fk_count": [2, 0, 1]}))
    second = _Recorder(lambda n: pd.DataFrame({"order_id": np.ones(n, dtype=np.int64), "amount": np.arange(float(n))}))
    synth._synthesizers, synth._learned = [first, second], True
    synth._key_names = [KeyNames("customer_id", [10, 11, 12]), KeyNames("order_id", [1, 2, 3])]
    synth._missing_share = share

    _, df_second = synth.synthesize(3, produce_nans=produce_nans)

    keys = df_second["customer_id"]
    assert [None if pd.isna(key) else key for key in keys] == expected_keys
    assert df_second.index.equals(pd.RangeIndex(len(expected_keys)))
    # One call for all rows; the second key is named over all of them.
    assert second.calls == [len(expected_keys)] and df_second["order_id"].is_unique


def test_a_learned_pair_keeps_its_share_of_children_without_a_parent():
    species, surveys = surveyed_species(missing=0.03)
    metas = MetaExtractor.extract(species), MetaExtractor.extract(surveys)
    tf.keras.utils.set_random_seed(6)
    synth = TwoTableSynthesizer(metas, ("species", None))
    synth.learn((species, surveys), num_iterations=5, verbose=0)

    df_first, df_second = synth.synthesize(len(species))

    missing = df_second["species"].isna()
    assert 0 < missing.sum() and missing.mean() == pytest.approx(surveys["species"].isna().mean(), abs=0.005)
    # The rows without a parent come after those of the parents, whose keys all join.
    assert missing.iloc[-int(missing.sum()) :].all()
    assert df_second["species"].dropna().isin(df_first["species"]).all()


def test_a_learned_pair_keeps_its_links_and_children_per_parent(pair, metas):
    first, second = pair
    tf.keras.utils.set_random_seed(4)
    synth = TwoTableSynthesizer(metas, ("customer_id", "order_id"))
    with pytest.raises(RuntimeError, match="call learn"):
        synth.synthesize(10)
    synth.learn(pair, num_iterations=50, verbose=0)

    df_first, df_second = synth.synthesize(400)

    assert list(df_first.columns) == list(first.columns) and df_first["customer_id"].is_unique
    assert df_second["customer_id"].isin(df_first["customer_id"]).all()
    assert list(df_second.columns) == ["order_id", "amount", "customer_id"]
    assert df_second["order_id"].is_unique
    real = children_per_parent(second["customer_id"], first["customer_id"])
    synthetic = children_per_parent(df_second["customer_id"], df_first["customer_id"])
    assert synthetic.mean() == pytest.approx(real.mean(), rel=0.2)
    assert (synthetic == 0).mean() == pytest.approx((real == 0).mean(), abs=0.1)
    with pytest.raises(TypeError, match=r"Argument 'verbose' has incorrect type \(expected int, got bool\)"):
        synth.learn(pair, verbose=True)
    with pytest.raises(TypeError, match=r"Argument 'df_train' has incorrect type \(expected tuple, got list\)"):
        synth.learn(list(pair))
