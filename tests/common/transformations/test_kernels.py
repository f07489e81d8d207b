"""The native kernels (Adam's updates, tracked quantiles) against TensorFlow's own operations."""

import logging

import numpy as np
import pytest
import tensorflow as tf

from fabrikon.common.transformations import kernels

pytestmark = pytest.mark.tf_kernels


def test_the_kernels_are_built_and_loaded():
    assert kernels.library_path().is_file()
    assert all(getattr(kernels, name) is not None for name in ("apply_adam", "apply_adam_rows", "track_quantiles"))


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

    fabrikon_apply_adam = fabrikon_apply_adam_rows = object()


@pytest.mark.parametrize(
    "stamp, features, library, reason",
    [
        ("0.0.1", ["avx2", "fma"], _Stale, "were built for TensorFlow 0.0.1"),
        (None, ["avx512f", "fma"], _Stale, "need processor features this processor lacks (avx512f)"),
        (None, None, _Stale, "need processor features this processor lacks (not recorded)"),
        (None, ["avx2", "fma"], _Stale, "lack the operation(s) fabrikon_track_quantiles"),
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
            for op in ("fabrikon_apply_adam", "fabrikon_apply_adam_rows"):
                setattr(Stale, op, getattr(library, op))
            return Stale()

        tf.load_op_library = stale
        import numpy as np
        import pandas as pd
        from fabrikon import VastmereSynthesizer
        from fabrikon.common.transformations import kernels

        assert kernels.track_quantiles is None and kernels.apply_adam is None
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
    assert len(info) == 1 and "lack the operation(s) fabrikon_track_quantiles" in info[0]


def _tracked_reference(quantiles, x, present, levels, step):
    # Each column's present numbers sorted downward, interpolated at every level's
    # position q (m + 1) - 1 counted from the top; fewer than two numbers keep the row.
    result = quantiles.astype(np.float64)
    for c in range(x.shape[0]):
        ordered = np.sort(x[c][present[c] > 0].astype(np.float64))[::-1]
        m = len(ordered)
        if m < 2:
            continue
        position = np.clip(levels * (m + 1) - 1, 0, m - 1)
        below = np.floor(position).astype(int)
        upper, lower = ordered[below], ordered[np.minimum(below + 1, m - 1)]
        result[c] += step * (upper + (position - below) * (lower - upper) - result[c])
    return result


def test_tracked_quantiles_move_toward_each_columns_present_numbers():
    rng = np.random.default_rng(11)
    rows, levels = 40, (1.0 - (np.arange(8) + 0.5) / 8).astype("float32")
    x = rng.normal(0.0, [[1.0], [100.0], [1.0], [1.0], [1.0]], (5, rows)).astype("float32")
    x[4, :20] = 2.5  # ties
    present = np.ones((5, rows), "float32")
    present[1, rng.random(rows) < 0.3] = 0.0  # some missing
    present[2] = 0.0  # none present: kept
    present[3] = 0.0
    present[3, 7] = 1.0  # one present: kept
    start = rng.normal(size=(5, 8)).astype("float32")
    quantiles = tf.Variable(start)

    @tf.function
    def update(step):
        before = quantiles.read_value()  # shares the variable's buffer until the update
        kernels.track_quantiles(quantiles.handle, x, present, levels, step)
        return before

    before = update(tf.constant(0.25))
    np.testing.assert_array_equal(before.numpy(), start)
    expected = _tracked_reference(start, x, present, levels, 0.25)
    np.testing.assert_allclose(quantiles.numpy(), expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(quantiles.numpy()[2:4], start[2:4])


@pytest.mark.parametrize(
    "shapes, message",
    [
        (((2, 8), (2, 5), (2, 4), (8,)), "x must be a matrix .* and present of its shape"),
        (((2, 8), (2, 5), (2, 5), (8, 1)), "levels must be a vector"),
        (((3, 8), (2, 5), (2, 5), (8,)), r"quantiles must be float32 of shape \[2,8\]"),
    ],
    ids=["present-shape", "levels-rank", "quantiles-shape"],
)
def test_tracked_quantiles_refuse_inputs_that_do_not_fit(shapes, message):
    quantiles_shape, x_shape, present_shape, levels_shape = shapes
    quantiles = tf.Variable(tf.zeros(quantiles_shape))
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError), match=message):
        kernels.track_quantiles(
            quantiles.handle, tf.zeros(x_shape), tf.ones(present_shape), tf.zeros(levels_shape), tf.constant(0.5)
        )
    np.testing.assert_array_equal(quantiles.numpy(), np.zeros(quantiles_shape))
