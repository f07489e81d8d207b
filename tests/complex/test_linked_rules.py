"""The linked-table synthesizers learn with the association rules and annotations of the metas they are given."""

from __future__ import annotations

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.brandolin import ForeignKey, MultiTableSynthesizer
from fabrikon.complex.dunmarrow import TwoTableSynthesizer
from fabrikon.complex.gallowen import TwoTableDeepSynthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules import Association
from fabrikon.metadata.value import String
from fabrikon.metadata.value.annotations import Person, PersonLabels
from fabrikon.model.models import Histogram

#: The cities of every country; the rule over (country, city) must keep to these pairs.
CITIES = {"UK": ["London", "Leeds", "York"], "FR": ["Paris", "Lyon"], "DE": ["Berlin", "Munich"]}
#: First names no name generator knows, so a generated name that is one of them was copied.
NAMES = [f"Zq{a}{b}ix" for a in "abcdefg" for b in "klmnop"]
CONFIG = VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)


@pytest.fixture(scope="module")
def pair():
    """60 customers with invented first names and their 1 to 4 orders, each from a city of its country."""
    rng = np.random.default_rng(0)
    n = 60
    customers = pd.DataFrame(
        {
            "customer_id": np.arange(1, n + 1),
            "first_name": rng.choice(NAMES, n),
            "tier": rng.choice(["gold", "basic"], n),
        }
    )
    owner = np.repeat(customers["customer_id"].to_numpy(), rng.integers(1, 5, n))
    country = rng.choice(list(CITIES), len(owner))
    orders = pd.DataFrame(
        {
            "order_id": np.arange(1, len(owner) + 1),
            "customer_id": owner,
            "country": country,
            "city": [CITIES[c][rng.integers(len(CITIES[c]))] for c in country],
            "amount": rng.exponential(10.0, len(owner)),
        }
    )
    return customers, orders


def _metas(pair, rule=("country", "city")):
    customers, orders = pair
    person = Person("person", labels=PersonLabels(firstname="first_name"))
    return (
        MetaExtractor.extract(customers, annotations=[person]),
        MetaExtractor.extract(orders, associations=[Association(associations=list(rule))]),
    )


def _by_counts(metas, pair):
    synth = TwoTableSynthesizer(metas, keys=("customer_id", "order_id"))
    synth.learn(pair, num_iterations=50, verbose=0)
    return synth.synthesize(60)


def _by_codes(metas, pair):
    synth = TwoTableDeepSynthesizer(metas, "customer_id", ["customer_id"], config=CONFIG)
    synth.learn(pair, num_iterations=50, verbose=0)
    return synth.synthesize((60, 150))


def _many_tables(metas, pair):
    links = [ForeignKey(metas[0]["customer_id"], metas[1]["customer_id"])]
    synth = MultiTableSynthesizer({"customers": metas[0], "orders": metas[1]}, links, config=CONFIG)
    synth.learn({"customers": pair[0], "orders": pair[1]}, num_iterations=50)
    out = synth.synthesize({"customers": 60, "orders": 150})
    return out["customers"], out["orders"]


@pytest.mark.parametrize("make", [_by_counts, _by_codes, _many_tables], ids=["counts", "codes", "multi"])
def test_rules_and_annotations_of_the_given_metas_are_learned(pair, make):
    metas = _metas(pair)
    saved = [pickle.dumps(meta.to_dict()) for meta in metas]
    tf.keras.utils.set_random_seed(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        customers, orders = make(metas, pair)

    seen = set(zip(pair[1]["country"], pair[1]["city"]))
    assert len(orders) > 0 and all(couple in seen for couple in zip(orders["country"], orders["city"]))
    # Names of the training table would all come back if the person were learned as a plain category.
    copied = customers["first_name"].isin(NAMES).mean()
    assert customers["first_name"].notna().any() and copied < 0.5
    assert [pickle.dumps(meta.to_dict()) for meta in metas] == saved


@pytest.fixture(scope="module")
def coded_pair():
    """The customers' regions and the orders' shops are sparse numeric codes, too many to be taken for classes."""
    rng = np.random.default_rng(2)
    n = 60
    customers = pd.DataFrame(
        {
            "customer_id": np.arange(1, n + 1),
            "region_code": rng.choice(rng.choice(np.arange(100, 10000), 15, replace=False), n),
            "tier": rng.choice(["gold", "basic"], n),
        }
    )
    owner = np.repeat(customers["customer_id"].to_numpy(), rng.integers(1, 5, n))
    orders = pd.DataFrame(
        {
            "order_id": np.arange(1, len(owner) + 1),
            "customer_id": owner,
            "shop": rng.choice(rng.choice(np.arange(1000, 90000), 20, replace=False), len(owner)),
            "amount": rng.exponential(10.0, len(owner)),
        }
    )
    return customers, orders


@pytest.mark.parametrize("make", [_by_counts, _by_codes, _many_tables], ids=["counts", "codes", "multi"])
def test_column_metas_of_the_given_metas_are_learned(coded_pair, make):
    customers, orders = coded_pair
    metas = tuple(MetaExtractor.extract(df) for df in coded_pair)
    # Described as text, the codes are categories: learned as numbers, they would take values between them.
    metas[0]["region_code"] = String("region_code").extract(customers)
    metas[1]["shop"] = String("shop").extract(orders)
    saved = [pickle.dumps(meta.to_dict()) for meta in metas]
    tf.keras.utils.set_random_seed(2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        generated = make(metas, coded_pair)

    for df, column, training in zip(generated, ["region_code", "shop"], coded_pair, strict=True):
        assert df[column].notna().all() and df[column].isin(training[column]).all(), column
    assert [pickle.dumps(meta.to_dict()) for meta in metas] == saved


def _override_single(metas, overrides):
    VastmereSynthesizer(metas[0], type_overrides=overrides)


def _override_deep(metas, overrides):
    TwoTableDeepSynthesizer(metas, "customer_id", ["customer_id"], type_overrides=overrides, config=CONFIG)


def _override_multi(metas, overrides):
    links = [ForeignKey(metas[0]["customer_id"], metas[1]["customer_id"])]
    MultiTableSynthesizer({"customers": metas[0], "orders": metas[1]}, links, type_overrides=overrides, config=CONFIG)


_GENERATED = "column 'first_name'{table} belongs to the annotation 'person', which generates it"


@pytest.mark.parametrize(
    ("make", "column", "message"),
    [
        (_override_single, "first_name", _GENERATED.format(table="")),
        (_override_deep, "first_name", _GENERATED.format(table=" of the parent table")),
        (_override_multi, "first_name", _GENERATED.format(table=" of table 'customers'")),
        (_override_deep, "zz", "Type overrides name columns that neither table has: ['zz']"),
        (_override_multi, "zz", "Type overrides name columns that no table has: ['zz']"),
    ],
    ids=["single-grouped", "deep-grouped", "multi-grouped", "deep-nowhere", "multi-nowhere"],
)
def test_type_overrides_no_table_can_use_are_refused(pair, make, column, message):
    metas = _metas(pair)
    model = Histogram(MetaExtractor.extract(pd.DataFrame({column: ["a", "b"]}))[column])
    tier = Histogram(metas[0]["tier"])  # a column of the customers outside the group: an override they can use
    with pytest.raises(ValueError) as refused:
        make(metas, [tier, model])
    if column == "zz":
        assert str(refused.value) == message
    else:
        assert (
            str(refused.value)
            == f"type_overrides[1] (Histogram): {message}; its model cannot be changed; leave it out of type_overrides"
        )


def test_rules_that_cannot_apply_are_refused_before_learning(pair):
    customers, orders = pair
    fk_reason = "its foreign key to the first table, which the second table is learned without"
    over_key = _metas(pair, rule=("country", "customer_id"))
    with pytest.raises(ValueError) as refused:
        TwoTableSynthesizer(over_key, keys=("customer_id", None))
    assert str(refused.value).startswith(
        f"Association rule '{over_key[1].associations[0]}' of the second table binds the column 'customer_id', "
        + fk_reason
    )
    grouping_key = MetaExtractor.extract(
        orders, annotations=[Person("buyer", labels=PersonLabels(firstname="city", username="customer_id"))]
    )
    with pytest.raises(ValueError, match="^Annotation 'buyer' of the second table groups the column 'customer_id', "):
        TwoTableSynthesizer((over_key[0], grouping_key), keys=("customer_id", None))

    synth = TwoTableSynthesizer(_metas(pair), keys=("customer_id", None))
    with pytest.raises(ValueError, match="binds the column 'city', which its training frame lacks: leave 'city'"):
        synth.learn((customers, orders.drop(columns="city")), num_iterations=50, verbose=0)


def test_a_nan_rule_over_a_column_sampled_directly_is_refused_before_either_table_learns(pair):
    customers, orders = pair
    rng = np.random.default_rng(3)
    # Described from a few notes, learned from many: the many are sampled directly, without the network.
    few = orders.assign(note=rng.choice(["a", "b", None], len(orders)))
    many = orders.assign(note=[None if i % 5 == 0 else f"note {i}" for i in range(len(orders))])
    rule = Association(associations=["country", "city"], nan_associations=["note"])
    metas = (MetaExtractor.extract(customers), MetaExtractor.extract(few, associations=[rule]))
    synth = TwoTableSynthesizer(metas, keys=("customer_id", "order_id"))

    with pytest.raises(ValueError, match="binds the missing values of column 'note' .* the column is sampled directly"):
        synth.learn((customers, many), num_iterations=50, verbose=0)
    assert not any(table._df_transformer.is_fitted() for table in synth._synthesizers)
