"""Insight: scores and helpers that judge synthetic tables and the models that made them.

``fabrikon.insight.check`` holds the ``Check`` interface through which metrics ask what
kind of column they measure; ``fabrikon.insight.metrics`` the metrics;
``fabrikon.insight.latent`` the latent-space scores of a ``VastmereSynthesizer`` (it
imports TensorFlow, so it is not imported here); ``fabrikon.insight.modelling`` the
preparation of tables for scikit-learn models. Importing this package does not import
TensorFlow.
"""
