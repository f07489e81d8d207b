// A one-dimensional Gaussian mixture evaluated on an evenly spaced grid: for
// each grid point x_g = start + g * step, the sum over the components i of the
// normal density with mean means[i] and variance variances[i] at x_g.
//
// Each component is evaluated from the grid point nearest its mean outwards in
// both directions. Along an evenly spaced grid the ratio of neighbouring
// values is itself a geometric sequence, so after one exp at the start each
// further point costs two multiplications; a side stops as soon as its values
// underflow to zero, which they do monotonically. Nothing of size components x
// grid is ever held: the result is accumulated in place.
#pragma once

#include <cstddef>

namespace pybind11 {
class module_;
}

namespace fabrikon {

// Writes the mixture's summed density at the num_points grid points to out
// (not divided by the number of components). Throws std::invalid_argument for
// a mean that is not finite, a variance that is not finite and > 0, or a
// start or step that is not finite, or a step that is not > 0.
void latent_density(const double* means, const double* variances, std::size_t n, double start,
                    double step, std::size_t num_points, double* out);

// Adds the kernel to the extension module as latent_density(means, variances,
// start, step, num_points), checking its arrays and releasing the GIL.
void bind_latent_density(pybind11::module_& m);

}  // namespace fabrikon
