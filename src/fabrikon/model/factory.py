"""Choosing column models: ``ModelBuilder`` picks the model of one column meta, ``ModelFactory`` those of a table.

The builder applies the first matching rule to a column meta:

1. Annotation metas (a person, a bank account, a company, an address) get the model
   registered for their meta class with ``register_annotation_model``; the
   fake-identity model modules register theirs when imported. An annotation without
   a registered model is refused.
2. ``FormattedString`` (text of one fixed format) gets a ``FormattedStringModel``,
   which generates new texts matching the meta's pattern.
3. ``String`` whose values are identifiers gets a ``SequentialFormattedString``: every
   value distinct, none missing, at least two, and all of the form prefix + number +
   suffix with one common prefix and suffix (the number being the last run of digits;
   its width becomes the zero-padding length when all numbers have the same width).
   Any other ``String`` gets a ``Histogram``.
4. Booleans (``Bool``, ``IntegerBool``) get a ``Histogram``.
5. ``Affine`` metas (whole and floating-point numbers, date-times, durations):

   - a date axis of one row per month, quarter or year (every value distinct, none
     missing, at least two, and consecutive points of the coarsest calendar grid that
     ``calendar_grid`` finds for them, when that grid steps in months: year starts,
     quarter starts, month starts or month ends) gets an ``Enumeration`` along that grid;
   - an evenly spaced identifier or time axis (every value distinct, none missing, at
     least two, one single difference between neighbours) gets an ``Enumeration``;
   - either of them, of whole numbers or dates, but for a few gaps also does: the
     sorted values step by their smallest difference, or to the next grid point, but
     for at most ``FEW`` of the steps (rounded down, so none among 100 values or
     fewer). The gaps are not kept: the enumeration steps on without them, from the
     smallest value;
   - a column with fewer distinct values than ``ModelBuilderConfig.min_num_unique``
     gets a ``Histogram`` (it is categorical in all but name);
   - a whole-number (``Integer``) column of classes gets a ``Histogram``: one with no
     more distinct values than the square root of its number of values, and either at
     most ``ModelBuilderConfig.max_num_classes`` of them (a label such as a digit) or
     values that fill at most ``ModelBuilderConfig.max_code_density`` of the whole
     numbers of their range (codes); ages, counts and other amounts that spread over
     more values stay continuous;
   - every other one, and one whose meta was not extracted yet, gets a
     ``KernelDensityEstimate``.
6. Any other categorical (``Nominal``) meta gets a ``Histogram``.

So continuous models are enumerations and kernel densities; discrete models are
histograms, formatted strings, sequential identifiers and the identity models. The
single-table synthesizer samples enumerations, formatted strings, identity models and
histograms of many categories directly, and learns the rest; an enumerated column it
learns too, through the enumeration's kernel density (``Enumeration.density``), to put
the generated rows in order along the axis.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Sequence
from typing import Any, ClassVar

import numpy as np
import pandas as pd

from fabrikon.config.models import ModelBuilderConfig
from fabrikon.metadata import Affine, DataFrameMeta, Meta, MetaNotExtractedError, Nominal
from fabrikon.metadata.value import Bool, FormattedString, Integer, IntegerBool, String
from fabrikon.metadata.value.annotations import Annotation
from fabrikon.model.base import Model
from fabrikon.model.models.enumeration import Enumeration
from fabrikon.model.models.histogram import Histogram
from fabrikon.model.models.kde import KernelDensityEstimate
from fabrikon.model.models.string import FormattedStringModel, SequentialFormattedString
from fabrikon.model.pennigrove import DataFrameModel
from fabrikon.util.calendar_grid import MONTHLY_GRIDS, calendar_grid, grid_months
from fabrikon.util.shares import few_of
from fabrikon.util.typecheck import typechecked

__all__ = [
    "ModelBuilder",
    "ModelBuilderConfig",
    "ModelFactory",
    "annotation_groups",
    "generated_column",
    "generated_override",
    "register_annotation_model",
]

_IDENTIFIER = re.compile(r"(?P<prefix>.*?)(?P<number>\d+)(?P<suffix>\D*)", re.DOTALL)


def register_annotation_model(meta_class: type[Meta[Any]], build: Callable[[Any], Model[Any]]) -> None:
    """Make ``build`` (a model class or any callable taking the meta) the model of annotations of ``meta_class``.

    Subclasses of ``meta_class`` get it too unless they have a model of their own. A
    later registration for the same class replaces the earlier one.

    Raises:
        TypeError: ``meta_class`` is not a meta class or ``build`` is not callable.
    """
    if not (isinstance(meta_class, type) and issubclass(meta_class, Meta)):
        raise TypeError("Expected a meta class for 'meta_class', got %.200r" % (meta_class,))
    if not callable(build):
        raise TypeError("Expected a callable for 'build', got %.200s" % type(build).__name__)
    ModelBuilder._annotation_models[meta_class] = build


def annotation_groups(df_meta: DataFrameMeta) -> dict[str, str]:
    """Column -> the name of the annotation of ``df_meta`` (a person, a bank account ...) that groups it.

    Such a column has no model of its own: its annotation's model generates it.
    """
    groups: dict[str, str] = {}
    for name in df_meta.annotations:
        annotation = df_meta[name]
        columns = [child.name for child in annotation.children] or list(getattr(annotation, "column_keys", []))
        for column in columns:
            groups.setdefault(column, name)
    return groups


@typechecked
def generated_column(column: str, annotation: str, table: str | None = None) -> str:
    """The words of every message about a column that an annotation generates.

    "column 'first_name' belongs to the annotation 'person', which generates it", with
    " of <table>" after the column's name when ``table`` is given.
    """
    of = "" if table is None else f" of {table}"
    return f"column {column!r}{of} belongs to the annotation {annotation!r}, which generates it"


@typechecked
def generated_override(position: int, model: Any, annotation: str, table: str | None = None) -> str:
    """The problem of the type override at ``position`` of ``type_overrides``, whose column ``annotation`` generates."""
    return (
        f"type_overrides[{position}] ({type(model).__name__}): {generated_column(model.name, annotation, table)}; "
        "its model cannot be changed; leave it out of type_overrides"
    )


def _code_density(values: Sequence[Any]) -> float:
    """The share of the whole numbers on the values' common step, from the smallest to the largest, that they take."""
    ordered = sorted(int(value) for value in values)
    step = math.gcd(*(b - a for a, b in zip(ordered, ordered[1:])))
    return len(ordered) / ((ordered[-1] - ordered[0]) // step + 1) if step else 1.0


def _all_distinct_and_present(meta: Nominal) -> bool:
    """Whether the column held no missing value and every value once (at least two values)."""
    num_rows = meta.num_rows
    return meta.nan_freq == 0 and num_rows is not None and num_rows >= 2 and len(meta.categories) == num_rows


def _consecutive_monthly_grid(meta: Affine[Any]) -> str | None:
    """The grid that steps in months whose consecutive points a date column's values are, or None.

    The grid is the coarsest one the values all lie on; the values are all distinct, none
    missing and at least two.
    """
    if meta.dtype != "datetime64[ns]" or not _all_distinct_and_present(meta):
        return None
    dates = np.sort(np.asarray(meta.categories, dtype="datetime64[ns]"))
    grid = calendar_grid(pd.Series(dates))
    if grid not in MONTHLY_GRIDS:
        return None
    steps = np.diff(grid_months(dates, grid))
    return grid if _but_a_few(steps != MONTHLY_GRIDS[grid]) else None


def _but_a_few(gaps: np.ndarray) -> bool:
    """Whether at most a few (``FEW``, rounded down) of the steps between sorted values are ``gaps``."""
    return int(np.count_nonzero(gaps)) <= few_of(len(gaps))


def _enumerated_axis(meta: Affine[Any]) -> bool:
    """Whether a column is an id or a time axis to enumerate from its smallest value by its smallest difference.

    Every value distinct, none missing, at least two, and one single difference between
    neighbours; for whole numbers and dates, that difference but for a few gaps.
    """
    if not _all_distinct_and_present(meta):
        return False
    if not (isinstance(meta, Integer) or meta.dtype == "datetime64[ns]"):
        return len(meta.unit_meta.categories) == 1
    steps = np.diff(np.sort(np.asarray(meta.categories, dtype=meta.dtype)))
    return _but_a_few(steps != steps.min())


class ModelBuilder:
    """Chooses the column model of a column meta by the rules of this module.

    Args:
        config: The builder's settings; None for the defaults.
    """

    _annotation_models: ClassVar[dict[type[Meta[Any]], Callable[[Any], Model[Any]]]] = {}

    def __init__(self, config: ModelBuilderConfig | None = None) -> None:
        self.config = config if config is not None else ModelBuilderConfig()

    def __call__(self, meta: Meta[Any]) -> Model[Any]:
        """The model of the column described by ``meta``.

        Raises:
            ValueError: no rule covers the meta, or it is an annotation without a registered model.
        """
        if isinstance(meta, Annotation) or self._registered(meta) is not None:
            return self._from_annotation(meta)
        if isinstance(meta, FormattedString):
            return FormattedStringModel(meta)
        if isinstance(meta, String):
            return self._text_model(meta)
        if isinstance(meta, Bool | IntegerBool):
            return Histogram(meta)
        if isinstance(meta, Affine):
            return self._affine_model(meta)
        if isinstance(meta, Nominal):
            return Histogram(meta)
        raise ValueError(f"No column model covers the meta {meta!r}")

    def _registered(self, meta: Meta[Any]) -> Callable[[Any], Model[Any]] | None:
        for meta_class in type(meta).__mro__:
            build = self._annotation_models.get(meta_class)
            if build is not None:
                return build
        return None

    def _from_annotation(self, meta: Meta[Any]) -> Model[Any]:
        """The model registered for the annotation meta ``meta``.

        Raises:
            ValueError: no model is registered for the meta's class.
        """
        build = self._registered(meta)
        if build is None:
            raise ValueError(
                f"No model is registered for the annotation meta {meta!r} of class {type(meta).__name__}; "
                "import the module of its model first"
            )
        return build(meta)

    @staticmethod
    def _text_model(meta: String) -> Model[Any]:
        try:
            identifiers = _all_distinct_and_present(meta)
        except MetaNotExtractedError:
            identifiers = False
        if not identifiers:
            return Histogram(meta)
        found = [_IDENTIFIER.fullmatch(value) if isinstance(value, str) else None for value in meta.categories]
        matches = [match for match in found if match is not None]
        if len(matches) < len(found):
            return Histogram(meta)
        prefixes = {match["prefix"] for match in matches}
        suffixes = {match["suffix"] for match in matches}
        if len(prefixes) > 1 or len(suffixes) > 1:
            return Histogram(meta)
        widths = {len(match["number"]) for match in matches}
        return SequentialFormattedString(
            meta,
            length=widths.pop() if len(widths) == 1 else None,
            prefix=prefixes.pop() or None,
            suffix=suffixes.pop() or None,
        )

    def _affine_model(self, meta: Affine[Any]) -> Model[Any]:
        try:
            categories = meta.categories
            monthly = _consecutive_monthly_grid(meta)
            axis = _enumerated_axis(meta)
        except MetaNotExtractedError:
            return KernelDensityEstimate(meta)
        if monthly is not None:
            return Enumeration(meta, grid=monthly)
        if axis:
            return Enumeration(meta)
        if len(categories) < self.config.min_num_unique:
            return Histogram(meta)
        if isinstance(meta, Integer) and self._holds_classes(meta, categories):
            return Histogram(meta)
        return KernelDensityEstimate(meta)

    def _holds_classes(self, meta: Integer, categories: Sequence[Any]) -> bool:
        """Whether a whole-number column holds class labels or codes (see the module's rules)."""
        num_values = (meta.num_rows or 0) * (1.0 - meta.nan_freq)
        if len(categories) < 2 or len(categories) > math.sqrt(num_values):
            return False
        if len(categories) <= self.config.max_num_classes:
            return True
        return _code_density(categories) <= self.config.max_code_density


class ModelFactory:
    """Builds the ``DataFrameModel`` of a table, one column model per column meta.

    Args:
        config: The settings of the ``ModelBuilder`` that chooses the models; None for the defaults.
    """

    def __init__(self, config: ModelBuilderConfig | None = None) -> None:
        self.config = config
        self._builder = ModelBuilder(config=config)

    @typechecked
    def __call__(self, df_meta: DataFrameMeta, type_overrides: list | None = None) -> DataFrameModel:
        """The table's model: the builder's choice for every column, or the override given for it.

        Args:
            df_meta: The table meta.
            type_overrides: Column models that replace the builder's choice for the
                column named by their ``name`` (of two for one column, the last).

        Raises:
            TypeError: ``type_overrides`` is not a list or None.
            ValueError: an override names a column that an annotation generates (naming the
                column and the annotation), or a column the table does not have.
        """
        groups = annotation_groups(df_meta)
        generated = [
            generated_override(position, model, groups[model.name])
            for position, model in enumerate(type_overrides or [])
            if model.name in groups
        ]
        if generated:
            raise ValueError("\n".join(generated))
        overrides = {model.name: model for model in type_overrides or []}
        unknown = [name for name in overrides if name not in df_meta]
        if unknown:
            raise ValueError(f"Type overrides name columns that table '{df_meta.name}' does not have: {unknown}")
        models = []
        for name, meta in df_meta.items():
            if name in overrides:
                models.append(overrides[name])
            elif name in df_meta.annotations:
                models.append(self._builder._from_annotation(meta))
            else:
                models.append(self._builder(meta))
        return DataFrameModel(df_meta, models=models)
