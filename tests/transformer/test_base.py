"""The transformer protocol: chains, bags, the sum of transformers, saved forms through the registry, new columns."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import pandas as pd
import pytest

from fabrikon.transformer import BagOfTransformers, SequentialTransformer, Transformer
from fabrikon.transformer.base import UnknownTransformerClassError
from fabrikon.transformer.child.date import DateCategoricalTransformer
from fabrikon.transformer.child.nan import NanTransformer
from fabrikon.transformer.exceptions import NonInvertibleTransformError
from saved_forms import assert_plain_form


class Affine(Transformer):
    """x -> x * factor + shift on its column; the shift is learned as the column's minimum."""

    def __init__(self, name: str, factor: float = 1.0) -> None:
        super().__init__(name)
        self.factor = factor
        self.shift: float | None = None

    def fit(self, df: pd.DataFrame) -> Affine:
        self.shift = float(df[self.name].min())
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        df[self.name] = df[self.name] * self.factor + self.shift
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        df[self.name] = (df[self.name] - self.shift) / self.factor
        return df

    def to_dict(self) -> dict[str, Any]:
        d = super().to_dict()
        d.update(factor=self.factor, shift=self.shift)
        return d

    @classmethod
    def _from_state(cls, d: dict[str, Any]) -> Affine:
        t = cls(d["name"], d["factor"])
        t.shift = d["shift"]
        return t


class Dropper(Transformer):
    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        return df.drop(columns=[self.name])

    @property
    def out_columns(self) -> list[str]:
        return []


@pytest.fixture
def frame() -> pd.DataFrame:
    return pd.DataFrame({"a": [1.0, 2.0, 4.0], "b": [10.0, 20.0, 30.0], "c": [7.0, 8.0, 9.0]})


def test_chain_fits_each_step_on_the_output_of_the_steps_before_and_inverts_in_reverse(frame):
    first, second = Affine("a", factor=2.0), Affine("a", factor=3.0)
    chain = SequentialTransformer("a", transformers=[first, second])
    original = frame.copy()

    chain.fit(frame)
    pd.testing.assert_frame_equal(frame, original)  # fitting leaves the caller's frame alone
    assert first.shift == 1.0
    assert second.shift == 2.0 * 1.0 + 1.0  # learned on the first step's output

    out = chain.transform(frame.copy())
    assert list(out["a"]) == [(x * 2 + 1) * 3 + 3 for x in original["a"]]
    back = chain.inverse_transform(out)
    pd.testing.assert_frame_equal(back, original)
    assert chain[0] is first and chain.is_fitted()


def test_bag_runs_children_in_order_inverts_in_reverse_and_skips_what_cannot_be_inverted(frame):
    # Two children on one column: the inverse is only right in reverse order.
    bag = BagOfTransformers("df", transformers=[Affine("a", 2.0), Affine("a", 5.0), Dropper("c"), Affine("b")])
    bag.fit(frame)
    out = bag.transform(frame.copy(), max_workers=4)
    assert "c" not in out
    assert bag.out_columns == ["a", "a", "b"]
    for workers in (None, 1, 8):
        back = bag.inverse_transform(out.copy(), max_workers=workers)
        pd.testing.assert_frame_equal(back, frame[["a", "b"]])


@pytest.mark.parametrize(
    ("workers", "error"),
    [(0, ValueError), (2.0, TypeError), (True, TypeError)],
)
def test_bag_refuses_bad_worker_counts(frame, workers, error):
    bag = BagOfTransformers("df", transformers=[Affine("a")]).fit(frame)
    with pytest.raises(error, match="max_workers"):
        bag.transform(frame, max_workers=workers)


def test_base_protocol_defaults_and_argument_checks(frame):
    t = Transformer("a")
    assert repr(t) == "Transformer(name=a)" and t.in_columns == t.out_columns == ["a"]
    assert t.fit(frame) is t and t.is_fitted()
    with pytest.raises(NotImplementedError):
        t.transform(frame)
    with pytest.raises(NonInvertibleTransformError, match=r"^Transformer\(name=a\) is not invertible\.$"):
        t.inverse_transform(frame)
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        Transformer(None)
    with pytest.raises(TypeError, match="transformers"):
        BagOfTransformers("df", transformers=(Affine("a"),))
    with pytest.raises(TypeError, match="must hold transformers"):
        SequentialTransformer("a", transformers=[Affine("a"), "b"])


def test_sum_shares_children_so_fitting_the_sum_fits_the_parts(frame):
    left = BagOfTransformers("left", transformers=[Affine("a")])
    right_child = Affine("b")
    total = left + right_child + BagOfTransformers("x", transformers=[Affine("c")])
    assert total.name == "left" and [t.name for t in total.transformers] == ["a", "b", "c"]
    total.fit_transform(frame.copy())
    assert left.transformers[0].is_fitted() and right_child.shift == 10.0
    with pytest.raises(TypeError):
        left + 1


def test_saved_form_is_plain_and_rebuilds_through_the_registry(frame):
    bag = BagOfTransformers("df", transformers=[SequentialTransformer("a", [Affine("a", 2.0)]), Affine("b")])
    bag.fit(frame)
    d = bag.to_dict()
    assert_plain_form(d)
    rebuilt = Transformer.from_dict(d)
    assert type(rebuilt) is BagOfTransformers and rebuilt.is_fitted()
    pd.testing.assert_frame_equal(rebuilt.transform(frame.copy()), bag.transform(frame.copy()))

    with pytest.raises(UnknownTransformerClassError, match="NoSuchTransformer"):
        Transformer.from_dict({**d, "class_name": "NoSuchTransformer"})
    with pytest.raises(UnknownTransformerClassError, match="is not a SequentialTransformer"):
        SequentialTransformer.from_dict(d)
    with pytest.raises(TypeError, match="Argument 'd'"):
        Transformer.from_dict([("class_name", "Affine")])


def _fragmented() -> pd.DataFrame:
    """A frame on a repeated index, split into more blocks than pandas lets pass without a warning."""
    dates = pd.to_datetime(["2024-01-06 10:30", None, "2024-03-01 00:00", "2024-12-31 23:59"])
    df = pd.DataFrame({"d": dates, "x": [1.5, None, np.inf, 2.0]}, index=[0, 0, 1, 2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        for i in range(110):
            df[f"c{i}"] = i
    return df


@pytest.mark.parametrize(
    "make", [lambda: NanTransformer("x"), lambda: DateCategoricalTransformer("d")], ids=["indicator", "date-parts"]
)
def test_new_columns_join_a_fragmented_frame_in_one_step_and_in_place(make):
    fragmented = _fragmented()
    compact = fragmented.copy()
    transformer = make().fit(compact)
    expected = transformer.transform(compact)
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        out = transformer.transform(fragmented)
    assert out is fragmented
    pd.testing.assert_frame_equal(out, expected)
