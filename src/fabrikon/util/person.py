"""Helpers of the fake-identity column models (persons, companies, bank accounts, addresses).

``collections_from_mapping`` sorts the values of a gender or title column under the
gender keys by regular expressions; the gender model, the person model and the gender
transformer share it, so a value lands under the same key everywhere. The other
helpers are what the identity models have in common: working on the columns of an
annotation whether a frame holds them or the annotation's packed column, seeding the
fake-data generators from the model's own random generator, and topping up the
missing values of single columns (``fabrikon.model.models._identity`` tops up the
columns of a whole annotation by their metas).
"""

from __future__ import annotations

import contextlib
import re
import zlib
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

import numpy as np
import pandas as pd

from fabrikon.util.missing import is_missing
from fabrikon.util.typecheck import check_type, typechecked

__all__ = [
    "collections_from_mapping",
    "annotation_columns",
    "seed_provider",
    "seed_providers",
    "add_column_nans",
]


def collections_from_mapping(seq: Iterable[Any], mapping: Mapping[str, str | None], ambiguous_key: str) -> dict:
    """Sort values under keys by the regular expression of each key.

    A pattern detects a value when it matches the value's text form, stripped of
    surrounding blanks, as a whole and ignoring letter case (so "Mrs." is detected by
    ``^(mrs|ms)\\.?$``). A value detected by exactly one pattern goes under that key; a
    value detected by several patterns, or by none, goes under ``ambiguous_key``: it
    is present but says nothing certain about the gender. Missing values are left
    out, and a value given twice is listed once.

    Args:
        seq: The values, such as the categories of a gender or title column.
        mapping: Key to pattern, in the order the keys should appear; a pattern of
            None detects nothing.
        ambiguous_key: The key of the values that are not detected by exactly one pattern.

    Returns:
        A new dict from every key of ``mapping`` (in order), then ``ambiguous_key``, to
        the list of its values in the order of ``seq``; a key may have an empty list.

    Raises:
        TypeError: ``mapping`` is not a dict, ``ambiguous_key`` not a str, or a
            pattern is neither a str nor None.
        ValueError: a pattern is not a valid regular expression.
    """
    check_type(mapping, "mapping", dict)
    check_type(ambiguous_key, "ambiguous_key", str)
    compiled: dict[str, re.Pattern[str] | None] = {}
    for key, pattern in mapping.items():
        check_type(pattern, f"mapping[{key!r}]", str, optional=True)
        try:
            compiled[key] = None if pattern is None else re.compile(pattern, re.IGNORECASE)
        except re.error as error:
            raise ValueError(
                f"The pattern {pattern!r} of key {key!r} is not a valid regular expression: {error}"
            ) from error
    result: dict[str, list[Any]] = {key: [] for key in compiled}
    result.setdefault(ambiguous_key, [])
    seen: set[Any] = set()
    for value in seq:
        if is_missing(value):
            continue
        try:
            if value in seen:
                continue
            seen.add(value)
        except TypeError:  # an unhashable value is listed as it comes
            pass
        text = str(value).strip()
        hits = [key for key, pattern in compiled.items() if pattern is not None and pattern.fullmatch(text)]
        result[hits[0] if len(hits) == 1 else ambiguous_key].append(value)
    return result


def _in_group_form(meta: Any, df: pd.DataFrame) -> bool:
    keys = meta.column_keys
    return bool(keys) and all(key in df.columns for key in keys) and (meta.name in keys or meta.name not in df)


@contextlib.contextmanager
def annotation_columns(meta: Any, df: pd.DataFrame) -> Iterator[pd.DataFrame]:
    """Have the columns of the annotation ``meta`` in ``df`` for the duration of the block.

    A frame that holds the annotation's packed column (as the table model hands it
    over) is unfolded in place by the meta's ``unfold`` and packed again on exit; a
    frame that already holds the annotation's columns is used as it is.
    """
    if _in_group_form(meta, df) or meta.name not in df.columns:
        yield df
        return
    with meta.unfold(df=df):
        yield df


def seed_provider(provider: Any, rng: np.random.Generator) -> Any:
    """Seed the fake-data generator ``provider`` (every locale of it) with a draw of ``rng``; returns it.

    A generator seeded so draws from a random source of its own, never from the
    source the fake-data library shares between unseeded generators.
    """
    provider.seed_instance(int(rng.integers(0, 2**63 - 1)))
    return provider


def seed_providers(providers: Mapping[Any, Any], rng: np.random.Generator) -> None:
    """Seed every generator of ``providers`` (key -> generator) from one draw of ``rng`` and its key.

    A generator's seed depends only on that draw and on the text of its key, so two
    models reseeded alike seed a country's generator alike, whatever other countries
    their maps hold and in whichever order the maps were built.
    """
    base = int(rng.integers(0, 2**63 - 1))
    for key, provider in providers.items():
        sequence = np.random.SeedSequence([base, zlib.crc32(str(key).encode("utf-8"))])
        provider.seed_instance(int(sequence.generate_state(1, np.uint64)[0]))


@typechecked
def add_column_nans(sr: pd.Series, target: float | None, rng: np.random.Generator) -> pd.Series:
    """Make further values of ``sr`` missing so that its share of missing values reaches ``target``.

    The values already missing count towards the target; each present value is made
    missing with the probability that brings the expected share to ``target``. A
    target of None, or one not above the current share, leaves ``sr`` as it is.

    Returns:
        A new series (``sr`` itself when nothing changes).
    """
    if target is None or len(sr) == 0:
        return sr
    missing = sr.isna().to_numpy()
    current = float(missing.mean())
    if not target > current:
        return sr
    share = min(1.0, (target - current) / (1.0 - current))
    drop = ~missing & (rng.random(len(sr)) < share)
    if not drop.any():
        return sr
    result = sr.astype(object).copy()
    result[drop] = np.nan
    return result
