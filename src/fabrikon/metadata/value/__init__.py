"""Concrete column metas: numbers, booleans, dates, text, ordered text, JSON and annotation metas."""

from fabrikon.metadata.value.annotations import (
    Address,
    AddressLabels,
    Annotation,
    Bank,
    BankLabels,
    Company,
    Person,
    PersonLabels,
)
from fabrikon.metadata.value.bool import Bool, IntegerBool
from fabrikon.metadata.value.categorical import FormattedString, String
from fabrikon.metadata.value.continuous import Float, Integer
from fabrikon.metadata.value.datetime import BusDateTime, DateTime, TimeDelta, get_date_format, to_naive_utc
from fabrikon.metadata.value.lumbrica import JSON
from fabrikon.metadata.value.ordinal import OrderedString

__all__ = [
    "Integer",
    "Float",
    "Bool",
    "IntegerBool",
    "OrderedString",
    "JSON",
    "DateTime",
    "BusDateTime",
    "TimeDelta",
    "String",
    "FormattedString",
    "Annotation",
    "Person",
    "PersonLabels",
    "Bank",
    "BankLabels",
    "Company",
    "Address",
    "AddressLabels",
    "get_date_format",
    "to_naive_utc",
]
