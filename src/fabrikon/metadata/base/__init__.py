"""The meta base and the generic tree of column metas by measurement level."""

from fabrikon.metadata.base.meta import Meta
from fabrikon.metadata.base.morlaine import (
    Affine,
    AffineType,
    AType,
    Nominal,
    NominalType,
    NType,
    Ordinal,
    OrdinalType,
    OType,
    Ring,
    RingType,
    RType,
    Scale,
    ScaleType,
    SType,
    ValueMeta,
    ValueMetaType,
)

__all__ = [
    "Meta",
    "ValueMeta",
    "Nominal",
    "Ordinal",
    "Affine",
    "Scale",
    "Ring",
    "AType",
    "NType",
    "OType",
    "RType",
    "SType",
    "ValueMetaType",
    "NominalType",
    "OrdinalType",
    "AffineType",
    "ScaleType",
    "RingType",
]
