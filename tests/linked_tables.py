"""Generated linked tables for the multi-table tests: customers -> orders <- shops, orders -> items.

A customer's tier drives how many orders it places (gold: many, basic: few) and what they
cost, so a synthesizer that keeps the link between parents and children keeps both.
"""

from __future__ import annotations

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
