"""Loading the native TensorFlow kernels (their updates are held against Keras's Adam in the optimizer's tests)."""

import logging

import pytest
import tensorflow as tf

from fabrikon.common.transformations import kernels

pytestmark = pytest.mark.tf_kernels


def test_the_kernels_are_built_and_loaded():
    assert kernels.library_path().is_file()
    assert all(getattr(kernels, name) is not None for name in ("apply_adam", "apply_adam_rows"))


def _stand_in_library(monkeypatch, tmp_path, stamp, features):
    """Point the loader at a stand-in library in ``tmp_path`` with the given stamps; returns its path."""
    path = tmp_path / "libtf_kernels.so.1"
    path.write_bytes(b"")
    path.with_name("libtf_kernels.tensorflow-version").write_text(stamp + "\n")
    if features is not None:
        path.with_name("libtf_kernels.cpu-features").write_text(" ".join(features) + "\n")
    monkeypatch.setattr(kernels, "library_path", lambda: path)
    monkeypatch.setattr(kernels, "_cpu_features", lambda: {"avx2", "fma", "sse2"})
    return path


class _Stale:
    """What ``tf.load_op_library`` gives for a library built before an operation was added."""

    fabrikon_apply_adam = object()


@pytest.mark.parametrize(
    "stamp, features, library, reason",
    [
        ("0.0.1", ["avx2", "fma"], _Stale, "were built for TensorFlow 0.0.1"),
        (None, ["avx512f", "fma"], _Stale, "need processor features this processor lacks (avx512f)"),
        (None, None, _Stale, "need processor features this processor lacks (not recorded)"),
        (None, ["avx2", "fma"], _Stale, "lack the operation(s) fabrikon_apply_adam_rows"),
        (None, ["avx2", "fma"], tf.errors.NotFoundError(None, None, "undefined symbol"), "do not load"),
    ],
    ids=["other-tensorflow", "missing-feature", "features-not-recorded", "stale-library", "does-not-load"],
)
def test_a_library_present_but_unusable_steps_aside_with_one_info_line(
    monkeypatch, tmp_path, caplog, stamp, features, library, reason
):
    path = _stand_in_library(monkeypatch, tmp_path, stamp or tf.__version__, features)

    def load(name):
        if isinstance(library, Exception):
            raise library
        return library()

    monkeypatch.setattr(tf, "load_op_library", load)
    with caplog.at_level(logging.INFO, logger=kernels.__name__):
        assert kernels._load() is None
    lines = [record for record in caplog.records if record.name == kernels.__name__]
    assert len(lines) == 1 and lines[0].levelno == logging.INFO
    assert str(path) in lines[0].getMessage() and reason in lines[0].getMessage()


def test_a_stale_library_leaves_the_package_importable_and_learning(tmp_path):
    # A fresh process whose loader finds a library lacking an operation, as an editable
    # install has after an update that adds one.
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(
        """
        import logging
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
        import tensorflow as tf
        real = tf.load_op_library

        def stale(name):
            class Stale:
                pass
            library = real(name)
            Stale.fabrikon_apply_adam = library.fabrikon_apply_adam
            return Stale()

        tf.load_op_library = stale
        import numpy as np
        import pandas as pd
        from fabrikon import VastmereSynthesizer
        from fabrikon.common.transformations import kernels

        assert kernels.apply_adam is None and kernels.apply_adam_rows is None
        rng = np.random.default_rng(0)
        df = pd.DataFrame({"x": rng.normal(size=60), "c": rng.choice(list("ab"), 60)})
        synth = VastmereSynthesizer.from_df(df)
        synth.learn(df, num_iterations=2, verbose=0)
        assert len(synth.synthesize(5)) == 5
        print("LEARNED")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert "LEARNED" in done.stdout, done.stderr[-3000:]
    info = [line for line in done.stderr.splitlines() if line.startswith("INFO " + kernels.__name__)]
    assert len(info) == 1 and "lack the operation(s) fabrikon_apply_adam_rows" in info[0]
