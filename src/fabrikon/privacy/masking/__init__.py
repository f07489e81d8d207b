"""Masks of sensitive columns and the factory that builds them from a masking configuration.

Each mask is a column transformer for one named column; ``MaskingFactory`` (module
``calvorine``) turns a configuration into a data-frame transformer holding a mask for
every configured column and an ``IdentityMask`` for every other column.
"""

from fabrikon.privacy.masking.acronym import AcronymMask
from fabrikon.privacy.masking.base import IdentityMask, Mask, UnmaskedColumnWarning
from fabrikon.privacy.masking.glimmerow import TypoMask
from fabrikon.privacy.masking.hashing import HashingMask
from fabrikon.privacy.masking.hollenby import TimeExtractionMask
from fabrikon.privacy.masking.kestralin import FormatPreservingMask
from fabrikon.privacy.masking.null import NanMask
from fabrikon.privacy.masking.redaction import RedactionMask
from fabrikon.privacy.masking.rounding import RoundingMask
from fabrikon.privacy.masking.wendmoor import DateShiftMask
from fabrikon.privacy.masking.whitespace import WhitespaceMask

__all__ = [
    "Mask",
    "IdentityMask",
    "UnmaskedColumnWarning",
    "DateShiftMask",
    "FormatPreservingMask",
    "HashingMask",
    "NanMask",
    "RedactionMask",
    "RoundingMask",
    "TimeExtractionMask",
    "TypoMask",
    "WhitespaceMask",
    "AcronymMask",
]
