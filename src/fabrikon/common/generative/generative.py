"""The base class of the learning engines: a Keras model over the value layers of a table.

A :class:`Generative` engine owns the :class:`~fabrikon.common.values.DataFrameValue`
of the columns it learns (so the value layers' weights are the engine's weights), fixes
the names and results of the training step ``learn`` and of the sampling operation
``synthesize`` that concrete engines implement, and saves itself as its config plus its
weights::

    {"config": {"name": <model name>, "df_value": <the table value's config>},
     "weights": [<numpy arrays, in Keras weight order>]}

``from_dict`` reads that form back. Engines train through the Keras model protocol
(``compile``, ``fit`` with their own ``train_step``); the base adds nothing to it.
"""

from __future__ import annotations

from typing import Any

import tensorflow as tf

from fabrikon.common.module import tensorflow_name_scoped
from fabrikon.common.values import DataFrameValue
from fabrikon.util.typecheck import typechecked

__all__ = ["Generative"]


class Generative(tf.keras.Model):
    """Base class for generative models.

    Args:
        name: The model name; also the first part of the name scopes of ``learn``
            and ``synthesize``.
        df_value: The value layers of the columns the engine learns. Kept as a
            tracked sub-layer, so its weights are among the engine's weights.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    @typechecked
    def __init__(self, name: str, df_value: DataFrameValue):
        super().__init__(name=name)
        self.df_value = df_value
        self._set_trainable_variables(None)

    def _set_trainable_variables(self, variables: list[tf.Variable] | None) -> None:
        # Kept out of Keras' attribute tracking: assigning a list of variables to a model
        # attribute would register them a second time and change the model's weight order.
        object.__setattr__(self, "_trainable_variables", variables)

    @tensorflow_name_scoped
    @typechecked
    def learn(self, xs: dict) -> tuple[dict[str, tf.Tensor], Any]:
        """One training step on the input tensors ``xs`` (column name -> tensor).

        Returns:
            The loss tensors by name, and the optimisation operation.

        Raises:
            TypeError: ``xs`` is not exactly a ``dict``.
            NotImplementedError: always, in the base.
        """
        raise NotImplementedError

    @tensorflow_name_scoped
    @typechecked
    def synthesize(self, n: Any, cs: dict) -> dict[str, tf.Tensor]:
        """Generate ``n`` rows (``n`` a tensor) under the conditions ``cs`` (column name -> tensor).

        Returns:
            An output tensor per column.

        Raises:
            TypeError: ``cs`` is not exactly a ``dict``.
            NotImplementedError: always, in the base.
        """
        raise NotImplementedError

    def get_trainable_variables(self) -> list[tf.Variable]:
        """The engine's trainable variables, listed once and then returned as the same list.

        The list is kept from the first call after the engine is built (called once),
        when its layers have created their variables. Before that each call lists the
        current variables afresh, so a layer built later is not left out of training.
        """
        if self._trainable_variables is None:
            variables = self.trainable_variables
            if not self.built:
                return variables
            self._set_trainable_variables(variables)
        return self._trainable_variables

    def get_config(self) -> dict:
        """``{"name": model name, "df_value": the table value's config}``."""
        return {"name": self.name, "df_value": self.df_value.get_config()}

    def to_dict(self) -> dict:
        """The saved form: ``{"config": get_config(), "weights": get_weights()}``."""
        return {"config": self.get_config(), "weights": self.get_weights()}

    @classmethod
    @typechecked
    def from_dict(cls, d: dict) -> Generative:
        """Rebuild an engine from the form :meth:`to_dict` writes.

        The table value is rebuilt from its config (each value found by its class
        name), the engine is constructed with ``name`` and ``df_value`` and the saved
        weights are set. An engine whose constructor takes other arguments, or whose
        variables exist only after it is called, overrides this method.

        Args:
            d: ``{"config": {"name", "df_value"}, "weights"}``.

        Returns:
            A new engine of the class this is called on.

        Raises:
            TypeError: ``d`` is not exactly a ``dict``.
            KeyError: "config", "weights", "name" or "df_value" is missing.
            ValueError: the weights do not fit the rebuilt engine.
        """
        config = d["config"]
        weights = d["weights"]
        df_value = DataFrameValue.from_config(config["df_value"])
        engine = cls(name=config["name"], df_value=df_value)
        engine.set_weights(weights)
        return engine
