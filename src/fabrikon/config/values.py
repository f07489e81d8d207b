"""Configuration records of the column value layers.

A value layer reads its record once, at construction, and keeps the numbers it needs;
the records themselves stay plain (their attribute dict is what a value saves in its
configuration and what the record is rebuilt from).
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["CategoricalConfig", "ContinuousConfig", "DecomposedContinuousConfig", "ValueFactoryConfig"]


@dataclass
class CategoricalConfig:
    """Loss settings of a categorical value.

    Attributes:
        categorical_weight: factor of the value's cross-entropy loss.
        temperature: divisor of the value's logits, in the loss and when sampling.
    """

    categorical_weight: float = 1.0
    temperature: float = 1.0


@dataclass
class ContinuousConfig:
    """Loss settings of a continuous value.

    Attributes:
        continuous_weight: factor of the value's squared-error loss.
    """

    continuous_weight: float = 1.0


@dataclass
class DecomposedContinuousConfig:
    """Loss settings of a continuous value learned as a low- and a high-frequency part.

    Attributes:
        continuous_weight: factor of the sum of the two parts' losses.
        low_freq_weight: loss factor of the low-frequency part.
        high_freq_weight: loss factor of the high-frequency part.
    """

    continuous_weight: float = 1.0
    low_freq_weight: float = 1.0
    high_freq_weight: float = 1.0


@dataclass
class ValueFactoryConfig:
    """How the value extractor turns a table's deep column models into value layers.

    Attributes:
        categorical_weight: loss factor of every categorical value.
        temperature: logit divisor of every categorical value.
        categorical_similarity_based: give categorical values a small embedding that grows
            with the logarithm of the number of categories, instead of one embedding
            dimension per category.
        continuous_weight: loss factor of every continuous value (dates included).
        continuous_only_dates: date columns reach the engine as their number alone; must
            agree with the transformer configuration's setting of the same name (without it,
            the engine also receives the hour, day of week, day and month of every date).
    """

    categorical_weight: float = 1.0
    temperature: float = 1.0
    categorical_similarity_based: bool = False
    continuous_weight: float = 1.0
    continuous_only_dates: bool = False

    @property
    def categorical_config(self) -> CategoricalConfig:
        """A new :class:`CategoricalConfig` with this record's categorical settings."""
        return CategoricalConfig(categorical_weight=self.categorical_weight, temperature=self.temperature)

    @property
    def continuous_config(self) -> ContinuousConfig:
        """A new :class:`ContinuousConfig` with this record's continuous settings."""
        return ContinuousConfig(continuous_weight=self.continuous_weight)
