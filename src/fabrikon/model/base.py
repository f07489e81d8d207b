"""The model base: what every model of a column (or of a whole table) offers.

A model holds the meta of its column, learns from a data frame (``fit``,
``update_model``) and produces new rows (``sample``). Callers tell the two kinds of
column model apart by their bases: ``ContinuousModel`` models values that have
differences (numbers, date-times, durations), ``DiscreteModel`` models categories.
``NonAssociationModel`` is a second base of the models that generate their values
anew; such a model refuses an association rule that binds its column.

Every subclass is registered under its class name when the class is defined. The
saved form written by ``to_dict`` carries that name under "class_name", and
``Model.from_dict_with_class_name`` rebuilds a model only through this registry, never
by importing a name read from a dict. A saved form holds plain values only: the meta's
dict form, the settings that define the model (the class attribute
``_saved_settings`` names them; each is a constructor argument kept as an attribute of
the same name) and what the model learned (``get_weights``).

Traits: a model class says what synthesizers need to know of it without testing its
class: ``generates_own_values`` (it makes its column's values by itself, so nothing
learns them), ``sampled_directly`` (a synthesizer samples it instead of learning its
column with an engine), ``hidden_models`` (models inside it that stand for columns of
their own), ``holds_gender_keys`` (its column is read as gender keys) and
``config_meta`` (the column meta the configuration's "model" section may choose it for).

Randomness: every model owns a numpy ``Generator`` (``_rng``), seeded from fresh
entropy; ``set_seed`` replaces it. No model draws from a process-wide generator.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any, ClassVar, Generic, NamedTuple, TypeVar

import numpy as np
import pandas as pd

from fabrikon.metadata import Affine, AType, Meta, MetaNotExtractedError, Nominal, ValueMeta
from fabrikon.metadata.base.morlaine import NType
from fabrikon.model.exceptions import ModelNotFittedError, UnknownModelClassError
from fabrikon.util.registry import Registry
from fabrikon.util.saved import plain_value
from fabrikon.util.typecheck import argument_type_error, check_scalar, typechecked

__all__ = [
    "Model",
    "SampleRequest",
    "ContinuousModel",
    "DiscreteModel",
    "NonAssociationModel",
    "MetaType",
    "missing_series",
    "check_sample_size",
]

MetaType = TypeVar("MetaType", bound="Meta[Any]", covariant=True)


def _meta_is_extracted(meta: Meta[Any]) -> bool:
    """Whether ``meta`` has been extracted: a column meta knows its share of missing values, a table its rows."""
    if isinstance(meta, ValueMeta):
        try:
            return meta.nan_freq is not None
        except MetaNotExtractedError:
            return False
    return meta.num_rows is not None


class SampleRequest(NamedTuple):
    """The rows ``Model.sample`` asks a model's ``_sample`` for, its arguments checked.

    Attributes:
        n: The number of rows, not negative (the number of condition rows where ``sample``
            was given None and the model takes it from the conditions).
        produce_nans: Whether missing values are produced at the column's share.
        conditions: Columns already sampled for the same rows, labelled 0 to their length - 1,
            or None.
        associations: The association rules in force, or None.
    """

    n: int
    produce_nans: bool
    conditions: pd.DataFrame | None
    associations: list | None


@typechecked
def check_sample_size(n: int) -> None:
    """Refuse a negative row count with a ``ValueError`` naming the argument and the value."""
    check_scalar(n, "n", min_value=0)


@typechecked
def missing_series(name: str, n: int, dtype: str) -> pd.Series:
    """``n`` missing values named ``name``, in the closest dtype to ``dtype`` that holds them.

    Date-times and durations keep their dtype (NaT), other numbers and booleans become
    float64 (NaN), everything else object (NaN).
    """
    kind = np.dtype(dtype).kind
    missing_dtype = dtype if kind in "mM" else "float64" if kind in "iufb" else object
    return pd.Series(np.full(n, np.nan), name=name, dtype=missing_dtype)


class Model(Generic[MetaType]):
    """Base of every model: a meta, a fitted flag, a random generator and a saved form.

    Args:
        meta: The meta of the column (or table) the model describes; kept, not copied.

    Subclasses call ``super().__init__(meta=meta)`` first, and their ``fit`` calls the
    base's ``fit`` with the frame first.
    """

    _registry: ClassVar[Registry[type[Model[Any]]]] = Registry("model", UnknownModelClassError, "a model dict")
    # Constructor arguments that define a model, kept as attributes of the same name; they
    # are written to the saved form and the configuration and passed back by ``from_dict``.
    _saved_settings: ClassVar[tuple[str, ...]] = ()
    # The family of metas a saved meta is rebuilt in; its dict's "class_name" picks the class.
    _meta_family: ClassVar[type[Meta[Any]]] = Meta

    #: Whether the model makes its column's values by itself (sequences, formatted texts),
    #: so that no model learns them and no transformer keeps the column.
    generates_own_values: ClassVar[bool] = False
    #: Whether the model's categories are gender keys, read from its column through its
    #: collections rather than taken as they are.
    holds_gender_keys: ClassVar[bool] = False
    #: The kind of column meta for which the configuration's "model" section may choose
    #: this class (set by the class itself; subclasses do not inherit it); None: never.
    config_meta: ClassVar[type[Meta[Any]] | None] = None

    def __init_subclass__(cls, abstract: bool = False, **kwargs: Any) -> None:
        """Register the new model class under its name, unless it is declared ``abstract``."""
        super().__init_subclass__(**kwargs)
        if not abstract:
            Model._registry.register(cls)

    def __init__(self, meta: MetaType) -> None:
        self._meta = meta
        self._fitted = False
        self._rng = np.random.default_rng()

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name})"

    @property
    def meta(self) -> MetaType:
        """The meta the model was built on."""
        return self._meta

    @property
    def name(self) -> str:
        """The column name (the meta's name)."""
        return self._meta.name

    @property
    def nan_freq(self) -> float | None:
        """The column's share of missing values, or None while the meta does not know it."""
        try:
            return self._meta.nan_freq  # type: ignore[attr-defined]
        except (MetaNotExtractedError, AttributeError):
            return None

    @typechecked
    def sampled_directly(self, num_rows: int) -> bool:
        """Whether a synthesizer samples this model itself rather than learning its column with an engine.

        Args:
            num_rows: The number of rows of the learned table.

        The base: when the model generates its own values.
        """
        return self.generates_own_values

    def hidden_models(self, learned: bool = False) -> list[Model[Any]]:
        """The models inside this one that stand for columns of their own (none here).

        Args:
            learned: Only those whose columns a synthesizer's engine learns for this model.
        """
        return []

    @classmethod
    def configurable_for(cls) -> type[Meta[Any]] | None:
        """The ``config_meta`` the class sets itself (None when it sets none)."""
        return vars(cls).get("config_meta")

    def set_seed(self, seed: int | np.random.SeedSequence | None = None) -> None:
        """Replace the model's random generator by one seeded with ``seed`` (fresh entropy for None)."""
        self._rng = np.random.default_rng(seed)

    def fit(self, df: pd.DataFrame) -> Model[MetaType]:
        """Learn from ``df``: the base extracts the meta from ``df`` when it was never extracted.

        Returns:
            The model itself.
        """
        if not _meta_is_extracted(self._meta):
            self._meta.extract(df)
        self._fitted = True
        return self

    def update_model(self, df: pd.DataFrame) -> Model[MetaType]:
        """Learn from the further rows of ``df``: the base brings the meta up to date with them.

        Returns:
            The model itself.
        """
        self._meta.update_meta(df)
        return self

    @typechecked
    def sample(
        self,
        n: int | None = None,
        produce_nans: bool = True,
        conditions: pd.DataFrame | None = None,
        associations: list | None = None,
    ) -> pd.DataFrame:
        """Produce ``n`` rows of the model's column(s), labelled 0 to ``n`` - 1.

        The base checks the arguments once (``_sample_size``) and labels the conditions 0
        to their length - 1; the class's ``_sample`` produces the rows.

        Args:
            n: The number of rows; models that generate rows for given conditions take
                the number of condition rows when it is None.
            produce_nans: Whether missing values are produced at the column's share.
            conditions: Columns already sampled for the same rows (the caller's frame is
                not changed).
            associations: The association rules in force.

        Raises:
            TypeError: ``n`` is not an int (or None where allowed), ``associations`` not a
                list or None.
            ValueError: ``n`` is negative.
        """
        n = self._sample_size(n, conditions)
        if conditions is not None and not conditions.index.equals(pd.RangeIndex(len(conditions))):
            conditions = conditions.reset_index(drop=True)
        return self._sample(SampleRequest(n, produce_nans, conditions, associations))

    def _sample_size(self, n: int | None, conditions: pd.DataFrame | None) -> int:
        """The checked number of rows to sample; the base needs ``n`` itself.

        Raises:
            TypeError: ``n`` is None.
            ValueError: ``n`` is negative.
        """
        if n is None:
            raise argument_type_error("n", "int", n)
        check_sample_size(n)
        return n

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """The rows ``request`` asks for, its arguments checked by ``sample``; defined by every model that samples."""
        raise NotImplementedError(f"{type(self).__name__} does not sample")

    @typechecked
    def check_associations(self, associations: list) -> None:
        """Refuse association rules the model cannot honour.

        A model that generates its values anew (a ``NonAssociationModel``) refuses a rule
        binding its column; other models accept every rule.

        Raises:
            TypeError: ``associations`` is not a list.
            ValueError: a rule binds a column this model generates anew.
        """
        if not isinstance(self, NonAssociationModel):
            return None
        for rule in associations:
            for column in rule.associations:
                if column == self.name:
                    cls = type(self).__name__
                    raise ValueError(
                        f"Association attributed to column: {column} which is generated as new by model: {cls}. "
                        f"{cls} does not support associations as it generates completely new data. "
                        "Consider removing the association or changing the model."
                    )
        return None

    @typechecked
    def add_nans(self, sr: pd.Series, nan_freq: float | None) -> pd.Series:
        """``sr`` with each value made missing with probability ``nan_freq`` (a new series).

        With a share above 0 the result has a dtype that holds missing values whether or
        not a value was drawn missing: whole numbers become float64, booleans object.
        A share of None or at most 0 returns ``sr`` itself.
        """
        if nan_freq is None or not nan_freq > 0:
            return sr
        if sr.dtype.kind in "iu":
            sr = sr.astype("float64")
        elif sr.dtype.kind == "b":
            sr = sr.astype(object)
        missing = self._rng.random(len(sr)) < nan_freq
        return sr.mask(missing)

    def diagnostics(self) -> dict[str, object]:
        """Diagnostic information: class, column name, share of missing values and whether it was fitted."""
        return {
            "class_name": type(self).__name__,
            "name": self.name,
            "nan_freq": self.nan_freq,
            "fitted": self._fitted,
        }

    def plot(self, ax: Any = None, **kwargs: Any) -> Any:
        """Draw the model on ``ax`` (a new 7 x 4 inch figure when None) and return the figure.

        The base has nothing to draw and says so in the axes.
        """
        import matplotlib.pyplot as plt

        if ax is None:
            fig, ax = plt.subplots(figsize=(7, 4))
        else:
            fig = ax.get_figure()
        ax.text(0.5, 0.5, f"{type(self).__name__}: nothing to plot", ha="center", va="center", transform=ax.transAxes)
        ax.set_axis_off()
        return fig

    def get_config(self) -> dict[str, Any]:
        """A new dict: "type" (the class name) and the model's settings as plain Python values."""
        config: dict[str, Any] = {"type": type(self).__name__}
        for key in self._saved_settings:
            config[key] = plain_value(getattr(self, key), pandas=False, python=True, dates="text")
        return config

    def get_weights(self) -> dict[str, object]:
        """What the model learned, as plain values keyed for the saved form (nothing here)."""
        return {}

    def _set_weights(self, d: Mapping[str, object]) -> None:
        """Restore what ``get_weights`` wrote, read from the saved form ``d`` (nothing here)."""

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The saved form: "class_name", "meta" (the meta's dict form), the settings and the weights."""
        d: dict[str, object] = {"class_name": type(self).__name__, "meta": self._meta.to_dict()}
        d.update({key: getattr(self, key) for key in self._saved_settings})
        d.update(self.get_weights())
        return d

    @classmethod
    def _meta_from_dict(cls, meta_dict: object) -> Any:
        if not isinstance(meta_dict, dict):
            raise TypeError("Expected the 'meta' of a model dict to be a dict, got %.200s" % type(meta_dict).__name__)
        return cls._meta_family.from_name_and_dict(meta_dict.get("class_name"), meta_dict)  # type: ignore[arg-type]

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, object]) -> Model[Any]:
        """Rebuild a model of this class from its saved form.

        The meta is rebuilt by its own "class_name" (which must name a meta of the
        model's family); the settings present in ``d`` go to the constructor, the
        weights are restored afterwards.

        Raises:
            TypeError: ``d`` is not a dict, or a stored setting has the wrong type.
            KeyError: ``d`` has no "meta".
            UnknownMetaClassError: the meta's class is unknown or of another family.
        """
        meta = cls._meta_from_dict(d["meta"])
        model = cls(meta=meta, **{key: d[key] for key in cls._saved_settings if key in d})
        model._set_weights(d)
        return model

    @classmethod
    @typechecked
    def from_dict_with_class_name(cls, d: dict[str, object]) -> Model[Any]:
        """Rebuild a model with the ``from_dict`` of the class registered under ``d["class_name"]``.

        Raises:
            TypeError: ``d`` is not a dict.
            KeyError: ``d`` has no "class_name".
            UnknownModelClassError: no model class is registered under that name, or the
                class found is not this class or one of its subclasses.
        """
        return Model._registry.lookup(d["class_name"], cls).from_dict(d)

    @classmethod
    def get_registry(cls) -> dict[str, type[Model[Any]]]:
        """A new dict from registered class name to model class."""
        return dict(Model._registry)


class ContinuousModel(Model[MetaType], Generic[MetaType, AType], abstract=True):
    """Base of the models of columns whose values have differences: an ``Affine`` meta."""

    _meta_family = Affine

    @property
    def min(self) -> AType | None:
        """The smallest value of the column (the meta's ``min``)."""
        return self._meta.min  # type: ignore[attr-defined]

    @property
    def max(self) -> AType | None:
        """The largest value of the column (the meta's ``max``)."""
        return self._meta.max  # type: ignore[attr-defined]

    @property
    def unit_meta(self) -> Any:
        """The meta of the differences between neighbouring values (the meta's ``unit_meta``)."""
        return self._meta.unit_meta  # type: ignore[attr-defined]


class DiscreteModel(Model[MetaType], Generic[MetaType, NType], abstract=True):
    """Base of the models of categorical columns: a ``Nominal`` meta."""

    _meta_family = Nominal

    @property
    def categories(self) -> list[NType]:
        """The column's categories (the meta's).

        Raises:
            ModelNotFittedError: the meta reports no categories.
        """
        categories = self._meta.categories  # type: ignore[attr-defined]
        if categories is None:
            raise ModelNotFittedError
        return categories

    @typechecked
    def sampled_directly(self, num_rows: int) -> bool:
        """Whether a synthesizer samples the model itself rather than learning its column.

        So it is when the model generates its own values, or when the column has more
        categories than the square root of the number of rows: too many for an engine to
        learn well.
        """
        return self.generates_own_values or len(self.categories) > math.sqrt(num_rows)


class NonAssociationModel:
    """Second base of the models that generate their values anew, independent of other columns.

    Such a model refuses association rules that bind its column (``Model.check_associations``).
    """
