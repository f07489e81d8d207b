"""Custom losses that a synthesizer can add to its engine's training."""

from fabrikon.common.losses.pellowan import PellowanLoss, pellowan_loss

__all__ = ["PellowanLoss", "pellowan_loss"]
