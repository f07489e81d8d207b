"""The single-table synthesizer's output is faithful: rules hold on every row, values keep their kind."""

from __future__ import annotations

import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon import api
from fabrikon.common.castorel import BinaryDeserializeException
from fabrikon.complex.fellwright import DataImputer
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config.identity import BankLabels
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.metadata.rules import Association
from fabrikon.metadata.value import Bank, Company
from fabrikon.model import DataFrameModel
from fabrikon.transformer.exceptions import TransformerNotFitError
from saved_forms import assert_plain_form


@pytest.fixture
def rule_frame() -> pd.DataFrame:
    """240 rows: two engine columns seen in two pairings only, and a code of 40 values (sampled directly).

    Each (kind, size) pair holds its own codes, so a row is right only when all three agree.
    """
    rng = np.random.default_rng(7)
    pair = rng.integers(0, 2, 240)
    return pd.DataFrame(
        {
            "kind": np.where(pair == 0, "x", "y"),
            "size": np.where(pair == 0, "p", "q"),
            "code": (pair * 20 + rng.integers(0, 20, 240)).astype(str),
            "value": rng.normal(size=240) + pair,
        }
    )


def _triples(df: pd.DataFrame) -> set[tuple[str, str, str]]:
    return set(zip(df["kind"], df["size"], df["code"]))


def test_rules_hold_on_directly_sampled_columns(rule_frame, tiny_config):
    seen = _triples(rule_frame)
    tf.keras.utils.set_random_seed(2)
    df_meta = MetaExtractor.extract(rule_frame, associations=[Association(associations=["kind", "size", "code"])])
    synth = VastmereSynthesizer(df_meta, config=tiny_config())
    assert "code" in synth._df_model_shallow and "kind" in synth._df_model_deep
    synth.learn(rule_frame, num_iterations=50, verbose=0)
    assert _triples(synth.synthesize(2000)) <= seen

    # The table model alone samples the code within the rule given the other two columns.
    conditions = pd.DataFrame({"kind": ["x", "y"] * 500, "size": ["p", "q"] * 500})
    model = DataFrameModel(df_meta.copy()).fit(rule_frame)
    sampled = model["code"].sample(n=1000, conditions=conditions, associations=list(df_meta.associations))
    assert _triples(pd.concat([conditions, sampled], axis=1)) <= seen


def test_zoned_datetimes_keep_their_values_and_zones(tiny_config):
    zones = ["UTC", "America/New_York", "Asia/Tokyo"]
    mixed = [pd.Timestamp(f"2024-01-0{1 + i % 3} 10:00", tz=zones[i % 3]) for i in range(60)]
    rng = np.random.default_rng(0)
    df = pd.DataFrame(
        {
            "mixed": pd.Series(mixed, dtype=object),
            "hourly": pd.date_range("2024-03-01", periods=60, freq="h", tz="Europe/Amsterdam"),
            "paris": pd.Timestamp("2024-05-01", tz="Europe/Paris") + pd.to_timedelta(rng.integers(0, 10**6, 60), "s"),
            "value": rng.normal(size=60),
        }
    )
    tf.keras.utils.set_random_seed(1)
    synth = VastmereSynthesizer.from_df(df, config=tiny_config())
    assert synth.df_meta["mixed"].nan_freq == 0.0
    synth.learn(df, num_iterations=50, verbose=0)
    out = synth.synthesize(100)
    # Values in several zones are read as UTC instants, none lost.
    assert str(out["mixed"].dtype) == "datetime64[ns, UTC]" and out["mixed"].notna().all()
    assert set(out["mixed"]) <= {pd.Timestamp(t).tz_convert("UTC") for t in mixed}
    for name, zone in (("hourly", "Europe/Amsterdam"), ("paris", "Europe/Paris")):
        assert str(out[name].dtype) == f"datetime64[ns, {zone}]", name
    assert out["hourly"].min() >= df["hourly"].min() - pd.Timedelta("1h")


def test_dates_come_back_written_in_their_format(tiny_config):
    formats = {
        "day_month_name": "%d-%b-%y",
        "weekday": "%A, %d %B %Y",
        "month": "%b %Y",
        "dotted": "%d.%m.%y",
        "month_first": "%m/%d/%y",
        "seconds": "%d/%m/%Y %H:%M:%S",
        "offset": "%Y-%m-%d %H:%M:%S+01:00",
        # Numbers without their leading zeros, names in capitals, times of day alone.
        "unpadded": "%-m/%-d/%Y",
        "unpadded_name": "%-d-%b-%y",
        "capitals": "%d-%^b-%y",
        "clock": "%H:%M",
        "clock_seconds": "%H:%M:%S",
        "twelve_hours": "%-I:%M %p",
    }
    rng = np.random.default_rng(5)
    stamps = pd.Timestamp("2001-01-01") + pd.to_timedelta(rng.integers(0, 20 * 365 * 86400, 150), unit="s")
    df = pd.DataFrame({name: stamps.strftime(date_format) for name, date_format in formats.items()})
    df.iloc[::10, 0] = None
    # Several offsets, written with a colon: read as UTC, and written so ("+00:00").
    df["offsets"] = stamps.strftime("%Y-%m-%d %H:%M:%S") + np.where(rng.random(150) < 0.5, "+01:00", "+02:00")
    tf.keras.utils.set_random_seed(3)
    synth = VastmereSynthesizer.from_df(df, config=tiny_config())
    assert {name: synth.df_meta[name].date_format for name in formats} == formats
    synth.learn(df, num_iterations=20, verbose=0)
    out = synth.synthesize(100)
    for name, date_format in formats.items():
        texts = out[name].dropna()
        assert len(texts) > 50, name
        read = pd.to_datetime(texts, format=date_format.replace("%-", "%").replace("%^", "%"), errors="coerce")
        assert read.notna().all() and (read.dt.strftime(date_format) == texts).all(), (name, texts.head().tolist())
    assert 0 < out["day_month_name"].isna().sum() < 40
    assert out["offsets"].str.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\+00:00").all(), out["offsets"].head()


def test_numbers_keep_their_decimals_and_dtype_and_infinities_come_back_missing(tiny_config):
    rng = np.random.default_rng(4)
    ratio = np.round(rng.exponential(1.0, 200), 2)
    ratio[:30] = np.inf
    df = pd.DataFrame(
        {
            "whole": rng.integers(70, 160, 200).astype(float),  # whole numbers read as floats
            "ratio": ratio,  # two decimals, and infinities
            "spread": rng.normal(size=200),  # computed numbers: not rounded
            "temp": np.round(rng.normal(25.0, 3.0, 200), 1).astype("float32"),  # one decimal, held as float32
        }
    )
    tf.keras.utils.set_random_seed(3)
    with pytest.warns(RuntimeWarning, match="'ratio' holds 30 infinite values"):
        synth = VastmereSynthesizer.from_df(df, config=tiny_config())
    synth.learn(df, num_iterations=50, verbose=0)
    out = synth.synthesize(300)
    assert (out["whole"] == out["whole"].round()).all()
    present = out["ratio"].dropna()
    assert (present == present.round(2)).all() and np.isfinite(present).all()
    assert 0.02 < out["ratio"].isna().mean() < 0.4  # the infinities' share comes back as missing values
    assert (out["spread"] != out["spread"].round(6)).mean() > 0.9
    assert out["temp"].dtype == "float32" and (out["temp"] == out["temp"].round(1)).all()


# Categorical columns by the path they take: (dtype, sampled directly).
CATEGORICALS = {
    "size": (pd.CategoricalDtype(["S", "M", "L"], ordered=True), False),
    # More categories than the square root of the 120 rows; one of them unused.
    "code": (pd.CategoricalDtype([f"k{i:02d}" for i in range(30, 0, -1)], ordered=True), True),
    # A declared order that is not sorted, and a category no value uses.
    "kind": (pd.CategoricalDtype(["z", "a", "m", "unused"]), False),
    "level": (pd.CategoricalDtype([30, 10, 20], ordered=True), False),
}


def test_categorical_columns_keep_their_categories_and_order_through_a_saved_model(tiny_config):
    rng = np.random.default_rng(6)
    df = pd.DataFrame(
        {
            "size": pd.Categorical(rng.choice(["S", "M", "L"], 120), dtype=CATEGORICALS["size"][0]),
            "code": pd.Categorical(rng.choice([f"k{i:02d}" for i in range(1, 30)], 120), dtype=CATEGORICALS["code"][0]),
            "kind": pd.Categorical(rng.choice(["z", "a", "m", None], 120), dtype=CATEGORICALS["kind"][0]),
            "level": pd.Categorical(rng.choice([30, 10, 20], 120), dtype=CATEGORICALS["level"][0]),
            "value": rng.normal(size=120),
        }
    )
    tf.keras.utils.set_random_seed(6)
    synth = VastmereSynthesizer.from_df(df, config=tiny_config())
    synth.learn(df, num_iterations=50, verbose=0)
    stream = io.BytesIO()
    synth.export_model(stream)
    stream.seek(0)
    loaded = VastmereSynthesizer.import_model(stream)
    out = loaded.synthesize(200)
    for name, (dtype, sampled) in CATEGORICALS.items():
        assert (name in loaded._df_model_shallow) == sampled, name
        # Equal dtypes of unordered categoricals may list their categories in another order.
        assert out[name].dtype == dtype and out[name].cat.categories.equals(dtype.categories), name
        assert out[name].notna().any() and set(out[name].dropna()) <= set(df[name].dropna()), name
    assert_plain_form(loaded._get_variables())

    # A model saved before the dtypes of directly sampled columns were kept samples them as before.
    variables = loaded._get_variables()
    del variables["shallow_dtypes"]
    assert VastmereSynthesizer._from_dict(variables).synthesize(20)["code"].dtype == object


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda df: df.assign(value="n/a"), r"hold numbers in the column 'value'.*200 values that are not numbers"),
        (lambda df: df.drop(columns="group"), r"Argument 'df_train' must hold every column.*\['group'\]"),
    ],
)
def test_learning_refuses_a_table_that_does_not_fit_the_meta(tiny_frame, tiny_config, change, message):
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    with pytest.raises(ValueError, match=message):
        synth.learn(change(tiny_frame), num_iterations=1, verbose=0)


@pytest.fixture
def identity_frame() -> pd.DataFrame:
    """120 rows: companies in two countries and bank details, next to a number."""
    rng = np.random.default_rng(5)
    return pd.DataFrame(
        {
            "employer": rng.choice(["Acme", "Globex", "Initech"], 120),
            "land": rng.choice(["Germany", "France"], 120, p=[0.7, 0.3]),
            "bic": rng.choice(["NWBK", "BARC"], 120),
            "account": [f"{x:08d}" for x in rng.integers(0, 10**8, 120)],
            "value": rng.normal(size=120),
        }
    )


def _check_identities(out: pd.DataFrame, df: pd.DataFrame) -> None:
    assert len(out) == 40 and list(out.columns) == list(df.columns)
    assert set(out["land"].dropna()) <= {"Germany", "France"} and out["employer"].notna().all()
    assert out["bic"].str.fullmatch(r"[A-Z]{4}").all() and out["account"].str.fullmatch(r"\d{8}").all()


def test_per_country_companies_and_bank_details_synthesize(identity_frame, tiny_config):
    annotations = [
        Company("company", params={"name": "employer", "country": "land"}),
        Bank("bank", labels=BankLabels(bic="bic", account="account")),
    ]
    tf.keras.utils.set_random_seed(6)
    synth = VastmereSynthesizer.from_df(identity_frame, config=tiny_config(), annotations=annotations)
    assert "land" in synth._df_model_deep  # the company's countries are learned with the table
    synth.learn(identity_frame, num_iterations=50, verbose=0)
    _check_identities(synth.synthesize(40), identity_frame)

    config = {
        "annotations": {
            "company": [{"name": "company", "labels": {"name": "employer", "country": "land"}}],
            "bank": [{"name": "bank", "labels": {"bic": "bic", "account": "account"}}],
        },
        "learn": {"num_steps": 50, "latent_size": 4, "batch_size": 32},
        "synthesize": {"num_rows": 40},
    }
    _check_identities(api.synthesize(identity_frame, config), identity_frame)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda synth, df, path: synth.synthesize(5), TransformerNotFitError, "The synthesizer has not learned yet"),
        (
            lambda synth, df, path: DataImputer(synth).impute_nans(df.assign(extra=np.nan)),
            ValueError,
            r"Argument 'df' must hold the columns of the table the synthesizer learned.*\['extra'\] besides them",
        ),
        (
            lambda synth, df, path: VastmereSynthesizer.from_df(pd.DataFrame()),
            ValueError,
            r"Argument 'df_meta' must be extracted from a table of at least one row.*got a meta of 0 rows",
        ),
        (
            lambda synth, df, path: synth.export_model(str(path)),
            TypeError,
            "Argument 'fp' must be a binary file open for writing",
        ),
        (
            lambda synth, df, path: synth.export_model(io.StringIO()),
            TypeError,
            "Argument 'fp' must be a binary file open for writing",
        ),
        (
            lambda synth, df, path: VastmereSynthesizer.import_model(str(path)),
            BinaryDeserializeException,
            "Argument 'fp' must be a model file written by export_model",
        ),
    ],
    ids=[
        "synthesize-before-learn",
        "impute-extra-column",
        "empty-table",
        "export-to-path",
        "export-text",
        "import-csv",
    ],
)
def test_first_mistakes_are_named(tiny_frame, tiny_config, tmp_path, call, error, message):
    path = tmp_path / "table.csv"
    tiny_frame.to_csv(path, index=False)
    synth = VastmereSynthesizer.from_df(tiny_frame, config=tiny_config())
    with pytest.raises(error, match=message):
        call(synth, tiny_frame, path)


def test_a_rule_over_a_continuous_column_is_refused_before_learning(tiny_frame, tiny_config):
    df_meta = MetaExtractor.extract(tiny_frame, associations=[Association(associations=["group", "value"])])
    synth = VastmereSynthesizer(df_meta, config=tiny_config())
    with pytest.raises(ValueError, match="contains a column 'value' that is modeled as a continuous column"):
        synth.learn(tiny_frame, num_iterations=1, verbose=0)
    assert synth.optimizer.iterations.numpy() == 0
