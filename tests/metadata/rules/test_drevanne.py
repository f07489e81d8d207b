"""Tests of the NanAsValidCategory context: what extraction, learning and synthesis see in it, and what it restores."""

from __future__ import annotations

import io
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules import Association
from fabrikon.metadata.rules.drevanne import NanAsValidCategory

_TARGETS = ((MetaExtractor, "extract"), (VastmereSynthesizer, "synthesize"), (VastmereSynthesizer, "sample"))
_FOREIGN = "__DREVANNE_" + "0" * 32 + "__"


def _installed() -> tuple[object, ...]:
    """The class attributes the context replaces, as the classes hold them (descriptors, not bound methods)."""
    return (*(cls.__dict__.get(name) for cls, name in _TARGETS), VastmereSynthesizer.__dict__.get("preprocess_df"))


def _has_placeholder(df: pd.DataFrame) -> bool:
    return bool(df.map(lambda v: isinstance(v, str) and v.startswith("__DREVANNE_")).to_numpy().any())


@pytest.fixture
def frame() -> pd.DataFrame:
    """Categorical texts and a categorical dtype with gaps, beside a number and date texts with gaps."""
    return pd.DataFrame(
        {
            "colour": ["red", None, "green", "red", np.nan, "green"],
            "shade": ["dark", None, "light", None, None, "light"],
            "kind": pd.Categorical(["a", "b", None, "a", "b", None]),
            "num": [1.5, np.nan, 2.0, 3.25, 4.0, np.nan],
            "day": ["2021-01-04", "2021-02-11", None, "2021-03-09", "2021-04-30", "2021-05-02"],
        }
    )


@pytest.fixture
def extract_calls(monkeypatch) -> list[tuple[pd.DataFrame, tuple, dict]]:
    """Replace the extractor by one that records what it receives; entering a context wraps the recorder."""
    calls: list[tuple[pd.DataFrame, tuple, dict]] = []

    def recorder(df, *args, **kwargs):
        calls.append((df, args, kwargs))
        return "extracted"

    monkeypatch.setattr(MetaExtractor, "extract", staticmethod(recorder))
    return calls


class TestConstruction:
    @pytest.mark.parametrize(
        ("associations", "expected"),
        [
            (None, None),
            ([], []),
            ([Association(associations=[], nan_associations=[])], []),
            (
                [Association(associations=["a", "b"], nan_associations=["c"]), Association(associations=["a"])],
                ["a", "b", "c", "a"],
            ),
        ],
    )
    def test_columns_to_process(self, associations, expected):
        context = NanAsValidCategory(associations)
        assert context.columns_to_process == expected
        assert context.original_extract is None and context.original_synthesize is None
        if associations:
            associations[0].associations.append("late")
            associations.append(Association(associations=["later"]))
            assert context.columns_to_process == expected

    def test_placeholders_differ_and_follow_their_form(self):
        first, second = NanAsValidCategory(), NanAsValidCategory()
        assert first.placeholder != second.placeholder
        for context in (first, second):
            assert re.fullmatch(r"__DREVANNE_[0-9a-f]{32}__", context.placeholder)

    @pytest.mark.parametrize("associations", [(Association(associations=["a"]),), "a", Association(["a"])])
    def test_associations_must_be_a_list(self, associations):
        with pytest.raises(TypeError, match=r"Argument 'associations' has incorrect type \(expected list"):
            NanAsValidCategory(associations)


class TestExtraction:
    @pytest.mark.parametrize(
        ("associations", "filled"),
        [
            (None, {"colour", "shade", "kind"}),
            ([], set()),
            # "num" is bound by its missing-value indicator, which the rule keeps: it stays a number.
            ([Association(associations=["colour", "shade"], nan_associations=["num"])], {"colour", "shade"}),
            ([Association(associations=["kind", "day"])], {"kind"}),
        ],
    )
    def test_only_concerned_categorical_columns_are_filled(self, frame, extract_calls, associations, filled):
        given = frame.copy()
        with NanAsValidCategory(associations) as context:
            result = MetaExtractor.extract(frame, annotations=["x"], associations=associations)
        assert result == "extracted"
        ((received, args, kwargs),) = extract_calls
        assert args == () and kwargs == {"annotations": ["x"], "associations": associations}
        assert received is not frame
        pd.testing.assert_frame_equal(frame, given)
        for name in frame.columns:
            missing = given[name].isna()
            if name in filled:
                assert not received[name].isna().any(), name
                assert (received[name][missing] == context.placeholder).all(), name
                assert received[name][~missing].tolist() == given[name][~missing].tolist(), name
            else:
                pd.testing.assert_series_equal(received[name], given[name])

    def test_the_extractor_meets_the_placeholder_as_a_category(self, frame):
        rule = Association(associations=["colour", "shade"], nan_associations=["num"])
        with NanAsValidCategory([rule]) as context:
            meta = MetaExtractor.extract(frame, associations=[rule])
        for name in ("colour", "shade"):
            assert context.placeholder in meta[name].categories
            assert meta[name].nan_freq == 0
        assert meta["num"].nan_freq == pytest.approx(2 / 6)
        assert type(meta["day"]).__name__ == "DateTime"
        assert rule.nan_associations == ["num"]
        colours, shades = meta["colour"].categories, meta["shade"].categories
        both_missing = (colours.index(context.placeholder), shades.index(context.placeholder))
        assert rule.binding_mask[both_missing].any()
        assert not rule.binding_mask[colours.index("green"), shades.index(context.placeholder)].any()

    def test_a_concerned_column_missing_from_the_frame(self, frame, extract_calls):
        given = frame.copy()
        with NanAsValidCategory([Association(associations=["colour", "absent", "shade"])]):
            with pytest.raises(KeyError) as raised:
                MetaExtractor.extract(frame)
        assert raised.value.args[0] == "A column in the association is not present in the dataframe: 'absent'"
        assert isinstance(raised.value.__context__, KeyError) and raised.value.__cause__ is None
        assert extract_calls == []
        pd.testing.assert_frame_equal(frame, given)


class TestSynthesis:
    @pytest.fixture
    def produced(self, monkeypatch) -> dict[str, object]:
        """Replace synthesis (both names) by one that returns a frame of placeholders; record the call."""
        record: dict[str, object] = {}

        def produce(synth_self, num_rows, **kwargs):
            frame = pd.DataFrame(
                {
                    "colour": ["red", record["placeholder"], _FOREIGN],
                    "shade": [record["placeholder"], "dark", None],
                    "kind": pd.Categorical(["a", record["placeholder"], "a"]),
                    "num": [1.0, 2.0, 3.0],
                }
            )
            record.update(args=(synth_self, num_rows), kwargs=kwargs, frame=frame, given=frame.copy())
            return frame

        monkeypatch.setattr(VastmereSynthesizer, "synthesize", produce)
        monkeypatch.setattr(VastmereSynthesizer, "sample", produce)
        return record

    @pytest.mark.parametrize("operation", ["synthesize", "sample"])
    @pytest.mark.parametrize(
        ("associations", "cleaned"),
        [
            ([Association(associations=["colour", "shade", "absent"])], ["colour", "shade"]),
            (None, ["colour", "shade", "kind", "num"]),
        ],
    )
    def test_placeholders_become_missing_values(self, produced, operation, associations, cleaned):
        synth = object()
        with NanAsValidCategory(associations) as context:
            produced["placeholder"] = context.placeholder
            out = getattr(VastmereSynthesizer, operation)(synth, 3, produce_nans=False)
        assert produced["args"] == (synth, 3) and produced["kwargs"] == {"produce_nans": False}
        expected = produced["given"].copy()
        expected["colour"] = pd.Series(["red", np.nan, np.nan], dtype=object)
        expected["shade"] = pd.Series([np.nan, "dark", None], dtype=object)
        if "kind" in cleaned:
            expected["kind"] = expected["kind"].cat.remove_categories([context.placeholder])
        pd.testing.assert_frame_equal(out, expected)
        # With listed columns the produced frame itself is cleaned; otherwise a cleaned copy is returned.
        if associations is None:
            pd.testing.assert_frame_equal(produced["frame"], produced["given"])
        else:
            assert out is produced["frame"]


class TestRestoring:
    def test_exit_puts_back_what_was_replaced_also_when_the_block_raises(self):
        before = _installed()
        extract_before = MetaExtractor.extract
        context = NanAsValidCategory([Association(associations=["colour"])])
        with pytest.raises(ZeroDivisionError):
            with context as entered:
                assert entered is context
                assert _installed() != before
                assert context.original_extract == extract_before
                assert context.original_synthesize is before[1]
                1 / 0  # noqa: B018
        assert _installed() == before
        assert all(a is b for a, b in zip(_installed(), before))
        with context:  # entered again after leaving
            pass
        assert _installed() == before

    def test_nested_contexts(self, frame, extract_calls):
        before = _installed()
        outer = NanAsValidCategory([Association(associations=["colour"])])
        inner = NanAsValidCategory([Association(associations=["shade"])])
        with outer:
            outer_wrappers = _installed()
            with inner:
                MetaExtractor.extract(frame)
                with outer:  # the same context entered again, inside itself
                    pass
                assert _installed()[0] is not outer_wrappers[0]
            assert _installed() == outer_wrappers
        assert _installed() == before
        ((received, _, _),) = extract_calls
        assert (received.loc[[1, 4], "colour"] == outer.placeholder).all()
        assert (received.loc[[1, 3, 4], "shade"] == inner.placeholder).all()

    def test_contexts_left_out_of_order(self, frame, extract_calls):
        before = _installed()
        first = NanAsValidCategory([Association(associations=["colour"])])
        second = NanAsValidCategory([Association(associations=["shade"])])
        first.__enter__()
        second.__enter__()
        second_wrappers = _installed()
        first.__exit__(None, None, None)
        assert _installed() == second_wrappers
        MetaExtractor.extract(frame)
        ((received, _, _),) = extract_calls
        assert received["colour"].isna().sum() == 2
        assert (received.loc[[1, 3, 4], "shade"] == second.placeholder).all()
        second.__exit__(None, None, None)
        assert _installed() == before

    def test_leaving_a_context_that_is_not_active(self):
        before = _installed()
        with pytest.raises(RuntimeError, match="not active"):
            NanAsValidCategory().__exit__(None, None, None)
        assert _installed() == before


# --- a synthesizer learned inside the context ----------------------------------------------

_ROWS = 300
_RULE_COLUMNS = ["colour", "shade"]


def _pairs(df: pd.DataFrame) -> set[tuple[object, object]]:
    return set(df[_RULE_COLUMNS].fillna("<missing>").itertuples(index=False, name=None))


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    """Colour and shade bound together, both missing at times; a number with its own gaps."""
    rng = np.random.default_rng(3)
    colour = rng.choice(np.array(["red", "green", None], dtype=object), _ROWS, p=[0.5, 0.3, 0.2])
    shade = np.array([{"red": "dark", "green": "light"}.get(c) for c in colour], dtype=object)
    shade[(colour == "red") & (rng.random(_ROWS) < 0.3)] = None
    number = np.where(rng.random(_ROWS) < 0.1, np.nan, rng.normal(size=_ROWS))
    return pd.DataFrame({"colour": colour, "shade": shade, "number": number})


@pytest.fixture(scope="module")
def learned(table) -> tuple[VastmereSynthesizer, pd.DataFrame, bytes, str]:
    """A synthesizer extracted, learned, sampled and exported inside one context; its output and file."""
    tf.keras.utils.set_random_seed(7)
    given = table.copy()
    with NanAsValidCategory([Association(associations=list(_RULE_COLUMNS))]) as context:
        rule = Association(associations=list(_RULE_COLUMNS))
        meta = MetaExtractor.extract(table, associations=[rule])
        config = VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
        synth = VastmereSynthesizer(meta, config=config)
        synth.learn(table, num_iterations=100, verbose=0)
        out = pd.concat([synth.synthesize(400), synth.sample(200)], ignore_index=True)
        buffer = io.BytesIO()
        synth.export_model(buffer)
    pd.testing.assert_frame_equal(table, given)
    return synth, out, buffer.getvalue(), context.placeholder


def test_missing_values_are_learned_and_produced_as_one_more_category(table, learned):
    synth, out, _, placeholder = learned
    assert placeholder in synth.df_meta["colour"].categories
    assert not _has_placeholder(out)
    # Missing values come from the rule, not added at random: every pair is one of the table's.
    assert _pairs(out) <= _pairs(table)
    assert ("<missing>", "<missing>") in _pairs(out) and ("red", "<missing>") in _pairs(out)
    # Learned from the table's share (about 0.19); learning that missed the placeholder would give none.
    share, learned_share = out["colour"].isna().mean(), table["colour"].isna().mean()
    assert learned_share / 4 < share < learned_share * 2
    assert out["number"].isna().any() and out["number"].dtype == np.float64


def test_an_imported_synthesizer_synthesizes_missing_values_inside_another_context(table, learned):
    _, _, saved, placeholder = learned
    imported = VastmereSynthesizer.import_model(io.BytesIO(saved))
    assert placeholder in imported.df_meta["shade"].categories
    with NanAsValidCategory([Association(associations=list(_RULE_COLUMNS))]) as other:
        assert other.placeholder != placeholder
        out = imported.synthesize(300)
    assert not _has_placeholder(out)
    assert _pairs(out) <= _pairs(table)
    assert out["colour"].isna().any()


def test_outside_any_context_the_synthesizer_still_gives_missing_values(table, learned):
    """A synthesizer learned inside the context keeps its placeholder out of its output after it, and
    also learns and reconstructs rows with plain missing values."""
    _, _, saved, _ = learned
    imported = VastmereSynthesizer.import_model(io.BytesIO(saved))
    out = imported.synthesize(300)
    assert not _has_placeholder(out)
    assert _pairs(out) <= _pairs(table) and out["colour"].isna().any()
    imported.learn(table, num_iterations=5, verbose=0)
    reconstructed = imported._encode_deterministic(table.head(50), produce_nans=True)
    assert not _has_placeholder(reconstructed)
    assert not _has_placeholder(imported.synthesize(100))
