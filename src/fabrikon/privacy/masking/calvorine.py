"""The masking factory: one masking configuration into one data-frame transformer of masks.

A masking configuration maps technique keys to lists of column configurations. A key
selects its technique by its beginning ("hashing" and "hashing_2" both select hashing),
tested in this order: "wendmoor" (date shift), "kestralin" (format-preserving),
"hashing", "nan" (null), "redaction", "rounding", "hollenby" (time extraction) and
"typo". A column configuration is a mapping with the column's "name" and the mask's
settings, handed whole to the mask's ``from_dict``.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import pandas as pd

from fabrikon.metadata.cressworth import DataFrameMeta
from fabrikon.privacy.masking import (
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    IdentityMask,
    NanMask,
    RedactionMask,
    RoundingMask,
    TimeExtractionMask,
    TypoMask,
)
from fabrikon.privacy.masking.base import Mask
from fabrikon.transformer.tressaly import DataFrameTransformer
from fabrikon.util.typecheck import argument_type_error

__all__ = ["MaskingFactory", "TECHNIQUES"]

# Technique keys, in the order they are tested, and the masks they select.
TECHNIQUES: tuple[tuple[str, type[Mask]], ...] = (
    ("wendmoor", DateShiftMask),
    ("kestralin", FormatPreservingMask),
    ("hashing", HashingMask),
    ("nan", NanMask),
    ("redaction", RedactionMask),
    ("rounding", RoundingMask),
    ("hollenby", TimeExtractionMask),
    ("typo", TypoMask),
)


class MaskingFactory:
    """Builds the data-frame transformer that masks a table as a masking configuration asks."""

    def create_masks(self, df: pd.DataFrame, config: Mapping[str, Any]) -> DataFrameTransformer:
        """A ``DataFrameTransformer`` (name "df") with one mask per column configuration, unfitted.

        Its children follow the frame's column order: a column gets the masks of all its
        column configurations, in configuration order, or else an ``IdentityMask``. Its meta
        is a ``DataFrameMeta`` named "masked_columns_meta" holding the frame's columns. Only
        the frame's column labels are read; the frame is not changed. Every configuration is
        checked before anything is returned, so a misspelled column or technique never
        leaves a sensitive column in clear.

        Args:
            df: The table to mask.
            config: Technique key to a list of column configurations.

        Raises:
            TypeError: ``config`` is not a mapping, a technique's column configurations are
                not a list (None, for a key without configurations), or a column
                configuration is not a mapping.
            KeyError: a column configuration has no "name".
            ValueError: a technique key starts with no known technique, or configurations
                name columns the frame lacks (all of them are listed).
            Errors of the masks' ``from_dict``, for invalid settings.
        """
        if not isinstance(config, Mapping):
            raise argument_type_error("config", "a mapping of technique keys to column configurations", config)
        masks: list[Mask] = []
        missing: list[str] = []
        columns = list(df.columns)
        for technique, column_configs in config.items():
            if not isinstance(column_configs, list | tuple):
                raise TypeError(
                    "Masking technique %.200r must map to a list of column configurations, got %.200r"
                    % (technique, column_configs)
                )
            for position, column_config in enumerate(column_configs):
                if not isinstance(column_config, Mapping):
                    raise TypeError(
                        "Column configuration %d under masking technique %.200r must be a mapping, got %.200s"
                        % (position, technique, type(column_config).__name__)
                    )
                if "name" not in column_config:
                    raise KeyError(
                        "Column configuration %d under masking technique %.200r has no 'name'" % (position, technique)
                    )
                name = column_config["name"]
                mask_class = _mask_class(technique)
                if mask_class is None:
                    raise ValueError(f"Given masking technique '{technique}' for column '{name}' not supported.")
                masks.append(mask_class.from_dict(dict(column_config)))
                if name not in columns and name not in missing:
                    missing.append(name)
        if missing:
            raise ValueError(
                "The masking configuration names columns the data frame lacks: %s; its columns are: %s"
                % (", ".join(repr(name) for name in missing), ", ".join(repr(column) for column in columns))
            )
        masked = {mask.name for mask in masks}
        masks.extend(IdentityMask(name=column) for column in columns if column not in masked)
        position_of = {column: i for i, column in enumerate(columns)}
        masks.sort(key=lambda mask: position_of[mask.name])
        meta = DataFrameMeta(name="masked_columns_meta", columns=df.columns)
        return DataFrameTransformer(meta=meta, transformers=masks)


def _mask_class(technique: object) -> type[Mask] | None:
    """The mask class of the first technique key that ``technique`` starts with, or None."""
    if not isinstance(technique, str):
        return None
    for key, mask_class in TECHNIQUES:
        if technique.startswith(key):
            return mask_class
    return None
