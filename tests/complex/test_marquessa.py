"""What the panel synthesizers share: the association rules their engine can apply, and rows without an id."""

from __future__ import annotations

import io
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.ostravel import TindrelSynthesizer
from fabrikon.complex.pellucar import EventSynthesizer
from fabrikon.complex.trennick import TindrelDifferenceSynthesizer
from fabrikon.config import DeepStateConfig, VastmereConfig
from fabrikon.metadata.rules import Association
from panels import event_log, regular_panel


def _config():
    return DeepStateConfig(capacity=16, latent_size=4, id_capacity=16, max_time_steps=10, batch_size=4, seed=0)


@pytest.fixture(scope="module")
def series():
    """A daily panel whose "value" is missing only in state "hi" and whose "sector" is missing for two entities."""
    panel = regular_panel(12, max_len=24, seed=3)
    panel["kind"] = panel["state"].map({"lo": "small", "mid": "small", "hi": "big"})
    panel.loc[(panel["state"] == "hi") & (np.arange(len(panel)) % 3 == 0), "value"] = np.nan
    panel.loc[panel["id"].isin(["E001", "E004"]), "sector"] = None
    panel["spare"] = np.where(np.arange(len(panel)) % 2 == 0, "a", "b")
    return panel


@pytest.fixture(scope="module")
def events():
    """An event log whose "merchant" is missing only for purchases, with a formatted reference that has gaps."""
    log = event_log(12, seed=3)
    rows = np.arange(len(log))
    log["kind"] = log["action"].map({"view": "look", "cart": "pay", "buy": "pay"})
    log.loc[(log["action"] == "buy") & (rows % 2 == 0), "merchant"] = None
    log.loc[log["user"] == "U001", "country"] = None
    log["ref"] = [f"{chr(76 + row % 3)}{row} {row % 10}XY" for row in rows]
    log.loc[rows % 5 == 0, "ref"] = None
    log["note"] = np.where(rows % 2 == 0, "a", "b")
    return log


def _build(kind, frames, rules):
    if kind == "series":
        df = frames["series"]
        return df, TindrelSynthesizer(
            df, "id", "date", ["value", "state", "kind"], ["sector"], ["holiday"], config=_config(), associations=rules
        )
    df = frames["events"]
    return df, EventSynthesizer(
        df, "user", "time", ["action", "kind", "merchant", "ref"], ["country"], config=_config(), associations=rules
    )


def _synthesize(kind, synth, df, n):
    if kind == "series":
        steps = df.loc[df["id"] == "E000", ["date", "holiday"]].head(n)
        return synth.synthesize(n, df_exogenous=steps)
    return synth.synthesize(n)


#: The rule each kind learns and applies.
_APPLIED = {"series": (["state", "kind"], ["value"]), "events": (["action", "kind"], ["merchant"])}


@pytest.fixture(scope="module")
def learned(series, events):
    """Per kind, built on demand: the frame, the synthesizer that learned it under its ``_APPLIED`` rule, the rule."""
    made = {}

    def get(kind):
        if kind not in made:
            rule = Association(*_APPLIED[kind])
            tf.keras.utils.set_random_seed(1)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                df, synth = _build(kind, {"series": series, "events": events}, [rule])
            synth.learn(1, 2)
            made[kind] = df, synth, rule
        return made[kind]

    return get


_CONSTANT = "the column is constant per entity: the synthesizer generates an entity's constant columns once, "
_NO_GROUP = "the column is in none of event_cols, const_cols and exog_cols: the synthesizer does not generate it."


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize(
    "kind, associations, nan_associations, refusal",
    [
        # Learned and applied: categorical event columns, and the gaps of an event column.
        ("series", *_APPLIED["series"], None),
        ("events", *_APPLIED["events"], None),
        # Refused when built.
        ("series", ["state"], ["sector"], ("nan", "sector", _CONSTANT)),
        ("events", ["action"], ["country"], ("nan", "country", _CONSTANT)),
        ("series", ["state", "holiday"], [], ("", "holiday", "the column is exogenous: its values are given")),
        ("series", ["state", "value"], [], ("", "value", "the network learns the column as numbers (ContinuousValue)")),
        ("series", ["state", "spare"], [], ("", "spare", _NO_GROUP)),
        ("events", ["action"], ["note"], ("nan", "note", _NO_GROUP)),
        ("events", ["action", "user"], [], ("", "user", "the column is the entity id")),
        (
            "events",
            ["action"],
            ["ref"],
            ("unlearned", "ref", "the column is sampled directly by FormattedStringModel, as are formatted texts"),
        ),
    ],
)
def test_rules_are_refused_when_built_or_learned_and_applied(
    series, events, learned, kind, associations, nan_associations, refusal
):
    if refusal is not None:
        rule = Association(associations=associations, nan_associations=nan_associations)
        form, column, why = refusal
        lead = {
            "": f"binds column '{column}', which the synthesizer cannot draw within the rule: ",
            "nan": (
                f"binds the missing values of column '{column}' (nan_associations), which the synthesizer cannot "
                "draw within the rule: "
            ),
            "unlearned": (
                f"binds the missing values of column '{column}' (nan_associations), but the network does not learn "
                f"where '{column}' is missing: "
            ),
        }[form]
        with pytest.raises(ValueError) as caught:
            _build(kind, {"series": series, "events": events}, [rule])
        message = str(caught.value)
        assert message.startswith(f"Association rule '{rule}' {lead}{why}")
        assert message.endswith(f"Leave '{column}' out of {'associations' if form == '' else 'nan_associations'}.")
        return
    df, synth, _ = learned(kind)
    bound = [*associations, *nan_associations]

    def combinations(frame):
        cells = frame[bound].copy()
        cells[nan_associations] = cells[nan_associations].isna()
        return set(cells.itertuples(index=False, name=None))

    out = pd.concat([_synthesize(kind, synth, df, 20) for _ in range(2)], ignore_index=True)
    assert out[associations].notna().all().all()
    assert combinations(out) <= combinations(df.dropna(subset=associations))


@pytest.mark.parametrize("kind", ["series", "events"])
def test_a_rule_set_after_construction_is_refused_before_learning_and_generating(learned, kind, monkeypatch):
    df, synth, _ = learned(kind)
    column = "sector" if kind == "series" else "country"
    event = "state" if kind == "series" else "action"
    rule = Association(associations=[event], nan_associations=[column]).extract(synth.df_processed, synth.df_meta)
    assert rule.nan_associations == [column]
    monkeypatch.setattr(synth.df_meta, "associations", [rule])
    expected = re.escape(f"Association rule '{rule}' binds the missing values of column '{column}'")
    steps = synth._global_step.numpy()
    with pytest.raises(ValueError, match=expected):
        synth.learn(1, 1)
    assert synth._global_step.numpy() == steps
    with pytest.raises(ValueError, match=expected):
        _synthesize(kind, synth, df, 3)
    # A saved model holding the rule loads as before (the rule can be taken out of its meta) ...
    buffer = io.BytesIO()
    synth.export_model(buffer)
    buffer.seek(0)
    loaded = type(synth).import_model(buffer)
    assert [str(saved) for saved in loaded.df_meta.associations] == [str(rule)]
    # ... and refuses it before generating.
    with pytest.raises(ValueError, match=expected):
        _synthesize(kind, loaded, df, 3)
    loaded.df_meta.associations = []
    assert len(_synthesize(kind, loaded, df, 3)) == 3


def _without_ids(df, column):
    df = df.copy()
    df[column] = df[column].astype(object)
    df.loc[np.arange(len(df)) % 4 == 1, column] = None
    return df


@pytest.mark.parametrize("kind", ["series", "events", "differences"])
def test_rows_without_an_id_are_left_out_with_one_warning(kind):
    if kind == "series":
        df, owner, column = _without_ids(regular_panel(6, seed=3), "id"), "TindrelSynthesizer", "id"
    elif kind == "events":
        df, owner, column = _without_ids(event_log(6, seed=3), "user"), "EventSynthesizer", "user"
    else:
        df, owner, column = _without_ids(regular_panel(6, seed=3), "id"), "TindrelDifferenceTransformer", "id"
    missing, total = int(df[column].isna().sum()), len(df)
    original = df.copy()
    tf.keras.utils.set_random_seed(0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if kind == "series":
            synth = TindrelSynthesizer(df, "id", "date", ["value"], config=_config())
            kept = synth.df_processed
        elif kind == "events":
            synth = EventSynthesizer(df, "user", "time", ["action"], config=_config())
            kept = synth.df_processed
        else:
            synth = TindrelDifferenceSynthesizer.from_df(
                df,
                "id",
                "date",
                ["value", "state"],
                num_iterations=1,
                verbose=0,
                config=VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32),
            )
            transformer = synth.time_diff_transformer
            assert transformer.df is df  # the caller's frame, rows without an id included
            kept = transformer.df_augmented
            assert len(kept) == total - missing
    told = [w for w in caught if "without an id" in str(w.message)]
    assert [str(w.message) for w in told] == [
        f"{owner} leaves out the rows without an id: {missing} of {total} rows have no value in column '{column}'."
    ]
    assert told[0].category is UserWarning and told[0].filename == __file__
    assert kept[column].notna().all()
    assert set(kept[column]) == set(original[column].dropna())
    pd.testing.assert_frame_equal(df, original)
