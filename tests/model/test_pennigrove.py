"""DataFrameModel: the mapping kept in step with its meta, conditioned sampling, fitting inside the meta's
unfold, configuration, saved form and plot."""

from __future__ import annotations

import contextlib
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata import DataFrameMeta, MetaExtractor
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.value import FormattedString, Integer, String
from fabrikon.model import DataFrameModel, Model, ModelBuilder
from fabrikon.model.models import FormattedStringModel, Histogram
from saved_forms import assert_plain_form


class Recorder(Model):
    """A column model that records what it is given and samples 100, 101, ..."""

    def __init__(self, meta, kind="Recorder"):
        super().__init__(meta=meta)
        self.kind = kind
        self.calls = []

    def fit(self, df):
        self.calls.append(("fit", df))
        return self

    def update_model(self, df):
        self.calls.append(("update_model", df))
        return self

    def sample(self, n, produce_nans=True, conditions=None, associations=None):
        self.calls.append(("sample", n, None if conditions is None else conditions.copy(), associations))
        return pd.DataFrame({self.name: np.arange(n) + 100})

    def get_config(self):
        return {"type": self.kind, "setting": len(self.name)}


def _table(*names: str) -> DataFrameMeta:
    return DataFrameMeta("t", children=[Integer(name) for name in names])


def _recorders(meta: DataFrameMeta, kinds=None) -> DataFrameModel:
    kinds = kinds or ["Recorder"] * len(meta)
    return DataFrameModel(meta, models=[Recorder(child, kind) for child, kind in zip(meta.children, kinds)])


def test_mapping_keeps_the_meta_in_step_and_the_callers_meta_unchanged():
    meta = _table("a", "b")
    model = _recorders(meta)
    assert list(model) == ["a", "b"] and len(model) == 2 and [m.name for m in model.children] == ["a", "b"]
    extra = Recorder(Integer("c"))
    model["c"] = extra
    assert model["c"] is extra and model.meta["c"] is extra.meta
    del model["a"]
    model.pop("b")
    assert list(model) == ["c"] and list(model.meta) == ["c"]
    assert list(meta) == ["a", "b"]
    # A key that differs from the model's name stays the key; diagnostics use the name.
    model["alias"] = Recorder(Integer("d"))
    assert "alias" in model and list(model.diagnostics()) == ["c", "d"]
    model.children = [Recorder(Integer("z"))]
    assert list(model) == ["z"] and list(model.meta) == ["c", "alias"]
    with pytest.raises(KeyError):
        model["nope"]
    assert model != _recorders(_table("z")) and model == model and len({model}) == 1


@pytest.mark.parametrize(
    "operation",
    [lambda m: m[1], lambda m: m.__delitem__(1), lambda m: m.__setitem__(1, m["a"]), lambda m: 1 in m],
    ids=["get", "delete", "set", "contains"],
)
def test_keys_must_be_str(operation):
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type \\(expected str, got int\\)"):
        operation(_recorders(_table("a")))


def test_builder_chooses_models_and_annotations(monkeypatch):
    meta = DataFrameMeta("t", children=[Integer("a"), String("b")], annotations=["b"])
    from_annotation = []
    monkeypatch.setattr(
        ModelBuilder, "_from_annotation", lambda self, m: from_annotation.append(m.name) or Histogram(m)
    )
    model = DataFrameModel(meta)
    assert from_annotation == ["b"] and [type(m).__name__ for m in model.children] == [
        "KernelDensityEstimate",
        "Histogram",
    ]
    empty = DataFrameModel(DataFrameMeta("empty"))
    assert (len(empty), empty.children, empty.diagnostics()) == (0, [], {})


def test_each_model_sees_the_conditions_and_the_columns_before_it():
    model = _recorders(_table("a", "b"))
    conditions = pd.DataFrame({"z": [7, 8, 9]}, index=[30, 10, 20])
    result = model.sample(conditions=conditions, associations=[])
    a, b = model["a"].calls[0], model["b"].calls[0]
    assert a[1] == b[1] == 3 and a[3] == b[3] == []
    pd.testing.assert_frame_equal(a[2], pd.DataFrame({"z": [7, 8, 9]}))
    pd.testing.assert_frame_equal(b[2], pd.DataFrame({"z": [7, 8, 9], "a": [100, 101, 102]}))
    pd.testing.assert_frame_equal(result, pd.DataFrame({"a": [100, 101, 102], "b": [100, 101, 102]}))
    assert conditions.index.tolist() == [30, 10, 20]
    # A given n is used as it is.
    model.sample(2, conditions=conditions)
    assert model["a"].calls[1][1] == 2


def test_sample_edge_cases():
    assert DataFrameModel(_table()).sample(4, conditions=pd.DataFrame({"z": range(4)})).index.equals(pd.RangeIndex(4))
    model = _recorders(_table("a"))
    with pytest.raises(ValueError, match="^One of 'n' or 'conditions' must not be None.$"):
        model.sample()
    for kwargs in ({"n": True}, {"n": np.int64(2)}, {"n": 2, "associations": (Association(["a"]),)}):
        with pytest.raises(TypeError, match="has incorrect type"):
            model.sample(**kwargs)
    assert model["a"].calls == []


def test_association_rules_are_checked_before_anything_is_sampled():
    meta = DataFrameMeta("t", children=[Integer("a"), FormattedString("code", pattern="x", nan_freq=0.0)])
    model = DataFrameModel(meta, models=[Recorder(meta["a"]), FormattedStringModel(meta["code"])])
    with pytest.raises(ValueError, match="generated as new"):
        model.sample(3, associations=[Association(associations=["a", "code"])])
    assert model["a"].calls == []
    assert model.check_associations([]) is None
    with pytest.raises(TypeError, match="Argument 'associations' has incorrect type"):
        model.check_associations(None)


def test_fit_and_update_run_inside_the_meta_unfold(monkeypatch):
    events = []

    @contextlib.contextmanager
    def unfold(self, df):
        events.append(("enter", df))
        try:
            yield df
        finally:
            events.append(("exit", df))

    monkeypatch.setattr(DataFrameMeta, "unfold", unfold)
    meta = _table("a", "b")
    meta.num_rows = 3
    model = _recorders(meta)
    df = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    assert model.fit(df) is model
    assert [e[0] for e in events] == ["enter", "exit"] and all(e[1] is df for e in events)
    assert [call[1] is df for m in model.children for call in m.calls] == [True, True]
    model.update_model(df)
    model.update_model(df)
    assert model.num_rows == 7 and model.meta.num_rows == 7 and meta.num_rows == 3

    def fail(df):
        raise RuntimeError("child failed")

    model["b"].fit = fail
    with pytest.raises(RuntimeError, match="child failed"):
        model.fit(df)
    assert events[-1] == ("exit", df)


def test_config_groups_models_by_type_in_order():
    model = _recorders(_table("a", "bb", "ccc"), kinds=["X", "Y", "X"])
    config = model.get_config()
    assert config == {
        "X": [{"name": "a", "setting": 1}, {"name": "ccc", "setting": 3}],
        "Y": [{"name": "bb", "setting": 2}],
    }
    assert list(config) == ["X", "Y"] and list(config["X"][0]) == ["name", "setting"]


def test_saved_form_round_trip(mixed_frame):
    df = mixed_frame[["amount", "colour"]]
    model = DataFrameModel(MetaExtractor.extract(df)).fit(df)
    d = model.to_dict()
    assert_plain_form(d)
    assert list(d) == ["class_name", "meta", "children"] and list(d["children"]) == ["amount", "colour"]
    rebuilt = DataFrameModel.from_dict(d)
    assert list(rebuilt) == ["amount", "colour"] and rebuilt.meta.to_dict() == model.meta.to_dict()
    model.set_seed(1)
    rebuilt.set_seed(1)
    pd.testing.assert_frame_equal(rebuilt.sample(200), model.sample(200))
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        DataFrameModel.from_dict(OrderedDict(d))


def test_plot_puts_each_model_in_a_titled_panel(mixed_frame):
    df = mixed_frame[["id", "amount", "colour"]]
    model = DataFrameModel(MetaExtractor.extract(df)).fit(df)
    fig = model.plot()
    assert tuple(fig.get_size_inches()) == (18, 8)
    assert [ax.get_title() for ax in fig.axes if ax.get_title()] == ["id", "amount", "colour"]
    assert DataFrameModel(_table()).plot() is not None
