"""The saved form of the single-table synthesizer: its parts as plain values, and the synthesizer rebuilt from them.

``saved_parts`` turns every part of a ``VastmereSynthesizer`` (configuration, table
meta, the three table models, the transformer, the dtype steps of the categorical
columns sampled directly, the names of the columns generated after their (nearly)
all-distinct training values with the counts of the values that repeat and the share
present, the enumerated columns given their sequence in the first one's row order, the
engine) into its plain saved form;
``restore`` fills a bare synthesizer from a model dict. The three table models of a
loaded synthesizer share their column models, as in a built one: the whole-table model
is rebuilt first, and both sides and the type overrides take its models (and the
hidden models inside them) by name. Every part is rebuilt through the registry of its
family, so a model file runs no code of its own.
"""

from __future__ import annotations

import dataclasses
from typing import Any

from fabrikon.common.generative.vastmere import VastmereEngine
from fabrikon.config import VastmereConfig
from fabrikon.metadata import DataFrameMeta
from fabrikon.model import DataFrameModel, Model
from fabrikon.model.distinct import TrainingValues
from fabrikon.model.models.histogram import Histogram
from fabrikon.transformer import DataFrameTransformer
from fabrikon.transformer.base import Transformer
from fabrikon.transformer.child.dtype import DTypeTransformer
from fabrikon.util.typecheck import check_type

__all__ = ["distinct_categories", "saved_parts", "restore"]


def saved_parts(synth: Any) -> dict[str, Any]:
    """The parts of ``synth`` (a ``VastmereSynthesizer``) under their keys of the model dict, as plain values."""
    return {
        "config": dataclasses.asdict(synth.config),
        "type_overrides": None if synth.type_overrides is None else [m.to_dict() for m in synth.type_overrides],
        "solvenny": synth._solvenny,
        "privacy_config": synth._privacy_config,
        "epsilon": synth.epsilon,
        "df_meta": synth.df_meta.to_dict(),
        "df_model": synth._df_model.to_dict(),
        "df_model_shallow": synth._df_model_shallow.to_dict(),
        "df_model_deep": synth._df_model_deep.to_dict(),
        "df_transformer": synth._df_transformer.to_dict(),
        "shallow_dtypes": {name: t.to_dict() for name, t in synth._shallow_dtypes.items()},
        "distinct_columns": list(synth._distinct),
        "distinct_counts": {
            name: {"repeats": values.repeats, "present_share": values.present_share}
            for name, values in synth._distinct.items()
        },
        "enumerations_in_row_order": list(synth._enumerations_in_row_order),
        "engine": synth._engine.to_dict(),
    }


def restore(synth: Any, variables: dict) -> None:
    """Fill the bare synthesizer ``synth`` (its base set up, nothing else) with the parts saved in ``variables``.

    The optimizer is left to the caller; the loss record, steps per epoch and training
    rows start empty, as after construction.

    Raises:
        KeyError: "df_meta", "df_model", "df_model_shallow", "df_model_deep", "df_transformer"
            or "engine" is missing.
        TypeError: "config" is not a dict.
    """
    config_dict = variables.get("config", {})
    check_type(config_dict, "config", dict)
    synth.config = VastmereConfig(**config_dict)
    synth.df_meta = DataFrameMeta.from_dict(variables["df_meta"])
    synth._solvenny = bool(variables.get("solvenny", False))
    synth._privacy_config = variables.get("privacy_config")
    synth._df_model = DataFrameModel.from_dict(variables["df_model"])
    models = _models_by_name(synth._df_model)
    synth._df_model_shallow = _shared_side(variables["df_model_shallow"], models)
    synth._df_model_deep = _shared_side(variables["df_model_deep"], models)
    synth.type_overrides = _overrides_from_dicts(variables.get("type_overrides"), models)
    synth._df_transformer = DataFrameTransformer.from_dict(variables["df_transformer"])
    # As in a built synthesizer, the transformer works over the deep side's meta.
    synth._df_transformer.meta = synth._df_model_deep.meta
    synth._shallow_dtypes = _shallow_dtypes_from_dict(variables.get("shallow_dtypes"))
    synth._distinct = _distinct_from_names(
        variables.get("distinct_columns"), variables.get("distinct_counts"), synth._df_model
    )
    synth._enumerations_in_row_order = _names_from_list(variables.get("enumerations_in_row_order"))
    synth._engine = VastmereEngine.from_dict(variables["engine"])
    synth._engine.epsilon = variables.get("epsilon")
    synth._set_variables(variables)
    synth._losses = {}
    synth._steps_per_epoch = None
    synth._training_rows = None


def _shallow_dtypes_from_dict(saved: Any) -> dict[str, DTypeTransformer]:
    """The dtype steps of the shallow categorical columns; none in a form saved before they were kept."""
    if saved is None:
        return {}
    check_type(saved, "shallow_dtypes", dict)
    steps = {}
    for name, entry in saved.items():
        check_type(entry, "shallow_dtypes entry", dict)
        step = Transformer.from_dict(entry)
        if not isinstance(step, DTypeTransformer):
            raise TypeError(
                "Expected the shallow_dtypes entry of column %.200r to be a DTypeTransformer, got %.200s"
                % (name, type(step).__name__)
            )
        steps[name] = step
    return steps


def _names_from_list(saved: Any) -> list[str]:
    """The enumerated columns placed in the first one's row order; none in a form saved before they were learned.

    Such a form has no enumerated column on its deep side either, so its rows are drawn as then.
    """
    if saved is None:
        return []
    check_type(saved, "enumerations_in_row_order", list)
    return [str(name) for name in saved]


def distinct_categories(model: Histogram[Any]) -> list[Any]:
    """The categories that ``model`` learned to draw (a share above 0), in its order; none while unfitted."""
    probabilities = model.get_weights()["probabilities"] or {}
    assert isinstance(probabilities, dict)
    return [value for value, share in probabilities.items() if share > 0]


def _distinct_from_names(saved: Any, counts: Any, df_model: DataFrameModel) -> dict[str, TrainingValues]:
    """The columns generated after their (nearly) all-distinct training values, which their histograms hold.

    ``counts`` holds, by column, how often the values that repeat occurred ("repeats") and
    the share of values present ("present_share"). None in a form saved before such columns
    were kept: its columns are drawn as they were then, after every category of their
    histograms, each once. ``saved`` is None in a form saved before any such column was kept.
    """
    if saved is None:
        return {}
    check_type(saved, "distinct_columns", list)
    if counts is not None:
        check_type(counts, "distinct_counts", dict)
    found = {}
    for name in saved:
        model = df_model[name] if name in df_model else None
        if not isinstance(model, Histogram):
            raise TypeError(
                "Expected the column %.200r of distinct_columns to be modelled by a Histogram, got %.200s"
                % (name, type(model).__name__)
            )
        if counts is None:
            probabilities = model.get_weights()["probabilities"]
            found[name] = TrainingValues(name, list(probabilities or {}))
            continue
        entry = counts.get(name)
        check_type(entry, "distinct_counts entry", dict)
        repeats = entry.get("repeats")
        check_type(repeats, "distinct_counts repeats", dict)
        found[name] = TrainingValues.from_counts(
            name, distinct_categories(model), repeats, float(entry.get("present_share", 1.0))
        )
    return found


def _models_by_name(df_model: DataFrameModel) -> dict[str, Model[Any]]:
    """The table's column models by name, then the hidden models inside them by theirs."""
    models: dict[str, Model[Any]] = dict(df_model.items())
    for model in list(models.values()):
        for hidden in model.hidden_models():
            if hidden.name not in models:
                models[hidden.name] = hidden
    return models


def _shared_side(saved: Any, models: dict[str, Model[Any]]) -> DataFrameModel:
    """A side rebuilt over the given models (the saved one for a name they lack or of another class)."""
    check_type(saved, "df_model side", dict)
    meta_dict = saved["meta"]
    children = saved["children"]
    check_type(meta_dict, "meta", dict)
    check_type(children, "children", dict)
    side = DataFrameModel(DataFrameMeta(name=meta_dict["name"]))
    for name, child in children.items():
        model = models.get(name)
        if model is None or type(model).__name__ != child.get("class_name"):
            model = Model.from_dict_with_class_name(child)
        side[name] = model
    side.meta.annotations = [name for name in meta_dict.get("annotations") or [] if name in side]
    return side


def _overrides_from_dicts(saved: Any, models: dict[str, Model[Any]]) -> list[Model[Any]] | None:
    """The type overrides, each the table's own model of its column when the class matches."""
    if saved is None:
        return None
    check_type(saved, "type_overrides", list)
    overrides = []
    for entry in saved:
        if isinstance(entry, Model):
            overrides.append(entry)
            continue
        check_type(entry, "type_overrides entry", dict)
        model = models.get(entry.get("meta", {}).get("name"))
        if model is None or type(model).__name__ != entry.get("class_name"):
            model = Model.from_dict_with_class_name(entry)
        overrides.append(model)
    return overrides
