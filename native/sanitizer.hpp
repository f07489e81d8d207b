// Sanitizer membership: which synthetic rows repeat no original row on at
// least one combination of columns, given the rows' bin codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pybind11 {
class module_;
}

namespace fabrikon {

// synth is n_synth x n_cols and orig n_orig x n_cols, row-major int64 bin
// codes factorised jointly over both tables: two cells of a column hold the
// same code exactly when their binned values are equal (a missing value has a
// code of its own). combinations is n_combinations x width, row-major column
// indices. out[i] becomes true when, for at least one combination, the
// projection of synthetic row i onto its columns equals the projection of no
// original row; otherwise false. Rows within one table are never compared.
//
// Throws std::invalid_argument for a negative code, a column index outside
// [0, n_cols), or combinations of width 0 (unless there are none). Writes
// n_synth values.
void unmatched_rows(const std::int64_t* synth, std::size_t n_synth, const std::int64_t* orig,
                    std::size_t n_orig, std::size_t n_cols, const std::int32_t* combinations,
                    std::size_t n_combinations, std::size_t width, bool* out);

// Adds unmatched_rows to the extension module.
void register_sanitizer(pybind11::module_& m);

}  // namespace fabrikon
