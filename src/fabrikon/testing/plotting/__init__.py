"""Plots of original against synthetic data, in one shared matplotlib style.

``style`` holds the style and the two colours of original and synthetic data;
``distributions`` draws column distributions and cross tables; ``series`` draws panel
time series; ``modelling`` draws classifier quality. Importing this package imports
matplotlib but changes no setting: the style is applied by ``set_plotting_style``.
"""

from fabrikon.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style

__all__ = ["COLOR_ORIG", "COLOR_SYNTH", "set_plotting_style"]
