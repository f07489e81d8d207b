"""The deep two-table synthesizer: construction on copies, a small parent table, linked output, short child tables."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.gallowen import TwoTableDeepSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.value import Integer
from fabrikon.model.models import DeepCategorical
from linked_tables import children_per_parent, count_distance, linked_tables

CONFIG = VastmereConfig(capacity=32, latent_size=6, num_layers=1, batch_size=32)


@pytest.fixture(scope="module")
def pair():
    """30 customers (fewer than the 50 codes) and their orders; gold customers order five times as often."""
    tables = linked_tables(num_customers=30, seed=5)
    return tables["customers"], tables["orders"].drop(columns="shop_id")


@pytest.fixture(scope="module")
def metas(pair):
    return tuple(MetaExtractor.extract(df) for df in pair)


class _StepCounter(tf.keras.callbacks.Callback):
    def __init__(self):
        super().__init__()
        self.steps = 0

    def on_train_batch_end(self, batch, logs=None):
        self.steps += 1


@pytest.fixture(scope="module")
def learned(pair, metas):
    tf.keras.utils.set_random_seed(6)
    synth = TwoTableDeepSynthesizer(metas, "customer_id", ["customer_id"], config=CONFIG)
    synth.set_seed(6)
    counter = _StepCounter()
    copies = [df.copy() for df in pair]
    synth.learn(pair, num_iterations=400, callbacks=[counter], verbose=0)
    for df, copy in zip(pair, copies, strict=True):
        pd.testing.assert_frame_equal(df, copy)
    assert counter.steps == 800  # the callbacks reach both trainings
    return synth


def test_construction_works_on_a_copy_with_as_many_codes_as_parents(metas):
    child_columns = dict(metas[1].items())
    synth = TwoTableDeepSynthesizer(metas, "customer_id", ["customer_id"], config=CONFIG)

    assert dict(metas[1].items()) == child_columns
    code = synth.df_metas[1]["customer_id"]
    assert isinstance(code, Integer) and list(code.categories) == list(range(30))
    assert code.nan_freq == 0.0 and code.unit_meta.name == "diff_customer_id"
    assert isinstance(synth._synthesizer_b._df_model["customer_id"], DeepCategorical)
    assert repr(synth).startswith("TwoTableDeepSynthesizer(df_metas=(DataFrameMeta(")
    assert repr(synth).endswith("primary_key='customer_id', foreign_keys=['customer_id'])")


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"primary_key": "id", "foreign_keys": ["zz"]}, ValueError, "^id is not a valid primary_key$"),
        ({"foreign_keys": ["customer_id", "zz"]}, ValueError, "^zz is not a valid foreign_key$"),
        (
            {"foreign_keys": ["customer_id", "customer_id"]},
            ValueError,
            r"^Argument 'foreign_keys' must name each column once, got \['customer_id', 'customer_id'\]$",
        ),
        ({"df_metas": "list"}, TypeError, r"Argument 'df_metas' has incorrect type \(expected tuple, got list\)"),
        ({"foreign_keys": ("customer_id",)}, TypeError, "Argument 'foreign_keys' has incorrect type"),
    ],
)
def test_construction_refusals(metas, arguments, error, message):
    given = {"df_metas": metas, "primary_key": "customer_id", "foreign_keys": ["customer_id"], **arguments}
    if given["df_metas"] == "list":
        given["df_metas"] = list(metas)
    child_columns = dict(metas[1].items())
    with pytest.raises(error, match=message):
        TwoTableDeepSynthesizer(**given)
    assert dict(metas[1].items()) == child_columns


def test_generated_children_join_unique_parents_and_follow_their_kind(learned, pair):
    customers, orders = pair
    codes = learned._key.codes
    assert 1 < codes <= 30 and learned._book.shape == (codes, CONFIG.latent_size)
    with pytest.raises(
        ValueError, match=rf"^Number of rows to synthesize for the parent table must be at least \({codes}\)\.$"
    ):
        learned.synthesize((codes - 1, 100))

    df_1, df_2 = learned.synthesize((200, 600))

    assert len(df_1) == 200 and df_1["customer_id"].is_unique
    assert len(df_2) == 600 and df_2.index.equals(pd.RangeIndex(600))
    assert df_2["customer_id"].isin(df_1["customer_id"]).all()
    assert df_2["customer_id"].dtype == customers["customer_id"].dtype
    parents = df_1.set_index("customer_id")
    counts = children_per_parent(df_2["customer_id"], parents.index)
    real = children_per_parent(orders["customer_id"], customers["customer_id"])
    assert count_distance(real, counts) < 0.4
    assert counts.var() / counts.mean() > 1.5
    by_tier = counts.groupby(parents["tier"]).mean()
    assert by_tier["gold"] > 2.0 * by_tier["basic"], by_tier
    amount = df_2.merge(df_1, on="customer_id").groupby("tier")["amount"].median()
    assert amount["gold"] > 2.0 * amount["basic"], amount


def test_a_short_child_table_is_reported(learned, monkeypatch):
    child = learned._synthesizer_b
    calls = []
    real_synthesize = child._synthesize

    def orphans(num_rows, produce_nans=True, **kwargs):
        calls.append(num_rows)
        df = real_synthesize(num_rows, produce_nans, **kwargs)
        df["customer_id"] = np.nan if len(calls) > 1 else df["customer_id"].where(df.index % 2 == 0)
        return df

    monkeypatch.setattr(child, "_synthesize", orphans)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, df_2 = learned.synthesize((40, 50), max_retries=3)

    assert calls == [50, 25, 25, 25]
    assert len(df_2) == 25
    assert any("Generated only 25 of the 50 child rows" in str(w.message) for w in caught)
    with pytest.raises(TypeError, match=r"Argument 'num_rows' has incorrect type \(expected tuple, got list\)"):
        learned.synthesize([40, 50])
    with pytest.raises(TypeError, match=r"Argument 'max_retries' has incorrect type \(expected int, got NoneType\)"):
        learned.synthesize((40, 50), max_retries=None)
