"""The column value layers: table columns to network inputs, network outputs back to column values.

Importing the package imports every value module, so that a value saved inside a table
value is found again by its class name whatever module defines it. ``ValueExtractor``
builds a table's value layers from its column models.
"""

from fabrikon.common.values.categorical import CategoricalValue, SampledCategoricalValue, compute_embedding_size
from fabrikon.common.values.continuous import ContinuousValue
from fabrikon.common.values.date import DateValue
from fabrikon.common.values.extractor import ValueExtractor
from fabrikon.common.values.ombrelle import output_association_tensors
from fabrikon.common.values.quilstead import DataFrameValue
from fabrikon.common.values.value import UnknownValueClassError, Value
from fabrikon.common.values.varnisk import DecomposedContinuousValue

__all__ = [
    "Value",
    "UnknownValueClassError",
    "DataFrameValue",
    "CategoricalValue",
    "SampledCategoricalValue",
    "ContinuousValue",
    "DateValue",
    "DecomposedContinuousValue",
    "ValueExtractor",
    "compute_embedding_size",
    "output_association_tensors",
]
