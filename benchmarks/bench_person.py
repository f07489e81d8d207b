"""Time person sampling for 100,000 rows and show where the time goes (run on demand).

A person model is fitted on 500 rows with a gender, a title, first and last names, an
e-mail address, a user name, a password, a mobile number and a country (four
countries, one of them unknown, and missing persons), then samples 100,000 rows
through the table model, as the single-table synthesizer does. Prints the median
time, the rows per second and the top of a cProfile of one run, by cumulative and by
own time.
"""

from __future__ import annotations

import cProfile
import io
import pstats
import statistics
import time
import warnings

import numpy as np
import pandas as pd

from fabrikon.metadata import MetaExtractor
from fabrikon.metadata.value import Person, PersonLabels
from fabrikon.model import DataFrameModel

N_TRAIN = 500
N_SAMPLE = 100_000
REPEATS = 3
TOP = 25


def _training_frame() -> pd.DataFrame:
    rng = np.random.default_rng(0)
    n = N_TRAIN
    gender = rng.choice(["Female", "Male", "Non-binary"], n, p=[0.45, 0.45, 0.1]).astype(object)
    title = np.where(gender == "Female", rng.choice(["Mrs", "Ms"], n), np.where(gender == "Male", "Mr", "Mx"))
    df = pd.DataFrame(
        {
            "gender": gender,
            "title": title.astype(object),
            "first": rng.choice(["Ann", "Bo", "Cy"], n).astype(object),
            "last": rng.choice(["Xu", "Yates"], n).astype(object),
            "email": "someone@example.com",
            "user": [f"user{i}" for i in range(n)],
            "password": "secret",
            "mobile": "07123456789",
            "country": rng.choice(["United Kingdom", "Germany", "FR", "Atlantis"], n).astype(object),
        }
    )
    df.loc[rng.random(n) < 0.05] = np.nan
    return df


def _model() -> DataFrameModel:
    df = _training_frame()
    labels = PersonLabels(
        gender="gender",
        title="title",
        firstname="first",
        lastname="last",
        email="email",
        username="user",
        password="password",
        mobile_number="mobile",
        country="country",
    )
    meta = MetaExtractor.extract(df, annotations=[Person("person", labels=labels)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = DataFrameModel(meta).fit(df)
    model.set_seed(1)
    return model


def main() -> None:
    model = _model()
    model.sample(1_000)  # warm up
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        model.sample(N_SAMPLE)
        times.append(time.perf_counter() - start)
    median = statistics.median(times)
    rate = N_SAMPLE / median
    print(f"person sampling, {N_SAMPLE:,} rows: median {median:.2f} s over {REPEATS} runs, {rate:,.0f} rows/s")

    profiler = cProfile.Profile()
    profiler.enable()
    model.sample(N_SAMPLE)
    profiler.disable()
    for order in ("cumulative", "tottime"):
        out = io.StringIO()
        pstats.Stats(profiler, stream=out).sort_stats(order).print_stats(TOP)
        print(f"--- profile of one run, by {order} time ---")
        print("\n".join(line for line in out.getvalue().splitlines() if line.strip())[:6000])


if __name__ == "__main__":
    main()
