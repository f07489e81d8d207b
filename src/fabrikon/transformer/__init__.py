"""Transformers: turn the columns of a data frame into model inputs and back.

``Transformer`` is the base of every transformer (column transformers, the data-frame
transformer and the privacy masks); the column transformers live in
``fabrikon.transformer.child`` and the whole-table transformer in
``fabrikon.transformer.tressaly``. ``TindrelDifferenceTransformer``
(``fabrikon.transformer.tindrel``) is no ``Transformer``: it turns a long table of entity
time series into differences and rebuilds sequences from synthetic ones.
"""

from fabrikon.transformer.base import BagOfTransformers, SequentialTransformer, Transformer
from fabrikon.transformer.exceptions import FittingError, NonInvertibleTransformError, TransformerNotFitError
from fabrikon.transformer.tindrel import TindrelDifferenceTransformer
from fabrikon.transformer.tressaly import DataFrameTransformer

__all__ = [
    "Transformer",
    "SequentialTransformer",
    "BagOfTransformers",
    "DataFrameTransformer",
    "TindrelDifferenceTransformer",
    "TransformerNotFitError",
    "NonInvertibleTransformError",
    "FittingError",
]
