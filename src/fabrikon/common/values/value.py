"""The Keras layer base of every column value layer, and the saved form all value layers share.

A value layer sits between the columns of a table and a generative network: it knows
which columns it covers, how wide its share of the network's input and output is, how
to turn its input tensors into its share of the input embedding, how to turn its slice
of the network output back into column values, and how to score that slice against the
true inputs. The base does no column work of its own.

Saved form: ``{"class_name", "config", "weights"}``. Inside a table value each value is
written as ``{"class_name", "config"}`` and rebuilt through the registry of value
classes, which every class derived from :class:`Value` joins when it is defined; a
name read from a file is never imported.
"""

from __future__ import annotations

import re
from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.util import make_tf_compatible
from fabrikon.util.registry import Registry, UnknownClassError
from fabrikon.util.typecheck import result_type_error, typechecked

__all__ = ["Value", "UnknownValueClassError"]


class UnknownValueClassError(UnknownClassError, AssertionError, KeyError):
    """A saved value names a class that is not a value class of this process.

    It is also an ``AssertionError`` and a ``KeyError``, so callers written for either keep working.
    """

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def check_int_result(value: Any) -> Any:
    """Return ``value`` when it is exactly an ``int`` (or None); raise ``TypeError`` otherwise."""
    if value is not None and type(value) is not int:
        raise result_type_error("int", value)
    return value


class Value(tf.keras.layers.Layer):
    """Base class of the column value layers.

    Args:
        name: the plain name of the value, usually its column's name. It is kept unchanged
            (``name``, ``columns``, ``get_config`` and the name scopes of the value's methods
            use it); the Keras layer name is the class name, "_" and a TensorFlow-safe form of it.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    _registry: Registry[type[Value]] = Registry("value", UnknownValueClassError, "argument 'd'")

    def __init_subclass__(cls, abstract: bool = False, **kwargs: Any) -> None:
        """Register the new value class under its name, unless it is declared ``abstract``."""
        super().__init_subclass__(**kwargs)
        if not abstract:
            Value._registry.register(cls)

    @typechecked
    def __init__(self, name: str) -> None:
        safe_name = re.sub(r"\.", "_", make_tf_compatible(name))
        layer_name = self.__class__.__name__ + "_" + safe_name
        super().__init__(name=layer_name)
        # Keras keeps the layer name in ``_name``; the value keeps its plain name there and the
        # safe layer name beside it for the name scopes Keras opens itself (see _name_scope).
        object.__setattr__(self, "_layer_name", layer_name)
        self._name = name
        self.built = False
        self._dtype = tf.float32
        # Plain Python list, kept out of Keras' tracking: its variables are tracked where they were created.
        object.__setattr__(self, "_regularization_losses", [])

    def __str__(self) -> str:
        return self.__class__.__name__[:-5].lower() + "_value"

    @property
    def name(self) -> str:
        """The plain name given to the constructor."""
        return self._name

    def _name_scope(self) -> str:
        # Keras opens a scope of the layer's name when the layer is called while a graph is
        # built, and TensorFlow refuses scope names with spaces, slashes or a leading "_":
        # use the safe layer name there, never the plain name.
        scope = self._layer_name
        current = tf.__internal__.get_name_scope()
        if current:
            scope = current + "/" + scope
        return scope + "/"

    def columns(self) -> list[str]:
        """The table columns this value covers: its name alone."""
        return [self._name]

    def learned_input_size(self) -> int:
        """Width of this value's share of the network input (0 in the base)."""
        return 0

    def learned_output_size(self) -> int:
        """Width of this value's slice of the network output (0 in the base)."""
        return 0

    def call(self, inputs: Any) -> Any:
        """Calling the layer computes its input embedding (:meth:`unify_inputs`)."""
        return self.unify_inputs(inputs)

    @tensorflow_name_scoped
    def unify_inputs(self, xs: Any) -> tf.Tensor:
        """Turn this value's inputs into its share of the input embedding; values implement it.

        Raises:
            NotImplementedError: always, in the base.
        """
        raise NotImplementedError

    def input_tensors(self) -> dict:
        """``{name: Keras input}``: one scalar per row of the value's input dtype."""
        return {self._name: tf.keras.Input(shape=(), dtype=self._dtype, name=make_tf_compatible("Input_" + self._name))}

    @tensorflow_name_scoped
    def output_tensors(self, y: Any, **kwargs: Any) -> Any:
        """Turn this value's slice ``y`` of the network output into output tensors (none in the base)."""
        return ()

    def loss(self, y: Any, xs: Any) -> tf.Tensor:
        """Loss of the output slice ``y`` against the inputs ``xs``: the float32 constant 0 in the base."""
        return tf.constant(value=0.0, dtype=tf.float32)

    @property
    def regularization_losses(self) -> list[tf.Variable]:
        """A new list of the variables registered for regularisation, in registration order."""
        return list(self._regularization_losses)

    def add_regularization_weight(self, variable: tf.Variable) -> tf.Variable:
        """Register ``variable`` for regularisation; returns it."""
        self._regularization_losses.append(variable)
        return variable

    def get_config(self) -> dict:
        """``{"name": plain name}``; values add their own constructor arguments."""
        return {"name": self._name}

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> Value:
        """Rebuild a value of this class from its saved form (the "class_name" entry is not read).

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            KeyError: "config" or "weights" is missing.
        """
        value = cls.from_config(d["config"])
        weights = d["weights"]
        if len(weights) > 0:
            value.set_weights(weights)
        return value

    @classmethod
    @typechecked
    def from_config_and_class(cls, d: dict) -> Value:
        """Rebuild a value from ``{"class_name", "config"}``, finding the class among all value classes.

        Only registered value classes are considered (``fabrikon.common.values`` imports
        every value module of the package).

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            UnknownValueClassError: "class_name" names no value class.
            KeyError: "class_name" or "config" is missing.
        """
        return Value._registry.lookup(d["class_name"]).from_config(d["config"])

    @classmethod
    @typechecked
    def from_dict_and_class(cls, d: dict) -> Value:
        """Rebuild a value from its saved form, finding its class by the "class_name" entry.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            UnknownValueClassError: "class_name" names no value class.
            KeyError: "class_name", "config" or "weights" is missing.
        """
        value = cls.from_config_and_class(d)
        weights = d["weights"]
        if len(weights) > 0:
            value.set_weights(weights)
        return value

    def to_dict(self) -> dict:
        """The saved form: ``{"class_name", "config", "weights"}`` (weights as numpy arrays)."""
        class_name = self.__class__.__name__
        config = self.get_config()
        weights = self.get_weights()
        return {"class_name": class_name, "config": config, "weights": weights}
