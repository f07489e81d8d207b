"""Synthesize a table under one configuration document: the layer behind the ``synthesize`` command.

A configuration is a mapping of sections, each optional:

- "annotations": groups of columns that describe one person, bank account or company,
  generated together by the group's model ("person", "bank", "company": lists of
  groups, each with a "name", "labels" mapping roles to columns, and "locales" for
  persons and companies).
- "meta": column meta class name -> list of {"name": column}; a column listed under
  another class than the extractor chose is described by the listed class.
- "model": column model class name -> list of {"name": column, settings...}; a column
  listed under another model (or other settings) than the model builder chose is
  modelled as listed.
- "masking": the masking factory's configuration (technique key -> list of column
  configurations); the masks are applied to the table before anything is learned.
- "rules": "association" -> list of association rules ({"associations": [columns],
  "nan_associations": [columns], "allocated_memory": text}).
- "learn": "num_steps" (None: a learning manager ends the learning), "latent_size"
  and "batch_size" of the synthesizer.
- "synthesize": "num_rows" (None: as many rows as the table), "produce_nans" (default
  true) and "rebalance", which must be empty: rebalancing is not supported.
- "out_file": where the command writes its output (not used here).

``validate_config`` checks a document against the schema shipped with the package
(``api_schema.yaml``) and against the classes and techniques the package knows, and
reports every problem with its path in the document. ``synthesize`` checks the same,
checks that every column named exists, and only then masks, learns and synthesizes.
"""

from __future__ import annotations

import functools
import importlib.resources
import re
from collections.abc import Callable, Iterator
from typing import Any

import pandas as pd
import yamale

from fabrikon.config import VastmereConfig
from fabrikon.metadata import DataFrameMeta, MetaExtractor
from fabrikon.metadata.base import Affine, ColumnConversion, Meta, Nominal
from fabrikon.metadata.rules.association import Association
from fabrikon.metadata.value import (
    Annotation,
    Bank,
    BankLabels,
    Bool,
    Company,
    FormattedString,
    Person,
    PersonLabels,
    String,
)
from fabrikon.model import DiscreteModel, Model, ModelBuilder
from fabrikon.privacy.masking.calvorine import TECHNIQUES, MaskingFactory
from fabrikon.util.memory import MIN_BYTES_PER_VALUE, check_rows_fit
from fabrikon.util.typecheck import argument_type_error, argument_value_error, typechecked

__all__ = ["ConfigurationError", "SECTIONS", "validate_config", "synthesize"]

#: The top-level keys of a configuration, in the order the command lists them.
SECTIONS = ("out_file", "annotations", "meta", "model", "masking", "rules", "learn", "synthesize")

_SCHEMA_FILE = "api_schema.yaml"

# The column models the "model" section may choose (every model the builder picks for a
# column, and the categorical model the engine always learns), with the meta each needs:
# the models that say so themselves (``config_meta``).
_COLUMN_MODELS: dict[str, tuple[type[Model[Any]], type[Meta[Any]]]] = {
    name: (cls, meta_class)
    for name, cls in Model.get_registry().items()
    if (meta_class := cls.configurable_for()) is not None
}

_META_KINDS: dict[type[Meta[Any]], str] = {
    Nominal: "a categorical column",
    Affine: "numbers, dates or durations (Integer, Float, DateTime, TimeDelta ...)",
    FormattedString: "a FormattedString column",
    String: "a String column",
}

# Annotation kind -> (meta class, labels record or None when the labels go to ``params``).
_ANNOTATIONS: dict[str, tuple[type[Annotation], type | None]] = {
    "person": (Person, PersonLabels),
    "bank": (Bank, BankLabels),
    "company": (Company, None),
}


class ConfigurationError(ValueError):
    """A configuration that cannot be used; ``problems`` lists each problem, led by its path in the document."""

    @typechecked
    def __init__(self, problems: list[str]) -> None:
        self.problems = list(problems)
        count = len(self.problems)
        lines = "\n".join(f"  - {problem}" for problem in self.problems)
        super().__init__(f"Invalid configuration ({count} problem{'s' if count != 1 else ''}):\n{lines}")


# --- checking a document ------------------------------------------------------------------


@functools.lru_cache(maxsize=1)
def _schema() -> yamale.schema.Schema:
    text = importlib.resources.files("fabrikon").joinpath(_SCHEMA_FILE).read_text(encoding="utf-8")
    return yamale.make_schema(content=text)


# The schema library ends a problem of type with "is not a <type name>" whatever the name's first sound.
_NOT_A_TYPE = re.compile(r" is not a (?=(?:[aeiou]\w*)\.?$)")


def _schema_problem(error: str) -> str:
    """A problem found by the schema, as the other problems read: "path: problem", with "an" before a vowel."""
    return _NOT_A_TYPE.sub(" is not an ", error.replace(" : ", ": ", 1))


def _path(*parts: object) -> str:
    return ".".join(str(part) for part in parts)


def _entries(section: Any) -> Iterator[tuple[Any, int, dict]]:
    """(key, position, entry) of every mapping entry under the lists of a mapping section; other shapes are skipped."""
    if not isinstance(section, dict):
        return
    for key, entries in section.items():
        if isinstance(entries, list):
            for position, entry in enumerate(entries):
                if isinstance(entry, dict):
                    yield key, position, entry


def _column_meta_classes() -> dict[str, type[Meta[Any]]]:
    return {
        name: cls
        for name, cls in Meta.get_registry().items()
        if issubclass(cls, Nominal) and not issubclass(cls, Annotation)
    }


def _mask_class(technique: str) -> type | None:
    for key, mask_class in TECHNIQUES:
        if technique.startswith(key):
            return mask_class
    return None


def _build_annotation(kind: str, entry: dict) -> Annotation:
    """The annotation meta of one group of the "annotations" section (unextracted, without children)."""
    meta_class, labels_class = _ANNOTATIONS[kind]
    labels = dict(entry.get("labels") or {})
    locales = entry.get("locales")
    if meta_class is Person:
        return Person(entry["name"], labels=PersonLabels(**labels), locales=locales)
    if meta_class is Bank:
        return Bank(entry["name"], labels=BankLabels(**labels))
    return Company(entry["name"], params=labels, locales=locales)


def _annotations(config: dict) -> Iterator[tuple[str, Annotation]]:
    """(path, annotation) of every group of a checked configuration."""
    section = config.get("annotations") or {}
    for kind in _ANNOTATIONS:
        for position, entry in enumerate(section.get(kind) or []):
            yield _path("annotations", kind, position), _build_annotation(kind, entry)


def _first_use(seen: dict[str, str], column: Any, path: str) -> str | None:
    """Record that ``path`` names ``column``; the path that named it first, if another did."""
    if not isinstance(column, str):
        return None
    first = seen.setdefault(column, path)
    return None if first == path else first


def _unknown_classes(section: Any, part: str, known: Any, what: str) -> list[str]:
    """One problem per class name of a dict section that is not among ``known`` (``what`` names their kind)."""
    if not isinstance(section, dict):
        return []
    return [
        f"{_path(part, class_name)}: unknown {what} {class_name!r}; known: {', '.join(sorted(known))}"
        for class_name in section
        if class_name not in known
    ]


def _column_entries(section: Any, part: str, problems: list[str]) -> Iterator[tuple[Any, str, Any]]:
    """The (class name, path, entry) of every entry of a section; a column listed again adds a problem."""
    seen: dict[str, str] = {}
    for class_name, position, entry in _entries(section):
        path = _path(part, class_name, position)
        first = _first_use(seen, entry.get("name"), path)
        if first is not None:
            problems.append(f"{path}.name: column {entry['name']!r} is already listed at {first}")
        yield class_name, path, entry


def _meta_problems(section: Any) -> list[str]:
    problems = _unknown_classes(section, "meta", _column_meta_classes(), "column meta class")
    for _ in _column_entries(section, "meta", problems):
        pass  # walking the entries records the columns listed again
    return problems


def _model_problems(section: Any) -> list[str]:
    problems = _unknown_classes(section, "model", _COLUMN_MODELS, "column model")
    for class_name, path, entry in _column_entries(section, "model", problems):
        if class_name not in _COLUMN_MODELS:
            continue
        settings = _COLUMN_MODELS[class_name][0]._saved_settings
        for key in entry:
            if key != "name" and key not in settings:
                allowed = ", ".join(settings) if settings else "none"
                problems.append(f"{path}.{key}: not a setting of {class_name} (its settings: {allowed})")
    return problems


def _masking_problems(section: Any) -> list[str]:
    problems: list[str] = []
    known = ", ".join(key for key, _ in TECHNIQUES)
    if isinstance(section, dict):
        for technique in section:
            if isinstance(technique, str) and _mask_class(technique) is None:
                problems.append(
                    f"{_path('masking', technique)}: unknown masking technique {technique!r}; "
                    f"a key must start with one of: {known}"
                )
    for technique, position, entry in _entries(section):
        mask_class = _mask_class(technique) if isinstance(technique, str) else None
        if mask_class is None or not isinstance(entry.get("name"), str):
            continue
        try:
            mask_class.from_dict(dict(entry))
        except (TypeError, ValueError, KeyError) as exc:
            problems.append(f"{_path('masking', technique, position)}: {exc}")
    return problems


def _annotation_problems(section: Any) -> list[str]:
    problems: list[str] = []
    if not isinstance(section, dict):
        return problems
    names: dict[str, str] = {}
    columns: dict[str, str] = {}
    for kind in _ANNOTATIONS:
        entries = section.get(kind)
        if not isinstance(entries, list):
            continue
        for position, entry in enumerate(entries):
            path = _path("annotations", kind, position)
            if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
                continue
            if not isinstance(entry.get("labels"), dict):
                continue
            try:
                annotation = _build_annotation(kind, entry)
            except (TypeError, ValueError) as exc:
                problems.append(f"{path}: {exc}")
                continue
            first = _first_use(names, annotation.name, path)
            if first is not None:
                problems.append(f"{path}.name: the name {annotation.name!r} is already used at {first}")
            if not annotation.column_keys:
                problems.append(f"{path}.labels: the group names no column")
            for label, column in annotation.params.items():
                first = _first_use(columns, column, f"{path}.labels.{label}")
                if first is not None:
                    problems.append(f"{path}.labels.{label}: column {column!r} already belongs to {first}")
    return problems


def _rule_problems(section: Any) -> list[str]:
    problems: list[str] = []
    if not isinstance(section, dict) or not isinstance(section.get("association"), list):
        return problems
    seen: dict[str, str] = {}
    for position, entry in enumerate(section["association"]):
        path = _path("rules", "association", position)
        if not isinstance(entry, dict):
            continue
        try:
            Association(
                associations=entry.get("associations"),
                nan_associations=entry.get("nan_associations"),
                allocated_memory=entry.get("allocated_memory"),
            )
        except (TypeError, ValueError) as exc:
            problems.append(f"{path}: {exc}")
            continue
        for key in ("associations", "nan_associations"):
            for index, column in enumerate(entry.get(key) or []):
                first = _first_use(seen, column, _path(path, key, index))
                if first is not None:
                    problems.append(
                        f"{_path(path, key, index)}: column {column!r} is already bound by {first}; "
                        "a column can take part in one rule only"
                    )
    return problems


def _rebalance_problems(section: Any) -> list[str]:
    if isinstance(section, dict) and isinstance(section.get("rebalance"), list) and section["rebalance"]:
        return [
            "synthesize.rebalance: rebalancing is not supported; leave the list empty or remove the key "
            "(given %.200r)" % (section["rebalance"],)
        ]
    return []


# Masking techniques that write text into their column, whatever it held: hashes, patterns,
# redacted text, the empty text, interval labels.
_TEXT_MASKS = ("kestralin", "hashing", "nan", "redaction", "rounding")


def _masked_text_problems(config: dict) -> list[str]:
    """Meta and model entries that read numbers, dates or truth values from a column a mask turns into text."""
    masked: dict[str, str] = {}
    for technique, position, entry in _entries(config.get("masking")):
        column = entry.get("name")
        if isinstance(technique, str) and technique.startswith(_TEXT_MASKS) and isinstance(column, str):
            masked.setdefault(column, _path("masking", technique, position))
    problems: list[str] = []
    known = _column_meta_classes()
    for class_name, position, entry in _entries(config.get("meta")):
        meta_class = known.get(class_name)
        column = entry.get("name")
        if column in masked and meta_class is not None and issubclass(meta_class, ColumnConversion | Bool):
            problems.append(
                f"{_path('meta', class_name, position)}: column {column!r} is masked at {masked[column]}, which "
                f"writes text into it, so it cannot be read as {class_name}; describe it as String or leave it out "
                'of the "meta" section'
            )
    for class_name, position, entry in _entries(config.get("model")):
        column = entry.get("name")
        if column in masked and class_name in _COLUMN_MODELS and _COLUMN_MODELS[class_name][1] is Affine:
            problems.append(
                f"{_path('model', class_name, position)}: column {column!r} is masked at {masked[column]}, which "
                f"writes text into it, so {class_name} cannot model it; model it as Histogram or leave it out of "
                'the "model" section'
            )
    return problems


def _config_problems(config: Any) -> list[str]:
    """Every problem of a configuration document, each led by its path."""
    if not isinstance(config, dict):
        return [
            "(document): the configuration must be a mapping of sections "
            f"({', '.join(SECTIONS)}), given {type(config).__name__}"
        ]
    result = _schema().validate(config, "configuration", True)
    problems = [_schema_problem(error) for error in result.errors]
    problems += _annotation_problems(config.get("annotations"))
    problems += _meta_problems(config.get("meta"))
    problems += _model_problems(config.get("model"))
    problems += _masking_problems(config.get("masking"))
    problems += _rule_problems(config.get("rules"))
    problems += _rebalance_problems(config.get("synthesize"))
    if not problems:
        problems += _masked_text_problems(config)
    return problems


def validate_config(config: Any) -> None:
    """Check a configuration document (as parsed from YAML) before anything is done with it.

    Args:
        config: The parsed document: a dict of the sections described in this module.

    Raises:
        ConfigurationError: the document is not a mapping, breaks the schema (unknown
            keys, wrong types, counts below 1), names an unknown meta class, column
            model, model setting or masking technique, holds a mask, annotation or
            rule that cannot be built, lists a column twice where once is allowed, or
            asks for rebalancing. Every problem is listed with its path.
    """
    problems = _config_problems(config)
    if problems:
        raise ConfigurationError(problems)


# --- checking against the table -----------------------------------------------------------


def _table_problems(df: pd.DataFrame, config: dict) -> list[str]:
    """Columns named by the configuration that the table lacks or that cannot stand where they are named.

    These are: missing columns, annotations that would replace a column, and nan associations
    over a column of an annotation group.
    """
    columns = set(df.columns)
    problems: list[str] = []
    group_of: dict[str, str] = {}

    def check(path: str, column: Any) -> None:
        if column not in columns:
            problems.append(f"{path}: no column {column!r} in the table")

    for path, annotation in _annotations(config):
        for label, column in annotation.params.items():
            check(f"{path}.labels.{label}", column)
            group_of.setdefault(column, annotation.name)
        if annotation.name in columns and annotation.name not in annotation.column_keys:
            problems.append(
                f"{path}.name: {annotation.name!r} is a column of the table outside the group; "
                "give the group another name"
            )
    for section in ("meta", "model", "masking"):
        for key, position, entry in _entries(config.get(section)):
            check(_path(section, key, position, "name"), entry["name"])
    for position, entry in enumerate((config.get("rules") or {}).get("association") or []):
        for key in ("associations", "nan_associations"):
            for index, column in enumerate(entry.get(key) or []):
                check(_path("rules", "association", position, key, index), column)
        for index, column in enumerate(entry.get("nan_associations") or []):
            if column in group_of:
                problems.append(
                    f"{_path('rules', 'association', position, 'nan_associations', index)}: column {column!r} "
                    f"belongs to the annotation {group_of[column]!r}, which generates it; nan_associations binds "
                    "only the missing values of columns outside annotation groups"
                )
    return problems


# --- building -----------------------------------------------------------------------------


def _mask(df: pd.DataFrame, masking: dict) -> pd.DataFrame:
    """The table with the configured masks applied (a new frame), or the table itself without masking."""
    if not masking:
        return df
    transformer = MaskingFactory().create_masks(df, masking)
    transformer.fit(df)
    return transformer.transform(df)


def _table_meta(df: pd.DataFrame, config: dict) -> DataFrameMeta:
    """The extracted table meta with the meta overrides, annotations and association rules applied."""
    df_meta = MetaExtractor.extract(df)
    changed = False
    for class_name, position, entry in _entries(config.get("meta")):
        column = entry["name"]
        meta_class = _column_meta_classes()[class_name]
        if type(df_meta[column]) is meta_class:
            continue
        path = _path("meta", class_name, position)
        try:
            meta = meta_class(name=column)
            meta.extract(df)
        except Exception as exc:
            raise ConfigurationError([f"{path}: column {column!r} cannot be described as {class_name}: {exc}"]) from exc
        # A meta that cannot read a value takes it for missing; that would silently empty the column.
        missing = int(df[column].isna().sum())
        unread = round((meta.nan_freq or 0.0) * len(df)) - missing
        if unread > 0:
            present = len(df) - missing
            raise ConfigurationError([f"{path}: {unread} of the {present} values of {column!r} are no {class_name}"])
        df_meta[column] = meta
        changed = True
    annotations = [annotation for _, annotation in _annotations(config)]
    for annotation in annotations:
        annotation.children = [df_meta[column] for column in annotation.column_keys]
        df_meta.annotate(annotation)
    rules = (config.get("rules") or {}).get("association") or []
    df_meta.associations = [
        Association(
            associations=list(rule["associations"]),
            nan_associations=rule.get("nan_associations"),
            allocated_memory=rule.get("allocated_memory"),
        )
        for rule in rules
    ]
    if changed or annotations or rules:
        df_meta.extract(df)
    return df_meta


def _synthesizer_config(learn: dict) -> VastmereConfig:
    settings = {key: learn[key] for key in ("latent_size", "batch_size") if learn.get(key) is not None}
    return VastmereConfig(**settings)


def _model_overrides(df_meta: DataFrameMeta, config: dict, builder: ModelBuilder) -> list[Model[Any]]:
    """The column models the "model" section asks for where they differ from the builder's choice."""
    group_of = {
        column: df_meta[name] for name in df_meta.annotations for column in getattr(df_meta[name], "column_keys", [])
    }
    overrides: list[Model[Any]] = []
    for class_name, position, entry in _entries(config.get("model")):
        path = _path("model", class_name, position)
        column = entry["name"]
        settings = {key: value for key, value in entry.items() if key != "name"}
        model_class, meta_class = _COLUMN_MODELS[class_name]
        group = group_of.get(column)
        meta = group[column] if group is not None else df_meta[column]
        chosen = builder(meta)
        chosen_settings = chosen.get_config()
        if type(chosen) is model_class and all(chosen_settings.get(key) == value for key, value in settings.items()):
            continue
        if group is not None:
            raise ConfigurationError(
                [
                    f"{path}: column {column!r} belongs to the annotation {group.name!r}, which generates it; "
                    "its model cannot be changed"
                ]
            )
        if not isinstance(meta, meta_class):
            raise ConfigurationError(
                [
                    f"{path}: column {column!r} is described as {type(meta).__name__}, which {class_name} cannot "
                    f'model; it needs {_META_KINDS[meta_class]} (the "meta" section can change the description)'
                ]
            )
        try:
            overrides.append(model_class(meta=meta, **settings))
        except Exception as exc:
            raise ConfigurationError([f"{path}: column {column!r} cannot be modelled by {class_name}: {exc}"]) from exc
    return overrides


def _rule_model_problems(synthesizer: Any, config: dict, rules: list[Association]) -> list[str]:
    """Columns of association rules that the synthesizer cannot bind as the rules ask.

    These are: associated columns modelled as other than categorical, and nan associations over
    columns whose missing values the synthesizer does not learn. ``rules`` are the extracted
    rules of the configuration's entries, in their order.
    """
    problems: list[str] = []
    entries = (config.get("rules") or {}).get("association") or []
    for position, (entry, rule) in enumerate(zip(entries, rules, strict=True)):
        for index, column in enumerate(entry.get("associations") or []):
            model = synthesizer._model_of_column(column)
            if model is not None and not isinstance(model, DiscreteModel):
                problems.append(
                    f"{_path('rules', 'association', position, 'associations', index)}: column {column!r} is "
                    f"modelled as continuous ({type(model).__name__}), and a rule binds categories; add "
                    f'"Histogram: [{{name: {column}}}]" to the "model" section, or leave it out of the rule'
                )
        for index, column in enumerate(entry.get("nan_associations") or []):
            # Extracting the rule dropped the columns without missing values: nothing to bind there.
            problem = synthesizer._nan_association_problem(column) if column in rule.nan_associations else None
            if problem is None:
                continue
            if synthesizer._learnable_by_override(column):
                problem += f' Or add "DeepCategorical: [{{name: {column}}}]" to the "model" section.'
            problems.append(f"{_path('rules', 'association', position, 'nan_associations', index)}: the rule {problem}")
    return problems


def _print_progress(percent: int) -> None:
    print(f"\rSynthesizing {percent:3d}%", end="\n" if percent >= 100 else "", flush=True)


@typechecked
def synthesize(df: pd.DataFrame, params: dict, verbosity: int = 1) -> pd.DataFrame:
    """Learn the table ``df`` under the configuration ``params`` and return synthetic rows.

    Everything is checked before anything is learned: the configuration (as
    ``validate_config`` does) and every column it names. Then the masks of "masking"
    are applied to a copy of the table, its meta is extracted with the "meta"
    overrides, the "annotations" and the "rules", the synthesizer is built with the
    "model" overrides and the "learn" settings, learns, and synthesizes.

    Args:
        df: The table; it is not changed.
        params: The configuration (the command passes its merged parameters; an
            "out_file" may be a path object).
        verbosity: 0 for silence; 1 or more prints the progress of learning and
            synthesis to standard output.

    Returns:
        A new frame of "num_rows" rows (as many as ``df`` when None) with the table's columns.

    Raises:
        TypeError: ``df`` is not a data frame, ``params`` not a dict or ``verbosity`` not an int.
        ConfigurationError: the configuration has problems (all are listed), or an override
            cannot be applied to its column.
        ValueError: ``df`` holds no rows, or "num_rows" rows of its size cannot fit in the
            memory available (checked before anything is learned).
        Errors of masking, learning and synthesis.
    """
    if not isinstance(df, pd.DataFrame):
        raise argument_type_error("df", "DataFrame", df)
    config = dict(params)
    if config.get("out_file") is not None:
        config["out_file"] = str(config["out_file"])
    problems = _config_problems(config)
    if not problems:
        problems = _table_problems(df, config)
    if problems:
        raise ConfigurationError(problems)
    if len(df) == 0:
        raise argument_value_error("df", "hold at least one row to learn from", df, shown="0 rows")

    learn = config.get("learn") or {}
    synth_section = config.get("synthesize") or {}
    num_rows = synth_section.get("num_rows")
    num_rows = len(df) if num_rows is None else num_rows
    produce_nans = synth_section.get("produce_nans")
    produce_nans = True if produce_nans is None else produce_nans
    # The input's own footprint per row is a fair estimate of the output's; refuse before learning.
    per_row = float(df.memory_usage(index=False, deep=True).sum()) / len(df)
    check_rows_fit(num_rows, max(per_row, MIN_BYTES_PER_VALUE * max(1, df.shape[1])))

    df_train = _mask(df, config.get("masking") or {})
    df_meta = _table_meta(df_train, config)
    synth_config = _synthesizer_config(learn)
    overrides = _model_overrides(df_meta, config, ModelBuilder(config=synth_config.model_builder_config))

    from fabrikon.complex.vastmere import VastmereSynthesizer

    # The synthesizer would refuse the first rule it cannot apply; built without the rules, it
    # lets every such problem be reported below with its path in the document.
    rules, df_meta.associations = df_meta.associations, []
    try:
        synthesizer = VastmereSynthesizer(df_meta, config=synth_config, type_overrides=overrides or None)
    finally:
        df_meta.associations = rules
    problems = _rule_model_problems(synthesizer, config, rules)
    if problems:
        raise ConfigurationError(problems)
    synthesizer.learn(df_train, num_iterations=learn.get("num_steps"), verbose=verbosity)
    progress: Callable[[int], None] | None = _print_progress if verbosity > 0 else None
    return synthesizer.synthesize(num_rows=num_rows, produce_nans=produce_nans, progress_callback=progress)
