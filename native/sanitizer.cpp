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

// Open-addressing set of at most n keys; kNone marks an empty slot and is
// never a key.
class KeySet {
   public:
    explicit KeySet(std::size_t n) : mask_(capacity_for(n) - 1), slots_(mask_ + 1, kNone) {}

    void insert(std::uint64_t key) {
        std::size_t i = mix(key) & mask_;
        while (slots_[i] != kNone && slots_[i] != key) i = (i + 1) & mask_;
        slots_[i] = key;
    }

    bool contains(std::uint64_t key) const {
        for (std::size_t i = mix(key) & mask_; slots_[i] != kNone; i = (i + 1) & mask_) {
            if (slots_[i] == key) return true;
        }
        return false;
    }

   private:
    std::size_t mask_;
    std::vector<std::uint64_t> slots_;
};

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
    for (std::size_t r = 0; r < n_total; ++r) {
        const std::int64_t* codes = row(r);
        for (std::size_t j = 0; j < n_cols; ++j) {
            if (codes[j] < 0) {
                const bool is_orig = r < n_orig;
                throw std::invalid_argument(
                    std::string(is_orig ? "orig_codes[" : "synth_codes[") +
                    std::to_string(is_orig ? r : r - n_orig) + ", " + std::to_string(j) +
                    "] = " + std::to_string(codes[j]) +
                    " is negative: codes must be >= 0 (missing values get a code of their own)");
            }
            cards[j] = std::max(cards[j], static_cast<std::uint64_t>(codes[j]) + 1);
        }
    }
    if (n_synth == 0) return;

    // Projections are keyed in mixed radix while the product of the columns'
    // code counts fits in 64 bits; beyond that, (key so far, code) pairs are
    // renumbered densely, which keeps every key below the number of rows.
    std::vector<std::uint64_t> keys(n_total);
    std::vector<std::uint64_t> bits;
    const std::uint64_t bitmap_limit = std::max<std::uint64_t>(1 << 16, 64 * n_total);
    std::size_t remaining = n_synth;
    for (std::size_t k = 0; k < n_combinations && remaining > 0; ++k) {
        const std::int32_t* cols = combinations + k * width;
        std::uint64_t bound = 1;  // every key is below bound
        std::fill(keys.begin(), keys.end(), 0);
        for (std::size_t c = 0; c < width; ++c) {
            const std::size_t j = static_cast<std::size_t>(cols[c]);
            const std::uint64_t card = cards[j];  // >= 1: there is at least one row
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
            KeySet seen(n_orig);
            for (std::size_t r = 0; r < n_orig; ++r) seen.insert(keys[r]);
            for (std::size_t i = 0; i < n_synth; ++i) {
                if (!out[i] && !seen.contains(keys[n_orig + i])) {
                    out[i] = true;
                    --remaining;
                }
            }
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
