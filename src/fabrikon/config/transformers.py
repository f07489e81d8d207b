"""Configuration records of the data-frame and column transformers."""

from __future__ import annotations

from dataclasses import dataclass, field

__all__ = [
    "StandardScalerTransformerConfig",
    "QuantileTransformerConfig",
    "DateTransformerConfig",
    "MetaTransformerConfig",
]


@dataclass
class StandardScalerTransformerConfig:
    """Settings of the standard scaler of a continuous column.

    Attributes:
        with_mean: Centre the values on their mean before scaling.
        with_std: Divide the values by their standard deviation.
        noise: Standard deviation of the Gaussian noise added to the values when the
            scaler is fitted and when it transforms; None or 0 adds none.
    """

    with_mean: bool = True
    with_std: bool = True
    noise: float | None = None


@dataclass
class QuantileTransformerConfig:
    """Settings of the quantile transformer of a continuous column.

    Attributes:
        n_quantiles: The most quantiles learned from the column (fewer when the column
            has fewer values).
        output_distribution: "normal" maps the values to a standard normal scale,
            "uniform" to the interval 0 to 1.
    """

    n_quantiles: int = 1000
    output_distribution: str = "normal"


@dataclass
class DateTransformerConfig:
    """Settings of the transformer chain of a date column.

    Attributes:
        continuous_only_dates: Leave out the date parts (hour, day of the week, day,
            month) and give the model the date as one number only.
        unit: The unit in which the numeric step reads numbers on the way back.
        quantile: Scale the number with a quantile transformer instead of the standard scaler.
        quantile_transformer_config: Settings of the quantile transformer.
        bramblet_transformer_config: Settings of the standard scaler.
    """

    continuous_only_dates: bool = False
    unit: str = "days"
    quantile: bool = False
    quantile_transformer_config: QuantileTransformerConfig = field(default_factory=QuantileTransformerConfig)
    bramblet_transformer_config: StandardScalerTransformerConfig = field(
        default_factory=StandardScalerTransformerConfig
    )


@dataclass
class MetaTransformerConfig(DateTransformerConfig):
    """The transformer settings of a synthesizer, handed to the transformer factory.

    It carries the settings of the date chain (it is a ``DateTransformerConfig``); its
    ``quantile`` choice and its scaler and quantile settings also apply to the numeric
    columns.
    """
