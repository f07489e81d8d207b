"""Busy parents named after training keys keep their shares of children, in both classes that link through codes."""

from __future__ import annotations

import warnings

import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.brandolin import ForeignKey, MultiTableSynthesizer
from fabrikon.complex.gallowen import TwoTableDeepSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from linked_tables import HUBS, hub_airports, surveyed_species


def _hubs(training: pd.Series) -> dict[str, list[str]]:
    return {hub: [hub] for hub in HUBS}


def _busiest(training: pd.Series) -> dict[str, list[str]]:
    ranked = training.value_counts().index.tolist()
    return {"busiest": ranked[:1], "ten busiest": ranked[:10]}


#: Case -> (the tables, key, foreign key, generated parents, the groups of keys whose shares are kept).
_CASES = {
    # Three hubs alike but for their keys share a code that few generated rows fall into.
    "hub-airports": (hub_airports, "faa", "origin", 60, _hubs),
    # Two codes (the kinds) of twenty species each, with long-tailed counts of surveys.
    "species": (surveyed_species, "species", "species", 40, _busiest),
}


@pytest.fixture(
    scope="module",
    params=[(kind, case, seed) for kind in ("multi", "deep") for case in _CASES for seed in range(3)],
    ids=lambda p: "-".join(map(str, p)),
)
def generated(request):
    """(case, training children, generated parents, generated children) of a few-step fit."""
    kind, case, seed = request.param
    tables, key, fk, num_parents, _ = _CASES[case]
    parent, child = tables()
    metas = MetaExtractor.extract(parent), MetaExtractor.extract(child)
    config = VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
    tf.keras.utils.set_random_seed(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        if kind == "multi":
            synth = MultiTableSynthesizer(
                {"p": metas[0], "c": metas[1]}, [ForeignKey(metas[0][key], metas[1][fk])], config=config
            )
            synth.set_seed(seed)
            synth.learn({"p": parent, "c": child}, num_iterations=5)
            out = synth.synthesize({"p": num_parents, "c": len(child)})
            parents, children = out["p"], out["c"]
        else:
            synth = TwoTableDeepSynthesizer(metas, key, [fk], config=config)
            synth.set_seed(seed)
            synth.learn((parent, child), num_iterations=5, verbose=0)
            parents, children = synth.synthesize((num_parents, len(child)))
    return case, child[fk], parents[key], children[fk]


def test_busy_parents_named_after_training_keys_keep_their_shares_of_children(generated):
    case, training, parents, children = generated

    assert parents.is_unique and children.isin(parents).all()
    # Children go only to parents named after keys that had children in training.
    assert children.isin(training).all()
    for group, keys in _CASES[case][4](training).items():
        share, expected = children.isin(keys).mean(), training.isin(keys).mean()
        assert abs(share - expected) < 0.05, (group, share, expected)
