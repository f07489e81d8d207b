"""Learning engines of the synthesizers and the resampling mock synthesizer.

``Generative`` is the Keras model base of the learning engines; ``MockSynthesizer``
resamples stored rows instead of learning.
"""

from fabrikon.common.generative.generative import Generative
from fabrikon.common.generative.mock import MockSynthesizer

__all__ = ["Generative", "MockSynthesizer"]
