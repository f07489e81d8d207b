"""Rules over the columns of a table."""
