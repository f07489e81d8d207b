"""Learning engines of the synthesizers and the resampling mock synthesizer.

``Generative`` is the Keras model base of the learning engines; ``VastmereEngine`` is
the variational engine of the single-table synthesizer; ``DeepStateSpaceModel`` the
deep state-space engine of the panel time-series synthesizers (with ``Cluster``, the
key-value clustering of their sample columns); ``MockSynthesizer`` resamples
stored rows instead of learning.
"""

from fabrikon.common.generative.generative import Generative
from fabrikon.common.generative.mock import MockSynthesizer
from fabrikon.common.generative.quorvale import Cluster, DeepStateSpaceModel
from fabrikon.common.generative.vastmere import UnknownNetworkClassError, VastmereEngine

__all__ = [
    "Cluster",
    "DeepStateSpaceModel",
    "Generative",
    "MockSynthesizer",
    "UnknownNetworkClassError",
    "VastmereEngine",
]
