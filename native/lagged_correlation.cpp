// Windowed lagged Pearson correlation and its binding; see lagged_correlation.hpp.
#include "lagged_correlation.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace fabrikon {

namespace {

// Pearson correlation of a[0..n) and b[0..n), two passes for accuracy; NaN when
// either stretch is constant.
double pearson(const double* a, const double* b, std::size_t n) {
    // Constancy is tested by exact comparison because a variance can miss it: three values of 0.1
    // average to 0.10000000000000002, which leaves tiny nonzero deviations. A window of one value
    // ends in NaN here or, if that value is NaN, through the arithmetic below.
    bool a_const = true;
    bool b_const = true;
    double sum_a = 0.0;
    double sum_b = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        a_const = a_const && a[i] == a[0];
        b_const = b_const && b[i] == b[0];
        sum_a += a[i];
        sum_b += b[i];
    }
    if (a_const || b_const) return std::numeric_limits<double>::quiet_NaN();
    const double mean_a = sum_a / static_cast<double>(n);
    const double mean_b = sum_b / static_cast<double>(n);
    // The second pass sums deviations from the means. For a = 1, 2, 3 and b = 2, 4, 6 the means
    // are 2 and 4, cov is 4, var_a is 2 and var_b is 8, so r = 4 / sqrt(16) = 1.
    double cov = 0.0;
    double var_a = 0.0;
    double var_b = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double da = a[i] - mean_a;
        const double db = b[i] - mean_b;
        cov += da * db;
        var_a += da * da;
        var_b += db * db;
    }
    const double r = cov / std::sqrt(var_a * var_b);
    // NaN leaves before the clamp, which needs ordered values. The clamp then removes rounding
    // that would put r slightly outside [-1, 1].
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

// Rejects a wrong type, dimension count or dtype instead of converting it; the caller's forcecast
// arrays would otherwise turn float32 or integer input into float64 silently. The returned handle
// shares the caller's array, which may still be strided.
py::array checked_array(const py::object& obj, const char* name, int ndim, char kind,
                        const char* dtype) {
    const std::string expected = std::string(name) + " must be a " + (ndim == 1 ? "one" : "two") +
                                 "-dimensional numpy array of dtype " + dtype + ", got ";
    if (!py::isinstance<py::array>(obj)) {
        throw py::value_error(expected + "an object of type " +
                              std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != ndim) {
        throw py::value_error(expected + "an array of " + std::to_string(arr.ndim()) +
                              " dimensions");
    }
    if (arr.dtype().kind() != kind || arr.dtype().itemsize() != 8) {
        throw py::value_error(expected + "dtype " + std::string(py::str(arr.dtype())));
    }
    return arr;
}

}  // namespace

// Checks every offset before computing anything, so a throw leaves out untouched. Each window is
// then correlated from scratch, at a cost proportional to n_lags * n_samples * window.
void lagged_correlation(const double* x, std::size_t nx, const double* y, std::size_t ny,
                        const std::int64_t* offsets, std::size_t n_lags, std::size_t n_samples,
                        std::int64_t window, double* out) {
    if (window < 1) {
        throw std::invalid_argument("window must be at least 1, got " + std::to_string(window));
    }
    const auto w = static_cast<std::uint64_t>(window);
    for (std::size_t l = 0; l < n_lags; ++l) {
        for (std::size_t m = 0; m < n_samples; ++m) {
            const std::int64_t o = offsets[l * n_samples + m];
            // The sign test must come first, since a negative offset would become huge as
            // unsigned. Only x is shifted by the lag: with nx = 10, window 4 and l = 2, the
            // largest offset x allows is 4, as 4 + 2 + 4 = 10.
            if (o < 0 || static_cast<std::uint64_t>(o) + l + w > nx ||
                static_cast<std::uint64_t>(o) + w > ny) {
                throw std::invalid_argument(
                    "offset " + std::to_string(o) + " of lag " + std::to_string(l) +
                    " puts a window of " + std::to_string(window) + " outside x (length " +
                    std::to_string(nx) + ") or y (length " + std::to_string(ny) + ")");
            }
        }
    }
    for (std::size_t l = 0; l < n_lags; ++l) {
        for (std::size_t m = 0; m < n_samples; ++m) {
            const auto o = static_cast<std::size_t>(offsets[l * n_samples + m]);
            // The output is transposed relative to offsets: with 2 lags and 3 samples, l = 1 and m
            // = 0 reads offsets[3] and writes out[1].
            out[m * n_lags + l] = pearson(x + o + l, y + o, static_cast<std::size_t>(w));
        }
    }
}

void register_lagged_correlation(py::module_& m) {
    m.def(
        "lagged_correlation",
        [](const py::object& x, const py::object& y, const py::object& offsets,
           std::int64_t window) {
            using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
            using Ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
            // The checks run first, then ensure supplies the C-contiguous layout that the raw
            // pointer indexing relies on, copying where the input is strided.
            const auto xa = Doubles::ensure(checked_array(x, "x", 1, 'f', "float64"));
            const auto ya = Doubles::ensure(checked_array(y, "y", 1, 'f', "float64"));
            const auto oa = Ints::ensure(checked_array(offsets, "offsets", 2, 'i', "int64"));
            const auto n_lags = static_cast<std::size_t>(oa.shape(0));
            const auto n_samples = static_cast<std::size_t>(oa.shape(1));
            // The array starts uninitialised; the loops over lags and samples fill every element.
            py::array_t<double> out(
                {static_cast<py::ssize_t>(n_samples), static_cast<py::ssize_t>(n_lags)});
            const double* xp = xa.data();
            const double* yp = ya.data();
            const std::int64_t* op = oa.data();
            double* res = out.mutable_data();
            const auto nx = static_cast<std::size_t>(xa.size());
            const auto ny = static_cast<std::size_t>(ya.size());
            {
                // Pointers and sizes are taken beforehand because no Python object may be touched
                // without the GIL. The arrays outlive this block, and its end, or an exception
                // leaving it, takes the GIL back before pybind11 returns the result or raises
                // ValueError.
                py::gil_scoped_release release;
                lagged_correlation(xp, nx, yp, ny, op, n_lags, n_samples, window, res);
            }
            return out;
        },
        py::arg("x"), py::arg("y"), py::arg("offsets"), py::arg("window"), R"doc(
Windowed lagged Pearson correlation of two series.

x, y: one-dimensional float64 arrays.
offsets: int64 array of shape (L, S): S window offsets for each of L lags.
window: the length of every stretch, at least 1.

For lag l and sample m, with o = offsets[l, m], the result at [m, l] is the
Pearson correlation of x[o + l : o + l + window] and y[o : o + window], as
numpy.corrcoef gives it; a stretch whose values are all equal, or that holds a
NaN, gives NaN.

Returns a float64 array of shape (S, L). Raises ValueError for arrays of the
wrong dtype or shape, a window below 1, or an offset whose stretches do not lie
within x and y.
)doc");
}

}  // namespace fabrikon
