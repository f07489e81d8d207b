"""The contract every registered model, transformer, mask and value layer keeps.

Each class of the package registered in its family has an example here (a small
instance and what unfitted use does); a class registered without one fails
``test_every_registered_class_has_an_example``, so a new class is covered by adding
its example. The checks, per family:

- transformers and masks: unfitted ``transform`` raises ``TransformerNotFitError``
  unless the class is usable without fit (the standard scaler raises scikit-learn's
  own error); a fitted transformer rebuilt from its plain saved form transforms alike;
  the columns ``transform`` leaves are the frame's, less ``in_columns``, plus
  ``out_columns``; ``DataFrameTransformer`` leaves the caller's frame alone unless asked;
- models: unfitted ``sample`` raises ``ModelNotFittedError`` or works as the example
  says; a fitted model rebuilt from its plain saved form samples alike from one seed;
- value layers: the saved form is plain and rebuilds a value of the class with the
  same saved form.
"""

from __future__ import annotations

import importlib
import pkgutil
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

import fabrikon
from fabrikon.common.values import (
    CategoricalValue,
    ContinuousValue,
    DataFrameValue,
    DateValue,
    DecomposedContinuousValue,
    SampledCategoricalValue,
    Value,
)
from fabrikon.metadata import DataFrameMeta, MetaExtractor
from fabrikon.metadata.value import (
    Address,
    AddressLabels,
    Bank,
    BankLabels,
    Company,
    FormattedString,
    Person,
    PersonLabels,
    String,
)
from fabrikon.model import Model, ModelFactory
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.model.models import (
    DeepCategorical,
    Enumeration,
    FormattedStringModel,
    Histogram,
    KernelDensityEstimate,
    SequentialFormattedString,
)
from fabrikon.model.models.address import AddressModel
from fabrikon.model.models.bank import BankModel
from fabrikon.model.models.company import CompanyModel
from fabrikon.model.models.person import CountryModel, GenderModel, PersonModel
from fabrikon.privacy.masking import (
    AcronymMask,
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    IdentityMask,
    NanMask,
    RedactionMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
    WhitespaceMask,
)
from fabrikon.transformer.base import BagOfTransformers, SequentialTransformer, Transformer
from fabrikon.transformer.child import (
    BinningTransformer,
    BusDateToNumericTransformer,
    CategoricalTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
    DropColumnTransformer,
    DropConstantColumnTransformer,
    DTypeTransformer,
    GenderTransformer,
    NanTransformer,
    QuantileTransformer,
    StandardScaler,
)
from fabrikon.transformer.exceptions import TransformerNotFitError
from fabrikon.transformer.tressaly import DataFrameTransformer
from saved_forms import assert_plain_form

N = 40


def _table() -> pd.DataFrame:
    rng = np.random.default_rng(3)
    number = rng.normal(50.0, 10.0, N)
    number[[2, 7]] = np.nan
    return pd.DataFrame(
        {
            "number": number,
            "whole": np.arange(N, dtype="int64"),
            "when": pd.Series(pd.Timestamp("2022-01-03 09:00") + pd.to_timedelta(rng.integers(0, 300, N), unit="h"))
            .dt.strftime("%Y-%m-%d %H:%M")
            .to_numpy(),
            "colour": rng.choice(["red", "green", "blue"], N),
            "gender": rng.choice(["F", "M"], N),
            "text": rng.choice(["hello world", "good day to you", "fine"], N),
            "code": [f"AB{i:03d}" for i in range(N)],
            "constant": ["same"] * N,
            "first": rng.choice(["Ann", "Bob"], N),
            "country": rng.choice(["GB", "DE"], N),
            "bic": ["NWBKGB2L"] * N,
            "company": rng.choice(["Acme Ltd", "Widgets plc"], N),
            "city": rng.choice(["Leeds", "York"], N),
            "postcode": rng.choice(["LS1 4AP", "YO1 7HH"], N),
        }
    )


TABLE = _table()


# --- the examples ---------------------------------------------------------------------------


@dataclass
class Example:
    """An instance of a registered class and what its unfitted use does.

    ``unfitted``: "raises" (the family's not-fitted error), "works", or an exception
    class of the class's own. ``deterministic``: whether two equal instances give equal
    output (masks that draw from the operating system's source do not).
    """

    build: Callable[[], Any]
    unfitted: str | type[Exception] = "raises"
    deterministic: bool = True


def _frame_meta() -> DataFrameMeta:
    return DataFrameMeta(name="table", columns=TABLE.columns)


TRANSFORMER_EXAMPLES: dict[str, list[Example]] = {
    "SequentialTransformer": [
        Example(
            lambda: SequentialTransformer("number", [DTypeTransformer("number", "float64"), StandardScaler("number")])
        )
    ],
    "BagOfTransformers": [
        Example(lambda: BagOfTransformers("bag", [CategoricalTransformer("colour"), QuantileTransformer("number")]))
    ],
    "DataFrameTransformer": [
        Example(
            lambda: DataFrameTransformer(
                _frame_meta(), transformers=[CategoricalTransformer("colour"), QuantileTransformer("number")]
            )
        )
    ],
    "IdentityMask": [Example(lambda: IdentityMask("text"), unfitted="works")],
    "AcronymMask": [Example(lambda: AcronymMask("text", delimeters=["-", "_"]), unfitted="works", deterministic=False)],
    "TypoMask": [Example(lambda: TypoMask("text", typo_rate=0.5, seed=1), unfitted="works", deterministic=False)],
    "WhitespaceMask": [
        Example(lambda: WhitespaceMask("text", whitespace_rate=0.5, seed=1), unfitted="works", deterministic=False)
    ],
    "HashingMask": [Example(lambda: HashingMask("colour", seed="key"), unfitted="works")],
    "FormatPreservingMask": [
        Example(lambda: FormatPreservingMask("code", pattern="[A-Z]{4}", seed=7), unfitted="works")
    ],
    "TimeExtractionMask": [Example(lambda: TimeExtractionMask("when", portion="month"), unfitted="works")],
    "NanMask": [Example(lambda: NanMask("text"), unfitted="works")],
    "RedactionMask": [Example(lambda: RedactionMask("text", portion=0.5), unfitted="works")],
    "RoundingMask": [
        Example(lambda: RoundingMask("number", bins=4)),
        Example(lambda: RoundingMask("number", bins=[0.0, 40.0, 60.0, 100.0]), unfitted="works"),
    ],
    "DateShiftMask": [Example(lambda: DateShiftMask("when", upper_bound=3), unfitted="works", deterministic=False)],
    "BinningTransformer": [Example(lambda: BinningTransformer("number", bins=3))],
    "StandardScaler": [Example(lambda: StandardScaler("number"), unfitted=NotFittedError)],
    "CategoricalTransformer": [
        Example(lambda: CategoricalTransformer("colour")),
        Example(lambda: CategoricalTransformer("colour", categories=["blue", "red"]), unfitted="works"),
    ],
    "QuantileTransformer": [Example(lambda: QuantileTransformer("number"))],
    "DateToNumericTransformer": [Example(lambda: DateToNumericTransformer("when"))],
    "BusDateToNumericTransformer": [
        Example(lambda: BusDateToNumericTransformer("when", hours_min=8, hours_max=18, date_format="%Y-%m-%d %H:%M"))
    ],
    "DateCategoricalTransformer": [Example(lambda: DateCategoricalTransformer("when"))],
    "DateTransformer": [Example(lambda: DateTransformer("when", date_format="%Y-%m-%d %H:%M"))],
    "DTypeTransformer": [
        Example(lambda: DTypeTransformer("whole", "int64")),
        Example(lambda: DTypeTransformer("whole", "float64", orig_dtype="int64"), unfitted="works"),
    ],
    "GenderTransformer": [Example(lambda: GenderTransformer("gender", {"F": ["F"], "M": ["M"]}), unfitted="works")],
    "NanTransformer": [Example(lambda: NanTransformer("number"), unfitted="works")],
    "DropColumnTransformer": [Example(lambda: DropColumnTransformer("text"), unfitted="works")],
    "DropConstantColumnTransformer": [Example(lambda: DropConstantColumnTransformer("constant"), unfitted="works")],
}


def _meta() -> DataFrameMeta:
    annotations = [
        Person("person", labels=PersonLabels(gender="gender", firstname="first", country="country")),
        Bank("bank", labels=BankLabels(bic="bic")),
        Company("employer", params={"full_name": "company"}),
        Address("address", labels=AddressLabels(city="city", postcode="postcode")),
    ]
    return MetaExtractor.extract(TABLE, annotations=annotations)


def _column(name: str) -> Callable[[], Any]:
    return lambda: _meta()[name]


MODEL_EXAMPLES: dict[str, list[Example]] = {
    "Histogram": [Example(lambda: Histogram(_column("colour")()))],
    "DeepCategorical": [Example(lambda: DeepCategorical(_column("colour")()))],
    "KernelDensityEstimate": [Example(lambda: KernelDensityEstimate(_column("number")()))],
    "Enumeration": [Example(lambda: Enumeration(_column("whole")()), unfitted="works")],
    "FormattedStringModel": [
        Example(
            lambda: FormattedStringModel(FormattedString("code", pattern="[A-Z]{2}[0-9]{3}", nan_freq=0.0)), "works"
        ),
        # Words at their shares, a whole number, a length and distinct values: all read from the meta's saved form.
        Example(
            lambda: FormattedStringModel(
                FormattedString(
                    "code",
                    pattern="(?:AB|CDE)[0-9]{2,3}",
                    word_shares=[{"AB": 0.7, "CDE": 0.3}],
                    number_ranges=[[10, 999]],
                    length=5,
                    distinct=True,
                    nan_freq=0.0,
                )
            ),
            "works",
        ),
    ],
    "SequentialFormattedString": [
        Example(lambda: SequentialFormattedString(String("code", nan_freq=0.0), length=3, prefix="AB"), "works")
    ],
    "GenderModel": [Example(lambda: GenderModel(_meta()["person"]["gender"]))],
    "CountryModel": [Example(lambda: CountryModel(_meta()["person"]["country"]))],
    "PersonModel": [Example(lambda: PersonModel(_meta()["person"]))],
    "BankModel": [Example(lambda: BankModel(_meta()["bank"]), unfitted="works")],
    "CompanyModel": [Example(lambda: CompanyModel(_meta()["employer"]), unfitted="works")],
    "AddressModel": [Example(lambda: AddressModel(_meta()["address"]), unfitted="works")],
    "DataFrameModel": [Example(lambda: ModelFactory()(_meta()))],
}


VALUE_EXAMPLES: dict[str, list[Example]] = {
    "CategoricalValue": [Example(lambda: CategoricalValue("colour", 3, frequencies=[0.0, 0.5, 0.3, 0.2]))],
    "SampledCategoricalValue": [Example(lambda: SampledCategoricalValue("colour", 3))],
    "ContinuousValue": [Example(lambda: ContinuousValue("number"))],
    "DateValue": [Example(lambda: DateValue("when"))],
    # A decomposed value is saved inside a table value only.
    "DecomposedContinuousValue": [
        Example(lambda: DataFrameValue("table", {"number": DecomposedContinuousValue("number")}))
    ],
    "DataFrameValue": [
        Example(
            lambda: DataFrameValue(
                "table", {"number": ContinuousValue("number"), "colour": CategoricalValue("colour", 3)}
            )
        )
    ],
}

FAMILIES: dict[str, tuple[type, dict[str, list[Example]]]] = {
    "transformer": (Transformer, TRANSFORMER_EXAMPLES),
    "model": (Model, MODEL_EXAMPLES),
    "value": (Value, VALUE_EXAMPLES),
}


def _cases(examples: dict[str, list[Example]]) -> list[Any]:
    return [
        pytest.param(example, id=f"{name}-{i}" if len(group) > 1 else name)
        for name, group in examples.items()
        for i, example in enumerate(group)
    ]


def _package_classes(family: type) -> set[str]:
    for module in pkgutil.walk_packages(fabrikon.__path__, "fabrikon."):
        importlib.import_module(module.name)
    return {name for name, cls in family._registry.items() if cls.__module__.startswith("fabrikon.")}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_every_registered_class_has_an_example(family):
    base, examples = FAMILIES[family]
    missing = sorted(_package_classes(base) - set(examples))
    assert missing == [], f"registered {family} classes without an example in {__name__}: {missing}"


# --- transformers and masks -----------------------------------------------------------------


def _transform(transformer: Transformer, df: pd.DataFrame) -> pd.DataFrame:
    return transformer.transform(df.copy(deep=True))


@pytest.mark.parametrize("example", _cases(TRANSFORMER_EXAMPLES))
def test_unfitted_transformers_raise_unless_usable_without_fit(example):
    transformer = example.build()
    if example.unfitted == "works":
        assert isinstance(_transform(transformer, TABLE), pd.DataFrame)
        return
    error = TransformerNotFitError if example.unfitted == "raises" else example.unfitted
    frame = TABLE.copy(deep=True)
    with pytest.raises(error):
        transformer.transform(frame)


@pytest.mark.parametrize("example", _cases(TRANSFORMER_EXAMPLES))
def test_fitted_transformers_survive_their_plain_saved_form(example):
    transformer = example.build().fit(TABLE.copy(deep=True))
    saved = transformer.to_dict()
    assert_plain_form(saved)
    rebuilt = type(transformer).from_dict(saved)
    assert type(rebuilt) is type(transformer)
    np.testing.assert_equal(rebuilt.to_dict(), saved)
    if example.deterministic:
        pd.testing.assert_frame_equal(_transform(rebuilt, TABLE), _transform(transformer, TABLE))


@pytest.mark.parametrize("example", _cases(TRANSFORMER_EXAMPLES))
def test_transform_leaves_the_declared_columns(example):
    transformer = example.build().fit(TABLE.copy(deep=True))
    out = _transform(transformer, TABLE)
    expected = (set(TABLE.columns) - set(transformer.in_columns)) | set(transformer.out_columns)
    assert set(out.columns) == expected


def test_the_frame_transformer_copies_unless_asked_to_work_in_place():
    transformer = TRANSFORMER_EXAMPLES["DataFrameTransformer"][0].build().fit(TABLE)
    frame = TABLE.copy(deep=True)
    out = transformer.transform(frame)
    pd.testing.assert_frame_equal(frame, TABLE)
    back = out.copy(deep=True)
    transformer.inverse_transform(out)
    pd.testing.assert_frame_equal(out, back)
    assert transformer.transform(frame, inplace=True) is frame


# --- models ---------------------------------------------------------------------------------


def _sample(model: Model, seed: int, conditions: pd.DataFrame | None = None) -> pd.DataFrame:
    model.set_seed(seed)
    return model.sample(n=12, conditions=conditions)


@pytest.mark.parametrize("example", _cases(MODEL_EXAMPLES))
def test_unfitted_models_raise_unless_usable_without_fit(example):
    model = example.build()
    if example.unfitted == "works":
        assert len(_sample(model, 0)) == 12
    else:
        with pytest.raises(ModelNotFittedError):
            _sample(model, 0)


@pytest.mark.parametrize("example", _cases(MODEL_EXAMPLES))
def test_fitted_models_survive_their_plain_saved_form(example):
    model = example.build()
    model.fit(TABLE)
    saved = model.to_dict()
    assert_plain_form(saved)
    rebuilt = Model.from_dict_with_class_name(saved)
    assert type(rebuilt) is type(model)
    conditions = TABLE.iloc[:12]
    pd.testing.assert_frame_equal(_sample(rebuilt, 5, conditions), _sample(model, 5, conditions))


# --- value layers ---------------------------------------------------------------------------


@pytest.mark.parametrize("example", _cases(VALUE_EXAMPLES))
def test_value_layers_survive_their_plain_saved_form(example):
    value = example.build()
    saved = value.to_dict()
    assert_plain_form(saved)
    rebuilt = Value.from_dict_and_class(saved)
    assert type(rebuilt) is type(value)
    if isinstance(value, DataFrameValue):
        assert [type(part) for part in rebuilt.values()] == [type(part) for part in value.values()]
    np.testing.assert_equal(rebuilt.to_dict(), saved)
