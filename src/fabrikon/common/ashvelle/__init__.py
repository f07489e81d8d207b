"""Learning managers: Keras callbacks that end an engine's training and draw its progress bar."""

from fabrikon.common.ashvelle.ashvelle import LearningManager, SimpleManager

__all__ = ["LearningManager", "SimpleManager"]
