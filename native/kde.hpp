// Probability mass of a one-dimensional Gaussian kernel density estimate over
// cells [y - w, y + w]: the mean over the training offsets x_i of
// Phi((y + w - x_i) / h) - Phi((y - w - x_i) / h).
//
// The offsets are sorted once and grouped into clusters no wider than one
// bandwidth. For a query only the clusters within kCutoff bandwidths of either
// cell edge are evaluated; clusters further inside the cell count as whole
// points, clusters further outside as nothing. A cluster of many points is
// evaluated through a Taylor expansion of Phi around its centre (moments of
// the points, Hermite polynomials at the cell edges), so a query costs
// O(log m + clusters near the edges) however many points those clusters hold.
#pragma once

#include <cstddef>
#include <vector>

namespace fabrikon {

class GaussianKdeMass {
   public:
    // Points further than kCutoff bandwidths from both cell edges are taken as
    // wholly in or out of the cell; each such point errs by at most
    // 2 * Phi(-kCutoff) < 1.3e-15 of its weight.
    static constexpr double kCutoff = 8.0;
    // Terms of the Taylor expansion; with cluster points within half a bandwidth
    // of the centre the remainder is below 1e-16 of the cluster's weight.
    static constexpr int kTerms = 20;
    // Clusters with fewer points are summed point by point.
    static constexpr std::size_t kMinExpansion = 8;

    // Throws std::invalid_argument for an empty or non-finite `offsets`, or a
    // bandwidth that is negative or not finite. A bandwidth of 0 makes every
    // training offset a point mass.
    GaussianKdeMass(std::vector<double> offsets, double bandwidth);

    // Writes the cell mass of each of the k queries to out. A NaN query gives
    // NaN. Throws std::invalid_argument for a half width that is negative or
    // not finite. Thread-safe: the object is not changed.
    void cell_mass(const double* queries, std::size_t k, double half_width, double* out) const;

   private:
    double point_mass_cell(double a, double b) const;
    double smooth_cell(double a, double b) const;
    double cluster_cell(std::size_t j, double a, double b) const;

    double h_;
    std::vector<double> x_;  // sorted training offsets
    // Cluster j holds x_[start_[j]] .. x_[start_[j + 1] - 1], spanning
    // [lo_[j], hi_[j]] with centre centre_[j]; its expansion moments, when it
    // has them, are moments_[moment_at_[j] .. + kTerms].
    std::vector<std::size_t> start_;
    std::vector<double> lo_, hi_, centre_;
    std::vector<std::size_t> moment_at_;
    std::vector<double> moments_;
};

}  // namespace fabrikon
