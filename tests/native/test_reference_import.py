"""The plain forms of the native kernels load without TensorFlow."""

from __future__ import annotations

import subprocess
import sys


def test_plain_forms_do_not_import_tensorflow():
    code = "import sys, fabrikon.util.native_reference, fabrikon._native; assert 'tensorflow' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)
