"""TensorFlow kernels of the native core: the optimizer's updates, loaded once per process.

``apply_adam(variable, first_moment, second_moment, gradient, alpha, one_minus_beta_1,
one_minus_beta_2, epsilon, clip_norm)`` updates a float32 variable and its two moments (the
resource handles of three variables) in place by one step of Adam, the gradient clipped to
the norm ``clip_norm`` first when it is positive; ``alpha`` is the step size corrected for
the moments' bias. ``apply_adam_rows(variable, first_moment, second_moment, values, rows,
...)`` does the same for a gradient given by rows (an embedding's: ``values[i]`` belongs to
the row ``rows[i]``, which may come more than once), as Keras's Adam does for one. They are
the updates of :mod:`fabrikon.common.optimizers.fused`.

The kernels are a library of their own, built against the installed TensorFlow when the
package is (``fabrikon/libtf_kernels.so.1``, beside the native core, with the version of
that TensorFlow in ``libtf_kernels.tensorflow-version``). Where the library is missing,
was built for another TensorFlow or for processor features this processor lacks (recorded
in ``libtf_kernels.cpu-features``), does not load, or lacks one of the operations bound
here (a library left from an earlier build), the kernels are None and the optimizer uses
Keras's own update, with the same results; a library that is present but not used says
why in one INFO line of this module's logger.
"""

from __future__ import annotations

import logging
from pathlib import Path
from typing import Any

import tensorflow as tf

__all__ = [
    "apply_adam",
    "apply_adam_rows",
    "library_path",
]

logger = logging.getLogger(__name__)


#: The operations of the library this module binds, by their names in Python.
_OPERATIONS = (
    "fabrikon_apply_adam",
    "fabrikon_apply_adam_rows",
)


def library_path() -> Path:
    """Where the kernels' library is expected: beside the native core."""
    from fabrikon import _native

    return Path(_native.__file__).with_name("libtf_kernels.so.1")


def _load() -> Any:
    path = library_path()
    if not path.is_file():
        logger.debug("No TensorFlow kernels at %s: the optimizer uses Keras's own update", path)
        return None
    # A kernel library is bound to the TensorFlow it was compiled against: another one may
    # refuse it or, worse, load it and crash. Its build records the version beside it.
    stamp = path.with_name("libtf_kernels.tensorflow-version")
    built_for = stamp.read_text(encoding="ascii", errors="replace").strip() if stamp.is_file() else None
    if built_for != tf.__version__:
        logger.info(
            "The TensorFlow kernels at %s were built for TensorFlow %s, this is %s: the optimizer uses Keras's "
            "own update (reinstall fabrikon to rebuild them)",
            path,
            built_for,
            tf.__version__,
        )
        return None
    # Compiled for the building processor's instruction set: on a processor without it the
    # library would stop the process at its first update.
    needed = _needed_cpu_features(path)
    missing = sorted(needed - _cpu_features()) if needed else []
    if needed is None or missing:
        logger.info(
            "The TensorFlow kernels at %s need processor features this processor lacks (%s): the optimizer uses "
            "Keras's own update (reinstall fabrikon to rebuild them)",
            path,
            " ".join(missing) if needed is not None else "not recorded",
        )
        return None
    try:
        library = tf.load_op_library(str(path))
    except (tf.errors.OpError, OSError) as error:
        logger.info("The TensorFlow kernels at %s do not load (%s): the optimizer uses Keras's own update", path, error)
        return None
    # A library built from other sources (an editable install after an update that adds an
    # operation) loads but lacks some of them.
    absent = [name for name in _OPERATIONS if not hasattr(library, name)]
    if absent:
        logger.info(
            "The TensorFlow kernels at %s lack the operation(s) %s: the optimizer uses Keras's own update "
            "(reinstall fabrikon to rebuild them)",
            path,
            ", ".join(absent),
        )
        return None
    return library


def _needed_cpu_features(path: Path) -> set[str] | None:
    """The processor features the library was compiled for; None where its build did not record them."""
    stamp = path.with_name("libtf_kernels.cpu-features")
    if not stamp.is_file():
        return None
    return set(stamp.read_text(encoding="ascii", errors="replace").split())


def _cpu_features() -> set[str]:
    """This processor's feature flags, as the kernel lists them (empty where it does not say)."""
    try:
        text = Path("/proc/cpuinfo").read_text(encoding="ascii", errors="replace")
    except OSError:
        return set()
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.partition(":")[2].split())
    return set()


_library = _load()
apply_adam: Any = None
apply_adam_rows: Any = None


if _library is not None:
    apply_adam = _library.fabrikon_apply_adam
    apply_adam_rows = _library.fabrikon_apply_adam_rows
