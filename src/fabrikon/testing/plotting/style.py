"""The shared look of the evaluation plots: style sheet, font, colours and colour cycle.

``set_plotting_style`` changes matplotlib's process-wide settings for every figure drawn
after it; importing this module changes nothing. The Inter font ships with the package in
its regular and bold weights (``fabrikon/fonts/inter-v3-latin-regular.ttf`` and
``fabrikon/fonts/inter-bold.otf``, both from Debian's fonts-inter, with its licence notice
beside them); when a file is missing the style is applied without it and a warning says so.
"""

from __future__ import annotations

import importlib.resources
import logging
import warnings
from pathlib import Path

import matplotlib
import matplotlib.font_manager
import matplotlib.pyplot as plt
from cycler import cycler

__all__ = ["COLOR_ORIG", "COLOR_SYNTH", "set_plotting_style"]

logger = logging.getLogger(__name__)

COLOR_ORIG = "#FF4D5B"
COLOR_SYNTH = "#312874"

_FONT_DIR = "fonts"
_FONT_FILE = "inter-v3-latin-regular.ttf"
_FONT_PATH = _FONT_DIR + "/" + _FONT_FILE
# The bold weight, for bold titles (the autocorrelation figure's); without it matplotlib
# falls back to the regular weight with a warning on every bold text.
_BOLD_FONT_FILE = "inter-bold.otf"
# The first two are COLOR_SYNTH and COLOR_ORIG: a plot's first data set is drawn in the synthetic colour.
# A cycler set as an object is not normalised by matplotlib, so its colours carry their "#":
# "312874" alone is refused by every artist that takes its colour from the cycle.
_CYCLE = ["#312874", "#FF4D5B", "#FFBDD1", "#4EC7BD", "#564E9C"] * 10


def _add_font(file_name: str) -> None:
    """Register the packaged font file ``fonts/<file_name>`` with matplotlib; FileNotFoundError when it is missing."""
    resource = importlib.resources.files("fabrikon").joinpath(_FONT_DIR).joinpath(file_name)
    with importlib.resources.as_file(resource) as path:
        matplotlib.font_manager.fontManager.addfont(Path(path).as_posix())


def set_plotting_style() -> None:
    """Apply the evaluation plots' style to matplotlib's global settings.

    Applies the seaborn style sheet where matplotlib offers one ("seaborn", else
    "seaborn-v0_8"), registers the packaged Inter font (regular and bold), and sets the text and axes colours,
    the grid, outward ticks, no right or top spine, the font family "inter" and a colour
    cycle of 50 colours. Every call applies the same settings again.

    Warns:
        UserWarning: the font file is not in the package ("Unable to load '...'"); the
            other settings are still applied. A missing bold file alone warns of itself.
    """
    available = plt.style.available
    if "seaborn" in available:
        plt.style.use("seaborn")
    elif "seaborn-v0_8" in available:
        plt.style.use("seaborn-v0_8")

    try:
        _add_font(_FONT_FILE)
        matplotlib.rc("font", family="Inter-Regular")
    except FileNotFoundError:
        warnings.warn("Unable to load '" + _FONT_PATH + "'", stacklevel=2)
    else:
        try:
            _add_font(_BOLD_FONT_FILE)
        except FileNotFoundError:
            warnings.warn("Unable to load '" + _FONT_DIR + "/" + _BOLD_FONT_FILE + "'", stacklevel=2)

    rc = matplotlib.rcParams
    rc["axes.spines.right"] = False
    rc["axes.spines.top"] = False
    rc["text.color"] = "333333"
    rc["font.family"] = "inter"
    rc["axes.facecolor"] = "EFF3FF"
    rc["axes.edgecolor"] = "333333"
    rc["axes.grid"] = True
    rc["grid.color"] = "D7E0FE"
    rc["xtick.direction"] = "out"
    rc["ytick.direction"] = "out"
    rc["axes.prop_cycle"] = cycler("color", _CYCLE)
