"""The data-frame transformer: the meta's conversion around the children, copies, keyword passing and saved forms."""

from __future__ import annotations

from typing import Any

import pandas as pd
import pytest

from fabrikon.metadata import DataFrameMeta, Nominal
from fabrikon.transformer.base import Transformer
from fabrikon.transformer.child.nan import NanTransformer
from fabrikon.transformer.tressaly import DataFrameTransformer
from saved_forms import assert_plain_form


class PairMeta(Nominal):
    """An annotation of two text columns whose own column joins them as "a|b"."""

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        names = list(self.keys())
        df[self.name] = df.pop(names[0]) + "|" + df.pop(names[1])

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        parts = df.pop(self.name).str.split("|", expand=True)
        for i, name in enumerate(self.keys()):
            df[name] = parts[i]


class Recorder(Transformer):
    """Upper-cases its column and records what it saw."""

    seen: list[Any] = []

    def fit(self, df: pd.DataFrame) -> Recorder:
        Recorder.seen.append(("fit", list(df.columns)))
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        Recorder.seen.append(("transform", kwargs))
        df[self.name] = df[self.name].str.upper()
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        Recorder.seen.append(("inverse", kwargs))
        df[self.name] = df[self.name].str.lower()
        return df


@pytest.fixture
def annotated() -> tuple[DataFrameMeta, pd.DataFrame]:
    meta = DataFrameMeta("t", children=[Nominal("a"), Nominal("b"), Nominal("c")])
    meta.annotate(PairMeta("ab", children=[meta["a"], meta["b"]]))
    return meta, pd.DataFrame({"a": ["x", "y"], "b": ["p", "q"], "c": ["k", "l"]})


def test_children_see_the_annotations_own_columns_and_the_caller_frame_stays_untouched(annotated):
    meta, df = annotated
    original = df.copy()
    Recorder.seen = []
    t = DataFrameTransformer(meta, transformers=[Recorder("ab"), Recorder("c")]).fit(df)
    assert Recorder.seen == [("fit", ["c", "ab"])] * 2  # fitted inside the meta's unfolding
    pd.testing.assert_frame_equal(df, original, check_like=True)
    df = df[original.columns]

    out = t.transform(df, max_workers=2, flag=1)
    pd.testing.assert_frame_equal(df, original)
    assert out["ab"].tolist() == ["X|P", "Y|Q"] and ("transform", {"flag": 1}) in Recorder.seen
    back = t.inverse_transform(out, produce_nans=False)
    assert ("inverse", {"produce_nans": False}) in Recorder.seen
    pd.testing.assert_frame_equal(back[["a", "b", "c"]], original)
    assert out["ab"].tolist() == ["X|P", "Y|Q"]  # the transformed frame was copied, too


def test_inplace_works_on_the_callers_frame(annotated):
    meta, df = annotated
    t = DataFrameTransformer(meta, transformers=[Recorder("ab")]).fit(df)
    out = t.transform(df, inplace=True)
    assert "ab" in df.columns and "a" not in df.columns  # converted by the meta in place
    back = t.inverse_transform(out, inplace=True)
    assert back is out and back["a"].tolist() == ["x", "y"]


def test_constructor_and_argument_checks(annotated):
    meta, df = annotated
    t = DataFrameTransformer(meta)
    assert t.name == "df" and t.transformers == [] and t.meta is meta
    with pytest.raises(ValueError, match="^name must not be a string, not None$"):
        DataFrameTransformer(meta, name=None)
    with pytest.raises(TypeError, match="Argument 'transformers'"):
        DataFrameTransformer(meta, transformers=(Recorder("c"),))
    with pytest.raises(TypeError, match="Argument 'max_workers'"):
        t.transform(df, max_workers="2")


def test_saved_form_is_plain_and_rebuilds_meta_and_fitted_children(annotated):
    meta, df = annotated
    frame = df.assign(c=[1.0, None])
    t = DataFrameTransformer(meta, name="deep", transformers=[NanTransformer("c", fill_value=0.0)]).fit(frame)
    d = t.to_dict()
    assert_plain_form(d)
    assert d["class_name"] == "DataFrameTransformer" and d["transformers"][0]["class_name"] == "NanTransformer"
    rebuilt = DataFrameTransformer.from_dict(d)
    assert rebuilt.name == "deep" and rebuilt.is_fitted() and rebuilt.meta.annotations == ["ab"]
    pd.testing.assert_frame_equal(rebuilt.transform(frame), t.transform(frame))
    with pytest.raises(KeyError, match="meta"):
        DataFrameTransformer.from_dict({k: v for k, v in d.items() if k != "meta"})
