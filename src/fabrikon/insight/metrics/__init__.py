"""Metrics that compare original and synthetic data.

Importing this package does not import TensorFlow.
"""

from fabrikon.insight.metrics.distance import EarthMoversDistanceBinned

__all__ = ["EarthMoversDistanceBinned"]
