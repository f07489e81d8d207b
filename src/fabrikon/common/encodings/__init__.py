"""Encoding layers: map a network's input to a code, with the helpers of variational training."""

from fabrikon.common.encodings.encoding import Encoding
from fabrikon.common.encodings.variational import VariationalEncoding

__all__ = ["Encoding", "VariationalEncoding"]
