"""Types of fabrikon._native, the compiled kernels (C++, pybind11; sources in native/).

Array arguments are taken as objects and checked by the kernels themselves: a
numpy array of the stated dtype and number of dimensions, or a ValueError that
names the argument. Each kernel's docstring states its arguments and errors.
"""

import numpy as np
import numpy.typing as npt

class WordsExhaustedError(ValueError):
    """``keep_order_shifts`` used every random word before every row had its shift."""

class GaussianKdeMass:
    """Probability mass of a one-dimensional Gaussian kernel density estimate over cells."""

    def __init__(self, offsets: object, bandwidth: float) -> None: ...
    def cell_mass(self, queries: object, half_width: float) -> npt.NDArray[np.float64]: ...

def keep_order_shifts(
    gaps: object, offsets: object, lower_bound: int, upper_bound: int, words: object
) -> npt.NDArray[np.int64]: ...
def latent_density(
    means: object, variances: object, start: float, step: float, num_points: int
) -> npt.NDArray[np.float64]: ...
def unmatched_rows(synth_codes: object, orig_codes: object, combinations: object) -> npt.NDArray[np.bool_]: ...
def lagged_correlation(x: object, y: object, offsets: object, window: int) -> npt.NDArray[np.float64]: ...
def formatted_strings(
    chars: object,
    set_offsets: object,
    min_repeat: object,
    max_repeat: object,
    n: int,
    generator: np.random.Generator,
    option_offsets: object = None,
    weights: object = None,
    length: int = -1,
    number_low: object = None,
    number_high: object = None,
) -> list[str]: ...
