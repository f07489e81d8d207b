"""The metadata layer: metas that describe the columns of a data frame and the table as a whole.

Importing it does not import TensorFlow.
"""

from fabrikon.metadata.base import Affine, AType, Meta, Nominal, Ordinal, Ring, Scale, ValueMeta
from fabrikon.metadata.cressworth import DataFrameMeta
from fabrikon.metadata.exceptions import ExtractionError, MetaNotExtractedError, UnknownIndexMetaError
from fabrikon.metadata.factory import MetaExtractor

__all__ = [
    "Meta",
    "ValueMeta",
    "Nominal",
    "Ordinal",
    "Affine",
    "Scale",
    "Ring",
    "AType",
    "DataFrameMeta",
    "MetaExtractor",
    "MetaNotExtractedError",
    "ExtractionError",
    "UnknownIndexMetaError",
]
