"""Name scopes for layer methods and the process-wide registry of named network modules.

``tensorflow_name_scoped`` runs a layer method inside a TensorFlow name scope named
after the layer and the method ("age.loss"), so the operations of one call are grouped
in graphs, traces and summaries. ``module_registry`` maps a network name to the
network class that the single-table synthesizer builds its encoder and decoder from;
the modules that define networks fill it through ``register``.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable
from typing import Any, TypeVar

import tensorflow as tf

from fabrikon.common.util import make_tf_compatible
from fabrikon.util.registry import Registry
from fabrikon.util.typecheck import typechecked

__all__ = ["module_registry", "register", "tensorflow_name_scoped"]

F = TypeVar("F", bound=Callable[..., Any])

#: Network name -> network class (called with keyword arguments to build a network layer).
module_registry: Registry[Any] = Registry("network")


@typechecked
def register(name: str, module: Any) -> None:
    """Store ``module`` in :data:`module_registry` under ``name``.

    Args:
        name: the key readers look the module up by.
        module: what to store, in practice a network class.

    Raises:
        DuplicateClassNameError: another module is registered under ``name`` (a
            ``ValueError``); the first entry stays.
    """
    module_registry.register(module, name=name)


def tensorflow_name_scoped(tf_function: F) -> F:
    """Wrap a layer method so that every call runs in the name scope "<layer name>.<method name>".

    The layer name is read from the instance's ``_name`` at each call and the joined text
    is passed through :func:`make_tf_compatible`. Arguments, results and exceptions pass
    through unchanged; the scope is closed also when the method raises. The wrapper keeps
    the method's name, documentation and signature (Keras reads the signature to decide
    which keywords, such as ``training``, a layer's ``call`` takes).

    Args:
        tf_function: the method to wrap; its first parameter is the layer instance.

    Returns:
        The wrapper.
    """

    @functools.wraps(tf_function)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        scope = make_tf_compatible(f"{self._name}.{tf_function.__name__}")
        with tf.name_scope(name=scope):
            return tf_function(self, *args, **kwargs)

    wrapper.__signature__ = inspect.signature(tf_function)  # type: ignore[attr-defined]
    return wrapper  # type: ignore[return-value]
