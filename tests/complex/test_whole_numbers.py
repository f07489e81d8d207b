"""Columns of whole numbers come back whole, whichever meta describes them and whichever synthesizer learns them."""

from __future__ import annotations

import numpy as np
import pandas as pd
import tensorflow as tf

from fabrikon.complex.brandolin import ForeignKey, MultiTableSynthesizer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.cressworth import DataFrameMeta
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.value import Float, Integer

ROWS = 240


def _whole_columns(rng: np.random.Generator) -> pd.DataFrame:
    """Whole numbers spread widely (so that the model's numbers fall between them), as ints and floats, with gaps."""
    numbers = np.round(rng.gamma(2.0, 40.0, (ROWS, 4)) - 20.0)
    gaps = rng.random((ROWS, 4)) < 0.05
    ints = pd.array(numbers[:, 1].astype(np.int64), dtype="Int64")
    ints[gaps[:, 1]] = pd.NA
    return pd.DataFrame(
        {
            "int_full": numbers[:, 0].astype(np.int64),
            "int_gaps": ints,
            "float_full": numbers[:, 2],
            "float_gaps": np.where(gaps[:, 3], np.nan, numbers[:, 3]),
            # The same whole floats, with and without gaps, described by the other meta.
            "as_integer": numbers[:, 2],
            "as_float": np.where(gaps[:, 3], np.nan, numbers[:, 3]),
        }
    )


def _described(df: pd.DataFrame) -> DataFrameMeta:
    """The extracted meta of ``df``, with "as_integer" described as whole numbers and "as_float" as floats."""
    chosen = {"as_integer": Integer("as_integer"), "as_float": Float("as_float")}
    children = [chosen.get(name, meta) for name, meta in MetaExtractor.extract(df).items()]
    return DataFrameMeta(name="df", children=children).extract(df)


def _assert_whole(out: pd.DataFrame, columns: list[str]) -> None:
    for name in columns:
        present = out[name].dropna().astype(np.float64)
        assert len(present) > 0, name
        assert (present == present.round()).all(), f"{name}: {(present != present.round()).mean():.1%} fractional"


def test_the_metas_differ_as_intended():
    meta = _described(_whole_columns(np.random.default_rng(0)))
    kinds = {name: type(meta[name]).__name__ for name in meta.columns}
    assert kinds["float_full"] == "Float" and kinds["as_float"] == "Float"
    assert kinds["float_gaps"] == "Integer" and kinds["as_integer"] == "Integer"


def test_whole_numbers_come_back_whole_from_the_single_table_synthesizer(tiny_config):
    df = _whole_columns(np.random.default_rng(1))
    meta = _described(df)
    tf.keras.utils.set_random_seed(1)
    synth = VastmereSynthesizer(meta, config=tiny_config())
    synth.learn(df, num_iterations=100, verbose=0)
    out = synth.synthesize(500)
    _assert_whole(out, list(df.columns))
    assert out["float_gaps"].isna().any() and out["int_gaps"].isna().any()


def test_whole_numbers_come_back_whole_from_linked_tables(tiny_config):
    rng = np.random.default_rng(2)
    parent = _whole_columns(rng).iloc[:60].reset_index(drop=True).assign(id=np.arange(60))
    child = _whole_columns(rng).assign(ref=rng.integers(0, 60, ROWS))
    metas = {
        "parent": _described(parent),
        "child": _described(child),
    }
    synth = MultiTableSynthesizer(
        metas, [ForeignKey(metas["parent"]["id"], metas["child"]["ref"])], config=tiny_config()
    )
    tf.keras.utils.set_random_seed(2)
    synth.learn({"parent": parent, "child": child}, num_iterations=100)
    out = synth.synthesize({"parent": 60, "child": 300})
    for name in ("parent", "child"):
        _assert_whole(out[name], [c for c in _whole_columns(rng).columns])
