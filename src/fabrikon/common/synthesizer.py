"""The base class of every synthesizer: name, table meta, step counter, saved variables and export.

A :class:`Synthesizer` learns a table (``learn``) and produces new rows like it
(``synthesize``). The base gives each synthesizer its fixed name, a slot for its
:class:`~fabrikon.metadata.DataFrameMeta`, and a training-step counter that is also
TensorFlow's default summary step, so schedules that read the summary step (such
as the KL weight of the variational encoding) follow the synthesizer's training.
The counter is advanced after every training batch by
:class:`GlobalStepCallback`, which a synthesizer hands to its engine's ``fit``;
it is saved with the synthesizer and restored on load.

Saved state starts from the dict of :meth:`Synthesizer._get_variables` ("name",
"global_step"), which subclasses extend with their own parts; ``export_model``
adds "version" and writes the dict into a model container
(:class:`~fabrikon.common.castorel.ModelBinary`).
"""

from __future__ import annotations

import io
import logging
import os
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, BinaryIO

import pandas as pd
import tensorflow as tf
from packaging.version import InvalidVersion, Version

from fabrikon import __version__
from fabrikon.common.castorel import BinaryDeserializeException, BinarySerializeException, ModelBinary
from fabrikon.util.typecheck import check_result, typechecked

if TYPE_CHECKING:
    from fabrikon.common.values import Value
    from fabrikon.metadata import DataFrameMeta

__all__ = [
    "Synthesizer",
    "GlobalStepCallback",
    "IncompatibleSynthesizerVersion",
    "check_saved_version",
    "other_synthesizer_message",
    "saved_synthesizer",
]

logger = logging.getLogger(__name__)


class IncompatibleSynthesizerVersion(ValueError):
    """Raised when an incompatible VastmereSynthesizer is imported from disk"""


def check_saved_version(version: Any, minimum: Version) -> None:
    """Refuse the version of a model dict that this package cannot read.

    A file without a version, or written by a version older than ``minimum``, holds
    parts this package no longer rebuilds; one written by a newer version may hold
    parts it does not know yet, and loading it would fail later or rebuild it wrongly.

    Raises:
        IncompatibleSynthesizerVersion: the version is missing, older than ``minimum``,
            newer than this package, or no version text.
    """
    try:
        parsed = None if version is None else Version(str(version))
    except InvalidVersion:
        raise IncompatibleSynthesizerVersion(
            "Attempted to load a model whose version %.100r is no version text" % (version,)
        ) from None
    if parsed is None or parsed < minimum:
        raise IncompatibleSynthesizerVersion(f"Attemped to load model with version: {version}. Required: >= {minimum}")
    if parsed.release > Version(__version__).release:
        raise IncompatibleSynthesizerVersion(
            "Attempted to load a model of version %s, written by a newer fabrikon than this one (%s): "
            "upgrade fabrikon to load it" % (version, __version__)
        )


#: The names under which synthesizers save themselves (the model dict's "name"), with the class each
#: stands for; the state-space synthesizers share a name and write their class under "synthesizer_class".
_SAVED_NAMES = {"synthesizer": "VastmereSynthesizer", "mock_synthesizer": "MockSynthesizer"}

#: The synthesizers whose files their own ``import_model`` loads.
_LOADED_BY_THEIR_CLASS = frozenset({"VastmereSynthesizer", "TindrelSynthesizer", "EventSynthesizer"})


@typechecked
def saved_synthesizer(model_dict: dict) -> str | None:
    """The class name of the synthesizer that a model dict holds, or None when the dict tells none."""
    stored = model_dict.get("synthesizer_class")
    if isinstance(stored, str):
        return stored
    name = model_dict.get("name")
    return _SAVED_NAMES.get(name) if isinstance(name, str) else None


def _a(name: str) -> str:
    """``name`` with its indefinite article ("a TindrelSynthesizer", "an EventSynthesizer")."""
    return ("an " if name[:1] in "AEIOU" else "a ") + name


@typechecked
def other_synthesizer_message(held: str, loader: str) -> str:
    """What a model file of ``held`` read by ``loader``'s ``import_model`` holds, and which class loads it.

    The text goes on from a subject: "<the file> holds a TindrelSynthesizer, which ...".
    """
    if held in _LOADED_BY_THEIR_CLASS:
        return "holds %s, which %s.import_model loads, not %s.import_model" % (_a(held), held, loader)
    return "holds %s, which is not loaded from a file; %s.import_model loads %s" % (_a(held), loader, _a(loader))


class GlobalStepCallback(tf.keras.callbacks.Callback):
    """Keras callback that advances a step counter by one for every training batch.

    A synthesizer passes it (see :meth:`Synthesizer._global_step_callback`) among
    the callbacks of its engine's ``fit``, so the synthesizer's step counter counts
    the engine's training steps across epochs and across repeated ``learn`` calls.
    When Keras runs several steps per call (``steps_per_execution``), the counter
    still advances by the number of batches run.

    Args:
        global_step: The counter to advance: a scalar int64 TensorFlow variable.
    """

    def __init__(self, global_step: tf.Variable):
        super().__init__()
        self.global_step = global_step
        self._batches_seen = 0

    def on_epoch_begin(self, epoch: int, logs: dict | None = None) -> None:
        self._batches_seen = 0

    def on_train_batch_end(self, batch: int, logs: dict | None = None) -> None:
        # Keras reports the index of the last batch of the call; count the batches since the last report.
        done = batch + 1 - self._batches_seen
        if done > 0:
            self.global_step.assign_add(done)
            self._batches_seen = batch + 1


class Synthesizer:
    """Base class of every synthesizer.

    Subclasses implement ``learn``, ``synthesize``, ``import_model`` and the engine
    hooks ``_get_values``, ``_get_data_feed_dict`` and ``_get_losses``; the base
    versions raise ``NotImplementedError``.

    Args:
        name: The synthesizer's fixed name (for example "synthesizer"). It is saved
            under "name" and must match when saved variables are restored.

    Attributes:
        _name: The name.
        _global_step: The step counter: a scalar, non-trainable int64 TensorFlow
            variable starting at 0, registered as TensorFlow's default summary step
            of the constructing thread.

    Raises:
        TypeError: ``name`` is not exactly a ``str``.
    """

    @typechecked
    def __init__(self, name: str):
        self._name = name
        self._df_meta: DataFrameMeta | None = None
        self._global_step = tf.Variable(initial_value=0, trainable=False, dtype=tf.int64)
        tf.summary.experimental.set_step(self._global_step)

    @property
    def df_meta(self) -> DataFrameMeta:
        """The table meta.

        Setting it stores the given meta by reference; setting None unsets it.

        Raises:
            AttributeError: No meta is set.
        """
        if self._df_meta is None:
            raise AttributeError("df_meta is not set")
        return self._df_meta

    @df_meta.setter
    def df_meta(self, df_meta: DataFrameMeta | None) -> None:
        self._df_meta = df_meta

    def _get_values(self) -> list[Value]:
        """The value layers that model the synthesizer's columns."""
        raise NotImplementedError

    def _get_all_values(self) -> list[Value]:
        """What :meth:`_get_values` returns.

        Raises:
            TypeError: The result is neither a list nor None.
        """
        values = self._get_values()
        check_result(values, list)
        return values

    def _get_data_feed_dict(self, df: pd.DataFrame) -> dict[str, Any]:
        """The engine's named input tensors for the rows of ``df``."""
        raise NotImplementedError

    @typechecked
    def _get_losses(self, data: dict[str, tf.Tensor] | None = None) -> tf.Tensor:
        """The engine's losses on ``data`` (named input tensors).

        Raises:
            TypeError: ``data`` is neither a dict nor None.
        """
        raise NotImplementedError

    @staticmethod
    def _logging(synthesizer: Synthesizer, iteration: int, fetched: dict) -> bool:
        """Print a progress report of one training iteration; returns False (training goes on).

        The report is an empty line, "iteration: <iteration>", and a line of the
        fetched values as "key=value" in exponent notation with two decimals,
        joined by ", ". ``synthesizer`` is not used.
        """
        print(f"\niteration: {iteration}")
        print(", ".join(f"{key}={value:1.2e}" for key, value in fetched.items()))
        return False

    @typechecked
    def learn(self, df_train: pd.DataFrame, num_iterations: int | None) -> None:
        """Train on ``df_train`` for ``num_iterations`` training iterations (not epochs).

        A repeated call continues training the same model, possibly on other data.

        Raises:
            TypeError: ``num_iterations`` is neither an int nor None.
        """
        raise NotImplementedError

    @typechecked
    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Callable[[int], None] | None = None,
    ) -> pd.DataFrame:
        """Return a new data frame of ``num_rows`` generated rows.

        Args:
            num_rows: Number of rows to generate.
            produce_nans: Whether missing values may be produced.
            progress_callback: Called with the progress as an integer percentage.

        Raises:
            TypeError: ``num_rows`` is not an int.
        """
        raise NotImplementedError

    @typechecked
    def _get_variables(self) -> dict[str, Any]:
        """A new dict of the saved variables: "name" and "global_step" (a numpy int64 scalar).

        Subclasses call it first and add their own entries.
        """
        return {"name": self._name, "global_step": self._global_step.numpy()}

    @typechecked
    def _set_variables(self, variables: dict[str, Any]) -> None:
        """Restore saved variables: check the name, restore the step counter and register it again.

        Raises:
            TypeError: ``variables`` is not exactly a dict.
            AssertionError: The stored name differs from this synthesizer's (only
                while assertions are enabled); the counter keeps its value.
            KeyError: "name" (while assertions are enabled) or "global_step" is missing.
        """
        assert self._name == variables["name"]
        self._global_step.assign(variables["global_step"])
        tf.summary.experimental.set_step(self._global_step)

    def _global_step_callback(self) -> GlobalStepCallback:
        """A Keras callback that advances this synthesizer's step counter after every training batch."""
        return GlobalStepCallback(self._global_step)

    @typechecked
    def export_model(
        self,
        fp: BinaryIO,
        title: str,
        description: str | None = None,
        author: str | None = None,
    ) -> None:
        """Write the synthesizer into a model container on ``fp``.

        The container's body is the dict of :meth:`_get_variables` with "version"
        set to the package version. The body is checked to load back through the
        container's restricted loader before anything is written; ``fp`` is
        neither opened nor closed here.

        Args:
            fp: A writable byte stream.
            title: Title stored in the container.
            description: Description stored in the container, or None.
            author: Author stored in the container; None stands for "SDK-v<version>".

        Raises:
            TypeError: ``fp`` is not a binary file open for writing (a path, a text
                file), or ``title`` is not a string, or ``description`` or ``author``
                is neither a string nor None.
            BinarySerializeException: The saved state holds a value other than the
                plain values a saved model is loaded back from (dicts, lists,
                strings, numbers, numpy arrays ...); nothing is written.
            pickle.PicklingError, TypeError, ...: The saved state cannot be pickled.
        """
        _check_writable_binary(fp)
        if author is None:
            author = f"SDK-v{__version__}"
        variables = self._get_variables()
        variables["version"] = __version__
        binary = ModelBinary.from_model_dict(variables, title=title, author=author, description=description)
        # A saved model is loaded by the container's restricted unpickler, which refuses anything but plain
        # values: check the body loads before writing, so an unloadable file is never reported as saved.
        try:
            binary.get_model_dict()
        except BinaryDeserializeException as error:
            raise BinarySerializeException(
                TypeError(
                    "The saved state of synthesizer %.200r holds a value that a saved model cannot hold: %s"
                    % (self._name, error.args[0] if error.args else error)
                )
            ) from error
        binary.serialize(fp)

    @classmethod
    def import_model(cls, fp: BinaryIO) -> Synthesizer:
        """Read a synthesizer saved by ``export_model`` from ``fp``; subclasses implement it."""
        raise NotImplementedError

    @staticmethod
    def _load_saved(fp: Any, minimum: Version, rebuild: Callable[[dict], Synthesizer], loader: str) -> Synthesizer:
        """A synthesizer rebuilt by ``rebuild`` from the model dict saved in ``fp`` (a path or a binary stream).

        ``loader`` names the class that ``rebuild`` builds. A file of another synthesizer
        is refused first, saying which synthesizer it holds and which class loads it;
        then the version is checked (:func:`check_saved_version` with ``minimum``); a
        part that is missing or of the wrong kind is reported as the file's fault, naming
        the file and the part, rather than as a bare ``KeyError`` from deep inside the
        rebuilding.

        Raises:
            BinaryDeserializeException: the file is no model container, names code, holds
                another synthesizer than ``loader``, or its model dict lacks a part or holds
                one that cannot be rebuilt.
            IncompatibleSynthesizerVersion: as :func:`check_saved_version`.
        """
        binary = ModelBinary.from_file_or_path(fp)
        model_dict = binary.get_model_dict()
        held = saved_synthesizer(model_dict)
        if held is not None and held != loader:
            raise binary._load_error(ValueError("it " + other_synthesizer_message(held, loader)))
        check_saved_version(model_dict.get("version"), minimum)
        try:
            return rebuild(model_dict)
        except KeyError as error:
            raise binary._load_error(KeyError("The saved model lacks its part %s" % (error,))) from error
        except ValueError as error:
            # Raised on purpose with a message of its own (another kind of synthesizer, say).
            if isinstance(error, IncompatibleSynthesizerVersion):
                raise
            raise binary._load_error(error) from error
        except (TypeError, AttributeError, IndexError) as error:
            raise binary._load_error(
                ValueError(
                    "The saved model holds a part that cannot be rebuilt: %s: %s" % (type(error).__name__, error)
                )
            ) from error


def _check_writable_binary(fp: Any) -> None:
    """Refuse anything but a binary file open for writing, naming ``fp`` (nothing is computed or written first).

    Raises:
        TypeError: as said.
    """
    if isinstance(fp, io.TextIOBase) or not callable(getattr(fp, "write", None)):
        raise TypeError(
            "Argument 'fp' must be a binary file open for writing (for example open(path, \"wb\")), got %.200s"
            % (repr(fp) if isinstance(fp, str | os.PathLike) else type(fp).__name__)
        )
    writable = getattr(fp, "writable", None)
    if callable(writable) and not writable():
        raise TypeError("Argument 'fp' must be a binary file open for writing, got one that is not open for writing")
