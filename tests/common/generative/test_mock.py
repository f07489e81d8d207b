import io

import numpy as np
import pandas as pd
import pytest

from fabrikon import __version__
from fabrikon.common.castorel import ModelBinary
from fabrikon.common.generative.mock import MockSynthesizer
from fabrikon.metadata import DataFrameMeta
from saved_forms import assert_plain_form


@pytest.fixture
def meta():
    return DataFrameMeta("table", columns=pd.Index(["a", "b"]))


def test_before_learn_every_row_is_ones(meta):
    df = MockSynthesizer(meta).synthesize(3)
    expected = pd.DataFrame({"a": [1.0] * 3, "b": [1.0] * 3}, index=[0, 0, 0])
    pd.testing.assert_frame_equal(df, expected)


def test_learn_replaces_the_source_and_draws_with_replacement(meta):
    synthesizer = MockSynthesizer(meta)
    source = pd.DataFrame({"a": [1.5, 2.5], "b": ["x", "y"]}, index=[10, 20])
    synthesizer.learn(source, num_iterations=None)
    df = synthesizer.synthesize(200)
    assert len(df) == 200 and list(df.columns) == ["a", "b"]
    assert set(df.index) == {10, 20}  # more rows than the source: labels repeat
    pd.testing.assert_frame_equal(df, source.loc[df.index])
    assert synthesizer._get_variables() == {"name": "mock_synthesizer", "global_step": 0}


def test_missing_values_pass_or_are_filled(meta):
    synthesizer = MockSynthesizer(meta)
    synthesizer.learn(pd.DataFrame({"a": [1.0, np.nan], "b": [np.nan, np.nan]}), 10)
    with_nans = synthesizer.synthesize(60)
    assert with_nans["a"].isna().any() and with_nans["b"].isna().all()
    filled = synthesizer.synthesize(60, produce_nans=False)
    assert (filled["a"] == 1.0).all()
    assert filled["b"].isna().all()  # nothing to fill from


def test_fill_takes_the_nearest_earlier_row_then_the_nearest_later(meta):
    drawn = pd.DataFrame(
        {
            "a": [np.nan, 2.0, np.nan, 3.0, np.nan],
            "b": [np.nan, np.nan, 4.0, np.nan, np.nan],
            "c": pd.Series([None, 1, None, None, 2], dtype=object),
        }
    )

    class _Fixed(MockSynthesizer):
        def postprocess(self, df):
            return drawn.copy()

    filled = _Fixed(meta).synthesize(5, produce_nans=False)
    assert filled["a"].tolist() == [2.0, 2.0, 2.0, 3.0, 3.0]
    assert filled["b"].tolist() == [4.0, 4.0, 4.0, 4.0, 4.0]
    assert filled["c"].tolist() == [1, 1, 1, 1, 2] and filled["c"].dtype == object


def test_preprocess_result_is_the_source(meta):
    class _Doubling(MockSynthesizer):
        def preprocess(self, df):
            return df * 2

    synthesizer = _Doubling(meta)
    synthesizer.learn(pd.DataFrame({"a": [1.0], "b": [2.0]}), None)
    assert synthesizer.synthesize(2).to_numpy().tolist() == [[2.0, 4.0], [2.0, 4.0]]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.synthesize(0), ValueError, "num_rows must be greater than zero, not 0."),
        (lambda s: s.synthesize(-2), ValueError, "num_rows must be greater than zero, not -2."),
        (lambda s: s.synthesize(2.0), TypeError, "'num_rows'"),
        (lambda s: s.learn(pd.DataFrame(), "10"), TypeError, "'num_iterations'"),
        (lambda s: s.learn(pd.DataFrame(), None, callback_freq=None), TypeError, "'callback_freq'"),
        (lambda s: type(s).import_model(io.BytesIO()), NotImplementedError, ""),
        (lambda s: s._get_values(), NotImplementedError, ""),
    ],
)
def test_refusals(meta, call, error, message):
    with pytest.raises(error) as info:
        call(MockSynthesizer(meta))
    assert message in str(info.value)


def test_learning_an_empty_frame_gives_a_clear_error_on_synthesis(meta):
    synthesizer = MockSynthesizer(meta)
    synthesizer.learn(pd.DataFrame({"a": [], "b": []}), None)
    with pytest.raises(ValueError, match="no rows"):
        synthesizer.synthesize(1)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda meta: MockSynthesizer(meta, name="other"), "name"),
        (lambda meta: MockSynthesizer(meta, seed=1), "seed"),
        (lambda meta: MockSynthesizer(DataFrameMeta("bare")), "'df_meta'"),
    ],
)
def test_construction_refusals(meta, build, message):
    with pytest.raises(TypeError, match=message):
        build(meta)


def test_export_holds_only_the_base_variables(meta):
    buffer = io.BytesIO()
    MockSynthesizer(meta).export_model(buffer, title="mock")
    buffer.seek(0)
    model_dict = ModelBinary.from_file_or_path(buffer).get_model_dict()
    assert_plain_form(model_dict)
    assert model_dict == {"name": "mock_synthesizer", "global_step": 0, "version": __version__}
