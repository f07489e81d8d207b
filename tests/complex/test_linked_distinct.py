"""Linked tables keep texts that were all distinct distinct: in the parents beside their keys, and in the children."""

from __future__ import annotations

import string
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.brandolin import ForeignKey, MultiTableSynthesizer
from fabrikon.complex.dunmarrow import TwoTableSynthesizer
from fabrikon.complex.gallowen import TwoTableDeepSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from linked_tables import airport_tables


def _mixed(rng: np.random.Generator, n: int, prefix: str) -> list[str]:
    """``n`` distinct texts of mixed lengths and forms ("N7", "N123AB"): no layout, no format."""
    seen: dict[str, None] = {}
    while len(seen) < n:
        digits = str(rng.integers(1, 10 ** int(rng.integers(1, 5))))
        seen.setdefault(prefix + digits + "".join(rng.choice(list(string.ascii_uppercase), rng.integers(0, 3))))
    return list(seen)


@pytest.fixture(scope="module")
def tables() -> tuple[pd.DataFrame, pd.DataFrame]:
    airports, flights = airport_tables()
    rng = np.random.default_rng(7)
    airports["name"] = [name.capitalize() for name in _mixed(rng, len(airports), "p")]
    flights["tail"] = _mixed(rng, len(flights), "N")
    return airports, flights


@pytest.fixture(scope="module", params=["multi", "deep", "counts"])
def learned(request, tables):
    """(kind, the linked synthesizer of ``tables`` after a few steps)."""
    kind, (parent, child) = request.param, tables
    metas = MetaExtractor.extract(parent), MetaExtractor.extract(child)
    config = VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
    tf.keras.utils.set_random_seed(3)
    if kind == "multi":
        synth = MultiTableSynthesizer(
            {"p": metas[0], "c": metas[1]}, [ForeignKey(metas[0]["faa"], metas[1]["origin"])], config=config
        )
        synth.set_seed(3)
        synth.learn({"p": parent, "c": child}, num_iterations=5)
    elif kind == "deep":
        synth = TwoTableDeepSynthesizer(metas, "faa", ["origin"], config=config)
        synth.set_seed(3)
        synth.learn((parent, child), num_iterations=5, verbose=0)
    else:
        synth = TwoTableSynthesizer(metas, ("faa", None), relation={"faa": "origin"})
        synth.learn((parent, child), num_iterations=5, verbose=0)
    return kind, synth


def _synthesize(kind: str, synth, num_parents: int, num_children: int) -> tuple[pd.DataFrame, pd.DataFrame, list[str]]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if kind == "multi":
            out = synth.synthesize({"p": num_parents, "c": num_children})
            parents, children = out["p"], out["c"]
        elif kind == "deep":
            parents, children = synth.synthesize((num_parents, num_children))
        else:
            parents, children = synth.synthesize(num_parents)
    return parents, children, [str(w.message) for w in caught]


def test_distinct_texts_of_parents_and_children_stay_distinct(learned, tables, monkeypatch):
    kind, synth = learned
    parent, child = tables
    parents, children, messages = _synthesize(kind, synth, 2 * len(parent), len(child))

    # Parents: their keys are named after the training keys; their names are the training names, then repeat.
    assert parents["faa"].is_unique
    assert parents["name"].isin(parent["name"]).all() and parents["name"].nunique() == len(parent)
    repeated = [m for m in messages if "repeat another value" in m]
    assert len(repeated) == 1 + (len(children) > len(child)), messages
    assert repeated[0].startswith(f"{len(parent)} of the {len(parents)} generated values of column 'name' repeat")
    # Children: the training tail numbers, each once while they last.
    tails = children["tail"]
    assert tails.isin(child["tail"]).all() and tails.nunique() == min(len(tails), len(child))

    if kind == "deep":
        # The children left out for a code that stands for no parent are made again in further
        # batches, which take none of the values of the batches before.
        child_synth = synth._synthesizer_b
        real = child_synth._synthesize

        def half_orphans(num_rows, produce_nans=True, **kwargs):
            df = real(num_rows, produce_nans, **kwargs)
            df["origin"] = df["origin"].where(df.index % 2 == 0)
            return df

        monkeypatch.setattr(child_synth, "_synthesize", half_orphans)
        _, children, _ = _synthesize(kind, synth, len(parent), 100)
        assert len(children) == 100 and children["tail"].is_unique and children["tail"].isin(child["tail"]).all()
