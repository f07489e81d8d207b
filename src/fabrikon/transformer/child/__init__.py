"""Column transformers: each works on one column of a data frame."""
