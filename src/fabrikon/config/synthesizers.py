"""Configuration records of the synthesizers and their engines."""

__all__: list[str] = []
