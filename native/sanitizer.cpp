#include "sanitizer.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace fabrikon {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// splitmix64's finaliser: spreads consecutive keys over the whole table.
inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A power of two of at least twice n slots, so that probes stay short.
std::size_t capacity_for(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity <<= 1;
    return capacity;
}

// Original keys per partition: with about this many, a partition's hash
// table stays small enough for the cache.
constexpr std::size_t kKeysPerPartition = 4096;

// Marks out[i] for every synthetic row i not yet marked whose hash is none of
// the original rows' hashes; returns the number of rows marked. hashes holds
// mix() of the original rows' keys, then of the synthetic rows'; mix() is a
// bijection, so equal hashes mean equal keys. Rows are spread over partitions
// by the top bits of their hash and looked up by the low bits.
std::size_t mark_unmatched(const std::vector<std::uint64_t>& hashes, std::size_t n_orig,
                           std::size_t n_synth, bool* out) {
    unsigned bits = 0;
    while ((std::size_t{1} << bits) * kKeysPerPartition < n_orig && bits < 16) ++bits;
    const std::size_t n_parts = std::size_t{1} << bits;
    auto part_of = [bits](std::uint64_t hash) -> std::size_t {
        return bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits));
    };
    const std::uint64_t* synth_hashes = hashes.data() + n_orig;

    // Scatter the original hashes, and the synthetic rows still to test, by partition.
    std::vector<std::size_t> orig_start(n_parts + 1, 0), synth_start(n_parts + 1, 0);
    bool orig_has_none = false;  // kNone marks an empty slot, so it is tracked apart
    for (std::size_t r = 0; r < n_orig; ++r) {
        ++orig_start[part_of(hashes[r]) + 1];
        orig_has_none |= hashes[r] == kNone;
    }
    for (std::size_t i = 0; i < n_synth; ++i) {
        if (!out[i]) ++synth_start[part_of(synth_hashes[i]) + 1];
    }
    for (std::size_t p = 0; p < n_parts; ++p) {
        orig_start[p + 1] += orig_start[p];
        synth_start[p + 1] += synth_start[p];
    }
    std::vector<std::uint64_t> orig_hashes(n_orig);
    struct Probe {
        std::uint64_t hash;
        std::size_t row;
    };
    std::vector<Probe> probes(synth_start[n_parts]);
    {
        std::vector<std::size_t> next(orig_start.begin(), orig_start.end() - 1);
        for (std::size_t r = 0; r < n_orig; ++r)
            orig_hashes[next[part_of(hashes[r])]++] = hashes[r];
        next.assign(synth_start.begin(), synth_start.end() - 1);
        for (std::size_t i = 0; i < n_synth; ++i) {
            if (!out[i]) probes[next[part_of(synth_hashes[i])]++] = Probe{synth_hashes[i], i};
        }
    }

    // Per partition: an open-addressing table of its original hashes (at most
    // half full), probed with its synthetic hashes.
    std::size_t marked = 0;
    std::vector<std::uint64_t> table;
    for (std::size_t p = 0; p < n_parts; ++p) {
        const std::size_t mask = capacity_for(orig_start[p + 1] - orig_start[p]) - 1;
        table.assign(mask + 1, kNone);
        for (std::size_t k = orig_start[p]; k < orig_start[p + 1]; ++k) {
            const std::uint64_t hash = orig_hashes[k];
            if (hash == kNone) continue;
            std::size_t slot = hash & mask;
            while (table[slot] != kNone && table[slot] != hash) slot = (slot + 1) & mask;
            table[slot] = hash;
        }
        for (std::size_t k = synth_start[p]; k < synth_start[p + 1]; ++k) {
            const std::uint64_t hash = probes[k].hash;
            bool found = hash == kNone && orig_has_none;
            if (hash != kNone) {
                std::size_t slot = hash & mask;
                while (table[slot] != kNone && table[slot] != hash) slot = (slot + 1) & mask;
                found = table[slot] == hash;
            }
            if (!found) {
                out[probes[k].row] = true;
                ++marked;
            }
        }
    }
    return marked;
}

// Dense ids 0, 1, ... for at most n distinct pairs (a, b), in order of first
// sight.
class PairIds {
   public:
    explicit PairIds(std::size_t n) : mask_(capacity_for(n) - 1), slots_(mask_ + 1) {}

    std::uint64_t id(std::uint64_t a, std::uint64_t b) {
        for (std::size_t i = mix(a ^ mix(b)) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.id == kNone) {
                slot = Slot{a, b, count_};
                return count_++;
            }
            if (slot.a == a && slot.b == b) return slot.id;
        }
    }

    std::uint64_t size() const { return count_; }

   private:
    struct Slot {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::uint64_t id = kNone;
    };
    std::size_t mask_;
    std::vector<Slot> slots_;
    std::uint64_t count_ = 0;
};

}  // namespace

void unmatched_rows(const std::int64_t* synth, std::size_t n_synth, const std::int64_t* orig,
                    std::size_t n_orig, std::size_t n_cols, const std::int32_t* combinations,
                    std::size_t n_combinations, std::size_t width, bool* out) {
    std::fill(out, out + n_synth, false);
    if (n_combinations > 0 && width == 0) {
        throw std::invalid_argument(
            "combinations must name at least one column each, got combinations of width 0");
    }
    for (std::size_t k = 0; k < n_combinations * width; ++k) {
        const std::int32_t j = combinations[k];
        if (j < 0 || static_cast<std::size_t>(j) >= n_cols) {
            throw std::invalid_argument("combinations[" + std::to_string(k / width) + ", " +
                                        std::to_string(k % width) + "] = " + std::to_string(j) +
                                        " is not a column index (the codes have " +
                                        std::to_string(n_cols) + " columns)");
        }
    }

    // Rows of both tables in one numbering: the originals first.
    const std::size_t n_total = n_orig + n_synth;
    auto row = [&](std::size_t r) {
        return r < n_orig ? orig + r * n_cols : synth + (r - n_orig) * n_cols;
    };

    // Every code of column j is below cards[j].
    std::vector<std::uint64_t> cards(n_cols, 0);
    std::vector<std::int64_t> lows(n_cols), highs(n_cols);
    auto scan = [&](const std::int64_t* codes, std::size_t n_rows, const char* name) {
        std::fill(lows.begin(), lows.end(), 0);
        std::fill(highs.begin(), highs.end(), -1);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const std::int64_t* values = codes + r * n_cols;
            for (std::size_t j = 0; j < n_cols; ++j) {
                lows[j] = std::min(lows[j], values[j]);
                highs[j] = std::max(highs[j], values[j]);
            }
        }
        for (std::size_t j = 0; j < n_cols; ++j) {
            if (lows[j] < 0) {  // report the first negative code of the column
                std::size_t r = 0;
                while (codes[r * n_cols + j] >= 0) ++r;
                throw std::invalid_argument(
                    std::string(name) + "[" + std::to_string(r) + ", " + std::to_string(j) +
                    "] = " + std::to_string(codes[r * n_cols + j]) +
                    " is negative: codes must be >= 0 (missing values get a code of their own)");
            }
            cards[j] = std::max(cards[j], static_cast<std::uint64_t>(highs[j]) + 1);
        }
    };
    scan(orig, n_orig, "orig_codes");
    scan(synth, n_synth, "synth_codes");
    if (n_synth == 0) return;

    // Projections are keyed in mixed radix while the product of the columns'
    // code counts fits in 64 bits; beyond that, (key so far, code) pairs are
    // renumbered densely, which keeps every key below the number of rows.
    std::vector<std::uint64_t> keys(n_total);
    std::vector<std::uint64_t> bits;
    std::vector<std::uint64_t> col_cards(width);
    const std::uint64_t bitmap_limit = std::max<std::uint64_t>(1 << 16, 64 * n_total);
    std::size_t remaining = n_synth;
    for (std::size_t k = 0; k < n_combinations && remaining > 0; ++k) {
        const std::int32_t* cols = combinations + k * width;
        std::uint64_t bound = 1;  // every key is below bound
        bool fits = true;
        for (std::size_t c = 0; c < width; ++c) {
            col_cards[c] = cards[static_cast<std::size_t>(cols[c])];  // >= 1: there are rows
            fits = fits && bound <= kNone / col_cards[c];
            if (fits) bound *= col_cards[c];
        }
        if (fits) {
            // One pass over the rows of each table.
            auto key_rows = [&](const std::int64_t* codes, std::size_t n_rows, std::uint64_t* dst) {
                for (std::size_t r = 0; r < n_rows; ++r) {
                    const std::int64_t* values = codes + r * n_cols;
                    std::uint64_t key = 0;
                    for (std::size_t c = 0; c < width; ++c) {
                        key = key * col_cards[c] + static_cast<std::uint64_t>(values[cols[c]]);
                    }
                    dst[r] = key;
                }
            };
            key_rows(orig, n_orig, keys.data());
            key_rows(synth, n_synth, keys.data() + n_orig);
        } else {
            bound = 1;
            std::fill(keys.begin(), keys.end(), 0);
            for (std::size_t c = 0; c < width; ++c) {
                const std::size_t j = static_cast<std::size_t>(cols[c]);
                const std::uint64_t card = col_cards[c];
                if (bound <= kNone / card) {
                    for (std::size_t r = 0; r < n_total; ++r) {
                        keys[r] = keys[r] * card + static_cast<std::uint64_t>(row(r)[j]);
                    }
                    bound *= card;
                } else {
                    PairIds ids(n_total);
                    for (std::size_t r = 0; r < n_total; ++r) {
                        keys[r] = ids.id(keys[r], static_cast<std::uint64_t>(row(r)[j]));
                    }
                    bound = ids.size();
                }
            }
        }

        if (bound <= bitmap_limit) {
            bits.assign((bound + 63) / 64, 0);
            for (std::size_t r = 0; r < n_orig; ++r) bits[keys[r] >> 6] |= 1ULL << (keys[r] & 63);
            for (std::size_t i = 0; i < n_synth; ++i) {
                const std::uint64_t key = keys[n_orig + i];
                if (!out[i] && !((bits[key >> 6] >> (key & 63)) & 1ULL)) {
                    out[i] = true;
                    --remaining;
                }
            }
        } else {
            for (std::uint64_t& key : keys) key = mix(key);
            remaining -= mark_unmatched(keys, n_orig, n_synth, out);
        }
    }
}

namespace {

template <typename T>
const char* dtype_name() {
    if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
}

// The argument as a C-contiguous two-dimensional array of T. Only arrays of
// T's dtype are taken; nothing is converted between kinds or sizes.
template <typename T>
py::array_t<T, py::array::c_style> matrix_arg(const py::object& obj, const char* name) {
    const std::string expected = std::string(name) +
                                 " must be a two-dimensional numpy array of dtype " +
                                 dtype_name<T>() + ", got ";
    if (!py::isinstance<py::array>(obj)) {
        throw py::value_error(expected + "an object of type " +
                              std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 2) {
        throw py::value_error(expected + "an array of " + std::to_string(arr.ndim()) +
                              " dimension(s)");
    }
    const py::dtype dtype = arr.dtype();
    if (dtype.kind() != 'i' || dtype.itemsize() != static_cast<py::ssize_t>(sizeof(T))) {
        throw py::value_error(expected + "dtype " + std::string(py::str(dtype)));
    }
    auto result = py::array_t < T, py::array::c_style | py::array::forcecast > ::ensure(arr);
    if (!result) throw py::error_already_set();  // the copy failed, a Python error is set
    return result;
}

}  // namespace

void register_sanitizer(py::module_& m) {
    m.def(
        "unmatched_rows",
        [](const py::object& synth_codes, const py::object& orig_codes,
           const py::object& combinations) {
            const auto s = matrix_arg<std::int64_t>(synth_codes, "synth_codes");
            const auto o = matrix_arg<std::int64_t>(orig_codes, "orig_codes");
            const auto c = matrix_arg<std::int32_t>(combinations, "combinations");
            if (s.shape(1) != o.shape(1)) {
                throw py::value_error(
                    "synth_codes and orig_codes must have the same number of columns, got " +
                    std::to_string(s.shape(1)) + " and " + std::to_string(o.shape(1)));
            }
            const std::size_t n_synth = static_cast<std::size_t>(s.shape(0));
            py::array_t<bool> out(static_cast<py::ssize_t>(n_synth));
            const std::int64_t* sp = s.data();
            const std::int64_t* op = o.data();
            const std::int32_t* cp = c.data();
            bool* res = out.mutable_data();
            const std::size_t n_orig = static_cast<std::size_t>(o.shape(0));
            const std::size_t n_cols = static_cast<std::size_t>(s.shape(1));
            const std::size_t n_combinations = static_cast<std::size_t>(c.shape(0));
            const std::size_t width = static_cast<std::size_t>(c.shape(1));
            {
                py::gil_scoped_release release;
                unmatched_rows(sp, n_synth, op, n_orig, n_cols, cp, n_combinations, width, res);
            }
            return out;
        },
        py::arg("synth_codes"), py::arg("orig_codes"), py::arg("combinations"), R"doc(
Which synthetic rows repeat no original row on at least one combination of columns.

synth_codes: int64 array (n_synth, c) and orig_codes: int64 array (n_orig, c) of bin
    codes factorised jointly over both tables: two cells of a column hold the same
    code exactly when their binned values are equal; a missing value gets a code of
    its own. Codes must be >= 0.
combinations: int32 array (k, r) of column indices, one combination per row.

Returns a bool array of n_synth: True where, for at least one combination, the row's
codes in those columns equal those of no original row. Rows within one table are
never compared with each other; with no combination every row is False.

Raises ValueError for arrays of the wrong dtype or shape, tables with different
numbers of columns, a negative code, a column index outside [0, c), or combinations
of width 0.
)doc");
}

}  // namespace fabrikon
