"""The metadata layer loads without TensorFlow."""

from __future__ import annotations

import subprocess
import sys


def test_metadata_layer_does_not_import_tensorflow():
    code = (
        "import sys, fabrikon.metadata, fabrikon.metadata.value, fabrikon.metadata.rules, fabrikon.metadata.base\n"
        "assert 'tensorflow' not in sys.modules, 'tensorflow imported'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
