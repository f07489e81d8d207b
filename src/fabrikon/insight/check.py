"""The column-kind questions that metrics ask about the columns they measure.

A metric that behaves differently for continuous, categorical, ordinal or affine
columns is given a ``Check`` and asks it; how the answers are found is up to the
subclass (``fabrikon.common.check.SDKCheck`` answers from the column models the
synthesizers would choose).
"""

from __future__ import annotations

from abc import ABC, abstractmethod

import pandas as pd

__all__ = ["Check"]


class Check(ABC):
    """The interface of a column-kind check: four questions about one column, each a plain bool.

    The base holds no state and has no constructor of its own, so a subclass may define
    its constructor without calling this one.
    """

    @abstractmethod
    def continuous(self, sr: pd.Series) -> bool:
        """True when ``sr`` is a continuous column (numbers measured on a scale, not dates)."""

    @abstractmethod
    def categorical(self, sr: pd.Series) -> bool:
        """True when ``sr`` is a categorical column (a finite set of values)."""

    @abstractmethod
    def ordinal(self, sr: pd.Series) -> bool:
        """True when the values of ``sr`` have an order."""

    @abstractmethod
    def affine(self, sr: pd.Series) -> bool:
        """True when the differences between values of ``sr`` are meaningful (numbers, dates)."""
