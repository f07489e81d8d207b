"""Privacy tools: masking of sensitive columns."""
