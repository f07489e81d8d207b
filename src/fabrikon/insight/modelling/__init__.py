"""Preparing tables for scikit-learn models.

Importing this package does not import TensorFlow.
"""

from fabrikon.insight.modelling.preprocessor import ModellingPreprocessor

__all__ = ["ModellingPreprocessor"]
