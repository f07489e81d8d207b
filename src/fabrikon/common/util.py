"""Small helpers shared by the network layers: names TensorFlow accepts and weight initializers by name.

Column names end up in TensorFlow name scopes and Keras layer names, which accept
only a restricted alphabet. :func:`make_tf_compatible` turns any text into such a
name; :func:`get_initializer` maps the initializer names the layers use to fresh
Keras initializers. Importing this module does not import TensorFlow.
"""

from __future__ import annotations

import hashlib
import re
from typing import Any

from fabrikon.util.typecheck import argument_value_error, typechecked

__all__ = ["make_tf_compatible", "get_initializer", "INITIALIZER_NAMES", "ORTHOGONAL_SMALL_GAIN"]

# A name TensorFlow accepts as a top-level name scope (and Keras as a layer name):
# it starts with a letter, a digit or a full stop and goes on with those, "_" and "-".
# The slash is left out on purpose: inside a scope name it would open nested scopes.
_VALID_NAME = re.compile(r"[A-Za-z0-9.][A-Za-z0-9_.\-]*")
_INVALID_CHARACTER = re.compile(r"[^A-Za-z0-9_.\-]")
_INVALID_START = re.compile(r"^[^A-Za-z0-9.]+")

#: Gain of the orthogonal initializer behind "orthogonal-small": rows start short, so
#: category embeddings begin close to each other and move apart as they learn.
ORTHOGONAL_SMALL_GAIN = 0.1

#: The initializer names :func:`get_initializer` knows.
INITIALIZER_NAMES = ("glorot-normal", "zeros", "orthogonal-small")


@typechecked
def make_tf_compatible(name: str) -> str:
    """Return a name that TensorFlow accepts as a name scope and Keras as a layer name.

    A name that is already acceptable (letters, digits, ".", "_" and "-", not starting
    with "_" or "-") comes back unchanged, so the function can be applied twice. Any
    other name has its other characters (spaces, slashes, non-ASCII letters ...)
    replaced by "_" and its leading "_" and "-" dropped, and gets a suffix of eight
    hexadecimal digits computed from the original text, so that two different names
    that clean up alike ("a b" and "a/b") stay different.

    Args:
        name: any text, a column name for instance.

    Returns:
        The acceptable name.

    Raises:
        TypeError: ``name`` is not a ``str``.
    """
    if _VALID_NAME.fullmatch(name):
        return name
    cleaned = _INVALID_START.sub("", _INVALID_CHARACTER.sub("_", name))
    digest = hashlib.sha1(name.encode("utf-8", "surrogatepass")).hexdigest()[:8]
    return f"{cleaned}_{digest}" if cleaned else digest


@typechecked
def get_initializer(name: str) -> Any:
    """Return a new Keras initializer for one of the names in :data:`INITIALIZER_NAMES`.

    "glorot-normal" is the Glorot (Xavier) normal initializer, "zeros" fills with zeros,
    "orthogonal-small" is an orthogonal initializer with gain :data:`ORTHOGONAL_SMALL_GAIN`.
    The random ones carry no seed of their own: they draw from TensorFlow's global random
    state, which ``tf.keras.utils.set_random_seed`` fixes.
    Every call returns a new object, so each weight gets its own draw.

    Args:
        name: the initializer name.

    Returns:
        A ``tf.keras.initializers.Initializer``.

    Raises:
        TypeError: ``name`` is not a ``str``.
        ValueError: ``name`` is not one of the known names.
    """
    import tensorflow as tf

    initializers = tf.keras.initializers
    if name == "glorot-normal":
        return initializers.GlorotNormal()
    if name == "zeros":
        return initializers.Zeros()
    if name == "orthogonal-small":
        return initializers.Orthogonal(gain=ORTHOGONAL_SMALL_GAIN)
    raise argument_value_error("name", "be one of " + ", ".join(map(repr, INITIALIZER_NAMES)), name)
