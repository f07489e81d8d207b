"""The configuration layer: checking documents with their problems' paths, and every section acting on the output."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon import api
from fabrikon.complex.vastmere import VastmereSynthesizer

PAIRS = [("UK", "London"), ("UK", "Leeds"), ("FR", "Paris"), ("FR", "Lyon"), ("DE", "Berlin"), ("DE", "Bonn")]
CODES = [3, 7, 11, 19, 23, 31, 42, 57, 64, 77, 88, 91]


@pytest.fixture
def customers() -> pd.DataFrame:
    """60 customers: a person, a bank account, a country and city, an age with gaps, a numeric code, an amount."""
    rng = np.random.default_rng(7)
    n = 60
    pairs = [PAIRS[i] for i in rng.integers(0, len(PAIRS), n)]
    df = pd.DataFrame(
        {
            "first_name": rng.choice(["Ann", "Bob", "Cid", "Dee"], n),
            "last_name": rng.choice(["Smith", "Jones"], n),
            "gender": rng.choice(["F", "M"], n),
            "bic": rng.choice(["AAAA", "BBBB"], n),
            "account": [f"{x:08d}" for x in rng.integers(0, 10**8, n)],
            "country": [country for country, _ in pairs],
            "city": [city for _, city in pairs],
            "age": rng.integers(18, 90, n).astype(float),
            "code": rng.choice(CODES, n),
            "amount": rng.normal(100, 20, n).round(2),
        }
    )
    df.loc[::6, "age"] = np.nan
    return df


FULL_CONFIG = {
    "annotations": {
        "person": [
            {
                "name": "customer",
                "labels": {"firstname": "first_name", "lastname": "last_name", "gender": "gender"},
                "locales": ["en_GB"],
            }
        ],
        "bank": [{"name": "bank_account", "labels": {"bic": "bic", "account": "account"}}],
    },
    "meta": {"String": [{"name": "code"}]},
    "model": {"Histogram": [{"name": "age"}]},
    "masking": {"rounding": [{"name": "amount", "bins": 4}]},
    "rules": {"association": [{"associations": ["country", "city"]}]},
    "learn": {"num_steps": 50, "latent_size": 8, "batch_size": 32},
    "synthesize": {"num_rows": 40, "produce_nans": False, "rebalance": []},
}


def test_every_section_acts_on_the_output(customers, capsys):
    tf.keras.utils.set_random_seed(3)
    original = customers.copy()
    api.validate_config(FULL_CONFIG)

    out = api.synthesize(customers, FULL_CONFIG, verbosity=1)

    pd.testing.assert_frame_equal(customers, original)
    assert list(out.columns) == list(customers.columns) and len(out) == 40
    # annotations: names and bank details are generated, not drawn from the four names and two banks seen
    assert set(out["first_name"]) - set(customers["first_name"])
    assert set(out["bic"]) - set(customers["bic"])
    # meta: the numeric code described as text is categorical, so only codes seen come out
    assert set(out["code"]) <= set(CODES)
    # model: ages from a histogram instead of a kernel density are ages seen
    assert set(out["age"]) <= set(customers["age"].dropna())
    # masking: the amounts were learned as rounding intervals, so no original amount survives
    labels = set(out["amount"])
    assert 1 <= len(labels) <= 4 and all(re.fullmatch(r"\(.+, .+\]", label) for label in labels)
    # rules: only the (country, city) pairs of the data
    assert set(zip(out["country"], out["city"])) <= set(PAIRS)
    # synthesize: no missing values although the ages had gaps
    assert not out.isna().any().any()
    printed = capsys.readouterr().out
    assert "Training Step 50 of 50" in printed and "Synthesizing 100%" in printed


def test_company_groups_are_generated():
    df = pd.DataFrame({"employer": ["Acme Ltd", "Foo plc", "Bar Ltd"] * 10, "x": np.linspace(0, 1, 30) ** 2})
    config = {"annotations": {"company": [{"name": "company", "labels": {"full_name": "employer"}}]}}
    out = api.synthesize(df, {**config, "learn": {"num_steps": 1}, "synthesize": {"num_rows": 10}}, verbosity=0)
    assert out["employer"].notna().all()


def test_a_valid_configuration_passes():
    api.validate_config({})
    api.validate_config(FULL_CONFIG)
    api.validate_config(
        {
            "out_file": "out.csv",
            "annotations": {"company": [{"name": "firm", "labels": {"name": "company", "country": "country"}}]},
            "model": {"Enumeration": [{"name": "id", "start": 1, "step": 1}], "DeepCategorical": [{"name": "city"}]},
            "masking": {"hashing": [{"name": "email", "seed": "k"}], "hashing_2": [{"name": "phone"}]},
            "rules": {"association": [{"associations": ["a", "b"], "nan_associations": ["c"]}]},
            "learn": {"num_steps": None},
            "synthesize": {"num_rows": None, "rebalance": None},
        }
    )


@pytest.mark.parametrize(
    "config, problem",
    [
        ([{"learn": {}}], "(document): the configuration must be a mapping"),
        (None, "(document): the configuration must be a mapping"),
        ({"colour": "red"}, "colour: Unexpected element"),
        ({"learn": {"num_steps": 0}}, "learn.num_steps: 0 is less than 1"),
        ({"learn": {"num_step": 10}}, "learn.num_step: Unexpected element"),
        ({"synthesize": {"num_rows": True}}, "synthesize.num_rows: 'True' is not an int."),
        ({"learn": {"batch_size": "abc"}}, "learn.batch_size: 'abc' is not an int."),
        ({"synthesize": {"produce_nans": "yes"}}, "synthesize.produce_nans: 'yes' is not a bool."),
        ({"out_file": 3}, "out_file: '3' is not a str."),
        ({"synthesize": {"num_rows": -3}}, "synthesize.num_rows: -3 is less than 1"),
        ({"synthesize": {"rebalance": ["a"]}}, "synthesize.rebalance: rebalancing is not supported"),
        ({"meta": {"Integr": [{"name": "a"}]}}, "meta.Integr: unknown column meta class 'Integr'"),
        ({"meta": {"Person": [{"name": "a"}]}}, "meta.Person: unknown column meta class"),
        (
            {"meta": {"Integer": [{"name": "a"}], "String": [{"name": "a"}]}},
            "meta.String.0.name: column 'a' is already listed at meta.Integer.0",
        ),
        ({"model": {"KDE": [{"name": "a"}]}}, "model.KDE: unknown column model 'KDE'"),
        ({"model": {"Histogram": [{"name": "a", "bins": 3}]}}, "model.Histogram.0.bins: not a setting of Histogram"),
        ({"model": {"Histogram": "a"}}, "model.Histogram: 'a' is not a list"),
        ({"masking": {"hashng": [{"name": "a"}]}}, "masking.hashng: unknown masking technique 'hashng'"),
        ({"masking": {"hashing": [{"name": "a", "seed": 5}]}}, "masking.hashing.0: Argument 'seed' has incorrect type"),
        ({"masking": {"hashing": [{"seed": "k"}]}}, "masking.hashing.0.name: Required field missing"),
        (
            {"annotations": {"person": [{"name": "p", "labels": {"nickname": "a"}}]}},
            "annotations.person.0.labels.nickname: Unexpected element",
        ),
        ({"annotations": {"bank": [{"name": "b", "labels": {}}]}}, "annotations.bank.0.labels: the group names no"),
        (
            {
                "annotations": {
                    "person": [{"name": "p", "labels": {"firstname": "a"}}],
                    "bank": [{"name": "b", "labels": {"account": "a"}}],
                }
            },
            "annotations.bank.0.labels.account: column 'a' already belongs to annotations.person.0.labels.firstname",
        ),
        ({"rules": {"association": [{"associations": []}]}}, "rules.association.0.associations: Length of [] is less"),
        (
            {"rules": {"association": [{"associations": ["a", "b"]}, {"associations": ["b", "c"]}]}},
            "rules.association.1.associations.0: column 'b' is already bound by rules.association.0.associations.1",
        ),
        (
            {"rules": {"association": [{"associations": ["a"], "allocated_memory": "lots"}]}},
            "rules.association.0: Memory must be",
        ),
        (
            {"masking": {"rounding": [{"name": "a", "bins": 5}]}, "meta": {"Float": [{"name": "a"}]}},
            "meta.Float.0: column 'a' is masked at masking.rounding.0, which writes text into it, so it cannot be "
            "read as Float; describe it as String",
        ),
        (
            {"masking": {"hashing": [{"name": "a"}]}, "model": {"KernelDensityEstimate": [{"name": "a"}]}},
            "model.KernelDensityEstimate.0: column 'a' is masked at masking.hashing.0, which writes text into it, so "
            "KernelDensityEstimate cannot model it; model it as Histogram",
        ),
    ],
)
def test_problems_are_reported_with_their_paths(config, problem):
    with pytest.raises(api.ConfigurationError) as caught:
        api.validate_config(config)
    assert any(reported.startswith(problem) for reported in caught.value.problems), caught.value.problems
    assert problem in str(caught.value)


def test_every_problem_is_listed_at_once():
    config = {
        "learn": {"num_steps": 0},
        "masking": {"hashing": [{"name": "a", "seed": 5}]},
        "synthesize": {"num_rows": 0, "rebalance": [{"a": 1}]},
    }
    with pytest.raises(api.ConfigurationError, match=r"\(4 problems\)") as caught:
        api.validate_config(config)
    paths = sorted(problem.split(":")[0] for problem in caught.value.problems)
    assert paths == ["learn.num_steps", "masking.hashing.0", "synthesize.num_rows", "synthesize.rebalance"]


@pytest.fixture
def no_learning(monkeypatch):
    """Fail the test if a synthesizer is built: every refusal must come before anything is learned."""

    def refuse(*args, **kwargs):
        raise AssertionError("a synthesizer was built")

    monkeypatch.setattr(VastmereSynthesizer, "__init__", refuse)


@pytest.mark.parametrize(
    "config, problem",
    [
        ({"synthesize": {"num_rows": 0}}, "synthesize.num_rows: 0 is less than 1"),
        ({"learn": {"num_steps": 0}}, "learn.num_steps: 0 is less than 1"),
        ({"meta": {"String": [{"name": "cod"}]}}, "meta.String.0.name: no column 'cod' in the table"),
        ({"model": {"Histogram": [{"name": "agee"}]}}, "model.Histogram.0.name: no column 'agee'"),
        ({"masking": {"hashing": [{"name": "emial"}]}}, "masking.hashing.0.name: no column 'emial'"),
        (
            {"annotations": {"bank": [{"name": "b", "labels": {"bic": "swift"}}]}},
            "annotations.bank.0.labels.bic: no column 'swift'",
        ),
        (
            {"annotations": {"bank": [{"name": "code", "labels": {"bic": "bic"}}]}},
            "annotations.bank.0.name: 'code' is a column of the table outside the group",
        ),
        (
            {"rules": {"association": [{"associations": ["country", "town"]}]}},
            "rules.association.0.associations.1: no column 'town'",
        ),
        (
            {
                "annotations": {"person": [{"name": "customer", "labels": {"firstname": "first_name"}}]},
                "rules": {"association": [{"associations": ["country"], "nan_associations": ["first_name"]}]},
            },
            "rules.association.0.nan_associations.0: column 'first_name' belongs to the annotation 'customer', "
            "which generates it",
        ),
        (
            {"meta": {"Integer": [{"name": "country"}]}},
            "meta.Integer.0: 60 of the 60 values of 'country' are no Integer",
        ),
        (
            {"model": {"KernelDensityEstimate": [{"name": "country"}]}},
            "model.KernelDensityEstimate.0: column 'country' is described as String",
        ),
        (
            {
                "annotations": {"bank": [{"name": "b", "labels": {"bic": "bic"}}]},
                "model": {"KernelDensityEstimate": [{"name": "bic"}]},
            },
            "model.KernelDensityEstimate.0: column 'bic' belongs to the annotation 'b', which generates it; its model "
            "cannot be changed to KernelDensityEstimate (its own model is Histogram)",
        ),
        # Account numbers of one format are generated as such; a histogram would draw the accounts seen.
        (
            {
                "annotations": {"bank": [{"name": "b", "labels": {"account": "account"}}]},
                "model": {"Histogram": [{"name": "account"}]},
            },
            "model.Histogram.0: column 'account' belongs to the annotation 'b', which generates it; its model cannot "
            "be changed to Histogram (its own model is FormattedStringModel)",
        ),
        (
            {
                "annotations": {"person": [{"name": "customer", "labels": {"firstname": "first_name"}}]},
                "model": {"DeepCategorical": [{"name": "first_name"}]},
            },
            "model.DeepCategorical.0: column 'first_name' belongs to the annotation 'customer', which generates it; "
            "its model cannot be changed to DeepCategorical (its own model is Histogram)",
        ),
    ],
)
def test_synthesize_refuses_before_learning(customers, no_learning, config, problem):
    with pytest.raises(api.ConfigurationError) as caught:
        api.synthesize(customers, config, verbosity=0)
    assert any(reported.startswith(problem) for reported in caught.value.problems), caught.value.problems


@pytest.mark.parametrize(
    "config, problems",
    [
        # A column that cannot be read as the "meta" section asks, and a model for a column of text.
        (
            {"meta": {"Integer": [{"name": "country"}]}, "model": {"KernelDensityEstimate": [{"name": "city"}]}},
            [
                "meta.Integer.0: 60 of the 60 values of 'country' are no Integer",
                "model.KernelDensityEstimate.0: column 'city' is described as String",
            ],
        ),
        # An unknown meta class, and a model for a column the table lacks.
        (
            {"meta": {"Integr": [{"name": "age"}]}, "model": {"Histogram": [{"name": "agee"}]}},
            [
                "meta.Integr: unknown column meta class 'Integr'",
                "model.Histogram.0.name: no column 'agee' in the table",
            ],
        ),
        (
            {
                "annotations": {"person": [{"name": "customer", "labels": {"firstname": "first_name"}}]},
                "meta": {"Integer": [{"name": "country"}]},
                "model": {"DeepCategorical": [{"name": "first_name"}], "KernelDensityEstimate": [{"name": "country"}]},
            },
            [
                "meta.Integer.0: 60 of the 60 values of 'country' are no Integer",
                "model.DeepCategorical.0: column 'first_name' belongs to the annotation 'customer'",
            ],
        ),
    ],
)
def test_problems_of_the_meta_and_the_model_sections_are_reported_together(customers, no_learning, config, problems):
    with pytest.raises(api.ConfigurationError) as caught:
        api.synthesize(customers, config, verbosity=0)
    reported = caught.value.problems
    assert len(reported) == len(problems), reported
    for problem in problems:
        assert any(line.startswith(problem) for line in reported), reported


def test_a_rule_over_a_continuous_column_is_refused_before_learning(customers, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the synthesizer learned")

    monkeypatch.setattr(VastmereSynthesizer, "learn", refuse)
    config = {"rules": {"association": [{"associations": ["country", "amount"]}]}}
    with pytest.raises(api.ConfigurationError) as caught:
        api.synthesize(customers, config, verbosity=0)
    (problem,) = caught.value.problems
    assert problem.startswith(
        "rules.association.0.associations.1: column 'amount' is modelled as continuous (KernelDensityEstimate)"
    )
    assert '"Histogram: [{name: amount}]" to the "model" section' in problem


@pytest.mark.parametrize(
    "section, problems",
    [
        # Ages are learned by the network, with their gaps; codes have none, so the rule drops them.
        ({}, []),
        # As a histogram of more categories than the square root of the rows, ages are sampled directly.
        (
            {"model": {"Histogram": [{"name": "age"}]}},
            [
                "rules.association.0.nan_associations.0: the rule binds the missing values of column 'age' "
                "(nan_associations), but the network does not learn where 'age' is missing: the column is sampled "
                "directly by Histogram, ",
                'Or add "DeepCategorical: [{name: age}]" to the "model" section.',
            ],
        ),
        ({"model": {"DeepCategorical": [{"name": "age"}]}}, []),
    ],
)
def test_nan_associations_over_columns_sampled_directly_are_refused_before_learning(
    customers, monkeypatch, section, problems
):
    def stop(*args, **kwargs):
        raise RuntimeError("learning")

    monkeypatch.setattr(VastmereSynthesizer, "learn", stop)
    rules = {"association": [{"associations": ["country", "city"], "nan_associations": ["age", "code"]}]}
    config = {**section, "rules": rules}
    if not problems:
        with pytest.raises(RuntimeError, match="learning"):
            api.synthesize(customers, config, verbosity=0)
        return
    with pytest.raises(api.ConfigurationError) as caught:
        api.synthesize(customers, config, verbosity=0)
    (problem,) = caught.value.problems
    assert problem.startswith(problems[0]) and problem.endswith(problems[1])


def test_synthesize_checks_its_arguments(customers, no_learning):
    with pytest.raises(ValueError, match="'df' must hold at least one row"):
        api.synthesize(customers.iloc[:0], {}, verbosity=0)
    with pytest.raises(ValueError, match="Cannot synthesize 1000000000000 rows: .* GiB of memory available"):
        api.synthesize(customers, {"synthesize": {"num_rows": 10**12}}, verbosity=0)
    with pytest.raises(TypeError, match="'df'"):
        api.synthesize(customers.to_dict(), {}, verbosity=0)
    with pytest.raises(TypeError, match="'verbosity'"):
        api.synthesize(customers, {}, verbosity=True)


def test_restated_choices_are_no_overrides(customers, monkeypatch):
    """A "meta" or "model" entry that names what was chosen anyway (as a generated file does) changes nothing."""
    built = {}

    def capture(self, df_meta, config=None, type_overrides=None):
        built.update(df_meta=df_meta, type_overrides=type_overrides)
        raise RuntimeError("stop")

    monkeypatch.setattr(VastmereSynthesizer, "__init__", capture)
    config = {
        "annotations": {"bank": [{"name": "b", "labels": {"bic": "bic"}}]},
        "meta": {"String": [{"name": "country"}, {"name": "bic"}], "Float": [{"name": "amount"}]},
        "model": {"KernelDensityEstimate": [{"name": "amount"}], "Histogram": [{"name": "bic"}]},
    }
    # The bank group generates "bic": its entry, the column's own model, is ignored with a notice.
    with pytest.warns(UserWarning) as notices, pytest.raises(RuntimeError, match="stop"):
        api.synthesize(customers, config, verbosity=0)
    assert [str(notice.message) for notice in notices] == [
        "model.Histogram.0: column 'bic' belongs to the annotation 'b', which generates it; the entry (Histogram, the "
        "column's own model) is ignored"
    ]
    assert built["type_overrides"] is None
    assert type(built["df_meta"]["country"]).__name__ == "String"
