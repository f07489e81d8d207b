#include "kde.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace fabrikon {

namespace {

constexpr double kInvSqrt2 = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

std::string format_double(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Phi(hi) - Phi(lo) for lo <= hi, taken from the tail that keeps its
// precision: upper tails when both are positive, lower tails when both are
// negative.
inline double phi_diff(double lo, double hi) {
    if (lo >= 0.0) return 0.5 * (std::erfc(lo * kInvSqrt2) - std::erfc(hi * kInvSqrt2));
    if (hi <= 0.0) return 0.5 * (std::erfc(-hi * kInvSqrt2) - std::erfc(-lo * kInvSqrt2));
    return 1.0 - 0.5 * std::erfc(hi * kInvSqrt2) - 0.5 * std::erfc(-lo * kInvSqrt2);
}

// phi(u) * sum_{n >= 1} A_n He_{n-1}(u), the part of a cluster's expanded
// kernel sum beyond A_0 Phi(u) (taken with a minus sign by the caller).
inline double expansion_tail(const double* a, double u) {
    const double g = std::exp(-0.5 * u * u);
    if (g == 0.0) return 0.0;
    double he_prev = 1.0;  // He_0
    double he = u;         // He_1
    double sum = a[1] + a[2] * u;
    for (int n = 3; n < GaussianKdeMass::kTerms; ++n) {
        // He_{n-1}(u) = u He_{n-2}(u) - (n - 2) He_{n-3}(u)
        const double next = u * he - static_cast<double>(n - 2) * he_prev;
        he_prev = he;
        he = next;
        sum += a[n] * he;
    }
    return sum * g * kInvSqrt2Pi;
}

}  // namespace

GaussianKdeMass::GaussianKdeMass(std::vector<double> offsets, double bandwidth)
    : h_(bandwidth), x_(std::move(offsets)) {
    if (x_.empty()) throw std::invalid_argument("offsets must hold at least one value, got none");
    for (std::size_t i = 0; i < x_.size(); ++i) {
        if (!std::isfinite(x_[i])) {
            throw std::invalid_argument("offsets must be finite, got offsets[" + std::to_string(i) +
                                        "] = " + format_double(x_[i]));
        }
    }
    if (!std::isfinite(h_) || h_ < 0.0) {
        throw std::invalid_argument("bandwidth must be finite and >= 0, got " + format_double(h_));
    }
    std::sort(x_.begin(), x_.end());
    if (h_ == 0.0) return;

    // Greedy clusters: each starts at the first point not yet taken and holds
    // every following point within one bandwidth of it, so every point lies
    // within h/2 of its cluster's centre.
    const std::size_t m = x_.size();
    std::size_t i = 0;
    while (i < m) {
        std::size_t j = i + 1;
        while (j < m && x_[j] - x_[i] <= h_) ++j;
        start_.push_back(i);
        lo_.push_back(x_[i]);
        hi_.push_back(x_[j - 1]);
        const double c = 0.5 * (x_[i] + x_[j - 1]);
        centre_.push_back(c);
        if (j - i >= kMinExpansion) {
            moment_at_.push_back(moments_.size());
            moments_.resize(moments_.size() + kTerms, 0.0);
            double* a = moments_.data() + moment_at_.back();
            // A_n = sum_i s_i^n / n!, s_i = (x_i - c) / h
            for (std::size_t p = i; p < j; ++p) {
                const double s = (x_[p] - c) / h_;
                double term = 1.0;
                for (int n = 0; n < kTerms; ++n) {
                    a[n] += term;
                    term *= s / static_cast<double>(n + 1);
                }
            }
        } else {
            moment_at_.push_back(kNone);
        }
        i = j;
    }
    start_.push_back(m);
}

double GaussianKdeMass::point_mass_cell(double a, double b) const {
    // The limit of a vanishing bandwidth: a point strictly inside the cell
    // counts 1, one on an edge 1/2. An empty cell (a == b) holds nothing.
    if (!(a < b)) return 0.0;
    const auto first = x_.begin(), last = x_.end();
    const auto a_lo = std::lower_bound(first, last, a);
    const auto a_hi = std::upper_bound(a_lo, last, a);
    const auto b_lo = std::lower_bound(a_hi, last, b);
    const auto b_hi = std::upper_bound(b_lo, last, b);
    const double inside = static_cast<double>(b_lo - a_hi);
    const double edges = static_cast<double>((a_hi - a_lo) + (b_hi - b_lo));
    return inside + 0.5 * edges;
}

double GaussianKdeMass::cluster_cell(std::size_t j, double a, double b) const {
    const std::size_t at = moment_at_[j];
    if (at == kNone) {
        double sum = 0.0;
        for (std::size_t p = start_[j]; p < start_[j + 1]; ++p) {
            sum += phi_diff((a - x_[p]) / h_, (b - x_[p]) / h_);
        }
        return sum;
    }
    // Phi(u - s) = A_0 Phi(u) - phi(u) sum_{n >= 1} A_n He_{n-1}(u) summed
    // over the cluster, u the cell edge measured from the centre.
    const double* mom = moments_.data() + at;
    const double ua = (a - centre_[j]) / h_;
    const double ub = (b - centre_[j]) / h_;
    return mom[0] * phi_diff(ua, ub) - (expansion_tail(mom, ub) - expansion_tail(mom, ua));
}

double GaussianKdeMass::smooth_cell(double a, double b) const {
    const double reach = kCutoff * h_;
    const auto lo_first = lo_.begin(), lo_last = lo_.end();
    const auto hi_first = hi_.begin(), hi_last = hi_.end();
    // Clusters touching the band [edge - reach, edge + reach] around each edge.
    const std::size_t a_first = std::lower_bound(hi_first, hi_last, a - reach) - hi_first;
    const std::size_t a_end = std::upper_bound(lo_first, lo_last, a + reach) - lo_first;
    const std::size_t b_first = std::lower_bound(hi_first, hi_last, b - reach) - hi_first;
    const std::size_t b_end = std::upper_bound(lo_first, lo_last, b + reach) - lo_first;

    double sum = 0.0;
    if (b_first <= a_end) {
        for (std::size_t j = a_first; j < b_end; ++j) sum += cluster_cell(j, a, b);
    } else {
        for (std::size_t j = a_first; j < a_end; ++j) sum += cluster_cell(j, a, b);
        // Clusters between the bands lie more than `reach` inside both edges.
        sum += static_cast<double>(start_[b_first] - start_[a_end]);
        for (std::size_t j = b_first; j < b_end; ++j) sum += cluster_cell(j, a, b);
    }
    return sum;
}

void GaussianKdeMass::cell_mass(const double* queries, std::size_t k, double half_width,
                                double* out) const {
    if (!std::isfinite(half_width) || half_width < 0.0) {
        throw std::invalid_argument("half_width must be finite and >= 0, got " +
                                    format_double(half_width));
    }
    const double m = static_cast<double>(x_.size());
    for (std::size_t q = 0; q < k; ++q) {
        const double y = queries[q];
        if (std::isnan(y)) {
            out[q] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const double a = y - half_width;
        const double b = y + half_width;
        const double total = h_ == 0.0 ? point_mass_cell(a, b) : smooth_cell(a, b);
        out[q] = total / m;
    }
}

}  // namespace fabrikon
