"""Configuration records of the fake-identity column models (persons, companies, banks)."""

__all__: list[str] = []
