"""The mixed table of the speed benchmark: 50,000 rows of numbers, categories, dates, a formatted id and a person.

3 real-valued columns, 2 whole-number columns, categories of 5, 20 and 300 values, a
bool, a date in text, a datetime, a formatted identifier ("AB-123456") and a person
(first name, last name, gender, e-mail). Only numpy and pandas are imported, so the
table is the same whichever fabrikon checkout measures it.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

PERSON_COLUMNS = ("first_name", "last_name", "gender", "email")

_FIRST = {"F": ["Anna", "Beth", "Carla", "Dora", "Emma"], "M": ["Adam", "Ben", "Carl", "Dan", "Emil"]}
_LAST = ["Smith", "Jones", "Taylor", "Brown", "Wilson", "Evans", "Thomas", "Roberts"]


def table(rng: np.random.Generator, n: int = 50_000) -> pd.DataFrame:
    """The benchmark table of ``n`` rows drawn from ``rng``."""
    segment = rng.choice([f"seg{i}" for i in range(5)], n, p=[0.4, 0.25, 0.15, 0.12, 0.08])
    amount = np.round(rng.lognormal(3.0, 0.8, n) * (1 + (segment == "seg0")), 2)
    gender = rng.choice(["F", "M"], n)
    first = np.where(gender == "F", rng.choice(_FIRST["F"], n), rng.choice(_FIRST["M"], n))
    last = rng.choice(_LAST, n)
    signup = pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3000, n), unit="D")
    seen = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**8, n), unit="s")
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    df = pd.DataFrame(
        {
            "amount": amount,
            "score": rng.normal(0.0, 1.0, n) + 0.01 * amount,
            "ratio": rng.beta(2.0, 5.0, n),
            "age": rng.integers(18, 90, n),
            "visits": rng.poisson(4.0, n),
            "segment": segment,
            "region": rng.choice([f"region{i:02d}" for i in range(20)], n),
            "product": rng.choice([f"product{i:03d}" for i in range(300)], n),
            "active": rng.random(n) < 0.3,
            "signup_date": signup.strftime("%Y-%m-%d"),
            "last_seen": seen,
            "account_id": [
                f"{a}{b}-{d:06d}"
                for a, b, d in zip(rng.choice(letters, n), rng.choice(letters, n), rng.integers(0, 10**6, n))
            ],
            "first_name": first,
            "last_name": last,
            "gender": gender,
            "email": [f"{f.lower()}.{s.lower()}@example.com" for f, s in zip(first, last)],
        }
    )
    return df
