"""The insight layer, but for the latent scores, loads without TensorFlow."""

from __future__ import annotations

import subprocess
import sys


def test_insight_layer_does_not_import_tensorflow():
    code = (
        "import sys, fabrikon.insight, fabrikon.insight.check, fabrikon.insight.metrics, fabrikon.insight.modelling; "
        "assert 'tensorflow' not in sys.modules, 'tensorflow imported'"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
