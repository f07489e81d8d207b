"""Column models of text that is generated anew: formatted strings from a pattern and sequential identifiers.

Neither model learns values from the data; both accept and ignore the conditions and
association rules that a table model passes on, refuse rules that bind their column,
and produce missing values at the column's share.
"""

from __future__ import annotations

import functools
import random

import numpy as np
import pandas as pd
import rstr

from fabrikon import _native
from fabrikon.metadata.value import FormattedString, String
from fabrikon.model.base import DiscreteModel, NonAssociationModel, SampleRequest
from fabrikon.model.exceptions import ModelNotFittedError
from fabrikon.util.regex_program import PatternProgram, compile_pattern
from fabrikon.util.typecheck import check_type, typechecked

__all__ = ["FormattedStringModel", "SequentialFormattedString"]


@functools.lru_cache(maxsize=256)
def _program(pattern: str) -> PatternProgram | None:
    """The compiled program of ``pattern``, once per pattern text; None where it needs the per-row path."""
    return compile_pattern(pattern)


class FormattedStringModel(DiscreteModel[FormattedString, str], NonAssociationModel):
    """A model to sample formatted strings from a regex pattern.

    Args:
        meta: The column's ``FormattedString`` meta; its ``pattern`` is read at every sample.

    Every row is an independent random string matching the pattern. The pattern is
    compiled once (per pattern text) into a program of character sets and repeat
    ranges (``fabrikon.util.regex_program``) and the native core draws all rows at once
    from the model's generator, with the distribution of ``rstr``'s ``xeger``. A pattern
    holding a construct the program cannot express (alternation of longer branches,
    back references, positive look-arounds, varying repeats of a group, ...; see
    ``compile_pattern``) falls back to ``xeger`` per row, with a private
    ``random.Random`` seeded from the model's generator.
    """

    _meta_family = FormattedString
    generates_own_values = True
    config_meta = FormattedString

    def __init__(self, meta: FormattedString) -> None:
        super().__init__(meta=meta)

    @property
    def pattern(self) -> str:
        """The meta's pattern.

        Raises:
            ModelNotFittedError: the meta has no pattern.
            TypeError: the meta's pattern is not a str.
        """
        pattern = self._meta.pattern
        if pattern is None:
            raise ModelNotFittedError("FormattedStringModel doesn't have a pattern specified.")
        check_type(pattern, "pattern", str)
        return pattern

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """``n`` random strings matching the pattern; conditions and association rules are not used.

        Returns:
            A frame of one column named after the model, rows labelled 0 to ``n`` - 1.

        Raises:
            ModelNotFittedError: ``n`` is above 0 and the meta has no pattern.
            TypeError: ``n`` is not an int or ``associations`` not a list.
            ValueError: ``n`` is negative.
        """
        n, produce_nans = request.n, request.produce_nans
        values: list[str] = []
        if n > 0:
            pattern = self.pattern
            program = _program(pattern)
            if program is not None:
                values = _native.formatted_strings(
                    program.chars, program.set_offsets, program.min_repeat, program.max_repeat, n, self._rng
                )
            else:
                generator = rstr.Rstr(random.Random(int(self._rng.integers(2**63))))
                values = [generator.xeger(pattern) for _ in range(n)]
        sr = pd.Series(values, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()


class SequentialFormattedString(DiscreteModel[String, str], NonAssociationModel):
    """A model to sample formatted sequential numeric identifiers with an optional suffix or prefix.

    Args:
        meta: The column's ``String`` meta.
        length: The length of the numeric identifier. Numbers are zero padded up to this
            length; None pads nothing.
        prefix: The prefix of the identifier.
        suffix: The suffix of the identifier.

    Rows are numbered 0, 1, 2, ... at every sample. ``length``, ``prefix`` and
    ``suffix`` are public attributes, read at every sample, and part of the saved form.

    Raises:
        TypeError: ``length`` is not None or an int, ``prefix`` or ``suffix`` not None or a str.
    """

    _meta_family = String
    _saved_settings = ("length", "prefix", "suffix")
    config_meta = String

    @typechecked
    def __init__(
        self, meta: String, length: int | None = None, prefix: str | None = None, suffix: str | None = None
    ) -> None:
        super().__init__(meta=meta)
        self.length = length
        self.prefix = prefix
        self.suffix = suffix
        if self.nan_freq is not None:
            self._fitted = True

    def _sample(self, request: SampleRequest) -> pd.DataFrame:
        """The identifiers of rows 0 to ``n`` - 1; conditions and association rules are not used.

        Returns:
            A frame of one column named after the model, rows labelled 0 to ``n`` - 1;
            with ``produce_nans`` some identifiers are missing at the column's share.

        Raises:
            TypeError: ``n`` is not an int or ``associations`` not a list.
            ValueError: ``n`` is negative.
        """
        n, produce_nans = request.n, request.produce_nans
        prefix = self.prefix or ""
        suffix = self.suffix or ""
        width = self.length or 0
        values = [f"{prefix}{str(number).zfill(width)}{suffix}" for number in np.arange(n).tolist()]
        sr = pd.Series(values, name=self.name, dtype=object)
        if produce_nans:
            sr = self.add_nans(sr, self.nan_freq)
        return sr.to_frame()
