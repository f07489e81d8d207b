// Order-keeping date shifts: one random whole-day shift per row, each bounded
// by the shift of the row before it in the same sequence so that no date
// overtakes an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace fabrikon {

// The words ran out before every row had its shift: the caller passes more.
class WordsExhaustedError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// Rows come sorted by date within each sequence; sequence s is the rows
// offsets[s] .. offsets[s + 1] - 1. gaps[r] is the whole number of days
// (rounded down) between row r's date and the previous row's, 0 for the first
// row of a sequence and where a date is missing.
//
// Within a sequence, with prev = -lower_bound at its start, row r draws its
// shift uniformly from [lo, upper_bound], lo = max(-lower_bound,
// prev - max(gaps[r], 1) + 1), and prev becomes that shift.
//
// Every draw takes the next unused word of `words`; it is
// lo + floor(word * s / 2^64), s = upper_bound - lo + 1, unless the low 64 bits
// of word * s are below 2^64 mod s, in which case the word is rejected and the
// next one tried (Lemire's unbiased method; rejection has probability
// below s / 2^64). Draws run through the sequences in order and through the rows of each.
//
// Throws std::invalid_argument for inconsistent offsets, a negative gap or an
// empty range (-lower_bound > upper_bound), WordsExhaustedError for too few
// words. Writes n shifts.
void keep_order_shifts(const std::int64_t* gaps, std::size_t n, const std::int64_t* offsets,
                       std::size_t n_offsets, std::int64_t lower_bound, std::int64_t upper_bound,
                       const std::uint64_t* words, std::size_t n_words, std::int64_t* out);

}  // namespace fabrikon
