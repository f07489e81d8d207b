"""Keys clustered on latent codes and the multi-table synthesizer: rounds, refusals, keys that join, kept links."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from scipy.cluster.vq import vq

import fabrikon.complex.brandolin as brandolin
from fabrikon.complex.brandolin import ForeignKey, MultiTableSynthesizer, PrimaryKey, unique_keys
from fabrikon.complex.dunmarrow import TwoTableSynthesizer
from fabrikon.complex.gallowen import TwoTableDeepSynthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata import MetaNotExtractedError, Nominal
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.value import FormattedString, Integer
from fabrikon.model.distinct import value_layout
from fabrikon.model.models import DeepCategorical, KernelDensityEstimate
from linked_tables import (
    HUBS,
    airport_tables,
    children_per_parent,
    coded_customers,
    count_distance,
    linked_tables,
    neighbour_airports,
)

# --- keys ---------------------------------------------------------------------------------------


def _key(num_categories: int, codes: int = 50, seed: int = 0) -> PrimaryKey:
    pk = PrimaryKey(Nominal("id", categories=list(range(num_categories))), [], codes=codes)
    pk.set_seed(seed)
    return pk


@pytest.mark.parametrize(("num_categories", "codes", "expected"), [(7, 50, 7), (500, 50, 50), (500, 10, 10)])
def test_codes_are_at_most_the_key_categories(num_categories, codes, expected):
    assert _key(num_categories, codes).codes == expected


def test_key_arguments_are_checked():
    with pytest.raises(TypeError, match=r"Argument 'fks' has incorrect type \(expected list, got tuple\)"):
        PrimaryKey(Nominal("id", categories=[1]), ())
    with pytest.raises(TypeError, match=r"Argument 'codes' has incorrect type \(expected int, got bool\)"):
        ForeignKey(Nominal("id"), Nominal("fk"), codes=True)
    with pytest.raises(MetaNotExtractedError, match="Meta 'id' hasn't been extracted yet."):
        PrimaryKey(Nominal("id"), [])


def test_cluster_samples_fall_back_into_their_own_codes_in_the_training_scale():
    rng = np.random.default_rng(1)
    centres = rng.normal(scale=5.0, size=(6, 3))
    features = np.repeat(centres, 20, axis=0) + rng.normal(scale=0.1, size=(120, 3))
    features[:, 2] = 4.0  # a constant dimension is left unscaled
    pk = _key(120, codes=6)
    pk.cluster(features, list(range(120)))

    assert pk.whiten_scales[2] == 1.0
    np.testing.assert_allclose(pk.whiten_scales[:2], features[:, :2].std(axis=0))
    for max_tries in (10000, 0):
        sample = pk.sample_clusters(max_tries=max_tries)
        assert sample.shape == (pk.codes, 3)
        codes, _ = vq(sample / pk.whiten_scales, pk._book)
        np.testing.assert_array_equal(codes, np.arange(pk.codes))


def test_fewer_distinct_rows_than_codes_and_a_one_row_codebook():
    pk = _key(50)
    pk.cluster(np.array([[1.0, 2.0], [1.0, 2.0], [3.0, 0.0]]), ["a", "b", "c"])
    assert pk.codes == 2
    assert pk.map["a"] == pk.map["b"] != pk.map["c"]

    single = _key(1)
    single.cluster(np.array([[1.5, -2.0]]), ["only"])
    np.testing.assert_allclose(single.sample_clusters(), [[1.5, -2.0]])


def test_synthetic_rows_are_grouped_with_the_training_scales():
    # Two training clusters at 0 and 2 (scale 1). Synthetic rows near 0.8 belong to the cluster at 0; scaled by
    # their own tiny spread they would land far beyond 2.
    pk = _key(100, codes=2)
    pk.cluster(np.repeat([[0.0], [2.0]], 50, axis=0), list(range(100)))
    synthetic = 0.8 + np.random.default_rng(0).normal(scale=0.01, size=(30, 1))
    pk.learn_catmap(synthetic, [f"k{i}" for i in range(30)])
    (code,) = pk.catmap
    assert pk.map[0] == code and len(pk.catmap[code]) == 30


def test_learn_catmap_needs_a_clustering():
    pk = _key(3)
    pk.catmap = {0: ["x"]}
    with pytest.raises(ValueError, match=r"Tried to learn the category map without calling cluster\(\)\."):
        pk.learn_catmap(np.zeros((1, 2)), ["x"])
    assert pk.catmap == {}


@pytest.mark.parametrize(
    "keys",
    [
        pd.Series([10, 11, 12, 13], dtype="int64"),
        pd.Series([10, 11, 12, 13], dtype="Int64"),
        pd.Series(["a", "b", "c", "d"], dtype=object),
        pd.Series(["a", "b", "c", "d"], dtype="string"),
    ],
)
def test_drawn_keys_keep_their_type_and_every_code_yields_a_parent(keys):
    pk = _key(4, codes=2)
    pk.cluster(np.array([[0.0], [0.0], [5.0], [5.0]]), list(range(4)))
    pk.learn_catmap(np.array([[0.0], [0.1], [5.0], [5.1]]), keys)
    first, second = pk.map[0], pk.map[2]
    codes = pd.Series([first, second, second, 99, np.nan, None], dtype=object, index=list("uvwxyz"))

    drawn = pk.draw_keys(codes, keys, np.random.default_rng(0))

    assert drawn.dtype == keys.dtype
    assert list(drawn.index) == list("uvwxyz")
    assert drawn["u"] in set(keys.iloc[:2]) and {drawn["v"], drawn["w"]} <= set(keys.iloc[2:])
    assert drawn.notna().all() and set(drawn) <= set(keys)


#: Training airports and their codes; the training keys that two referring columns named, with gaps.
_AIRPORTS = {"EWR": 0, "JFK": 0, "LGA": 0, "ABE": 0, "ACY": 0, "ATL": 1, "BOS": 1}
_NAMED = {
    "origin": pd.Series(["EWR"] * 5 + ["JFK"] * 3),
    "dest": pd.Series(["LGA", "LGA", "EWR", "BOS", None]),
}


@pytest.mark.parametrize(
    ("rows", "model", "named", "drawn"),
    [
        # Two parents per code: the busiest keys children named (EWR 6, JFK 3, LGA 2, BOS 1) name them first.
        (
            (2, 2),
            "histogram",
            ({"EWR", "JFK"}, {"BOS", "ATL"}),
            {
                ("origin", 0): {"EWR", "JFK"},
                ("dest", 0): {"EWR"},
                ("dest", 1): {"BOS"},
                ("origin", 1): {"BOS", "ATL"},  # the column named no key of the code: any parent of it
                (None, 0): {"EWR", "JFK"},
            },
        ),
        # Code 0 takes code 1's left-over ATL: a parent named after another code's key is no favourite.
        (
            (6, 1),
            "histogram",
            ({"EWR", "JFK", "LGA", "ABE", "ACY", "ATL"}, {"BOS"}),
            {("origin", 0): {"EWR", "JFK"}, ("dest", 0): {"EWR", "LGA"}, ("dest", 1): {"BOS"}},
        ),
        # Keys another model generated, not named after the training keys: every parent of the code, as ever.
        (
            (2, 2),
            None,
            ({"EWR", "JFK"}, {"BOS", "ATL"}),
            {("dest", 0): {"EWR", "JFK"}, ("dest", 1): {"BOS", "ATL"}},
        ),
    ],
)
def test_children_go_to_the_parents_named_after_the_keys_their_column_named(rows, model, named, drawn):
    pk = _key(len(_AIRPORTS), codes=2)
    pk.cluster(np.array([[5.0 * code] for code in _AIRPORTS.values()]), list(_AIRPORTS), _NAMED)
    features = np.array([[0.0]] * rows[0] + [[5.0]] * rows[1])
    if model is None:
        generated = pd.Series(["EWR", "JFK", "BOS", "ATL"], name="id")
    else:
        # As a histogram of the training keys generates them: with repeats, unrelated to the rows.
        generated = pd.Series(["ABE"] * len(features), name="id")
        model = brandolin.Histogram(Nominal("id", categories=list(_AIRPORTS)))
    keys = pk.name_keys(features, generated, model)
    pk.learn_catmap(features, keys)

    assert [set(pk.catmap[code]) for code in (0, 1)] == list(named)
    rng = np.random.default_rng(0)
    for (referrer, code), expected in drawn.items():
        assert set(pk.draw_keys(pd.Series([code] * 300), keys, rng, referrer=referrer)) == expected


#: Two codes of two training keys each; the flights named EWR three times as often as JFK, both of code 0.
_SHARED_CODE = {"EWR": 0, "JFK": 0, "ATL": 1, "BOS": 1}
_FLIGHTS = {"origin": pd.Series(["EWR"] * 300 + ["JFK"] * 100)}


@pytest.mark.parametrize(
    ("rows", "model", "code", "shares"),
    [
        # One generated row of code 0, named EWR; JFK names a row of code 1. Both keep their shares of code 0.
        ((1, 3), "histogram", 0, {"EWR": 0.75, "JFK": 0.25}),
        # No key of code 1 had flights: its children go to any of its rows, JFK's among them.
        ((1, 3), "histogram", 1, {"ATL": 1 / 3, "BOS": 1 / 3, "JFK": 1 / 3}),
        # JFK names no generated parent: EWR takes all of code 0.
        ((1, 1), "histogram", 0, {"EWR": 1.0}),
        # Keys not named after the training keys: the parents of the code, uniformly.
        ((1, 3), None, 0, {"EWR": 1.0}),
        ((1, 3), None, 1, {"ATL": 1 / 3, "BOS": 1 / 3, "JFK": 1 / 3}),
    ],
)
def test_children_of_a_code_keep_the_shares_of_its_named_keys(rows, model, code, shares):
    pk = _key(len(_SHARED_CODE), codes=2)
    pk.cluster(np.array([[5.0 * c] for c in _SHARED_CODE.values()]), list(_SHARED_CODE), _FLIGHTS)
    features = np.array([[0.0]] * rows[0] + [[5.0]] * rows[1])
    if model is None:
        generated = pd.Series(["EWR", "ATL", "BOS", "JFK"][: len(features)], name="id")
    else:
        generated = pd.Series(["ATL"] * len(features), name="id")
        model = brandolin.Histogram(Nominal("id", categories=list(_SHARED_CODE)))
    keys = pk.name_keys(features, generated, model)
    pk.learn_catmap(features, keys)

    drawn = pk.draw_keys(pd.Series([code] * 6000), keys, np.random.default_rng(0), referrer="origin")

    got = drawn.value_counts(normalize=True).to_dict()
    assert set(got) == set(shares), got
    assert all(abs(got[key] - share) < 0.03 for key, share in shares.items()), got


@pytest.mark.parametrize(
    ("num_rows", "expected"),
    [(20, [12, 6, 2]), (10, [6, 3, 1]), (3, [1, 1, 1]), (4, [2, 1, 1]), (2, [1, 1, 0])],
)
def test_parents_without_latent_features_take_the_codes_at_the_training_shares(num_rows, expected):
    # Ten parents clustered on their numbers of children: six quiet, three busy, one very busy.
    pk = _key(10, codes=5)
    pk.cluster(np.array([[1.0]] * 6 + [[5.0]] * 3 + [[40.0]]), list(range(10)))
    by_count = [pk.map[0], pk.map[6], pk.map[9]]

    points = pk.spread_points(num_rows)
    pk.learn_catmap(points, [f"k{i}" for i in range(num_rows)])

    assert points.shape == (num_rows, 1)
    assert [len(pk.catmap.get(code, [])) for code in by_count] == expected


@pytest.mark.parametrize(
    ("keys", "expected"),
    [
        (pd.Series([3, 1, 3, 2]), [3, 1, 4, 2]),
        (pd.Series([5, None, 5], dtype="Int64"), [5, 6, 7]),
        (pd.Series([1.0, 1.0, 2.5]), [1.0, 3.0, 2.5]),
        (pd.Series(["a", "a", "a_1", None], dtype=object), ["a", "a_2", "a_1", "a_3"]),
    ],
)
def test_repeated_and_missing_keys_become_unique_of_the_same_type(keys, expected):
    result = unique_keys(keys)
    assert result.tolist() == expected and result.dtype == keys.dtype
    assert result.is_unique


def test_unique_keys_leaves_unique_keys_alone_and_refuses_what_it_cannot_renew():
    keys = pd.Series([4, 2, 9])
    assert unique_keys(keys) is keys
    with pytest.raises(ValueError, match="'when' holds repeated or missing key values"):
        unique_keys(pd.Series(pd.to_datetime(["2020-01-01"] * 2), name="when"))


# --- construction -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tables() -> dict[str, pd.DataFrame]:
    return linked_tables()


@pytest.fixture(scope="module")
def metas(tables):
    return {name: MetaExtractor.extract(df) for name, df in tables.items()}


def _links(metas) -> list[ForeignKey]:
    return [
        ForeignKey(metas["customers"]["customer_id"], metas["orders"]["customer_id"]),
        ForeignKey(metas["shops"]["shop_id"], metas["orders"]["shop_id"]),
        ForeignKey(metas["orders"]["order_id"], metas["items"]["order_id"]),
    ]


def _small_meta(columns: list[str]):
    return MetaExtractor.extract(pd.DataFrame({c: np.arange(1, 13) % 7 for c in columns}))


@pytest.mark.parametrize(
    ("tables_", "links", "rounds"),
    [
        ("CBAD", [("B", "A"), ("C", "B")], [["A", "D"], ["B"], ["C"]]),
        ("BCA", [("B", "A"), ("C", "A")], [["A"], ["B", "C"]]),
        ("AB", [], [["A", "B"]]),
        ("", [], [[]]),
    ],
)
def test_tables_are_generated_in_rounds_after_their_parents(tables_, links, rounds, tiny_config):
    metas = {t: _small_meta(["id", "ref"]) for t in tables_}
    fks = [ForeignKey(metas[parent]["id"], metas[child]["ref"]) for child, parent in links]
    synth = MultiTableSynthesizer(metas, fks, config=tiny_config())
    assert synth.rounds == rounds
    assert synth.order == [t for r in rounds for t in r]
    assert list(synth._synthesizers) == list(tables_)


@pytest.mark.parametrize("links", [[("A", "B"), ("B", "A")], [("A", "A")]])
def test_cycles_are_refused_before_anything_is_built(links, monkeypatch):
    metas = {t: _small_meta(["id", "ref"]) for t in "AB"}
    fks = [ForeignKey(metas[parent]["id"], metas[child]["ref"]) for child, parent in links]
    monkeypatch.setattr(brandolin, "VastmereSynthesizer", None)  # building one would fail
    with pytest.raises(ValueError, match=r"^Encountered circular dependency in foreign keys\.$"):
        MultiTableSynthesizer(metas, fks)


def test_foreign_keys_to_two_columns_of_one_table_or_to_no_table_are_refused(monkeypatch):
    metas = {"P": _small_meta(["id", "code"]), "C": _small_meta(["a", "b"])}
    monkeypatch.setattr(brandolin, "VastmereSynthesizer", None)
    two_columns = [ForeignKey(metas["P"]["id"], metas["C"]["a"]), ForeignKey(metas["P"]["code"], metas["C"]["b"])]
    with pytest.raises(ValueError, match="refers to column 'code' of table 'P', whose key column is 'id'"):
        MultiTableSynthesizer(metas, two_columns)
    stray = [ForeignKey(Nominal("id", categories=[1]), metas["C"]["a"])]
    with pytest.raises(ValueError, match="The key column 'id' of ForeignKey\\(id<->a\\) is not a column meta"):
        MultiTableSynthesizer(metas, stray)
    with pytest.raises(TypeError, match=r"Argument 'df_metas' has incorrect type \(expected dict, got list\)"):
        MultiTableSynthesizer(list(metas.values()), [])
    with pytest.raises(TypeError, match=r"Argument 'foreign_keys' has incorrect type \(expected list, got tuple\)"):
        MultiTableSynthesizer(metas, ())


def test_construction_works_on_copies_with_code_columns(metas, tiny_config):
    before = {name: dict(meta.items()) for name, meta in metas.items()}
    overrides = [KernelDensityEstimate(metas["customers"]["age"])]
    synth = MultiTableSynthesizer(metas, _links(metas), type_overrides=overrides, config=tiny_config())

    assert {name: dict(meta.items()) for name, meta in metas.items()} == before
    assert not any(hasattr(column, "df_name") for meta in metas.values() for column in meta.children)
    assert not hasattr(metas["orders"], "foreign_keys") and not hasattr(metas["customers"], "primary_key")
    orders = synth.df_metas["orders"]
    assert [pk.primary_key for pk in orders.foreign_keys] == ["customer_id", "shop_id"]
    assert synth.df_metas["customers"].primary_key.codes == 50 and synth.df_metas["shops"].primary_key.codes == 12
    shop_code = orders["shop_id"]
    assert isinstance(shop_code, Integer) and list(shop_code.categories) == list(range(12))
    assert shop_code.nan_freq == 0.0 and shop_code.unit_meta.name == "diff_shop_id"
    assert isinstance(synth._synthesizers["orders"]._df_model["shop_id"], DeepCategorical)
    assert synth._synthesizers["customers"].type_overrides == overrides
    assert synth._synthesizers["orders"].type_overrides[0].name == "customer_id"
    assert synth.dependencies == {"orders": ["customers", "shops"], "items": ["orders"]}


# --- learning and synthesis ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def learned(tables, metas):
    tf.keras.utils.set_random_seed(3)
    config = brandolin.VastmereConfig(capacity=32, latent_size=6, num_layers=1, batch_size=32)
    synth = MultiTableSynthesizer(metas, _links(metas), config=config)
    synth.set_seed(3)
    copies = {name: df.copy() for name, df in tables.items()}
    synth.learn(dict(tables), num_iterations=400)
    for name, df in tables.items():
        pd.testing.assert_frame_equal(df, copies[name])
    return synth


def test_generated_tables_keep_unique_keys_that_all_join(learned, tables):
    sizes = {"items": 400, "orders": 200, "customers": 80, "shops": 12}
    out = learned.synthesize(sizes)

    assert list(out) == ["customers", "shops", "orders", "items"]
    assert {name: len(df) for name, df in out.items()} == {name: sizes[name] for name in out}
    for parent, key, child in [
        ("customers", "customer_id", "orders"),
        ("shops", "shop_id", "orders"),
        ("orders", "order_id", "items"),
    ]:
        assert out[parent][key].is_unique
        assert out[child][key].isin(out[parent][key]).all()
        assert out[child][key].dtype == out[parent][key].dtype == tables[parent][key].dtype
    assert out["shops"]["shop_id"].str.startswith("S").all()  # codes "S000", ... keep their letter


def test_children_per_parent_follow_the_parent_kind(learned, tables):
    out = learned.synthesize({"customers": 200, "shops": 12, "orders": 400, "items": 50})
    customers = out["customers"].set_index("customer_id")
    counts = children_per_parent(out["orders"]["customer_id"], customers.index)
    real = children_per_parent(tables["orders"]["customer_id"], tables["customers"]["customer_id"])
    # Keys drawn at random would give about as many orders to every customer (variance / mean near 1).
    assert count_distance(real, counts) < 0.35
    assert counts.var() / counts.mean() > 1.5
    by_tier = counts.groupby(customers["tier"]).mean()
    # Gold customers place five times as many orders as basic ones in the training tables.
    assert by_tier["gold"] > 2.0 * by_tier["basic"], by_tier
    amount = out["orders"].merge(out["customers"], on="customer_id").groupby("tier")["amount"].median()
    assert amount["gold"] > 2.0 * amount["basic"], amount


def test_synthesis_refusals(learned, metas, tiny_config):
    codes = learned.df_metas["customers"].primary_key.codes
    sizes = {"customers": codes - 1, "shops": 12, "orders": 100, "items": 100}
    with pytest.raises(
        ValueError, match=rf"^Number of rows to synthesize for table customers must be at least \({codes}\)\.$"
    ):
        learned.synthesize(sizes)
    with pytest.raises(KeyError, match="lacks the tables \\['items'\\]"):
        learned.synthesize({"customers": 60, "shops": 12, "orders": 100})
    with pytest.raises(
        TypeError, match=r"Argument 'num_rows\['shops'\]' has incorrect type \(expected int, got float\)"
    ):
        learned.synthesize({"customers": 60, "shops": 12.0, "orders": 100, "items": 100})
    with pytest.raises(RuntimeError, match="call learn"):
        MultiTableSynthesizer(metas, _links(metas), config=tiny_config()).synthesize(sizes)


def test_a_parent_of_keys_alone_is_clustered_on_its_childrens_counts(tiny_config):
    # Nothing of the parent reaches the engine: it has no latent space, so its rows are told apart by their children.
    rng = np.random.default_rng(0)
    parent = pd.DataFrame({"id": np.arange(20)})
    child = pd.DataFrame({"ref": np.repeat([0, 1, 2], [30, 20, 10]), "x": rng.normal(size=60)})
    metas = {"p": MetaExtractor.extract(parent), "c": MetaExtractor.extract(child)}
    synth = MultiTableSynthesizer(metas, [ForeignKey(metas["p"]["id"], metas["c"]["ref"])], config=tiny_config())
    tf.keras.utils.set_random_seed(0)
    synth.learn({"p": parent, "c": child}, num_iterations=50)

    out = synth.synthesize({"p": 5, "c": 30})

    pk = synth.df_metas["p"].primary_key
    assert pk.codes == 4 and len({pk.map[0], pk.map[1], pk.map[2], pk.map[3]}) == 4
    assert out["p"]["id"].is_unique and out["c"]["ref"].isin(out["p"]["id"]).all()


# --- lookup parents and missing foreign keys (the two classes with codes) ---------------------------

#: Training flights per carrier: the busiest carrier has 25 times as many as the quietest.
FLIGHTS_PER_CARRIER = np.round(125 * 0.8 ** np.arange(15)).astype(int)


@pytest.fixture(scope="module")
def flights() -> tuple[pd.DataFrame, pd.DataFrame]:
    """15 carriers (a code and a name, both sampled directly) and their flights.

    Of the flights, 10% have no known carrier and 5% name a carrier the table lacks.
    """
    rng = np.random.default_rng(2)
    codes = [f"{a}{b}" for a, b in zip("UABDEMSWVFXHKQJ", "A6LVQXNMT9ZYPRO", strict=True)]
    carriers = pd.DataFrame({"carrier": codes, "name": [f"Airline {c}" for c in codes]})
    carrier = np.repeat(codes, FLIGHTS_PER_CARRIER).astype(object)
    rows = len(carrier)
    lost = rng.permutation(rows)
    carrier[lost[: rows // 10]] = None
    carrier[lost[rows // 10 : rows // 10 + rows // 20]] = "ZZ"
    flights = pd.DataFrame({"carrier": carrier, "delay": rng.normal(10.0, 20.0, rows)})
    return carriers, flights.sample(frac=1.0, random_state=0).reset_index(drop=True)


def _learn_flights_multi(carriers, flights, config):
    metas = {"carriers": MetaExtractor.extract(carriers), "flights": MetaExtractor.extract(flights)}
    synth = MultiTableSynthesizer(
        metas, [ForeignKey(metas["carriers"]["carrier"], metas["flights"]["carrier"])], config=config
    )
    synth.set_seed(1)
    synth.learn({"carriers": carriers, "flights": flights}, num_iterations=100)
    return lambda rows: tuple(synth.synthesize({"carriers": 15, "flights": rows}).values())


def _learn_flights_deep(carriers, flights, config):
    metas = (MetaExtractor.extract(carriers), MetaExtractor.extract(flights))
    synth = TwoTableDeepSynthesizer(metas, "carrier", ["carrier"], config=config)
    synth.set_seed(1)
    synth.learn((carriers, flights), num_iterations=100, verbose=0)
    return lambda rows: synth.synthesize((15, rows))


@pytest.fixture(scope="module", params=[_learn_flights_multi, _learn_flights_deep], ids=["multi-table", "deep"])
def flights_generator(request, flights):
    tf.keras.utils.set_random_seed(1)
    config = brandolin.VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # of the flights naming no carrier
        return request.param(*flights, config)


def test_a_lookup_parent_keeps_its_busy_and_quiet_parents(flights_generator):
    carriers, flights = flights_generator(1200)

    counts = flights["carrier"].value_counts().reindex(carriers["carrier"], fill_value=0).sort_values()
    # One code for all carriers would give each about the same number of flights.
    assert counts.iloc[-1] > 5 * max(counts.iloc[0], 1), counts.tolist()
    trained = np.sort(FLIGHTS_PER_CARRIER)
    assert abs(counts.iloc[-3:].sum() / counts.sum() - trained[-3:].sum() / trained.sum()) < 0.12, counts.tolist()


def test_missing_foreign_keys_stay_missing_and_unknown_ones_do_not(flights_generator, flights):
    carriers, generated = flights_generator(1200)

    training = flights[1]["carrier"]
    known = training.isna() | training.isin(flights[0]["carrier"])
    # Rows naming an unknown carrier come back with a generated one (or not at all): they cannot stay unknown.
    expected = training.isna().sum() / known.sum()
    assert abs(generated["carrier"].isna().mean() - expected) < 0.04, generated["carrier"].isna().mean()
    assert generated["carrier"].dropna().isin(carriers["carrier"]).all()


# --- training frames whose keys do not link (all three linked-table synthesizers) ------------------------


class _Learning(Exception):
    """Raised in place of the first table synthesizer's learning: the checks before it have passed."""


def _customers_orders() -> tuple[pd.DataFrame, pd.DataFrame]:
    rng = np.random.default_rng(4)
    customers = pd.DataFrame({"cust_id": np.arange(1, 61), "tier": rng.choice(["gold", "basic"], 60)})
    orders = pd.DataFrame({"cust_id": rng.integers(1, 61, 185), "amount": rng.exponential(10.0, 185)})
    return customers, orders


def _deep(metas, tiny_config):
    return TwoTableDeepSynthesizer(metas, "cust_id", ["cust_id"], config=tiny_config()), "parent table", "child table"


def _counts(metas, tiny_config):
    return TwoTableSynthesizer(metas, ("cust_id", None)), "first table", "second table"


def _multi(metas, tiny_config):
    customers, orders = metas
    synth = MultiTableSynthesizer(
        {"customers": customers, "orders": orders},
        [ForeignKey(customers["cust_id"], orders["cust_id"])],
        config=tiny_config(),
    )
    return synth, "table 'customers'", "table 'orders'"


def _learn(synth, customers: pd.DataFrame, orders: pd.DataFrame) -> None:
    if isinstance(synth, MultiTableSynthesizer):
        synth.learn({"customers": customers, "orders": orders}, num_iterations=1)
    else:
        synth.learn((customers, orders), num_iterations=1, verbose=0)


def _with(df: pd.DataFrame, rows: list[int], value) -> pd.DataFrame:
    df = df.copy()
    df.loc[rows, "cust_id"] = value
    return df


_FAULTS = {
    "text-keys-against-numbers": (
        lambda p, c: (p, c.assign(cust_id=c["cust_id"].astype(str))),
        "Column 'cust_id' of (the )?{child} holds text \\(dtype object\\) but the key column 'cust_id' of "
        "(the )?{parent} it refers to holds numbers \\(dtype int64\\)",
    ),
    "number-keys-against-text": (
        lambda p, c: (p.assign(cust_id=[f"c{i}" for i in p["cust_id"]]), c),
        "holds numbers \\(dtype int64\\) but the key column 'cust_id' of (the )?{parent} it refers to holds text",
    ),
    "two-missing-parent-keys": (
        lambda p, c: (_with(p.astype({"cust_id": float}), [3, 9], np.nan), c),
        "Key column 'cust_id' of (the )?{parent} holds 2 missing value\\(s\\) of 60",
    ),
    "one-missing-parent-key": (
        lambda p, c: (_with(p.astype({"cust_id": float}), [3], np.nan), c),
        "Key column 'cust_id' of (the )?{parent} holds 1 missing value\\(s\\) of 60",
    ),
    "no-foreign-key-column": (
        lambda p, c: (p, c.drop(columns="cust_id")),
        "The frame of (the )?{child} has no column 'cust_id' \\(its foreign key to (the )?{parent}\\)",
    ),
}


@pytest.mark.parametrize("make", [_multi, _deep, _counts], ids=["multi-table", "deep", "counts"])
@pytest.mark.parametrize("fault", list(_FAULTS))
def test_keys_that_cannot_link_are_refused_before_anything_is_learned(make, fault, tiny_config, monkeypatch):
    customers, orders = _customers_orders()
    synth, parent, child = make((MetaExtractor.extract(customers), MetaExtractor.extract(orders)), tiny_config)
    monkeypatch.setattr(VastmereSynthesizer, "learn", lambda *a, **k: (_ for _ in ()).throw(_Learning()))
    change, message = _FAULTS[fault]
    with pytest.raises(ValueError, match=message.format(parent=parent, child=child)):
        _learn(synth, *change(customers, orders))


@pytest.mark.parametrize("make", [_multi, _deep, _counts], ids=["multi-table", "deep", "counts"])
def test_keys_that_link_partly_are_warned_of_once_per_table(make, tiny_config, monkeypatch):
    customers, orders = _customers_orders()
    synth, parent, child = make((MetaExtractor.extract(customers), MetaExtractor.extract(orders)), tiny_config)
    monkeypatch.setattr(VastmereSynthesizer, "learn", lambda *a, **k: (_ for _ in ()).throw(_Learning()))
    # Whole floats with gaps join whole numbers: nothing to say.
    gaps = _with(orders.astype({"cust_id": float}), [0, 5], np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(_Learning):
            _learn(synth, customers, gaps)

    repeated = pd.concat([customers, customers.iloc[[6, 6]]], ignore_index=True)
    orphans = _with(orders, [2, 4, 6], 999)
    with pytest.warns(UserWarning) as caught, pytest.raises(_Learning):
        _learn(synth, repeated, orphans)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert len(messages) == 2, messages
    assert re.match(
        f"2 row\\(s\\) of (the )?{parent} repeat a value of its key column 'cust_id' \\(1 distinct key\\(s\\) "
        "repeated; e.g. 7\\): ",
        messages[0],
    )
    assert re.match(
        f"3 of 185 row\\(s\\) of (the )?{child} have a value of column 'cust_id' that no row of (the )?{parent} holds "
        "as its key 'cust_id' \\(e.g. 999\\): ",
        messages[1],
    )


@pytest.mark.parametrize("make", [_multi, _deep], ids=["multi-table", "deep"])
def test_a_type_override_of_a_foreign_key_column_is_warned_of(make, tiny_config):
    customers, orders = _customers_orders()
    metas = (MetaExtractor.extract(customers), MetaExtractor.extract(orders))
    override = KernelDensityEstimate(metas[1]["cust_id"])
    with pytest.warns(UserWarning, match=r"type override\(s\) of column\(s\) \['cust_id'\] of .* are not used"):
        if make is _multi:
            MultiTableSynthesizer(
                {"customers": metas[0], "orders": metas[1]},
                [ForeignKey(metas[0]["cust_id"], metas[1]["cust_id"])],
                type_overrides=[override],
                config=tiny_config(),
            )
        else:
            TwoTableDeepSynthesizer(metas, "cust_id", ["cust_id"], type_overrides=[override], config=tiny_config())


# --- naming the generated parents ----------------------------------------------------------------


def _kinds(named: pd.Series, training: dict, row_codes, layout: str | None) -> dict[str, int]:
    """How many keys are training keys of their row's code, of another code, new in the layout, or renamed."""
    kinds = {"own code": 0, "other code": 0, "layout": 0, "renamed": 0}
    for key, code in zip(named, row_codes, strict=True):
        if key in training:
            kinds["own code" if training[key] == code else "other code"] += 1
        elif layout is not None and re.fullmatch(layout, str(key)):
            kinds["layout"] += 1
        else:
            kinds["renamed"] += 1
    return kinds


_NAMING = {
    # Three codes; the rows of code 1 outnumber its training keys, and no key is left over: two new in the layout.
    "by-code": (
        {"EWR": 0, "JFK": 0, "LGA": 0, "ATL": 1, "BOS": 1, "DEN": 2},
        [0, 1, 0, 1, 1, 0, 2, 1],
        {"own code": 6, "other code": 0, "layout": 2, "renamed": 0},
    ),
    # The keys of codes without enough rows go to the rows of other codes before any new key is drawn.
    "left-over": (
        {"EWR": 0, "JFK": 0, "LGA": 0, "ATL": 1, "BOS": 1, "DEN": 2},
        [0, 0, 0, 0, 1],
        {"own code": 4, "other code": 1, "layout": 0, "renamed": 0},
    ),
    # No layout (lengths and classes differ): beyond the training keys, "<key>_<n>" with a warning.
    "no-layout": (
        {"9E": 0, "AA": 0, "UA": 0, "B6": 0},
        [0] * 6,
        {"own code": 4, "other code": 0, "layout": 0, "renamed": 2},
    ),
    # Numbers have no layout either: numbered past the largest key, with a warning.
    "numbers": ({10: 0, 20: 0, 30: 0}, [0] * 4, {"own code": 3, "other code": 0, "layout": 0, "renamed": 1}),
}


@pytest.mark.parametrize("case", list(_NAMING))
def test_parents_are_named_after_the_training_keys_of_their_codes(case):
    training, row_codes, expected = _NAMING[case]
    names = brandolin.KeyNames("key", list(training), list(training.values()))
    # As a histogram of the training keys generates them: with repeats, unrelated to the rows.
    generated = pd.Series([next(iter(training))] * len(row_codes), name="key")
    histogram = brandolin.Histogram(Nominal("key", categories=list(training)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        named = names.name_rows(generated, histogram, np.random.default_rng(0), np.array(row_codes))

    layout = value_layout(list(training))
    assert named.is_unique and named.dtype == generated.dtype and len(named) == len(row_codes)
    assert _kinds(named, training, row_codes, layout) == expected
    renamed = [str(w.message) for w in caught if "are named anew" in str(w.message)]
    assert len(renamed) == (1 if expected["renamed"] else 0), renamed
    if renamed:
        assert renamed[0].startswith(f"{expected['renamed']} of the {len(row_codes)} generated keys of column 'key'")


def test_keys_not_learned_as_distinct_categories_are_only_made_unique():
    generated = pd.Series(["a", "a", "b"], name="key")
    histogram = brandolin.Histogram(Nominal("key", categories=["a", "b"]))
    rng = np.random.default_rng(0)
    # Repeated or missing training keys name no parent (keys are held to all distinct, none missing, unlike other
    # texts); a key of another model keeps what it generated. A text renamed is told.
    for names, model in [
        (brandolin.KeyNames("key", ["a", "a", "b"]), histogram),
        (brandolin.KeyNames("key", ["a", "b", None]), histogram),
        (brandolin.KeyNames("key", "abc"), None),
    ]:
        with pytest.warns(
            UserWarning, match=r"^1 of the 3 generated keys of column 'key' are named anew \(e\.g\. 'a_1'\)"
        ):
            assert names.name_rows(generated, model, rng).tolist() == ["a", "a_1", "b"]
    # Numbers past the largest key stay ids of their kind: nothing to tell.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert brandolin.KeyNames("key", [5, 6]).name_rows(pd.Series([5, 5, 7]), None, rng).tolist() == [5, 8, 7]


def test_formatted_keys_that_repeat_are_drawn_again_from_the_pattern():
    model = brandolin.FormattedStringModel(FormattedString("key", pattern="K[0-9]"))
    model.set_seed(0)
    names = brandolin.KeyNames("key", ["K1", "K2"])
    for count, renamed in [(8, 0), (10, 0), (12, 2)]:
        generated = pd.Series(["K1"] * (count - 1) + [None], name="key", dtype=object)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            named = names.name_rows(generated, model, np.random.default_rng(0))
        assert named.is_unique and named.iloc[0] == "K1"
        assert int(named.str.fullmatch("K[0-9]").sum()) == count - renamed
        messages = [str(w.message) for w in caught if "are named anew" in str(w.message)]
        assert len(messages) == (1 if renamed else 0)
        if renamed:
            assert "their pattern 'K[0-9]' has no room for more" in messages[0]


class _Linked:
    """One of the three linked-table classes over a parent and a child frame, behind one interface."""

    def __init__(self, kind: str, parent: pd.DataFrame, child: pd.DataFrame, key: str, fk: str, steps: int):
        self.kind, self.parent, self.child, self.key, self.fk = kind, parent, child, key, fk
        metas = MetaExtractor.extract(parent), MetaExtractor.extract(child)
        config = brandolin.VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
        if kind == "multi":
            link = ForeignKey(metas[0][key], metas[1][fk])
            self.synth = MultiTableSynthesizer({"p": metas[0], "c": metas[1]}, [link], config=config)
        elif kind == "deep":
            self.synth = TwoTableDeepSynthesizer(metas, key, [fk], config=config)
        else:
            self.synth = TwoTableSynthesizer(metas, (key, None), relation={key: fk})
        tf.keras.utils.set_random_seed(2)
        if kind == "multi":
            self.synth.set_seed(2)
            self.synth.learn({"p": parent, "c": child}, num_iterations=steps)
        else:
            if kind == "deep":
                self.synth.set_seed(2)
            else:
                self.synth._rng = np.random.default_rng(2)
            self.synth.learn((parent, child), num_iterations=steps, verbose=0)

    def synthesize(self, num_parents: int) -> tuple[pd.DataFrame, pd.DataFrame]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if self.kind == "multi":
                out = self.synth.synthesize({"p": num_parents, "c": len(self.child)})
                parents, children = out["p"], out["c"]
            elif self.kind == "deep":
                parents, children = self.synth.synthesize((num_parents, len(self.child)))
            else:
                parents, children = self.synth.synthesize(num_parents)
        self.renamed = [str(w.message) for w in caught if "are named anew" in str(w.message)]
        # The warning points at the call of ``synthesize``.
        assert all(w.filename == __file__ for w in caught if "are named anew" in str(w.message))
        return parents, children

    @property
    def primary_key(self) -> PrimaryKey | None:
        if self.kind == "multi":
            return self.synth.df_metas["p"].primary_key
        return self.synth._key if self.kind == "deep" else None


_CLASSES = ["multi", "deep", "counts"]


@pytest.fixture(scope="module", params=_CLASSES)
def airports(request) -> _Linked:
    parent, child = airport_tables()
    # The children must learn which codes they refer to; nothing is asked of the counts' training.
    return _Linked(request.param, parent, child, "faa", "origin", steps=5 if request.param == "counts" else 40)


@pytest.mark.parametrize("num_parents", [24, 48], ids=["as-many", "twice-as-many"])
def test_parent_keys_learned_as_categories_stay_distinct_in_their_layout_and_by_code(airports, num_parents):
    training = airports.parent["faa"]
    parents, children = airports.synthesize(num_parents)
    keys = parents["faa"]

    assert keys.is_unique and keys.str.fullmatch("[A-Z]{3}").all() and not airports.renamed
    # Every training key is used before a new one is drawn in the layout.
    assert keys.isin(training).sum() == min(num_parents, len(training))
    assert children["origin"].isin(keys).all()
    pk = airports.primary_key
    if pk is not None and num_parents == len(training):
        # The children's keys name training parents of the codes they were generated with: hubs, mostly.
        code_of = {key: code for code, named in pk.catmap.items() for key in named}
        own = np.mean([pk.map.get(key, -1) == code_of[key] for key in children["origin"]])
        assert own > 0.5, own
        assert children["origin"].isin(HUBS).mean() > 0.5


@pytest.fixture(scope="module", params=_CLASSES)
def neighbours(request) -> _Linked:
    parent, child = neighbour_airports()
    return _Linked(request.param, parent, child, "faa", "origin", steps=5)


@pytest.mark.parametrize("num_parents", [30, 60], ids=["as-many", "twice-as-many"])
def test_children_go_to_the_parents_named_after_the_keys_that_had_children(neighbours, num_parents):
    # Every hub shares its code with nine neighbours that no flight leaves from.
    parents, children = neighbours.synthesize(num_parents)
    origin = children["origin"]

    assert parents["faa"].is_unique and origin.isin(parents["faa"]).all()
    if neighbours.kind == "counts":
        # No codes: the parents given flights are named after the airports that had flights first.
        busy = parents["faa"][parents["faa"].isin(origin)]
        assert busy.isin(HUBS).sum() == min(len(HUBS), len(busy))
    else:
        assert origin.isin(HUBS).mean() >= 0.95


@pytest.fixture(scope="module", params=_CLASSES)
def customers(request) -> _Linked:
    parent, child = coded_customers()
    return _Linked(request.param, parent, child, "cid", "cid", steps=5)


@pytest.mark.parametrize(("num_parents", "renamed"), [(90, 0), (120, 20)])
def test_formatted_parent_keys_are_drawn_anew_until_their_pattern_is_full(customers, num_parents, renamed):
    parents, children = customers.synthesize(num_parents)
    keys = parents["cid"]

    assert keys.is_unique and children["cid"].isin(keys).all()
    assert int((~keys.str.fullmatch("C[0-9]{2}")).sum()) == renamed
    assert len(customers.renamed) == (1 if renamed else 0), customers.renamed
