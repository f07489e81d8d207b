"""What the linked-table synthesizers make of parent keys: kept, renamed, and where the children point (on demand).

A generated flight extract: airports (three-letter codes, EWR, JFK and LGA among them, with
names, places and zones), carriers (two-character codes and names), planes (tail numbers
of mixed forms such as "N551UA" and "N14228", learned as categories) and flights that leave
from EWR, JFK or LGA, to another airport, by a carrier, on one of its planes. Each class
learns what it can of it and generates as many parents as the training tables hold:

- ``MultiTableSynthesizer`` on all four tables (flights.origin and flights.dest refer to
  airports, flights.carrier to carriers, flights.tailnum to planes);
- ``TwoTableDeepSynthesizer`` on airports -> flights (origin and dest) and on planes ->
  flights (tailnum);
- ``TwoTableSynthesizer`` on airports -> flights (origin) and on planes -> flights (tailnum);
- ``TwoTableDeepSynthesizer`` on customers keyed "C001", "C002", ... (600 and 950 of them,
  a formatted key) -> orders.

Figures per parent key: the share of generated keys renamed "<key>_<n>", the share that
are training keys, whether they are unique; per foreign key of the classes with codes,
the share of generated children whose key names a training parent of the code the child
was generated with (the code of its synthetic parent), and the share of generated flights
that leave from EWR, JFK or LGA (all training flights do).

    python benchmarks/bench_linked_keys.py
    python benchmarks/bench_linked_keys.py --steps 300 --seeds 0 1 --threads 2
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import re
import sys
import warnings
from typing import Any

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pandas as pd

NYC = ["EWR", "JFK", "LGA"]
NYC_NAMES = ["Newark Liberty Intl", "John F Kennedy Intl", "La Guardia"]
CARRIERS = ["9E", "AA", "AS", "B6", "DL", "EV", "F9", "FL", "HA", "MQ", "OO", "UA", "US", "VX", "WN"]
LETTERS = list("ABCDEFGHIJKLMNOPQRSTUVWXYZ")
SYLLABLES = ["ca", "mon", "ter", "ri", "lo", "ba", "ven", "tor", "sal", "ha", "wick", "ford", "ton", "del", "ar"]


def flight_tables(rng: np.random.Generator, num_airports: int, num_planes: int, num_flights: int) -> dict:
    """Tables "airports", "carriers", "planes", "flights" with unique keys and foreign keys that all join."""
    codes = set(NYC)
    while len(codes) < num_airports:
        codes.add("".join(rng.choice(LETTERS, 3)))
    others = sorted(codes - set(NYC))
    faa = NYC + others
    towns = ["".join(rng.choice(SYLLABLES, rng.integers(2, 4))).title() for _ in others]
    lat = np.concatenate([[40.69, 40.64, 40.78], rng.uniform(25.0, 48.0, len(others))])
    lon = np.concatenate([[-74.17, -73.78, -73.87], rng.uniform(-123.0, -70.0, len(others))])
    airports = pd.DataFrame(
        {
            "faa": faa,
            "name": NYC_NAMES + [f"{t} {rng.choice(['Intl', 'Regional', 'Municipal'])}" for t in towns],
            "lat": lat.round(4),
            "lon": lon.round(4),
            "alt": np.concatenate([[18, 13, 22], rng.gamma(2.0, 500.0, len(others)).round()]).astype(np.int64),
            "tz": np.where(lon > -87, "America/New_York", np.where(lon > -101, "America/Chicago", "America/Denver")),
        }
    )
    carriers = pd.DataFrame({"carrier": CARRIERS, "name": [f"{c} {rng.choice(['Air', 'Airlines'])}" for c in CARRIERS]})
    tails: set[str] = set()
    while len(tails) < num_planes:
        digits = "".join(rng.choice(list("0123456789"), rng.integers(3, 6)))
        tails.add(
            "N"
            + str(rng.integers(1, 10))
            + digits[: rng.integers(2, 5)]
            + "".join(rng.choice(LETTERS, rng.integers(0, 3)))
        )
    tailnum = sorted(tails)
    plane_carrier = rng.choice(CARRIERS, num_planes)
    planes = pd.DataFrame(
        {
            "tailnum": tailnum,
            "year": rng.integers(1985, 2014, num_planes),
            "seats": rng.choice([55, 100, 140, 180, 200, 380], num_planes),
            "manufacturer": rng.choice(["BOEING", "AIRBUS", "EMBRAER", "BOMBARDIER"], num_planes),
        }
    )
    plane = rng.integers(0, num_planes, num_flights)
    weights = 1.0 / np.arange(1, len(others) + 1)
    dest = rng.choice(others, num_flights, p=weights / weights.sum())
    flights = pd.DataFrame(
        {
            "origin": rng.choice(NYC, num_flights, p=[0.36, 0.33, 0.31]),
            "dest": dest,
            "carrier": plane_carrier[plane],
            "tailnum": np.array(tailnum)[plane],
            "dep_delay": (rng.exponential(15.0, num_flights) - 5.0).round(),
            "hour": rng.integers(5, 23, num_flights),
        }
    )
    return {"airports": airports, "carriers": carriers, "planes": planes, "flights": flights}


def customer_tables(rng: np.random.Generator, num_customers: int) -> dict:
    """customers keyed "C001", ... and their orders."""
    tier = rng.choice(["gold", "basic"], num_customers, p=[0.3, 0.7])
    customers = pd.DataFrame(
        {
            "cid": [f"C{i:03d}" for i in range(1, num_customers + 1)],
            "tier": tier,
            "age": rng.integers(18, 80, num_customers),
        }
    )
    counts = rng.poisson(np.where(tier == "gold", 4.0, 1.0))
    owner = np.repeat(np.arange(num_customers), counts)
    orders = pd.DataFrame(
        {"cid": customers["cid"].to_numpy()[owner], "amount": rng.exponential(20.0, len(owner)).round(2)}
    )
    return {"customers": customers, "orders": orders}


_RENAMED = re.compile(r".*_\d+")


def key_figures(training: pd.Series, generated: pd.Series) -> dict[str, float]:
    """Shares of generated keys renamed "<key>_<n>" and kept from training; whether they are unique."""
    known = set(training)
    text = generated.astype(str)
    renamed = text.map(lambda value: bool(_RENAMED.fullmatch(value))) & ~generated.isin(known)
    return {
        "renamed": float(renamed.mean()),
        "training keys": float(generated.isin(known).mean()),
        "unique": float(generated.is_unique),
    }


def code_figure(pk: Any, children: pd.Series) -> float:
    """The share of children whose key names a training parent of the code of its synthetic parent."""
    code_of = {key: code for code, keys in pk.catmap.items() for key in keys}
    return float(np.mean([pk.map.get(key, -1) == code_of.get(key, -2) for key in children]))


class _Quiet(contextlib.redirect_stdout):
    def __init__(self) -> None:
        super().__init__(io.StringIO())


def run(args: argparse.Namespace, seed: int) -> dict[str, float]:
    import tensorflow as tf

    from fabrikon.complex.brandolin import ForeignKey, MultiTableSynthesizer
    from fabrikon.complex.dunmarrow import TwoTableSynthesizer
    from fabrikon.complex.gallowen import TwoTableDeepSynthesizer
    from fabrikon.config import VastmereConfig
    from fabrikon.metadata.factory import MetaExtractor

    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(min(args.threads, 2))
    config = VastmereConfig(capacity=64, latent_size=8, num_layers=2, batch_size=64)
    tables = flight_tables(np.random.default_rng(seed), args.airports, args.planes, args.flights)
    metas = {name: MetaExtractor.extract(df) for name, df in tables.items()}
    out: dict[str, float] = {}
    keys = {"airports": "faa", "carriers": "carrier", "planes": "tailnum"}

    def record(label: str, parent: str, generated: pd.Series) -> None:
        for name, value in key_figures(tables[parent][keys[parent]], generated).items():
            out[f"{label} {parent} {name}"] = value

    # All four tables.
    tf.keras.utils.set_random_seed(seed)
    links = [
        ForeignKey(metas["airports"]["faa"], metas["flights"]["origin"]),
        ForeignKey(metas["airports"]["faa"], metas["flights"]["dest"]),
        ForeignKey(metas["carriers"]["carrier"], metas["flights"]["carrier"]),
        ForeignKey(metas["planes"]["tailnum"], metas["flights"]["tailnum"]),
    ]
    synth = MultiTableSynthesizer(metas, links, config=config)
    synth.set_seed(seed)
    with _Quiet(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.learn(dict(tables), num_iterations=args.steps)
        gen = synth.synthesize({name: len(df) for name, df in tables.items()})
    for parent in keys:
        record("multi", parent, gen[parent][keys[parent]])
    for parent, column in (
        ("airports", "origin"),
        ("airports", "dest"),
        ("carriers", "carrier"),
        ("planes", "tailnum"),
    ):
        pk = synth.df_metas[parent].primary_key
        out[f"multi flights.{column} of its code"] = code_figure(pk, gen["flights"][column])
    out["multi flights from EWR/JFK/LGA"] = float(gen["flights"]["origin"].isin(NYC).mean())

    # Two tables by codes.
    for parent, fks in (("airports", ["origin", "dest"]), ("planes", ["tailnum"])):
        tf.keras.utils.set_random_seed(seed)
        child = tables["flights"][[*fks, "dep_delay", "hour"]]
        deep = TwoTableDeepSynthesizer((metas[parent], MetaExtractor.extract(child)), keys[parent], fks, config=config)
        deep.set_seed(seed)
        with _Quiet(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            deep.learn((tables[parent], child), num_iterations=args.steps, verbose=0)
            df_1, df_2 = deep.synthesize((len(tables[parent]), len(child)))
        record("deep", parent, df_1[keys[parent]])
        for column in fks:
            out[f"deep flights.{column} of its code"] = code_figure(deep._key, df_2[column])
        if parent == "airports":
            out["deep flights from EWR/JFK/LGA"] = float(df_2["origin"].isin(NYC).mean())

    # Two tables by counts.
    for parent, fk in (("airports", "origin"), ("planes", "tailnum")):
        tf.keras.utils.set_random_seed(seed)
        child = tables["flights"][[fk, "dep_delay", "hour"]]
        counts = TwoTableSynthesizer(
            (metas[parent], MetaExtractor.extract(child)), (keys[parent], None), relation={keys[parent]: fk}
        )
        with _Quiet(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            counts.learn((tables[parent], child), num_iterations=args.steps, verbose=0)
            df_1, df_2 = counts.synthesize(len(tables[parent]))
        record("counts", parent, df_1[keys[parent]])

    # Formatted keys "C001", ...
    for num_customers in (600, 950):
        tf.keras.utils.set_random_seed(seed)
        pair = customer_tables(np.random.default_rng(seed), num_customers)
        pair_metas = tuple(MetaExtractor.extract(pair[name]) for name in ("customers", "orders"))
        deep = TwoTableDeepSynthesizer(pair_metas, "cid", ["cid"], config=config)
        deep.set_seed(seed)
        with _Quiet(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            deep.learn((pair["customers"], pair["orders"]), num_iterations=args.steps, verbose=0)
            df_1, df_2 = deep.synthesize((num_customers, len(pair["orders"])))
        figures = key_figures(pair["customers"]["cid"], df_1["cid"])
        out[f"deep C001.. {num_customers} renamed"] = figures["renamed"]
        out[f"deep C001.. {num_customers} unique"] = figures["unique"]
        out[f"deep C001.. {num_customers} in format"] = float(df_1["cid"].str.fullmatch(r"C[0-9]{3}").mean())
        out[f"deep C001.. {num_customers} children join"] = float(df_2["cid"].isin(df_1["cid"]).mean())
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--airports", type=int, default=92)
    parser.add_argument("--planes", type=int, default=1000)
    parser.add_argument("--flights", type=int, default=3000)
    parser.add_argument("--steps", type=int, default=300, help="training steps of every table")
    parser.add_argument("--seeds", type=int, nargs="*", default=[0])
    parser.add_argument("--threads", type=int, default=2, help="TensorFlow threads")
    args = parser.parse_args(argv)
    rows = [run(args, seed) for seed in args.seeds]
    print(f"\n{args.steps} steps, {args.airports} airports, {args.planes} planes, {args.flights} flights")
    width = max(len(key) for key in rows[0])
    print(f"{'figure':<{width}}" + "".join(f"{'seed ' + str(s):>10}" for s in args.seeds))
    for key in rows[0]:
        print(f"{key:<{width}}" + "".join(f"{row[key]:>10.3f}" for row in rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
