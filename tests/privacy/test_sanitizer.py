"""The sanitizer: the uniqueness test against its definition, the extra rounds, and a trained synthesizer's output."""

from __future__ import annotations

import logging
from fractions import Fraction
from itertools import combinations

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.model.factory import ModelFactory
from fabrikon.privacy.harrowin import LinkageAttack
from fabrikon.privacy.sanitizer import Sanitizer
from fabrikon.privacy.utils import bin_df

ALL_FOUND = "All fabrikon samples are in the original dataset."


def _table(rows: int = 400, seed: int = 3) -> pd.DataFrame:
    """Whole and real numbers (with gaps), a category, a binary target and a date."""
    rng = np.random.default_rng(seed)
    income = rng.lognormal(10, 0.5, rows)
    income[rng.random(rows) < 0.1] = np.nan
    city = rng.choice(["north", "south", "east"], rows)
    return pd.DataFrame(
        {
            "age": rng.integers(18, 90, rows),
            "income": income,
            "city": city,
            "target": (rng.random(rows) < np.where(city == "north", 0.7, 0.3)).astype(int),
            "joined": pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.integers(0, 1000, rows), unit="D"),
        }
    )


def _by_definition(df_synth, df_orig, distances, n_col_intersect=None, skip_categorical=False) -> list[bool]:
    """The uniqueness mask as the sets of projected binned tuples define it."""
    columns = list(distances)
    n = len(columns) if n_col_intersect is None else n_col_intersect
    orig = bin_df(df_orig[columns].drop_duplicates(), distances)
    synth = bin_df(df_synth, distances)
    mask = [False] * len(df_synth)
    for cols in combinations(columns, n):
        if skip_categorical and all(distances[c] is None for c in cols):
            continue
        seen = set(orig[list(cols)].itertuples(index=False))
        found = [row not in seen for row in synth[list(cols)].itertuples(index=False)]
        mask = np.logical_or(mask, found).tolist()
    return mask


@pytest.fixture(scope="module")
def original() -> pd.DataFrame:
    return _table()


@pytest.fixture(scope="module")
def trained(original) -> VastmereSynthesizer:
    tf.keras.utils.set_random_seed(1)
    config = VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
    synth = VastmereSynthesizer(MetaExtractor.extract(original), config=config)
    synth.learn(original, num_iterations=100, verbose=0)
    return synth


class ScriptedSynthesizer:
    """Stands in for a trained synthesizer: returns the given frames in turn and records the calls."""

    def __init__(self, original: pd.DataFrame, batches: list[pd.DataFrame]):
        self.df_meta = MetaExtractor.extract(original)
        self._df_model = ModelFactory()(self.df_meta)
        self.batches = list(batches)
        self.calls: list[int] = []

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        self.calls.append(num_rows)
        if progress_callback is not None:
            progress_callback(50)
        return self.batches.pop(0)(num_rows)


def _fresh(n: int, start: int = 0) -> pd.DataFrame:
    """n rows that no original row comes near (ages above 1000)."""
    table = _table(n, seed=start + 100)
    table["age"] = np.arange(start, start + n) + 1000
    return table


def _copies(original: pd.DataFrame, n: int) -> pd.DataFrame:
    return original.iloc[np.arange(n) % len(original)].reset_index(drop=True)


def _mixed(original, n_fresh_share: float):
    def make(n: int) -> pd.DataFrame:
        k = round(n * n_fresh_share)
        return pd.concat([_fresh(k), _copies(original, n - k)], ignore_index=True)

    return make


# --- the uniqueness test ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def candidates(original) -> pd.DataFrame:
    """Verbatim copies (gaps included), copies within the same bins, partial copies and fresh rows."""
    rng = np.random.default_rng(9)
    copies = original.iloc[rng.integers(0, len(original), 40)].reset_index(drop=True)
    with_gap = original[original["income"].isna()].iloc[:5].reset_index(drop=True)
    nudged = original.iloc[:30].reset_index(drop=True)
    nudged["income"] = nudged["income"] * (1 + 1e-9)
    partial = original.iloc[30:70].reset_index(drop=True)
    partial["city"] = partial["city"].map({"north": "south", "south": "east", "east": "north"})
    fresh = _fresh(30)
    return pd.concat([copies, with_gap, nudged, partial, fresh], ignore_index=True)


@pytest.mark.parametrize("n_col_intersect", [None, 5, 4, 2, 1])
@pytest.mark.parametrize("skip_categorical", [False, True])
def test_find_unique_follows_its_definition(original, candidates, n_col_intersect, skip_categorical):
    distances = {"age": 0.07, "income": 60.0, "city": None, "target": None, "joined": 8.5e13}
    before = (original.copy(), candidates.copy())
    got = Sanitizer.find_unique(candidates, original, distances, n_col_intersect, skip_categorical)
    assert got == _by_definition(candidates, original, distances, n_col_intersect, skip_categorical)
    assert type(got) is list and all(type(v) is bool for v in got)
    pd.testing.assert_frame_equal(original, before[0])
    pd.testing.assert_frame_equal(candidates, before[1])
    if n_col_intersect in (None, 5):
        # 40 copies, 5 copies with a missing income and 30 copies nudged within their bins are dropped
        assert got == [False] * 75 + [True] * 70


def test_find_unique_compares_categories_in_one_text_form_and_ignores_other_columns():
    orig = pd.DataFrame({"code": [1, 2, None], "x": [0.5, 1.5, 2.5], "note": ["a", "b", "c"]})
    synth = pd.DataFrame({"code": ["1", 2.0, np.nan, "3"], "x": [0.6, 1.4, 2.6, 0.5], "note": ["z"] * 4})
    assert Sanitizer.find_unique(synth, orig, {"code": None, "x": 1.0}) == [False, False, False, True]
    # duplicated originals change nothing
    assert Sanitizer.find_unique(synth, pd.concat([orig] * 3), {"code": None, "x": 1.0}) == [False] * 3 + [True]


def test_find_unique_warns_when_the_combinations_can_be_all_categorical(caplog):
    orig = pd.DataFrame({"a": ["x", "y"], "b": ["u", "v"], "n": [1.0, 2.0]})
    with caplog.at_level(logging.DEBUG, logger="fabrikon.privacy.sanitizer"):
        mask = Sanitizer.find_unique(orig, orig, {"a": None, "b": None, "n": 0.5}, 2, skip_categorical=True)
    assert mask == [False, False]
    messages = [r.getMessage() for r in caplog.records]
    assert (
        "2/3 columns are categorical or have few unique values. For given 'n_cols=2' there may be strong overlap "
        "between original and synthetic data-sets" in messages
    )
    assert "Skipping combination ('a', 'b') as it only contains categorical values" in messages


@pytest.mark.parametrize("per_call", [1, 4096])
def test_skipped_combinations_do_not_end_the_search(monkeypatch, per_call):
    monkeypatch.setattr("fabrikon.privacy.sanitizer._COMBINATIONS_PER_CALL", per_call)
    orig = pd.DataFrame({"a": ["x", "y"], "b": ["u", "v"], "n": [1.0, 2.0]})
    synth = pd.DataFrame({"a": ["x", "x"], "b": ["v", "u"], "n": [9.0, 1.0]})
    # (a, b) is skipped; (a, n) makes the first row unique
    assert Sanitizer.find_unique(synth, orig, {"a": None, "b": None, "n": 0.5}, 2, skip_categorical=True) == [
        True,
        False,
    ]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"n_col_intersect": 3}, ValueError, r"larger than the number of learned columns \(2\), given 3"),
        ({"n_col_intersect": 0}, ValueError, "'n_col_intersect' must be at least 1, got 0"),
        ({"n_col_intersect": -1}, ValueError, "'n_col_intersect' must be at least 1, got -1"),
        ({"n_col_intersect": np.int64(1)}, TypeError, "'n_col_intersect' has incorrect type"),
        ({"n_col_intersect": True}, TypeError, "'n_col_intersect' has incorrect type"),
        ({"distances": [("x", 1.0)]}, TypeError, "'distances' has incorrect type"),
        ({"distances": {}}, ValueError, "'distances' names no column"),
        ({"distances": {"y": None}}, KeyError, "y"),
    ],
)
def test_find_unique_refusals(kwargs, error, message):
    frame = pd.DataFrame({"x": [1.0], "c": ["a"]})
    arguments = {"df_synth": frame, "df_orig": frame, "distances": {"x": 1.0, "c": None}, **kwargs}
    with pytest.raises(error, match=message):
        Sanitizer.find_unique(**arguments)


# --- the rounds of synthesize ---------------------------------------------------------------


def test_all_unique_first_batch_is_returned_in_order_with_the_progress_reports(original):
    wrapped = ScriptedSynthesizer(original, [lambda n: _fresh(n).set_axis(range(10, 10 + n))])
    progress: list[int] = []
    got = Sanitizer(wrapped, original).synthesize(20, progress_callback=progress.append)
    pd.testing.assert_frame_equal(got, _fresh(20))
    assert progress == [0, 50, 99, 100] and wrapped.calls == [20]


def test_extra_rounds_ask_for_the_shortfall_over_the_first_share_and_sample_the_surplus(original):
    # 80 of 100 unique: the first extra round asks for round(20 / 0.8 * 1.1) = 28 rows, of which 22 are fresh.
    wrapped = ScriptedSynthesizer(
        original, [_mixed(original, 0.8), lambda n: pd.concat([_fresh(22, 500), _copies(original, n - 22)])]
    )
    sanitizer = Sanitizer(wrapped, original)
    got = sanitizer.synthesize(100)
    assert wrapped.calls == [100, 28]
    assert len(got) == 100 and got.index.equals(pd.RangeIndex(100))
    assert not Sanitizer.find_unique(got, original, sanitizer.distances).count(False)
    assert got["age"].min() >= 1000 and got["age"].is_unique  # drawn from the 102 fresh rows


@pytest.mark.parametrize("max_attempts, rounds", [(3, 3), (0, 1), (1, 1)])
def test_a_persistent_shortfall_ends_after_the_allowed_rounds(original, max_attempts, rounds):
    wrapped = ScriptedSynthesizer(original, [_mixed(original, 0.5)] + [lambda n: _copies(original, n)] * 5)
    progress: list[int] = []
    message = f"After {rounds} attempts, the number of fabrikon rows < 'num_rows' as there is an overlap between "
    with pytest.raises(ValueError, match=message + "synthetic and original data."):
        Sanitizer(wrapped, original, max_synthesis_attempts=max_attempts).synthesize(
            10, progress_callback=progress.append
        )
    assert len(wrapped.calls) == 1 + rounds and progress[-1] == 100


def test_a_first_batch_without_unique_rows_is_refused_at_once(original):
    wrapped = ScriptedSynthesizer(original, [lambda n: _copies(original, n)] * 2)
    progress: list[int] = []
    with pytest.raises(ValueError, match=ALL_FOUND):
        Sanitizer(wrapped, original).synthesize(30, progress_callback=progress.append)
    assert wrapped.calls == [30] and progress[-1] == 99


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"num_rows": np.int64(5)}, TypeError, "'num_rows' has incorrect type"),
        ({"num_rows": 5.0}, TypeError, "'num_rows' has incorrect type"),
        ({"num_rows": 5, "n_col_intersect": 6}, ValueError, "can't be larger than the number of learned columns"),
        ({"num_rows": 5, "n_col_intersect": 0}, ValueError, "'n_col_intersect' must be at least 1"),
    ],
)
def test_synthesize_refuses_arguments_before_anything_is_generated(original, kwargs, error, message):
    wrapped = ScriptedSynthesizer(original, [])
    with pytest.raises(error, match=message):
        Sanitizer(wrapped, original).synthesize(**kwargs)
    assert wrapped.calls == []


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"distance_step": 0}, AssertionError, "strictly between 0 and 1, got 0"),
        ({"distance_step": 1.0}, AssertionError, "strictly between 0 and 1"),
        ({"distance_step": float("nan")}, AssertionError, "strictly between 0 and 1"),
        ({"distance_step": "0.1"}, TypeError, "'distance_step' has incorrect type"),
        ({"max_synthesis_attempts": np.int64(3)}, TypeError, "'max_synthesis_attempts' has incorrect type"),
        ({"max_synthesis_attempts": 3.0}, TypeError, "'max_synthesis_attempts' has incorrect type"),
        ({"df_orig": {"age": [1]}}, TypeError, "'df_orig' has incorrect type"),
    ],
)
def test_construction_refusals(original, kwargs, error, message):
    with pytest.raises(error, match=message):
        Sanitizer(**{"synthesizer": ScriptedSynthesizer(original, []), "df_orig": original, **kwargs})


def test_construction_keeps_a_copy_and_plain_settings(original):
    wrapped = ScriptedSynthesizer(original, [])
    frame = original.copy()
    sanitizer = Sanitizer(wrapped, frame, Fraction(1, 100), 2)
    frame.loc[0, "age"] = -1
    assert sanitizer.df_orig.loc[0, "age"] == original.loc[0, "age"]
    assert sanitizer.synthesizer is wrapped
    assert type(sanitizer.distance_step) is float and sanitizer.distance_step == 0.01
    assert (sanitizer.float_decimal, sanitizer.oversynthesis_ratio, sanitizer.max_synthesis_attempts) == (5, 1.1, 2)
    assert type(sanitizer.distances) is dict and list(sanitizer.distances) == list(original.columns)
    assert [sanitizer.distances[c] is None for c in original.columns] == [False, False, True, True, False]
    with pytest.raises(NotImplementedError, match="export the wrapped synthesizer"):
        sanitizer.export_model(None, title="x")
    with pytest.raises(AttributeError, match="df_meta is not set"):
        _ = sanitizer.df_meta


# --- with a trained synthesizer ---------------------------------------------------------------


class PlantingCopies:
    """A trained synthesizer whose batches of 50 rows or more start with original rows (some with gaps)."""

    def __init__(self, synth: VastmereSynthesizer, planted: pd.DataFrame):
        self.synth = synth
        self.df_meta = synth.df_meta
        self._df_model = synth._df_model
        self.planted = planted

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        df = self.synth.synthesize(num_rows=num_rows, produce_nans=produce_nans, progress_callback=progress_callback)
        if num_rows < 50:
            return df
        return pd.concat([self.planted, df.iloc[len(self.planted) :]], ignore_index=True)


def test_trained_synthesizer_output_holds_no_original_row_even_when_copies_are_planted(trained, original):
    planted = pd.concat([original[original["income"].isna()].iloc[:3], original.iloc[:20]])
    wrapped = PlantingCopies(trained, planted)
    assert not any(Sanitizer.find_unique(wrapped.synthesize(50), original, Sanitizer(wrapped, original).distances)[:23])

    sanitizer = Sanitizer(wrapped, original)
    progress: list[int] = []
    got = sanitizer.synthesize(300, progress_callback=progress.append)
    assert len(got) == 300 and got.index.equals(pd.RangeIndex(300)) and list(got.columns) == list(original.columns)
    assert all(Sanitizer.find_unique(got, original, sanitizer.distances))
    merged = got.merge(original.drop_duplicates(), how="inner", on=list(original.columns))
    assert merged.empty  # no verbatim copy, missing incomes included (merge matches NaN with NaN)
    assert progress[0] == 0 and progress[-2:] == [99, 100]


def test_the_table_attacked_with_itself_reveals_its_vulnerable_groups_at_distance_zero(original):
    attack = LinkageAttack(original, 0.2, 0.0, 10, key_columns=["age", "city"], sensitive_columns=["income", "target"])
    result = attack.get_attacks(original)
    assert result is not None and result.index.names == ["age", "city"]
    k_dist = result.xs("k_dist", axis=1, level=1)
    assert (k_dist.stack() == 0).all()
