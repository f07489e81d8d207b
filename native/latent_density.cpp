#include "latent_density.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace fabrikon {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string format_double(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Adds norm * exp(-(x_g - m)^2 / (2 v)) at the `count` points g = first,
// first + dir, ... while the values stay above zero. e is the value at the
// point before `first`, r the ratio from it to `first` and c = exp(-step^2 / v)
// the factor by which that ratio shrinks per step: f(k) = f(k - 1) r c^(k - 1).
// Two chains, one over the odd and one over the even steps, each advanced by
// f(k + 2) = f(k) r^2 c^(2k + 1), keep two independent multiplications in
// flight. r <= 1 from the nearest point outwards, so the values only fall:
// once both chains reach zero every further value is zero too.
void sweep(double* out, std::ptrdiff_t first, std::ptrdiff_t count, std::ptrdiff_t dir, double norm,
           double e, double r, double c) {
    if (count <= 0) return;
    const double c2 = c * c;
    const double c4 = c2 * c2;
    double a = e * r;            // f(1)
    double b = a * r * c;        // f(2)
    double ra = r * r * c2 * c;  // f(3) / f(1) = r^2 c^3
    double rb = ra * c2;         // f(4) / f(2) = r^2 c^5
    std::ptrdiff_t k = 0;
    for (; k + 1 < count; k += 2) {
        if (a == 0.0 && b == 0.0) return;
        const std::ptrdiff_t g = first + k * dir;
        out[g] += norm * a;
        out[g + dir] += norm * b;
        a *= ra;
        b *= rb;
        ra *= c4;
        rb *= c4;
    }
    if (k < count) out[first + k * dir] += norm * a;
}

// The argument as a contiguous one-dimensional float64 array; arrays of other
// dtypes are refused rather than converted.
pybind11::array_t<double, pybind11::array::c_style> float_vector(const pybind11::object& obj,
                                                                 const char* name) {
    namespace py = pybind11;
    const std::string expected =
        std::string(name) + " must be a one-dimensional numpy array of dtype float64, got ";
    if (!py::isinstance<py::array>(obj)) {
        throw py::value_error(expected + "an object of type " +
                              std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1) {
        std::string shape = "(";
        for (py::ssize_t d = 0; d < arr.ndim(); ++d) {
            if (d > 0) shape += ", ";
            shape += std::to_string(arr.shape(d));
        }
        throw py::value_error(expected + "an array of shape " + shape + ")");
    }
    const py::dtype dtype = arr.dtype();
    if (dtype.kind() != 'f' || dtype.itemsize() != 8) {
        throw py::value_error(expected + "dtype " + std::string(py::str(dtype)));
    }
    return py::array_t < double, py::array::c_style | py::array::forcecast > ::ensure(arr);
}

}  // namespace

void latent_density(const double* means, const double* variances, std::size_t n, double start,
                    double step, std::size_t num_points, double* out) {
    if (!std::isfinite(start)) {
        throw std::invalid_argument("start must be finite, got " + format_double(start));
    }
    if (!std::isfinite(step) || step <= 0.0) {
        throw std::invalid_argument("step must be finite and > 0, got " + format_double(step));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(means[i])) {
            throw std::invalid_argument("means must be finite, got means[" + std::to_string(i) +
                                        "] = " + format_double(means[i]));
        }
        if (!std::isfinite(variances[i]) || variances[i] <= 0.0) {
            throw std::invalid_argument("variances must be finite and > 0, got variances[" +
                                        std::to_string(i) + "] = " + format_double(variances[i]));
        }
    }
    for (std::size_t g = 0; g < num_points; ++g) out[g] = 0.0;
    if (num_points == 0) return;

    const double last = static_cast<double>(num_points - 1);
    const double h2 = step * step;
    for (std::size_t i = 0; i < n; ++i) {
        const double m = means[i];
        const double v = variances[i];
        const double norm = std::pow(2.0 * kPi * v, -0.5);
        // Divided, not multiplied by 1 / (2 v): a subnormal variance has no finite inverse.
        const double two_v = 2.0 * v;

        // The grid point nearest the mean (an end point for a mean outside the grid).
        const double pos = (m - start) / step;
        std::size_t p = 0;
        if (pos >= last) {
            p = num_points - 1;
        } else if (pos > 0.0) {
            p = static_cast<std::size_t>(std::nearbyint(pos));
        }
        const double d = (start + static_cast<double>(p) * step) - m;
        const double e = std::exp(-(d * d) / two_v);
        if (e == 0.0) continue;  // the whole grid lies too far from this component
        out[p] += norm * e;

        // (d + step)^2 - d^2 = 2 d step + step^2, and the next difference grows by 2 step^2.
        const double c = std::exp(-h2 / v);
        const auto pp = static_cast<std::ptrdiff_t>(p);
        sweep(out, pp + 1, static_cast<std::ptrdiff_t>(num_points) - 1 - pp, 1, norm, e,
              std::exp(-(2.0 * d * step + h2) / two_v), c);
        sweep(out, pp - 1, pp, -1, norm, e, std::exp(-(h2 - 2.0 * d * step) / two_v), c);
    }
}

void bind_latent_density(pybind11::module_& m) {
    namespace py = pybind11;
    m.def(
        "latent_density",
        [](const py::object& means, const py::object& variances, double start, double step,
           std::int64_t num_points) {
            const auto mu = float_vector(means, "means");
            const auto var = float_vector(variances, "variances");
            if (var.size() != mu.size()) {
                throw py::value_error("variances must hold one value per mean (" +
                                      std::to_string(mu.size()) + "), got " +
                                      std::to_string(var.size()));
            }
            if (num_points < 0) {
                throw py::value_error("num_points must be >= 0, got " + std::to_string(num_points));
            }
            const auto n = static_cast<std::size_t>(mu.size());
            const auto k = static_cast<std::size_t>(num_points);
            py::array_t<double> out(static_cast<py::ssize_t>(k));
            const double* mp = mu.data();
            const double* vp = var.data();
            double* res = out.mutable_data();
            {
                py::gil_scoped_release release;
                latent_density(mp, vp, n, start, step, k, res);
            }
            return out;
        },
        py::arg("means"), py::arg("variances"), py::arg("start"), py::arg("step"),
        py::arg("num_points"), R"doc(
A Gaussian mixture's summed density on an evenly spaced grid.

For each grid point x_g = start + g * step, g = 0 .. num_points - 1 (the points of
numpy.arange(start, stop, step)): the sum over the components i of
(2 pi v_i)^(-1/2) exp(-(x_g - m_i)^2 / (2 v_i)), not divided by their number.
Nothing of size components x grid is held; each component costs one pass over the
grid points within reach of it (two multiplications per point).

means: one-dimensional float64 array of the n components' means, finite.
variances: one-dimensional float64 array of their n variances, finite and > 0.
start, step: the first grid point and the spacing (finite; step > 0).
num_points: the number of grid points, >= 0.
Returns a float64 array of num_points densities. Raises ValueError for arrays of the
wrong dtype or shape, lengths that differ, or values outside those ranges.
)doc");
}

}  // namespace fabrikon
