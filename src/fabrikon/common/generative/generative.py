"""The base class of the learning engines: a Keras model over the value layers of a table.

A :class:`Generative` engine owns the :class:`~fabrikon.common.values.DataFrameValue`
of the columns it learns (so the value layers' weights are the engine's weights), fixes
the names and results of the training step ``learn`` and of the sampling operation
``synthesize`` that concrete engines implement, and saves itself as its config plus its
weights::

    {"config": {"name": <model name>, "df_value": <the table value's config>},
     "weights": [<numpy arrays, in Keras weight order>]}

``from_dict`` reads that form back. Engines train through the Keras model protocol
(``compile``, ``fit`` with their own ``train_step``); the base compiles the training
function that ``fit`` calls without AutoGraph, tracing the step once.
"""

from __future__ import annotations

from collections.abc import Callable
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

    def make_train_function(self, force: bool = False) -> Callable[[Any], dict]:
        """The compiled function that ``fit`` calls: ``steps_per_execution`` steps on the batches of an iterator.

        Keras compiles its training function with AutoGraph, which converts every function
        that the step calls, and writes the loop over an execution's steps as a Python
        ``for``, for which AutoGraph traces the whole step a second time to learn what the
        loop gives back. The engines' steps hold no Python control flow over tensors: here
        the step is traced once, as written. Several steps per execution run in a
        ``tf.while_loop``, where the engine says what the execution logs after its last step
        (:meth:`_logs_after_steps`); the step, its operations and their random draws are the
        same as Keras's. Compiling with XLA, running eagerly, tuning the steps per execution,
        or several steps of an engine that logs only what a step returns keep Keras's function.
        """
        if self.train_function is not None and not force:
            return self.train_function
        steps = self._steps_per_execution
        several = steps is not None and steps.numpy().item() != 1
        keras_own = self.jit_compile or self.run_eagerly or self._cluster_coordinator
        if keras_own or self.autotune_steps_per_execution or (several and not self._logs_running_means):
            return super().make_train_function(force=force)
        from keras.src.engine.training import _minimum_control_deps, reduce_per_replica

        strategy = self.distribute_strategy

        def run_step(data: Any) -> dict:
            outputs = self.train_step(data)
            # The step counter moves only once the step has run.
            with tf.control_dependencies(_minimum_control_deps(outputs)):
                self._train_counter.assign_add(1)
            return outputs

        def step(iterator: Any) -> dict:
            outputs = strategy.run(run_step, args=(next(iterator),))
            return reduce_per_replica(outputs, strategy, reduction=self.distribute_reduction_method)

        train_function = step
        if several:

            def train_function(iterator: Any) -> dict:
                def body(index: tf.Tensor) -> tf.Tensor:
                    step(iterator)
                    return index + 1

                tf.while_loop(lambda index: index < steps, body, [tf.constant(0, dtype=steps.dtype)])
                return self._logs_after_steps()

        self.train_function = self.train_tf_function = tf.function(
            train_function, reduce_retracing=True, autograph=False
        )
        return self.train_function

    #: Whether a step logs running means (metrics), which an execution of several steps can
    #: read after its last one (:meth:`_logs_after_steps`).
    _logs_running_means = False

    def _logs_after_steps(self) -> dict:
        """What an execution of several steps logs, read after its last step (engines that log running means)."""
        raise NotImplementedError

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
