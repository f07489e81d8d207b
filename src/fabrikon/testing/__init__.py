"""Evaluation of synthetic data against the original: assessors and plots.

``fabrikon.testing.plotting`` draws original against synthetic data (distributions,
cross tables, panel series, classifier quality); ``fabrikon.testing.sorrelind`` holds the
time-series assessor. Importing this package imports neither matplotlib nor seaborn;
the plotting modules do, and ``fabrikon.testing.sorrelind`` applies the plotting style
when it is first imported.
"""

from fabrikon.testing.assessor import Assessor

__all__ = ["Assessor"]
