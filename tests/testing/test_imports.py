"""Importing the package and its evaluation layer: which libraries load and which settings change."""

from __future__ import annotations

import subprocess
import sys

import pytest

_PROBE = """
import sys
import matplotlib
matplotlib.use("Agg")
before = dict(matplotlib.rcParams)
import {module}
loaded = sorted(name for name in ("seaborn", "tensorflow") if name in sys.modules)
print(loaded, dict(matplotlib.rcParams) != before)
"""


@pytest.mark.parametrize(
    ("module", "outcome"),
    [
        ("fabrikon", "[] False"),
        ("fabrikon.testing", "[] False"),
        ("fabrikon.testing.plotting", "[] False"),
        (
            "fabrikon.testing.plotting.distributions, fabrikon.testing.plotting.series, "
            "fabrikon.testing.plotting.modelling",
            "['seaborn'] False",
        ),
        ("fabrikon.testing.sorrelind", "['seaborn'] True"),  # the assessor applies the style
    ],
)
def test_import_side_effects(module, outcome):
    out = subprocess.run(
        [sys.executable, "-c", _PROBE.format(module=module)], capture_output=True, text=True, check=True
    ).stdout
    assert out.strip() == outcome


def test_the_package_itself_loads_no_plotting_library():
    code = "import sys, fabrikon, fabrikon.testing; print('matplotlib' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"
