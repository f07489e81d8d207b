"""Configuration records of the data-frame and column transformers."""

__all__: list[str] = []
