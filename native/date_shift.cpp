/*
 * Draws a bounded random day shift for each row so that sorted dates keep their order.
 * keep_order_shifts first has check_inputs vet the arrays, then walks the sequences in order,
 * deriving each row's lowest permitted shift from the previous row's shift and the gap between
 * them. One WordSource serves the whole call and moves through the words strictly forward, so the
 * row order decides which word a row gets. Shifts are computed in 128 bits because a bound minus a
 * gap can leave the int64 range.
 */
#include "date_shift.hpp"

#include <stdexcept>
#include <string>

namespace fabrikon {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Reads the caller's words without owning or changing them, so they must outlive it. The number of
// draws serves the error text only.
class WordSource {
   public:
    WordSource(const std::uint64_t* words, std::size_t n_words, std::size_t n_draws)
        : words_(words), n_words_(n_words), n_draws_(n_draws) {}

    // A uniform integer in [0, span], consuming one word, or more when a
    // word is rejected. span is below 2^64 - 1: the widest range, from
    // -INT64_MAX to INT64_MAX, holds 2^64 - 1 values.
    std::uint64_t draw(std::uint64_t span, std::size_t draw_index) {
        // Cannot wrap to 0, given the limit on span. A span of 0 gives s = 1 and threshold 0: the
        // result is 0, yet a word is still used, so each row costs at least one.
        const std::uint64_t s = span + 1;
        // 2^64 mod s, computed in 64 bits as (2^64 - s) mod s.
        const std::uint64_t threshold = (0 - s) % s;
        while (true) {
            const u128 product = static_cast<u128>(next(draw_index)) * s;
            if (static_cast<std::uint64_t>(product) >= threshold) {
                return static_cast<std::uint64_t>(product >> 64);
            }
        }
    }

   private:
    std::uint64_t next(std::size_t draw_index) {
        if (used_ == n_words_) {
            throw WordsExhaustedError(
                "words ran out: all " + std::to_string(n_words_) + " words were used after " +
                std::to_string(draw_index) + " of " + std::to_string(n_draws_) +
                " draws; pass one word per row plus a few spare ones for rejected words");
        }
        return words_[used_++];
    }

    const std::uint64_t* words_;
    std::size_t n_words_;
    std::size_t n_draws_;
    std::size_t used_ = 0;
};

void check_inputs(const std::int64_t* gaps, std::size_t n, const std::int64_t* offsets,
                  std::size_t n_offsets, std::int64_t lower_bound, std::int64_t upper_bound) {
    if (n_offsets == 0) {
        throw std::invalid_argument("offsets must hold at least one value (0), got none");
    }
    if (offsets[0] != 0) {
        throw std::invalid_argument("offsets must start at 0, got offsets[0] = " +
                                    std::to_string(offsets[0]));
    }
    if (offsets[n_offsets - 1] != static_cast<std::int64_t>(n)) {
        throw std::invalid_argument(
            "offsets must end at the number of gaps (" + std::to_string(n) +
            "), got offsets[-1] = " + std::to_string(offsets[n_offsets - 1]));
    }
    // With the first and last values already fixed at 0 and n, this keeps each row index in [0,
    // n), which the unchecked reads of gaps and writes to out rely on.
    for (std::size_t s = 1; s < n_offsets; ++s) {
        if (offsets[s] < offsets[s - 1]) {
            throw std::invalid_argument("offsets must not decrease, got offsets[" +
                                        std::to_string(s) + "] = " + std::to_string(offsets[s]) +
                                        " after " + std::to_string(offsets[s - 1]));
        }
    }
    for (std::size_t r = 0; r < n; ++r) {
        if (gaps[r] < 0) {
            throw std::invalid_argument("gaps must be >= 0 (rows sorted by date), got gaps[" +
                                        std::to_string(r) + "] = " + std::to_string(gaps[r]));
        }
    }
    // Compared in 128 bits, since negating INT64_MIN overflows int64.
    if (-static_cast<i128>(lower_bound) > static_cast<i128>(upper_bound)) {
        throw std::invalid_argument("lower_bound (" + std::to_string(lower_bound) +
                                    ") and upper_bound (" + std::to_string(upper_bound) +
                                    ") leave no shift to draw: shifts run from -lower_bound "
                                    "to upper_bound");
    }
}

}  // namespace

void keep_order_shifts(const std::int64_t* gaps, std::size_t n, const std::int64_t* offsets,
                       std::size_t n_offsets, std::int64_t lower_bound, std::int64_t upper_bound,
                       const std::uint64_t* words, std::size_t n_words, std::int64_t* out) {
    check_inputs(gaps, n, offsets, n_offsets, lower_bound, upper_bound);
    // Fits in int64: it is at most upper_bound and at least -INT64_MAX.
    const i128 floor_shift = -static_cast<i128>(lower_bound);
    const i128 hi = upper_bound;
    WordSource source(words, n_words, n);
    for (std::size_t s = 0; s + 1 < n_offsets; ++s) {
        i128 prev = floor_shift;
        const std::size_t end = static_cast<std::size_t>(offsets[s + 1]);
        for (std::size_t r = static_cast<std::size_t>(offsets[s]); r < end; ++r) {
            // A gap of 0 counts as 1, so lo is never above prev and the span below is never
            // negative.
            const i128 gap = gaps[r] > 1 ? gaps[r] : 1;
            // With prev = 3 and a gap of 2 days, lo = 2: the later date then lands at least one
            // day after the earlier one (2 + 2 against 3).
            i128 lo = prev - gap + 1;
            if (lo < floor_shift) lo = floor_shift;
            const std::uint64_t span = static_cast<std::uint64_t>(hi - lo);
            prev = lo + static_cast<i128>(source.draw(span, r));
            out[r] = static_cast<std::int64_t>(prev);
        }
    }
}

}  // namespace fabrikon
