"""How faithful fabrikon's synthetic tables are, against two baselines (run on demand).

Three generated tables of realistic shape (mixed numeric, categorical columns with
rare classes, dates, missing values, nonlinear and categorical-numeric dependencies;
10,000 to 50,000 rows) are learned and sampled by fabrikon, by independent
per-column sampling and by a Gaussian copula (numpy/SciPy), and each synthetic table
is scored against its original:

- column shapes: 1 - KS statistic for numeric and date columns (non-missing values),
  1 - total variation distance for categorical ones (missing values a class), averaged;
- pair trends: 1 - |difference of Pearson correlations| / 2 for numeric pairs (rows
  where both are present), 1 - total variation distance of the contingency table for
  pairs with a categorical column (numbers cut at the original's deciles, missing
  values a bin of their own), averaged.

Targets on every table: column shapes >= 0.90; pair trends >= 0.90, at least 0.05
above independent sampling and not more than 0.02 below the copula.

fabrikon is driven through ``VastmereSynthesizer`` (``--driver synthesizer``, the
default: ``from_df``, ``learn``, ``synthesize``) or through the engine alone
(``--driver engine``: the table goes through the synthesizer's pipeline -- meta
extraction, column models, value layers, the table transformer -- and the engine is
built, trained and sampled as the synthesizer does). By default fabrikon learns as
``learn(df)`` does, until its early stopping; ``--steps N`` fixes the number of
training steps instead. ``--set key=value`` overrides a
``VastmereConfig`` field (``quantile`` the transformer's quantile scaling) and
``--engine key=value`` an engine keyword (engine driver only), so that defaults can be
compared.

    python benchmarks/bench_fidelity.py
    python benchmarks/bench_fidelity.py --steps 3000 --seeds 0 1 2
    python benchmarks/bench_fidelity.py --driver engine --set latent_size=16 --set quantile=False --engine beta=0.5
"""

from __future__ import annotations

import argparse
import ast
import dataclasses
import itertools
import math
import os
import sys
import time
from collections.abc import Callable
from typing import Any

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pandas as pd
from scipy import special, stats

from fabrikon.config import VastmereConfig

#: The driver used when none is named on the command line.
DEFAULT_DRIVER = "synthesizer"

STEPS_PER_EPOCH = 50
DEFAULT_STEPS = 0
NUM_BINS = 10
MISSING = "<missing>"


# The tables.


def customers(rng: np.random.Generator, n: int = 20_000) -> pd.DataFrame:
    """Customers: segments with a rare class tied to regions, a humped income curve, tenure and signup date, churn."""
    region_p = 1.0 / np.arange(1, 13) ** 1.3
    region_idx = rng.choice(12, size=n, p=region_p / region_p.sum())
    region = np.array([f"R{i:02d}" for i in range(12)])[region_idx]
    segments = np.array(["retail", "smb", "enterprise", "public", "nonprofit"])
    urban = region_idx < 3
    segment_p = np.where(urban[:, None], [0.40, 0.30, 0.25, 0.04, 0.01], [0.75, 0.18, 0.02, 0.04, 0.01])
    segment = segments[(rng.random(n)[:, None] > np.cumsum(segment_p, axis=1)).sum(axis=1)]
    age = np.clip(18 + rng.gamma(4.0, 6.0, size=n) + 8 * (segment == "public"), 18, 90).round()
    seg_effect = (
        pd.Series(segment)
        .map({"retail": 0.0, "smb": 0.6, "enterprise": 1.4, "public": 0.3, "nonprofit": -0.4})
        .to_numpy()
    )
    years = age - 18
    log_income = 9.6 + 0.07 * years - 0.0012 * years**2 + seg_effect + rng.normal(0, 0.25, n)
    income = np.exp(log_income).round(2)
    tenure = np.minimum(years, rng.exponential(np.where(segment == "enterprise", 8.0, 2.5)) + years / 10)
    signup = pd.Timestamp("2024-12-31") - pd.to_timedelta((tenure * 365.25).round(), unit="D")
    score = (log_income - 10.5) + rng.normal(0, 0.2, n)
    plan = np.where(score > 0.5, "premium", np.where(score > -0.3, "plus", "basic"))
    flip = rng.random(n) < 0.05
    plan[flip] = rng.choice(["basic", "plus", "premium"], size=flip.sum())
    churn_logit = -0.5 + 1.5 * (plan == "basic") - 0.6 * tenure + 1.0 * (segment == "nonprofit")
    churned = rng.random(n) < special.expit(churn_logit)
    satisfaction = np.clip(2.0 + 2.5 * np.tanh(tenure / 3.0) - 1.5 * churned + rng.normal(0, 0.4, n), 0, 5)
    satisfaction[rng.random(n) < np.where(churned, 0.30, 0.06)] = np.nan
    age_col = pd.array(age.astype(np.int64), dtype="Int64")
    age_col[rng.random(n) < 0.03] = pd.NA
    return pd.DataFrame(
        {
            "segment": segment,
            "region": region,
            "age": age_col,
            "income": income,
            "tenure_years": tenure.round(3),
            "signup_date": signup,
            "plan": plan,
            "churned": churned,
            "satisfaction": satisfaction.round(2),
        }
    )


def transactions(rng: np.random.Generator, n: int = 50_000) -> pd.DataFrame:
    """Card transactions: Zipf categories, channel by category, heavy-tailed amounts, hours, a rare fraud flag."""
    k = 20
    cat_p = 1.0 / np.arange(1, k + 1) ** 1.4
    category_idx = rng.choice(k, size=n, p=cat_p / cat_p.sum())
    category = np.array([f"cat_{i:02d}" for i in range(k)])[category_idx]
    day = rng.integers(0, 365, n)
    online_share = np.clip(np.linspace(0.95, 0.05, k)[category_idx] + 0.15 * (day / 365 - 0.5), 0, 1)
    u = rng.random(n)
    channel = np.where(u < online_share, "online", np.where(u < online_share + 0.1, "phone", "store"))
    amount = np.exp(
        2.0 + 0.18 * category_idx + 0.8 * (channel == "store") + 0.6 * (day > 330) + rng.normal(0, 0.5, n)
    ).round(2)
    hour = (
        np.select(
            [channel == "online", channel == "store"],
            [rng.normal(21.0, 1.5, n), rng.normal(13.0, 2.0, n)],
            rng.normal(10.0, 1.5, n),
        ).round()
        % 24
    )
    weekend = rng.random(n) < np.where(channel == "store", 0.5, 0.2)
    day = np.where(weekend, day - (day % 7) + 5 + rng.integers(0, 2, n), day) % 365
    timestamp = pd.Timestamp("2023-01-02") + pd.to_timedelta(day, unit="D") + pd.to_timedelta(hour, unit="h")
    discounted = rng.random(n) < np.where(channel == "store", 0.6, 0.15)
    discount = np.where(discounted, np.clip(np.log1p(amount) * 4 + rng.normal(0, 2, n), 1, 40), 0.0).round(1)
    discount[rng.random(n) < 0.05] = np.nan
    items = 1 + rng.poisson(np.sqrt(amount) / 2.0)
    fraud_logit = -9.0 + 1.0 * np.log1p(amount) + 2.0 * ((hour < 5) | (hour > 22))
    fraud = rng.random(n) < special.expit(fraud_logit)
    return pd.DataFrame(
        {
            "category": category,
            "channel": channel,
            "amount": amount,
            "hour": hour.astype(np.int64),
            "timestamp": timestamp,
            "discount": discount,
            "items": items.astype(np.int64),
            "is_fraud": fraud,
        }
    )


def sensors(rng: np.random.Generator, n: int = 10_000) -> pd.DataFrame:
    """Sensor readings: a sine response, a product term, status by thresholds, temperature mixtures, drift."""
    unit_idx = rng.integers(0, 8, n)
    unit = np.array([f"U{i}" for i in range(8)])[unit_idx]
    x = rng.uniform(0, 10, n) + 0.3 * unit_idx
    y = 3.0 * np.sin(x) + rng.normal(0, 0.3, n)
    z = x * y / 5.0 + rng.normal(0, 0.2, n)
    status = np.where(y < -2.6, "fail", np.where(np.abs(z) > 3.0, "warn", "ok"))
    t = rng.uniform(0, 30, n)
    reading_time = pd.Timestamp("2024-03-01") + pd.to_timedelta((t * 86400).round(), unit="s")
    base = pd.Series(status).map({"ok": 40.0, "warn": 55.0, "fail": 75.0}).to_numpy()
    spread = pd.Series(status).map({"ok": 3.0, "warn": 5.0, "fail": 8.0}).to_numpy()
    temperature = base + 0.3 * t + rng.normal(0, 1, n) * spread
    y = y.copy()
    y[rng.random(n) < 0.08] = np.nan
    return pd.DataFrame(
        {
            "unit": unit,
            "x": x.round(4),
            "y": y.round(4),
            "z": z.round(4),
            "status": status,
            "temperature": temperature.round(2),
            "reading_time": reading_time,
        }
    )


TABLES: dict[str, Callable[[np.random.Generator], pd.DataFrame]] = {
    "customers": customers,
    "transactions": transactions,
    "sensors": sensors,
}


# Column kinds and the metrics.


def column_kinds(df: pd.DataFrame, min_num_unique: int = 10) -> dict[str, str]:
    """ "numeric", "date" or "categorical" per column (few distinct numbers count as categorical)."""
    kinds = {}
    for name, column in df.items():
        if pd.api.types.is_datetime64_any_dtype(column):
            kinds[name] = "date"
        elif pd.api.types.is_bool_dtype(column) or not pd.api.types.is_numeric_dtype(column):
            kinds[name] = "categorical"
        elif column.nunique(dropna=True) < min_num_unique:
            kinds[name] = "categorical"
        else:
            kinds[name] = "numeric"
    return kinds


def _numbers(column: pd.Series) -> np.ndarray:
    if pd.api.types.is_datetime64_any_dtype(column):
        values = column.astype("int64").to_numpy().astype(np.float64) / 86_400e9
        values[column.isna().to_numpy()] = np.nan
        return values
    return pd.to_numeric(column, errors="coerce").astype("float64").to_numpy()


def _labels(column: pd.Series) -> pd.Series:
    return column.astype("object").where(column.notna(), MISSING).astype(str)


def _from_labels(template: pd.Series, labels: np.ndarray) -> pd.Series:
    """Category labels back in the dtype of ``template`` (the missing label as a missing value)."""
    labels = pd.Series(labels, dtype=object).replace(MISSING, np.nan)
    if pd.api.types.is_bool_dtype(template):
        return labels == "True"
    if pd.api.types.is_numeric_dtype(template):
        return pd.to_numeric(labels)
    return labels


def _tvd(p: pd.Series, q: pd.Series) -> float:
    p, q = p.align(q, fill_value=0.0)
    return 0.5 * float(np.abs(p - q).sum())


def _binned(real: pd.Series, synth: pd.Series) -> tuple[pd.Series, pd.Series]:
    r, s = _numbers(real), _numbers(synth)
    edges = np.unique(np.nanquantile(r, np.linspace(0, 1, NUM_BINS + 1)[1:-1]))

    def cut(values: np.ndarray) -> pd.Series:
        bins = np.searchsorted(edges, values, side="right").astype(object)
        bins[np.isnan(values)] = MISSING
        return pd.Series(bins).astype(str)

    return cut(r), cut(s)


def column_shapes(real: pd.DataFrame, synth: pd.DataFrame, kinds: dict[str, str], detail: bool = False) -> Any:
    """The mean column-shape score (with ``detail``: the scores per column as well)."""
    scores = []
    for name, kind in kinds.items():
        if kind == "categorical":
            p = _labels(real[name]).value_counts(normalize=True)
            q = _labels(synth[name]).value_counts(normalize=True)
            scores.append(1.0 - _tvd(p, q))
        else:
            r, s = _numbers(real[name]), _numbers(synth[name])
            r, s = r[~np.isnan(r)], s[~np.isnan(s)]
            scores.append(1.0 - stats.ks_2samp(r, s).statistic if len(s) else 0.0)
    if detail:
        return float(np.mean(scores)), dict(zip(kinds, scores))
    return float(np.mean(scores))


def pair_trends(real: pd.DataFrame, synth: pd.DataFrame, kinds: dict[str, str], detail: bool = False) -> Any:
    """The mean pair-trend score (with ``detail``: the scores per pair as well)."""
    scores = []
    pairs = list(itertools.combinations(kinds, 2))
    for a, b in pairs:
        if kinds[a] != "categorical" and kinds[b] != "categorical":
            correlations = []
            for frame in (real, synth):
                x, y = _numbers(frame[a]), _numbers(frame[b])
                both = ~(np.isnan(x) | np.isnan(y))
                if both.sum() < 3 or np.std(x[both]) == 0 or np.std(y[both]) == 0:
                    correlations.append(0.0)
                else:
                    correlations.append(float(np.corrcoef(x[both], y[both])[0, 1]))
            scores.append(1.0 - abs(correlations[0] - correlations[1]) / 2.0)
        else:
            columns = {}
            for name in (a, b):
                if kinds[name] == "categorical":
                    columns[name] = (_labels(real[name]), _labels(synth[name]))
                else:
                    columns[name] = _binned(real[name], synth[name])
            p = pd.crosstab(columns[a][0].to_numpy(), columns[b][0].to_numpy(), normalize=True).stack()
            q = pd.crosstab(columns[a][1].to_numpy(), columns[b][1].to_numpy(), normalize=True).stack()
            scores.append(1.0 - _tvd(p, q))
    if detail:
        return float(np.mean(scores)), dict(zip(pairs, scores))
    return float(np.mean(scores))


# The baselines.


def _restore(template: pd.Series, values: np.ndarray) -> pd.Series:
    """Numbers (days for dates) back in the dtype of ``template``."""
    if pd.api.types.is_datetime64_any_dtype(template):
        out = pd.to_datetime(np.round(values * 86_400e9).astype("int64"), unit="ns")
        return pd.Series(out).where(~np.isnan(values), pd.NaT)
    if pd.api.types.is_integer_dtype(template):
        return pd.Series(pd.array(np.round(values), dtype="Float64")).astype("Int64")
    return pd.Series(values)


def independent_sample(df: pd.DataFrame, n: int, rng: np.random.Generator) -> pd.DataFrame:
    """Every column drawn on its own from its values (with replacement)."""
    return pd.DataFrame({name: column.to_numpy()[rng.integers(0, len(column), n)] for name, column in df.items()})


def copula_sample(df: pd.DataFrame, n: int, rng: np.random.Generator, kinds: dict[str, str]) -> pd.DataFrame:
    """A Gaussian copula: normal scores per column, their correlation, and back through each marginal.

    Numbers map through their ranks; categories through the intervals of their cumulative
    frequencies (a uniform draw inside). Missing numbers are left out of the correlations
    (pairwise) and put back independently at the column's missing rate.
    """
    names = list(kinds)
    scores = np.full((len(df), len(names)), np.nan)
    marginals: dict[str, Any] = {}
    for j, name in enumerate(names):
        column = df[name]
        if kinds[name] == "categorical":
            labels = _labels(column)
            shares = labels.value_counts(normalize=True)
            upper = shares.cumsum().to_numpy()
            lower = upper - shares.to_numpy()
            position = pd.Series(np.arange(len(shares)), index=shares.index)[labels].to_numpy()
            u = lower[position] + rng.random(len(df)) * shares.to_numpy()[position]
            scores[:, j] = special.ndtri(np.clip(u, 1e-9, 1 - 1e-9))
            marginals[name] = (shares.index.to_numpy(), upper)
        else:
            values = _numbers(column)
            present = ~np.isnan(values)
            ranks = stats.rankdata(values[present])
            scores[present, j] = special.ndtri(ranks / (present.sum() + 1))
            marginals[name] = (np.sort(values[present]), 1.0 - present.mean())
    corr = pd.DataFrame(scores).corr(min_periods=3).fillna(0.0).to_numpy()
    np.fill_diagonal(corr, 1.0)
    eigenvalues, eigenvectors = np.linalg.eigh(corr)
    corr = eigenvectors @ np.diag(np.clip(eigenvalues, 1e-6, None)) @ eigenvectors.T
    d = np.sqrt(np.diag(corr))
    corr = corr / np.outer(d, d)
    u = special.ndtr(rng.multivariate_normal(np.zeros(len(names)), corr, size=n))
    out = {}
    for j, name in enumerate(names):
        if kinds[name] == "categorical":
            labels, upper = marginals[name]
            picked = labels[np.minimum(np.searchsorted(upper, u[:, j]), len(labels) - 1)]
            out[name] = _from_labels(df[name], picked)
        else:
            ordered, missing_rate = marginals[name]
            values = np.quantile(ordered, u[:, j])
            values[rng.random(n) < missing_rate] = np.nan
            out[name] = _restore(df[name], values)
    return pd.DataFrame(out)


# fabrikon through its engine.


def _split(df_model: Any) -> tuple[Any, Any]:
    """The shallow and deep column models, split as the synthesizer splits a table without identity columns."""
    from fabrikon.metadata import DataFrameMeta
    from fabrikon.model import ContinuousModel, DataFrameModel, DiscreteModel
    from fabrikon.model.models.enumeration import Enumeration

    shallow = DataFrameModel(DataFrameMeta(name="shallow_models"))
    deep = DataFrameModel(DataFrameMeta(name="deep_models"))
    limit = math.sqrt(df_model.num_rows)
    for name, model in df_model.items():
        if isinstance(model, Enumeration):
            shallow[name] = model
        elif isinstance(model, ContinuousModel):
            deep[name] = model
        elif isinstance(model, DiscreteModel):
            (shallow if len(model.categories) > limit else deep)[name] = model
        else:
            raise SystemExit(f"column {name!r}: the engine driver handles plain column models only")
    return shallow, deep


def _networks(config: VastmereConfig) -> tuple[Any, Any]:
    """The encoder and decoder, built from the configuration as the synthesizer builds them."""
    import fabrikon.common.transformations  # noqa: F401  (fills the network registry)
    from fabrikon.common.module import module_registry

    keywords = {
        "name": "encoder",
        "input_size": config.capacity,
        "depths": config.residual_depths,
        "layer_sizes": [config.capacity] * config.num_layers if config.num_layers else None,
        "output_size": None if config.num_layers else config.capacity,
        "activation": config.activation,
        "corrander": config.corrander,
    }
    keywords = {key: value for key, value in keywords.items() if value is not None}
    network = module_registry[config.network]
    encoder = network(**keywords)
    keywords.update(name="decoder", input_size=config.latent_size)
    return encoder, network(**keywords)


class EngineDriver:
    """fabrikon through the synthesizer's pipeline: meta, column models, values, transformer and the engine.

    The table's column models are split as the synthesizer splits them; the deep columns
    are transformed, learned by the engine and generated in batches of
    ``synthesis_batch_size``, the shallow ones are sampled conditioned on them.
    """

    def __init__(self, df: pd.DataFrame, config: VastmereConfig, engine_keywords: dict) -> None:
        from fabrikon.common.generative.vastmere import VastmereEngine
        from fabrikon.common.optimizers import Optimizers
        from fabrikon.common.values import ValueExtractor
        from fabrikon.metadata import MetaExtractor
        from fabrikon.model import ModelFactory
        from fabrikon.transformer import DataFrameTransformer

        self.df = df
        self.config = config
        df_meta = MetaExtractor.extract(df)
        self.shallow, self.deep = _split(ModelFactory(config=config.model_builder_config)(df_meta))
        df_value = ValueExtractor.extract(df_model=self.deep, config=config.value_factory_config)
        self.transformer = DataFrameTransformer.from_meta(self.deep, config=config.meta_transformer_config)
        encoder, decoder = _networks(config)
        self.engine = VastmereEngine(name="vae", df_value=df_value, encoder=encoder, decoder=decoder, **engine_keywords)
        self.optimizer = Optimizers.optimizer(config.optimizer)(
            name="optimizer", learning_rate=config.learning_rate, clipnorm=config.clip_gradients
        )

    def learn(self, steps: int) -> None:
        """Learn the table for ``steps`` training steps (0: until early stopping)."""
        import tensorflow as tf

        from fabrikon.common.values import CategoricalValue

        config = self.config
        self.shallow.fit(df=self.df)
        self.transformer.fit(self.df)
        df_pre = self.transformer.transform(self.df)[self.transformer.out_columns]
        self.engine.compile(optimizer=self.optimizer, jit_compile=config.jit_compile)
        for value in self.engine.df_value.values():
            if isinstance(value, CategoricalValue):
                shares = df_pre[value.name].value_counts(normalize=True)
                value.frequencies.assign([float(shares.get(i, 0.0)) for i in range(value.num_categories_with_nan)])
        buffer = min(len(df_pre), config.buffer_size or len(df_pre))
        data = (
            tf.data.Dataset.from_tensor_slices({name: column.to_numpy() for name, column in df_pre.items()})
            .shuffle(buffer)
            .repeat()
            .batch(1)
            .batch(config.batch_size)
            .prefetch(2)
        )
        if steps > 0:
            epochs = math.ceil(steps / STEPS_PER_EPOCH)
            callbacks = []
        else:
            from fabrikon.common.ashvelle import LearningManager

            epochs = 400
            callbacks = [
                LearningManager(monitor="total_loss", min_delta=0.0001, patience=10, verbose=0),
                tf.keras.callbacks.ReduceLROnPlateau(monitor="total_loss", factor=0.5, patience=5),
            ]
        self.engine.fit(data, steps_per_epoch=STEPS_PER_EPOCH, epochs=epochs, callbacks=callbacks, verbose=0)

    def synthesize(self, n: int) -> pd.DataFrame:
        """``n`` new rows in the table's columns."""
        import tensorflow as tf

        batch = self.config.synthesis_batch_size or n
        parts: dict[str, list[np.ndarray]] = {}
        for start in range(0, n, batch):
            sample = self.engine.synthesize(tf.constant(min(batch, n - start), dtype=tf.int64), association_rules=[])
            for key, tensor in sample.items():
                parts.setdefault(key, []).append(tensor.numpy())
        frame = pd.DataFrame.from_dict({key: np.concatenate(chunks) for key, chunks in parts.items()})
        frame = self.transformer.inverse_transform(frame, produce_nans=True, inplace=True)
        sampled = self.shallow.sample(n=n, produce_nans=True, conditions=frame)
        frame = pd.concat([frame.drop(columns=[c for c in sampled.columns if c in frame]), sampled], axis=1)
        return frame[list(self.df.columns)]


class SynthesizerDriver:
    """fabrikon through ``VastmereSynthesizer`` (``from_df``, ``learn``, ``synthesize``)."""

    def __init__(self, df: pd.DataFrame, config: VastmereConfig, engine_keywords: dict) -> None:
        from fabrikon.complex.vastmere import VastmereSynthesizer

        if engine_keywords:
            raise SystemExit("--engine settings need --driver engine")
        self.df = df
        self.synthesizer = VastmereSynthesizer.from_df(df, config=config)

    def learn(self, steps: int) -> None:
        self.synthesizer.learn(self.df, num_iterations=steps if steps > 0 else None, verbose=0)

    def synthesize(self, n: int) -> pd.DataFrame:
        return self.synthesizer.synthesize(n)


DRIVERS = {"engine": EngineDriver, "synthesizer": SynthesizerDriver}


# The run.


def _settings(pairs: list[str]) -> dict[str, Any]:
    settings = {}
    for pair in pairs:
        key, _, text = pair.partition("=")
        try:
            settings[key] = ast.literal_eval(text)
        except (ValueError, SyntaxError):
            settings[key] = text
    return settings


def _config(overrides: dict[str, Any]) -> VastmereConfig:
    config = VastmereConfig()
    for key, value in overrides.items():
        if key == "quantile":
            config.meta_transformer_config.quantile = value
        elif key not in {f.name for f in dataclasses.fields(VastmereConfig)}:
            raise SystemExit(f"--set {key}: VastmereConfig has no such field")
        else:
            setattr(config, key, value)
    return VastmereConfig(**dataclasses.asdict(config))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", choices=sorted(DRIVERS), default=DEFAULT_DRIVER)
    parser.add_argument("--tables", nargs="*", default=list(TABLES), choices=list(TABLES))
    parser.add_argument("--steps", type=int, default=DEFAULT_STEPS, help="training steps (0: until early stopping)")
    parser.add_argument("--seeds", type=int, nargs="*", default=[0])
    parser.add_argument("--set", action="append", default=[], metavar="FIELD=VALUE")
    parser.add_argument("--engine", action="append", default=[], metavar="KEYWORD=VALUE")
    parser.add_argument("--detail", action="store_true", help="print fabrikon's weakest columns and pairs")
    args = parser.parse_args(argv)

    import tensorflow as tf

    config = _config(_settings(args.set))
    engine_keywords = _settings(args.engine)
    print(f"driver={args.driver} steps={args.steps} cores={os.cpu_count()} seeds={args.seeds}")
    print(f"settings: {_settings(args.set) or 'defaults'} engine: {engine_keywords or 'defaults'}")
    header = f"{'table':<13}{'method':<13}{'shapes':>8}{'trends':>8}{'seconds':>9}"
    print(header)
    print("-" * len(header))
    failures = []
    for table in args.tables:
        results: dict[str, list[tuple[float, float, float]]] = {}
        for seed in args.seeds:
            rng = np.random.default_rng(seed)
            real = TABLES[table](rng)
            kinds = column_kinds(real)
            n = len(real)
            tf.keras.utils.set_random_seed(seed)
            for method in ("fabrikon", "independent", "copula"):
                start = time.perf_counter()
                if method == "fabrikon":
                    driver = DRIVERS[args.driver](real, config, engine_keywords)
                    driver.learn(args.steps)
                    synth = driver.synthesize(n)
                elif method == "independent":
                    synth = independent_sample(real, n, rng)
                else:
                    synth = copula_sample(real, n, rng, kinds)
                seconds = time.perf_counter() - start
                if args.detail and method == "fabrikon":
                    _, columns = column_shapes(real, synth, kinds, detail=True)
                    _, pairs = pair_trends(real, synth, kinds, detail=True)
                    worst = sorted(pairs.items(), key=lambda item: item[1])[:6]
                    print(f"  {table} columns: " + ", ".join(f"{k}={v:.3f}" for k, v in columns.items()))
                    print(f"  {table} weakest pairs: " + ", ".join(f"{a}/{b}={v:.3f}" for (a, b), v in worst))
                results.setdefault(method, []).append(
                    (column_shapes(real, synth, kinds), pair_trends(real, synth, kinds), seconds)
                )
        means = {method: np.mean(rows, axis=0) for method, rows in results.items()}
        for method, (shapes, trends, seconds) in means.items():
            print(f"{table:<13}{method:<13}{shapes:>8.3f}{trends:>8.3f}{seconds:>9.1f}")
        shapes, trends, _ = means["fabrikon"]
        checks = {
            "column shapes >= 0.90": shapes >= 0.90,
            "pair trends >= 0.90": trends >= 0.90,
            "pair trends >= independent + 0.05": trends >= means["independent"][1] + 0.05,
            "pair trends >= copula - 0.02": trends >= means["copula"][1] - 0.02,
        }
        failures.extend(f"{table}: {name}" for name, ok in checks.items() if not ok)
    print("targets:", "all met" if not failures else "MISSED: " + "; ".join(failures))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
