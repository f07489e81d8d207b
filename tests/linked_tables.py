"""Generated linked tables for the multi-table tests: customers -> orders <- shops, orders -> items, and two pairs.

A customer's tier drives how many orders it places (gold: many, basic: few) and what they
cost, so a synthesizer that keeps the link between parents and children keeps both. The
pairs have keys of their own kinds: airports keyed by three-letter codes (learned as
categories) whose flights all leave from three hubs, the same hubs hidden among neighbours of
like place and size, and customers keyed "C01", "C02", ... (a formatted key). Two pairs
have busy parents named after training keys: hub airports alike but for their keys, and
species with long-tailed counts of surveys.
"""

from __future__ import annotations

import string

import numpy as np
import pandas as pd

#: Mean orders per customer of each tier.
ORDERS_PER_TIER = {"gold": 5.0, "basic": 1.0}
#: Mean order amount of each tier.
AMOUNT_PER_TIER = {"gold": 100.0, "basic": 10.0}


def linked_tables(num_customers: int = 80, num_shops: int = 12, seed: int = 0) -> dict[str, pd.DataFrame]:
    """Tables "customers", "shops", "orders" and "items" with unique keys and foreign keys that all join."""
    rng = np.random.default_rng(seed)
    tiers = rng.choice(["gold", "basic"], num_customers, p=[0.4, 0.6])
    customers = pd.DataFrame(
        {"customer_id": np.arange(1, num_customers + 1), "tier": tiers, "age": rng.integers(18, 80, num_customers)}
    )
    shops = pd.DataFrame(
        {"shop_id": [f"S{i:03d}" for i in range(num_shops)], "city": rng.choice(["north", "south"], num_shops)}
    )
    counts = rng.poisson([ORDERS_PER_TIER[t] for t in tiers])
    owner = np.repeat(np.arange(num_customers), counts)
    amount = rng.exponential([AMOUNT_PER_TIER[t] for t in tiers[owner]])
    orders = pd.DataFrame(
        {
            "order_id": np.arange(1, len(owner) + 1),
            "customer_id": customers["customer_id"].to_numpy()[owner],
            "shop_id": shops["shop_id"].to_numpy()[rng.integers(0, num_shops, len(owner))],
            "amount": amount,
        }
    )
    per_order = rng.integers(1, 4, len(orders))
    item_order = np.repeat(orders["order_id"].to_numpy(), per_order)
    items = pd.DataFrame(
        {
            "item_id": np.arange(1, len(item_order) + 1),
            "order_id": item_order,
            "product": rng.choice(["pen", "ink", "pad"], len(item_order)),
        }
    )
    return {"customers": customers, "shops": shops, "orders": orders, "items": items}


def children_per_parent(children: pd.Series, parents: pd.Series) -> pd.Series:
    """The number of children of every parent key (0 for none), indexed by the parent keys."""
    return children.value_counts().reindex(parents, fill_value=0)


def count_distance(real: pd.Series, synthetic: pd.Series, cap: int = 8) -> float:
    """Total variation distance between two distributions of children per parent (counts from ``cap`` on pooled)."""
    p = real.clip(upper=cap).value_counts(normalize=True)
    q = synthetic.clip(upper=cap).value_counts(normalize=True)
    p, q = p.align(q, fill_value=0.0)
    return 0.5 * float((p - q).abs().sum())


#: The airports that every training flight leaves from.
HUBS = ["EWR", "JFK", "LGA"]


def airport_tables(num_airports: int = 24, num_flights: int = 240, seed: int = 0) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Airports keyed by distinct three-letter codes, and flights that all leave ("origin") from one of the hubs."""
    rng = np.random.default_rng(seed)
    codes = list(HUBS)
    while len(codes) < num_airports:
        code = "".join(rng.choice(list(string.ascii_uppercase), 3))
        if code not in codes:
            codes.append(code)
    hub = np.isin(codes, HUBS)
    airports = pd.DataFrame(
        {
            "faa": codes,
            "kind": np.where(hub, "hub", "field"),
            "alt": np.where(hub, rng.uniform(5, 30, num_airports), rng.uniform(800, 3000, num_airports)).round(),
        }
    )
    flights = pd.DataFrame(
        {"origin": rng.choice(HUBS, num_flights), "delay": rng.exponential(15.0, num_flights).round()}
    )
    return airports, flights


def neighbour_airports(num_flights: int = 300, seed: int = 0) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Each hub among nine neighbours of like place and size (30 airports), and flights that all leave from the hubs.

    A hub's row is its neighbours' row but for the key, so they share a code: only the keys
    that the flights named tell which airports have flights.
    """
    rng = np.random.default_rng(seed)
    codes = list(HUBS)
    while len(codes) < 10 * len(HUBS):
        code = "".join(rng.choice(list(string.ascii_uppercase), 3))
        if code not in codes:
            codes.append(code)
    hub_of = np.concatenate([np.arange(len(HUBS)), np.repeat(np.arange(len(HUBS)), 9)])
    airports = pd.DataFrame(
        {
            "faa": codes,
            "state": np.array(["NJ", "NY", "NY"])[hub_of],
            "alt": np.array([18.0, 13.0, 22.0])[hub_of],
            "size": np.array(["large", "large", "medium"])[hub_of],
        }
    ).iloc[rng.permutation(len(codes))]
    flights = pd.DataFrame(
        {
            "origin": rng.choice(HUBS, num_flights, p=[0.4, 0.35, 0.25]),
            "delay": rng.exponential(15.0, num_flights).round(),
        }
    )
    return airports.reset_index(drop=True), flights


def coded_customers(num_customers: int = 90, seed: int = 0) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Customers keyed "C01", "C02", ... (the pattern "C[0-9]{2}", room for 100) and their orders."""
    rng = np.random.default_rng(seed)
    tier = rng.choice(["gold", "basic"], num_customers, p=[0.4, 0.6])
    customers = pd.DataFrame({"cid": [f"C{i:02d}" for i in range(1, num_customers + 1)], "tier": tier})
    counts = rng.poisson([ORDERS_PER_TIER[t] for t in tier])
    owner = np.repeat(np.arange(num_customers), counts)
    orders = pd.DataFrame(
        {
            "cid": customers["cid"].to_numpy()[owner],
            "amount": rng.exponential([AMOUNT_PER_TIER[t] for t in tier[owner]]),
        }
    )
    return customers, orders


def _distinct_names(rng: np.random.Generator, count: int, first: list[str], make) -> list[str]:
    names = list(first)
    while len(names) < count:
        name = make(rng)
        if name not in names:
            names.append(name)
    return names


#: The hubs' shares of the flights of ``hub_airports``.
HUB_SHARES = [0.41, 0.32, 0.27]


def hub_airports(num_airports: int = 60, num_flights: int = 3000, seed: int = 0) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Airports of which the three hubs lie next to each other (rows alike but for the key), and their flights.

    The hubs share a code among many airports of a code or two each, so few generated rows
    fall into it: the hubs' keys name rows of other codes too. Every flight leaves from a
    hub, at the shares ``HUB_SHARES``.
    """
    rng = np.random.default_rng(seed)
    codes = _distinct_names(rng, num_airports, HUBS, lambda r: "".join(r.choice(list(string.ascii_uppercase), 3)))
    hub = np.isin(codes, HUBS)
    airports = pd.DataFrame(
        {
            "faa": codes,
            "alt": np.where(hub, 13.0, rng.uniform(200, 3000, num_airports).round()),
            "tz": np.where(hub, -5, rng.choice([-5, -6, -7, -8], num_airports)),
        }
    )
    flights = pd.DataFrame(
        {
            "origin": rng.choice(HUBS, num_flights, p=HUB_SHARES),
            "delay": rng.exponential(15.0, num_flights).round(),
        }
    )
    return airports, flights


def surveyed_species(
    num_species: int = 40, num_surveys: int = 2000, missing: float = 0.0, seed: int = 0
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Species of two kinds (the only column their rows learn, so two codes) and long-tailed counts of surveys.

    The species of rank r has surveys in proportion to 1 / (r + 10)^3: the busiest holds
    about 19% of them, the ten busiest about 79%. The kinds alternate by rank. A share
    ``missing`` of the surveys has no species.
    """
    rng = np.random.default_rng(seed)
    names = _distinct_names(
        rng,
        num_species,
        [],
        lambda r: "".join(r.choice(list(string.ascii_lowercase), int(r.integers(5, 10)))).capitalize(),
    )
    weights = 1.0 / (np.arange(num_species) + 10.0) ** 3
    counts = np.round(weights / weights.sum() * num_surveys).astype(int)
    kind = np.where(np.arange(num_species) % 2 == 0, "plant", "bird")
    species = pd.DataFrame({"species": names, "kind": kind})
    owner = rng.permutation(np.repeat(np.arange(num_species), counts))
    surveys = pd.DataFrame(
        {
            "species": np.array(names, dtype=object)[owner],
            "abundance": rng.poisson(np.where(kind[owner] == "plant", 20, 3)).astype(float),
        }
    )
    surveys.loc[rng.random(len(surveys)) < missing, "species"] = None
    return species, surveys
