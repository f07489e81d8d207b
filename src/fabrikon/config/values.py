"""Configuration records of the column value layers."""

__all__: list[str] = []
