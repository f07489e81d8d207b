"""The standard scaler: its weighted fitting sample, float32 output, and the non-negative clamp on the way back."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.config import StandardScalerTransformerConfig
from fabrikon.metadata.value import Float
from fabrikon.transformer.child.bramblet import StandardScaler


def fitted_mean(values: list[float]) -> float:
    return float(StandardScaler("a").fit(pd.DataFrame({"a": values}))._transformer.mean_[0])


@pytest.mark.parametrize(
    ("values", "sample"),
    [
        ([0.0] * 90 + list(range(1, 11)), [0.0] * 10 + list(range(1, 11))),  # a dominant value weighs as the rest
        ([1.0] * 50 + [2.0] * 50, [1.0] * 50 + [2.0] * 50),
        ([3.0] * 8 + [np.nan] * 2, [3.0] * 2),  # missing rows count in n
    ],
)
def test_fitting_sample_weighs_each_value_by_min_of_its_count_and_the_rest(values, sample):
    assert fitted_mean(values) == pytest.approx(np.mean(sample))


def test_round_trip_is_float32_going_in_and_keeps_missing_values():
    df = pd.DataFrame({"a": [1.0, 2.0, np.nan, 10.0, np.inf]})
    t = StandardScaler("a").fit(df)
    out = t.transform(df)
    assert out is df and df["a"].dtype == "float32" and df["a"].isna().tolist() == [False, False, True, False, True]
    back = t.inverse_transform(df)["a"]
    np.testing.assert_allclose(back.to_numpy(), [1.0, 2.0, np.nan, 10.0, np.nan], rtol=1e-6)


@pytest.mark.parametrize("values", [[5.0] * 4, [np.nan] * 3])
def test_constant_or_empty_columns_fit_and_come_back(values):
    df = pd.DataFrame({"a": values})
    t = StandardScaler("a").fit(df)
    back = t.inverse_transform(t.transform(df.copy()))
    pd.testing.assert_series_equal(back["a"], df["a"], check_dtype=False)


@pytest.mark.parametrize(
    ("fit_values", "noise", "scaled_back", "expected"),
    [
        # Non-negative column: only results below zero are clamped; small genuine values stay.
        ([0.0, 0.1, 0.3, 5.0], 0.1, [-0.5, 0.0, 0.05, 0.3], [0.0, 0.0, 0.05, 0.3]),
        ([0.0, 0.1, 0.3, 5.0], None, [-0.5, 0.05], [0.0, 0.05]),
        ([-1.0, 0.1, 0.3, 5.0], None, [-0.5], [-0.5]),  # a negative value at fit: no clamp
    ],
)
def test_inverse_keeps_non_negative_columns_non_negative(fit_values, noise, scaled_back, expected):
    t = StandardScaler("a", StandardScalerTransformerConfig(noise=noise)).fit(pd.DataFrame({"a": fit_values}))
    scaled = t._transformer.transform(np.array(scaled_back).reshape(-1, 1)).ravel()
    back = t.inverse_transform(pd.DataFrame({"a": scaled}))["a"]
    np.testing.assert_allclose(back, expected, atol=1e-9)


def test_noise_is_drawn_from_the_transformers_own_generator():
    state = np.random.get_state()[1].copy()  # noqa: NPY002 - the global state must stay untouched
    t = StandardScaler("a", StandardScalerTransformerConfig(noise=0.5)).fit(pd.DataFrame({"a": np.arange(20.0)}))
    first, second = (t.transform(pd.DataFrame({"a": np.arange(20.0)}))["a"] for _ in range(2))
    assert not first.equals(second)
    np.testing.assert_array_equal(np.random.get_state()[1], state)  # noqa: NPY002


def test_text_form_from_meta_and_argument_check():
    class Sub(StandardScaler):
        pass

    t = Sub.from_meta(Float("x"))
    assert type(t) is Sub and repr(t) == 'Sub(name="x", with_mean=True, with_std="True", noise=None)'
    with pytest.raises(TypeError, match="Argument 'name'"):
        StandardScaler(1)
