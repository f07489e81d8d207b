"""How faithful fabrikon's synthetic tables are, against two baselines and an earlier commit (run on demand).

Tables: three generated ones of realistic shape (mixed numeric, categorical columns
with rare classes, dates, missing values, nonlinear and categorical-numeric
dependencies; 10,000 to 50,000 rows), two generated flight tables whose departure and
arrival delays are long-tailed and strongly related (positively, and negatively; a few
rows above 1,000 carry the relation) and five of scikit-learn's bundled tables
(wine, diabetes, breast cancer, digits, iris; no download). Each is split into a
training part and a 20% holdout; fabrikon learns the training part and generates as
many rows, independent per-column sampling and a Gaussian copula (numpy/SciPy) do the
same, and each synthetic table is scored:

- column shapes (against the training part): 1 - KS statistic for numeric and date
  columns (non-missing values), 1 - total variation distance for categorical ones
  (missing values a class), averaged;
- pair trends (against the training part): 1 - |difference of Pearson correlations| / 2
  for numeric pairs (rows where both are present), 1 - total variation distance of the
  contingency table for pairs with a categorical column (numbers cut at the original's
  deciles, missing values a bin of their own), averaged;
- std ratio: the median over the numeric columns of the synthetic over the training
  standard deviation;
- class shares: the largest difference, in points, between the synthetic and the
  training share of a class of the table's class column;
- TSTR / TRTR: scikit-learn gradient boosting trained on the synthetic (TSTR) or the
  training rows (TRTR) to predict the table's target column, scored on the holdout
  (accuracy for classes, R^2 for numbers);
- DCR share: distances are Euclidean over training-standardised numbers (missing as 0
  plus an indicator) and one-hot categories; the share of synthetic rows nearer to
  their closest training row than the median holdout row is (0.5: as close as new real
  rows; 1: copies);
- pearson / spearman (flight tables): the correlations of departure and arrival delay
  over the rows where both are present (the training rows' own are printed as "real").

Targets on every table: column shapes >= 0.90; pair trends >= 0.90, at least 0.05
above independent sampling and not more than 0.02 below the copula (generated tables);
median std ratio within 0.95-1.05; digits class shares within 2 points for every seed;
DCR share <= 0.55 (median over seeds) on tables under 1,000 rows; with ``--baseline``,
column shapes and pair trends no lower than the earlier commit's, measured in the same
run (a tolerance of ``--tolerance``, default 0.005, for run-to-run noise); on the flight
tables the Spearman correlation within 0.03 of the training rows' and, with
``--baseline``, Pearson as near the training rows' and TSTR as high as the earlier commit's. Every figure is the
median over the seeds (class shares: the largest gap over them).

``--baseline COMMIT`` runs the earlier commit's code beside the current one: a git
worktree of the commit (made under /tmp when missing, never committed) is imported in
place of the editable install in a worker process of its own (the install's redirecting
finder taken off ``sys.meta_path``, the worktree's ``src`` first on the path, the
installed compiled core copied in unless the native sources changed since other than by
additions: ``_baseline.py``). The two sides run at once, each with ``--threads`` threads.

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

    python benchmarks/bench_fidelity.py --tables wine iris --seeds 0 1 2 --baseline 8f251c2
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
from typing import TYPE_CHECKING, Any

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
# scikit-learn's OpenMP pool beside TensorFlow's threads crawls on a busy machine: one thread.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import pandas as pd
from scipy import special, stats

import _baseline  # this folder's runner of an earlier commit, beside the script

if TYPE_CHECKING:  # fabrikon is imported late: the baseline worker must pick its own first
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


def _flights(rng: np.random.Generator, sign: float, n: int = 20_000) -> pd.DataFrame:
    """Flights: long-tailed departure and arrival delays (most near 0, a few above 1,000), tied by ``sign``."""
    late = rng.random(n) < 0.35
    dep = np.where(late, rng.pareto(2.2, n) * 40, rng.normal(-4, 4, n)).round()
    arr = (sign * dep - 6 + rng.normal(0, 14, n)).round()
    dist = rng.choice([200, 500, 800, 1100, 1600, 2500], n)
    df = pd.DataFrame(
        {
            "dep_delay": dep,
            "arr_delay": arr,
            "distance": dist,
            "air_time": (dist / 7.5 + rng.normal(0, 8, n)).round(),
            "carrier": rng.choice(list("ABCDEFGH"), n),
            "hour": rng.integers(5, 23, n),
        }
    )
    df.loc[rng.random(n) < 0.02, ["dep_delay", "arr_delay", "air_time"]] = np.nan
    return df


def flights(rng: np.random.Generator) -> pd.DataFrame:
    """Flights whose arrival delay follows the departure delay (a strong relation carried by a few extreme rows)."""
    return _flights(rng, 1.0)


def flights_negative(rng: np.random.Generator) -> pd.DataFrame:
    """Flights as ``flights``, the arrival delay falling with the departure delay (a negative long tail)."""
    return _flights(rng, -1.0)


TABLES: dict[str, Callable[[np.random.Generator], pd.DataFrame]] = {
    "customers": customers,
    "transactions": transactions,
    "sensors": sensors,
    "flights": flights,
    "flights_negative": flights_negative,
}


def _bundled(name: str) -> Callable[[np.random.Generator], pd.DataFrame]:
    def load(rng: np.random.Generator) -> pd.DataFrame:
        from sklearn import datasets

        return getattr(datasets, "load_" + name)(as_frame=True).frame

    load.__doc__ = f"scikit-learn's bundled {name} table (the same for every seed)."
    return load


#: scikit-learn's bundled tables; their "target" column is the class (the diabetes progression a number).
BUNDLED: dict[str, Callable[[np.random.Generator], pd.DataFrame]] = {
    name: _bundled(name) for name in ("wine", "diabetes", "breast_cancer", "digits", "iris")
}

#: The column a table's rows are classified by (or, for diabetes, regressed on).
TARGETS = {
    "customers": "churned",
    "transactions": "is_fraud",
    "sensors": "status",
    "flights": "arr_delay",
    "flights_negative": "arr_delay",
    "wine": "target",
    "diabetes": "target",
    "breast_cancer": "target",
    "digits": "target",
    "iris": "target",
}
REGRESSION_TARGETS = {"diabetes", "flights", "flights_negative"}

#: The pair of columns whose Pearson and Spearman correlations a table is scored on (over rows with both).
PAIRS = {"flights": ("dep_delay", "arr_delay"), "flights_negative": ("dep_delay", "arr_delay")}
HOLDOUT = 0.2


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


# The further scores.


def std_ratio(real: pd.DataFrame, synth: pd.DataFrame, kinds: dict[str, str]) -> float:
    """The median over the numeric columns of the synthetic over the real standard deviation."""
    ratios = []
    for name, kind in kinds.items():
        if kind != "numeric":
            continue
        r, s = _numbers(real[name]), _numbers(synth[name])
        if np.nanstd(r) > 0:
            ratios.append(float(np.nanstd(s) / np.nanstd(r)) if np.isfinite(s).any() else 0.0)
    return float(np.median(ratios)) if ratios else float("nan")


def class_share_gap(real: pd.Series, synth: pd.Series) -> float:
    """The largest difference, in points, between the synthetic and the real share of a class."""
    p = _labels(real).value_counts(normalize=True)
    q = _labels(synth).value_counts(normalize=True)
    p, q = p.align(q, fill_value=0.0)
    return float(100.0 * np.abs(p - q).max())


class _Encoder:
    """Rows as numbers: training-standardised numbers (missing: 0 and an indicator), one-hot categories."""

    def __init__(self, train: pd.DataFrame, kinds: dict[str, str]) -> None:
        self.kinds = kinds
        self.numbers: dict[str, tuple[float, float, bool]] = {}
        self.categories: dict[str, list[str]] = {}
        for name, kind in kinds.items():
            if kind == "categorical":
                self.categories[name] = sorted(_labels(train[name]).unique())
            else:
                values = _numbers(train[name])
                std = float(np.nanstd(values)) if np.isfinite(values).any() else 1.0
                mean = float(np.nanmean(values)) if np.isfinite(values).any() else 0.0
                self.numbers[name] = (mean, std if std > 0 else 1.0, bool(np.isnan(values).any()))

    def __call__(self, df: pd.DataFrame) -> np.ndarray:
        blocks = []
        for name, (mean, std, indicator) in self.numbers.items():
            values = (_numbers(df[name]) - mean) / std
            missing = np.isnan(values)
            blocks.append(np.where(missing, 0.0, values)[:, None])
            if indicator:
                blocks.append(missing.astype(np.float64)[:, None])
        for name, categories in self.categories.items():
            labels = _labels(df[name]).to_numpy()
            blocks.append((labels[:, None] == np.array(categories, dtype=object)[None, :]).astype(np.float64))
        return np.hstack(blocks) if blocks else np.zeros((len(df), 0))


def dcr_share(train: pd.DataFrame, holdout: pd.DataFrame, synth: pd.DataFrame, kinds: dict[str, str]) -> float:
    """The share of synthetic rows nearer to their closest training row than the median holdout row is."""
    from sklearn.neighbors import NearestNeighbors

    encode = _Encoder(train, kinds)
    index = NearestNeighbors(n_neighbors=1).fit(encode(train))
    holdout_distances = index.kneighbors(encode(holdout))[0][:, 0]
    synth_distances = index.kneighbors(encode(synth))[0][:, 0]
    return float(np.mean(synth_distances < np.median(holdout_distances)))


def utility(
    train: pd.DataFrame, holdout: pd.DataFrame, synth: pd.DataFrame, kinds: dict[str, str], target: str, seed: int
) -> tuple[float, float]:
    """(TSTR, TRTR): gradient boosting trained on the synthetic or the training rows, scored on the holdout.

    Accuracy for a class target, R^2 for a numeric one; NaN when the synthetic target has a single class.
    """
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    features = {name: kind for name, kind in kinds.items() if name != target}
    encode = _Encoder(train, features)
    regression = kinds[target] != "categorical"
    scores = []
    for rows in (synth, train):
        if regression:
            model: Any = HistGradientBoostingRegressor(random_state=seed)
            y = _numbers(rows[target])
            keep = np.isfinite(y)
            model.fit(encode(rows)[keep], y[keep])
            y_test = _numbers(holdout[target])
            ok = np.isfinite(y_test)
            scores.append(float(model.score(encode(holdout)[ok], y_test[ok])))
        else:
            y = _labels(rows[target]).to_numpy()
            if len(set(y)) < 2:
                scores.append(float("nan"))
                continue
            model = HistGradientBoostingClassifier(random_state=seed)
            model.fit(encode(rows), y)
            scores.append(float(model.score(encode(holdout), _labels(holdout[target]).to_numpy())))
    return scores[0], scores[1]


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
    from fabrikon.config import VastmereConfig

    config = VastmereConfig()
    for key, value in overrides.items():
        if key == "quantile":
            config.meta_transformer_config.quantile = value
        elif key not in {f.name for f in dataclasses.fields(VastmereConfig)}:
            raise SystemExit(f"--set {key}: VastmereConfig has no such field")
        else:
            setattr(config, key, value)
    return VastmereConfig(**dataclasses.asdict(config))


SCORES = ("shapes", "trends", "std_ratio", "class_gap", "tstr", "trtr", "dcr", "pearson", "spearman", "seconds")


def pair_correlations(df: pd.DataFrame, table: str) -> tuple[float, float]:
    """(Pearson, Spearman) of the table's scored pair over the rows where both are present; NaN without one."""
    if table not in PAIRS:
        return float("nan"), float("nan")
    a, b = PAIRS[table]
    x, y = _numbers(df[a]), _numbers(df[b])
    both = ~(np.isnan(x) | np.isnan(y))
    if both.sum() < 3 or np.std(x[both]) == 0 or np.std(y[both]) == 0:
        return 0.0, 0.0
    return float(np.corrcoef(x[both], y[both])[0, 1]), float(stats.spearmanr(x[both], y[both])[0])


def load_split(table: str, seed: int) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The table of ``seed`` split at random into a training part and a 20% holdout."""
    tables = {**TABLES, **BUNDLED}
    real = tables[table](np.random.default_rng(seed))
    order = np.random.default_rng(10_000 + seed).permutation(len(real))
    cut = int(round(len(real) * (1.0 - HOLDOUT)))
    return real.iloc[order[:cut]].reset_index(drop=True), real.iloc[order[cut:]].reset_index(drop=True)


def score(train: pd.DataFrame, holdout: pd.DataFrame, synth: pd.DataFrame, table: str, seed: int) -> dict:
    """Every score of one synthetic table (``seconds`` is filled by the caller)."""
    kinds = column_kinds(train)
    target = TARGETS.get(table)
    if target and table not in REGRESSION_TARGETS:
        kinds[target] = "categorical"  # a class column, however many classes (the digits' ten)
    tstr, trtr = utility(train, holdout, synth, kinds, target, seed) if target else (float("nan"),) * 2
    gap = class_share_gap(train[target], synth[target]) if target and kinds[target] == "categorical" else float("nan")
    return {
        "shapes": column_shapes(train, synth, kinds),
        "trends": pair_trends(train, synth, kinds),
        "std_ratio": std_ratio(train, synth, kinds),
        "class_gap": gap,
        "tstr": tstr,
        "trtr": trtr,
        "dcr": dcr_share(train, holdout, synth, kinds),
        "pearson": pair_correlations(synth, table)[0],
        "spearman": pair_correlations(synth, table)[1],
    }


def _limit_threads(threads: int) -> None:
    import tensorflow as tf

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    tf.config.threading.set_inter_op_parallelism_threads(min(threads, 2))


def run_fabrikon(args: argparse.Namespace) -> dict:
    """fabrikon's scores per table and seed (in this process, with whichever fabrikon is importable)."""
    import tensorflow as tf
    from threadpoolctl import threadpool_limits

    _limit_threads(args.threads)
    config = _config(_settings(args.set))
    engine_keywords = _settings(args.engine)
    results: dict[str, dict[str, dict]] = {}
    with threadpool_limits(args.threads):
        for table in args.tables:
            for seed in args.seeds:
                train, holdout = load_split(table, seed)
                tf.keras.utils.set_random_seed(seed)
                start = time.perf_counter()
                driver = DRIVERS[args.driver](train, config, engine_keywords)
                driver.learn(args.steps)
                synth = driver.synthesize(len(train))
                seconds = time.perf_counter() - start
                scores = score(train, holdout, synth, table, seed)
                scores["seconds"] = seconds
                if args.detail:
                    kinds = column_kinds(train)
                    _, columns = column_shapes(train, synth, kinds, detail=True)
                    weakest = sorted(columns.items(), key=lambda item: item[1])[:6]
                    print(f"  {table}/{seed} weakest columns: " + ", ".join(f"{k}={v:.3f}" for k, v in weakest))
                    _, pairs = pair_trends(train, synth, kinds, detail=True)
                    weakest = sorted(pairs.items(), key=lambda item: item[1])[:6]
                    print(f"  {table}/{seed} weakest pairs: " + ", ".join(f"{a}~{b}={v:.3f}" for (a, b), v in weakest))
                print(f"  {table}/{seed}: " + " ".join(f"{k}={v:.3f}" for k, v in scores.items()), flush=True)
                results.setdefault(table, {})[str(seed)] = scores
    return results


def run_reference(tables: list[str], seeds: list[int]) -> dict:
    """Independent sampling's and the copula's scores per table and seed."""
    results: dict[str, dict[str, dict[str, dict]]] = {}
    for table in tables:
        for seed in seeds:
            train, holdout = load_split(table, seed)
            kinds = column_kinds(train)
            rng = np.random.default_rng(seed)
            for method in ("independent", "copula"):
                start = time.perf_counter()
                if method == "independent":
                    synth = independent_sample(train, len(train), rng)
                else:
                    synth = copula_sample(train, len(train), rng, kinds)
                seconds = time.perf_counter() - start
                scores = score(train, holdout, synth, table, seed)
                scores["seconds"] = seconds
                results.setdefault(method, {}).setdefault(table, {})[str(seed)] = scores
    return results


def _worker(args: argparse.Namespace, activate: str | None, out: str) -> Any:
    import subprocess

    command = [sys.executable, os.path.abspath(__file__), "--worker", out, "--threads", str(args.threads)]
    command += ["--driver", args.driver, "--steps", str(args.steps), "--tables", *args.tables]
    command += ["--seeds", *map(str, args.seeds)]
    for pair in args.set:
        command += ["--set", pair]
    for pair in args.engine:
        command += ["--engine", pair]
    if args.detail:
        command.append("--detail")
    if activate:
        command += ["--activate", activate]
    env = dict(os.environ, OMP_NUM_THREADS="1", TF_CPP_MIN_LOG_LEVEL="2")
    return subprocess.Popen(command, env=env)


def _summary(per_seed: dict[str, dict]) -> dict[str, float]:
    rows = list(per_seed.values())

    def values(key: str) -> np.ndarray:
        return np.array([row.get(key, np.nan) for row in rows], dtype=np.float64)

    out = {key: float(np.nanmedian(values(key))) if np.isfinite(values(key)).any() else float("nan") for key in SCORES}
    out["class_gap"] = float(np.nanmax(values("class_gap"))) if np.isfinite(values("class_gap")).any() else np.nan
    return out


def main(argv: list[str] | None = None) -> int:
    import json
    import tempfile

    everything = [*TABLES, *BUNDLED]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", choices=sorted(DRIVERS), default=DEFAULT_DRIVER)
    parser.add_argument("--tables", nargs="*", default=everything, choices=everything)
    parser.add_argument("--steps", type=int, default=DEFAULT_STEPS, help="training steps (0: until early stopping)")
    parser.add_argument("--seeds", type=int, nargs="*", default=[0, 1, 2])
    parser.add_argument("--set", action="append", default=[], metavar="FIELD=VALUE")
    parser.add_argument("--engine", action="append", default=[], metavar="KEYWORD=VALUE")
    parser.add_argument("--detail", action="store_true", help="print fabrikon's weakest columns and pairs")
    parser.add_argument("--threads", type=int, default=2, help="threads of each fabrikon process")
    parser.add_argument("--baseline", metavar="COMMIT", help="run this commit's code beside the current one")
    parser.add_argument("--worktree", default=None, help="where the baseline's worktree lives (/tmp/...)")
    parser.add_argument("--tolerance", type=float, default=0.005, help="noise allowed against the baseline")
    parser.add_argument("--baseline-results", metavar="JSON", nargs="*", help="the baseline's saved scores")
    parser.add_argument("--save", metavar="JSON", help="save fabrikon's scores (and the baseline's) here")
    parser.add_argument("--results", metavar="JSON", nargs="*", help="fabrikon's scores saved by --save: no learning")
    parser.add_argument("--worker", metavar="OUT", help=argparse.SUPPRESS)
    parser.add_argument("--activate", metavar="WORKTREE", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        if args.activate:
            _baseline.activate(args.activate)
        with open(args.worker, "w") as f:
            json.dump(run_fabrikon(args), f)
        return 0

    print(f"driver={args.driver} steps={args.steps} threads={args.threads} cores={os.cpu_count()} seeds={args.seeds}")
    print(f"settings: {_settings(args.set) or 'defaults'} engine: {args.engine or 'defaults'}")
    results: dict[str, dict] = {}
    with tempfile.TemporaryDirectory() as tmp:
        if args.baseline:
            worktree = _baseline.prepare(args.baseline, args.worktree or f"/tmp/fabrikon-fid-base-{args.baseline}")
            workers = {
                "fabrikon": (_worker(args, None, os.path.join(tmp, "current.json")), "current.json"),
                "baseline": (_worker(args, worktree, os.path.join(tmp, "baseline.json")), "baseline.json"),
            }
            results.update(run_reference(args.tables, args.seeds))
            for method, (process, name) in workers.items():
                if process.wait() != 0:
                    raise SystemExit(f"the {method} worker failed")
                with open(os.path.join(tmp, name)) as f:
                    results[method] = json.load(f)
        elif args.results:
            results["fabrikon"] = {}
            for path in args.results:  # runs split over several processes, merged
                with open(path) as f:
                    saved = json.load(f)
                results["fabrikon"].update(saved.get("fabrikon", saved))
            results.update(run_reference(args.tables, args.seeds))
        else:
            results["fabrikon"] = run_fabrikon(args)
            results.update(run_reference(args.tables, args.seeds))
    for path in args.baseline_results or []:
        with open(path) as f:
            saved = json.load(f)
        results.setdefault("baseline", {}).update(saved.get("baseline") or saved.get("fabrikon") or saved)
    if args.save:
        with open(args.save, "w") as f:
            json.dump({key: results[key] for key in ("fabrikon", "baseline") if key in results}, f)

    header = f"{'table':<14}{'method':<12}" + "".join(f"{key:>10}" for key in SCORES)
    print(header)
    print("-" * len(header))
    failures = []
    for table in args.tables:
        means = {method: _summary(per_table[table]) for method, per_table in results.items()}
        for method, row in means.items():
            print(f"{table:<14}{method:<12}" + "".join(f"{row[key]:>10.3f}" for key in SCORES))
        ours = means["fabrikon"]
        checks = {"std ratio within 0.95-1.05": 0.95 <= ours["std_ratio"] <= 1.05}
        if table in PAIRS:
            real = np.median([pair_correlations(load_split(table, seed)[0], table) for seed in args.seeds], axis=0)
            print(f"{table:<14}{'real':<12}" + " " * 10 * SCORES.index("pearson") + f"{real[0]:>10.3f}{real[1]:>10.3f}")
            checks["spearman within 0.03 of the real"] = abs(ours["spearman"] - real[1]) <= 0.03
        if table in TABLES:
            checks["column shapes >= 0.90"] = ours["shapes"] >= 0.90
            checks["pair trends >= 0.90"] = ours["trends"] >= 0.90
            checks["pair trends >= independent + 0.05"] = ours["trends"] >= means["independent"]["trends"] + 0.05
            checks["pair trends >= copula - 0.02"] = ours["trends"] >= means["copula"]["trends"] - 0.02
        if table == "digits":
            checks["class shares within 2 points"] = ours["class_gap"] <= 2.0
        if len(load_split(table, args.seeds[0])[0]) / (1.0 - HOLDOUT) < 1000:
            checks["DCR share <= 0.55"] = ours["dcr"] <= 0.55
        if "baseline" in means:
            for key in ("shapes", "trends") + (("tstr",) if table in PAIRS else ()):
                checks[f"{key} >= baseline"] = ours[key] >= means["baseline"][key] - args.tolerance
            if table in PAIRS:
                gaps = [abs(means[method]["pearson"] - real[0]) for method in ("fabrikon", "baseline")]
                checks["pearson as near the real as the baseline's"] = gaps[0] <= gaps[1] + args.tolerance
        failures.extend(f"{table}: {name}" for name, ok in checks.items() if not ok)
    print("class_gap: largest over seeds; the rest: medians over seeds; real: the training rows' pair")
    print("targets:", "all met" if not failures else "MISSED: " + "; ".join(failures))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
