"""Column transformers: each works on one column of a data frame (a date column also adds its parts)."""

from fabrikon.transformer.child.binning import BinningTransformer
from fabrikon.transformer.child.bramblet import StandardScaler
from fabrikon.transformer.child.categorical import CategoricalTransformer
from fabrikon.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from fabrikon.transformer.child.dtype import DTypeTransformer
from fabrikon.transformer.child.gender import GenderTransformer
from fabrikon.transformer.child.nan import NanTransformer
from fabrikon.transformer.child.quantile import QuantileTransformer
from fabrikon.transformer.child.skelmond import DropColumnTransformer, DropConstantColumnTransformer

__all__ = [
    "BinningTransformer",
    "StandardScaler",
    "CategoricalTransformer",
    "DateToNumericTransformer",
    "BusDateToNumericTransformer",
    "DateCategoricalTransformer",
    "DateTransformer",
    "DTypeTransformer",
    "GenderTransformer",
    "NanTransformer",
    "QuantileTransformer",
    "DropColumnTransformer",
    "DropConstantColumnTransformer",
]
