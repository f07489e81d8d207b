"""Privacy tools: masking of sensitive columns (``masking``), the linkage attack (``harrowin``) and the sanitizer.

The submodules are imported on their own; the sanitizer imports TensorFlow.
"""
