"""Shared machinery of the masks that perturb a random share of a text column's rows (typos, spaces).

At each ``transform`` the mask's own numpy generator draws ``int(rows * rate)`` rows
without repetition among the rows it can change (texts with something to change;
missing values stay missing and are never drawn; when fewer rows can change, all of
them are), and each drawn text is changed by the
typo library's operations on the mask's private generator. Nothing here touches Python's
or numpy's process-wide generators.
"""

from __future__ import annotations

import random
import re
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.privacy.masking._typo import private_str_errer
from fabrikon.privacy.masking.base import Mask
from fabrikon.util.typecheck import argument_type_error, check_scalar

__all__ = ["PerturbationMask", "MAX_ATTEMPTS"]

# Operations tried on one text before the operation that always changes it is used.
MAX_ATTEMPTS = 100
_VISIBLE = re.compile(r"\S")


def has_visible(text: str) -> bool:
    """Whether ``text`` holds a character other than whitespace."""
    return _VISIBLE.search(text) is not None


class PerturbationMask(Mask, abstract=True):
    """Base of the typo and whitespace masks: a rate, a seed, a numpy generator and a private typo generator."""

    _rate_argument = "rate"

    def _init_perturbation(self, rate: Any, seed: int | None) -> float:
        if type(rate) not in (int, float):
            raise argument_type_error(self._rate_argument, "float", rate)
        rate = float(rate)
        check_scalar(rate, self._rate_argument, min_value=0.0, max_value=1.0)
        self._seed = seed
        self._random_number_generator = np.random.default_rng(seed)
        self._str_errer = private_str_errer(random.Random())
        if rate == 0.0:
            self._warn_unmasked(f"'{self._rate_argument}' is 0, so no row is changed")
        return rate

    def _changeable(self, text: str) -> bool:
        """Whether the mask's operations can change ``text``; defined by each mask."""
        raise NotImplementedError

    def _change(self, text: str) -> str:
        """``text`` changed by the mask's operations; defined by each mask."""
        raise NotImplementedError

    def _transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Change one text in each of ``int(rows * rate)`` random rows of the column of ``df`` itself.

        The rate is the mask's attribute named by ``_rate_argument``. Returns ``df``.

        Raises:
            KeyError: ``df`` has no column ``name``.
            ValueError: a non-missing value of the column is not exactly a ``str`` (``df``
                is then unchanged).
        """
        rate = getattr(self, self._rate_argument)
        column = self._column(df)
        values = column.to_numpy(dtype=object)
        missing = column.isna().to_numpy()
        if any(type(value) is not str for value in values[~missing]):
            raise ValueError(self.name + " must be a string column, it contains non-string values.")
        count = int(len(df) * rate)
        if count == 0:
            return df
        eligible = np.flatnonzero([not gone and self._changeable(value) for value, gone in zip(values, missing)])
        # Rows the operations cannot change (missing values, empty texts) are never drawn.
        count = min(count, len(eligible))
        if count == 0:
            return df
        rows = self._random_number_generator.choice(eligible, size=count, replace=False)
        changed = [self._change(values[row]) for row in rows]
        result = self._writable(column)
        result.iloc[rows] = changed
        self._put_column(df, result)
        return df
