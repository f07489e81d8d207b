"""The test for a missing cell value, as the metadata layer offers it (it lives in ``fabrikon.util.missing``)."""

from fabrikon.util.missing import is_missing

__all__ = ["is_missing"]
