"""Importing the package and its evaluation layer leaves matplotlib's state alone."""

from __future__ import annotations

import subprocess
import sys

import pytest

_PROBE = """
import sys
import {module}
print(sorted(name for name in ("matplotlib", "seaborn", "tensorflow") if name in sys.modules))
"""


@pytest.mark.parametrize(("module", "loaded"), [("fabrikon", []), ("fabrikon.testing", [])])
def test_import_loads_no_plotting_library(module, loaded):
    out = subprocess.run(
        [sys.executable, "-c", _PROBE.format(module=module)], capture_output=True, text=True, check=True
    ).stdout
    assert out.strip() == str(loaded)
