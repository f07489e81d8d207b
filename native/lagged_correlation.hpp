// Windowed lagged Pearson correlation of two series: for every randomly
// placed window and every lag, the correlation of a stretch of x shifted by the
// lag with the stretch of y at the window's offset. The time-series assessor
// averages these over the windows.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace fabrikon {

// offsets is an n_lags x n_samples row-major array; for lag l and sample m,
// with o = offsets[l * n_samples + m], out[m * n_lags + l] is the Pearson
// correlation of x[o + l .. o + l + window) and y[o .. o + window). A stretch
// whose values are all equal gives NaN, and so does a NaN in either stretch;
// results are clipped to [-1, 1] as numpy.corrcoef clips them.
//
// Throws std::invalid_argument for a window below 1 or an offset whose
// stretches do not lie within x and y.
void lagged_correlation(const double* x, std::size_t nx, const double* y, std::size_t ny,
                        const std::int64_t* offsets, std::size_t n_lags, std::size_t n_samples,
                        std::int64_t window, double* out);

// Adds lagged_correlation to the extension module.
void register_lagged_correlation(pybind11::module_& m);

}  // namespace fabrikon
