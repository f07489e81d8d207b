"""Fixtures of the rule tests: a seeded random state, and the rows a rule selects in pandas and in SQLite."""

from __future__ import annotations

import sqlite3
from collections.abc import Callable, Iterator

import numpy as np
import pandas as pd
import pytest


@pytest.fixture(autouse=True)
def seeded() -> Iterator[None]:
    """Rules draw from numpy's process-wide state: seed it for each test and give the old state back."""
    state = np.random.get_state()  # noqa: NPY002 - the rules' draws come from this state
    np.random.seed(1234)  # noqa: NPY002
    yield
    np.random.set_state(state)  # noqa: NPY002


def _pandas_mask(rule: object, df: pd.DataFrame) -> pd.Series:
    mask = eval(rule.to_pd_str("df"), {"df": df, "pd": pd})  # the rule's own text over a test frame
    return pd.Series(mask, index=df.index).astype(bool)


@pytest.fixture
def pandas_mask() -> Callable[[object, pd.DataFrame], pd.Series]:
    """The boolean mask that a rule's pandas text gives on a frame (the text evaluated with ``df`` and ``pd``)."""
    return _pandas_mask


@pytest.fixture
def sql_query() -> Callable[[pd.DataFrame, str], list[tuple]]:
    """Run one SELECT over the frame stored as the SQLite table ``t``; ``{}`` in the query is the rule's SQL."""

    def run(df: pd.DataFrame, query: str) -> list[tuple]:
        with sqlite3.connect(":memory:") as connection:
            df.to_sql("t", connection, index=False)
            return connection.execute(query).fetchall()

    return run
