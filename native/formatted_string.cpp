#include "formatted_string.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace py = pybind11;

namespace fabrikon {

namespace {

using u128 = unsigned __int128;

// Uniform in [0, span] from the bit generator's words (Lemire's method with
// rejection, so no value is favoured).
inline std::uint64_t draw(NumpyBitGen& bitgen, std::uint64_t span) {
    if (span == UINT64_MAX) return bitgen.next_uint64(bitgen.state);
    const std::uint64_t s = span + 1;
    const std::uint64_t threshold = (0 - s) % s;
    while (true) {
        const u128 product = static_cast<u128>(bitgen.next_uint64(bitgen.state)) * s;
        if (static_cast<std::uint64_t>(product) >= threshold) {
            return static_cast<std::uint64_t>(product >> 64);
        }
    }
}

void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void check_program(const std::uint32_t* chars, std::size_t n_chars, const std::int64_t* set_offsets,
                   std::size_t n_offsets, const std::int64_t* min_repeat,
                   const std::int64_t* max_repeat) {
    if (n_offsets == 0) {
        throw std::invalid_argument("set_offsets must hold at least one value (0), got none");
    }
    if (set_offsets[0] != 0) {
        throw std::invalid_argument("set_offsets must start at 0, got set_offsets[0] = " +
                                    std::to_string(set_offsets[0]));
    }
    if (set_offsets[n_offsets - 1] != static_cast<std::int64_t>(n_chars)) {
        throw std::invalid_argument(
            "set_offsets must end at the number of chars (" + std::to_string(n_chars) +
            "), got set_offsets[-1] = " + std::to_string(set_offsets[n_offsets - 1]));
    }
    for (std::size_t a = 0; a + 1 < n_offsets; ++a) {
        if (set_offsets[a + 1] <= set_offsets[a]) {
            throw std::invalid_argument(
                "set_offsets must increase (every atom holds a character), got set_offsets[" +
                std::to_string(a + 1) + "] = " + std::to_string(set_offsets[a + 1]) + " after " +
                std::to_string(set_offsets[a]));
        }
        if (min_repeat[a] < 0 || max_repeat[a] < min_repeat[a]) {
            throw std::invalid_argument("atom " + std::to_string(a) +
                                        " must repeat 0 <= min_repeat <= max_repeat times, got " +
                                        std::to_string(min_repeat[a]) + " to " +
                                        std::to_string(max_repeat[a]));
        }
    }
    for (std::size_t c = 0; c < n_chars; ++c) {
        if (chars[c] > 0x10FFFF || (chars[c] >= 0xD800 && chars[c] <= 0xDFFF)) {
            throw std::invalid_argument("chars must be code points UTF-8 can hold, got chars[" +
                                        std::to_string(c) + "] = " + std::to_string(chars[c]));
        }
    }
}

}  // namespace

void formatted_strings(const std::uint32_t* chars, std::size_t n_chars,
                       const std::int64_t* set_offsets, std::size_t n_offsets,
                       const std::int64_t* min_repeat, const std::int64_t* max_repeat,
                       std::size_t n, NumpyBitGen& bitgen, std::string& text,
                       std::vector<std::size_t>& ends) {
    check_program(chars, n_chars, set_offsets, n_offsets, min_repeat, max_repeat);
    const std::size_t n_atoms = n_offsets - 1;
    // Every character of every multiset, UTF-8 encoded: encoded[char_ends[c - 1] ..
    // char_ends[c]) is chars[c] (from 0 for c = 0).
    std::string encoded;
    std::vector<std::size_t> char_ends(n_chars);
    for (std::size_t c = 0; c < n_chars; ++c) {
        append_utf8(chars[c], encoded);
        char_ends[c] = encoded.size();
    }
    std::size_t typical = 0;
    for (std::size_t a = 0; a < n_atoms; ++a) {
        typical += static_cast<std::size_t>(max_repeat[a]);
    }
    ends.reserve(ends.size() + n);
    text.reserve(text.size() + n * (typical < 64 ? typical : 64));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < n_atoms; ++a) {
            const std::uint64_t lo = static_cast<std::uint64_t>(min_repeat[a]);
            const std::uint64_t hi = static_cast<std::uint64_t>(max_repeat[a]);
            const std::uint64_t count = lo < hi ? lo + draw(bitgen, hi - lo) : lo;
            const std::size_t first = static_cast<std::size_t>(set_offsets[a]);
            const std::uint64_t k = static_cast<std::uint64_t>(set_offsets[a + 1]) - first;
            for (std::uint64_t r = 0; r < count; ++r) {
                const std::size_t c = first + (k > 1 ? draw(bitgen, k - 1) : 0);
                const std::size_t begin = c == 0 ? 0 : char_ends[c - 1];
                text.append(encoded, begin, char_ends[c] - begin);
            }
        }
        ends.push_back(text.size());
    }
}

namespace {

template <typename T>
py::array_t<T, py::array::c_style> vector_of(const py::object& obj, const char* name,
                                             const char* dtype_name) {
    const std::string expected = std::string(name) +
                                 " must be a one-dimensional numpy array of dtype " + dtype_name +
                                 ", got ";
    if (!py::isinstance<py::array>(obj)) {
        throw py::value_error(expected + "an object of type " +
                              std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1) {
        throw py::value_error(expected + "an array of " + std::to_string(arr.ndim()) +
                              " dimensions");
    }
    const py::dtype dtype = arr.dtype();
    const char kind = std::is_signed_v<T> ? 'i' : 'u';
    if (dtype.kind() != kind || dtype.itemsize() != static_cast<py::ssize_t>(sizeof(T))) {
        throw py::value_error(expected + "dtype " + std::string(py::str(dtype)));
    }
    auto result = py::array_t < T, py::array::c_style | py::array::forcecast > ::ensure(arr);
    if (!result) throw py::error_already_set();
    return result;
}

// Holds a bit generator's lock while its words are drawn without the GIL.
class LockedBitGen {
   public:
    explicit LockedBitGen(const py::object& generator) {
        const py::object generator_type = py::module_::import("numpy.random").attr("Generator");
        if (!py::isinstance(generator, generator_type)) {
            throw py::value_error(
                "generator must be a numpy.random.Generator, got an object of type " +
                std::string(py::str(py::type::handle_of(generator).attr("__name__"))));
        }
        const py::object bit_generator = generator.attr("bit_generator");
        const auto capsule = bit_generator.attr("capsule").cast<py::capsule>();
        bitgen_ = capsule.get_pointer<NumpyBitGen>();
        lock_ = bit_generator.attr("lock");
        lock_.attr("acquire")();
    }
    ~LockedBitGen() {
        try {
            lock_.attr("release")();
        } catch (...) {
        }
    }
    LockedBitGen(const LockedBitGen&) = delete;
    LockedBitGen& operator=(const LockedBitGen&) = delete;
    NumpyBitGen& bitgen() { return *bitgen_; }

   private:
    NumpyBitGen* bitgen_;
    py::object lock_;
};

}  // namespace

void register_formatted_strings(py::module_& m) {
    m.def(
        "formatted_strings",
        [](const py::object& chars, const py::object& set_offsets, const py::object& min_repeat,
           const py::object& max_repeat, py::ssize_t n, const py::object& generator) {
            const auto c = vector_of<std::uint32_t>(chars, "chars", "uint32");
            const auto o = vector_of<std::int64_t>(set_offsets, "set_offsets", "int64");
            const auto lo = vector_of<std::int64_t>(min_repeat, "min_repeat", "int64");
            const auto hi = vector_of<std::int64_t>(max_repeat, "max_repeat", "int64");
            if (n < 0) throw py::value_error("n must not be negative, got " + std::to_string(n));
            const std::size_t n_atoms = o.size() > 0 ? static_cast<std::size_t>(o.size()) - 1 : 0;
            if (static_cast<std::size_t>(lo.size()) != n_atoms ||
                static_cast<std::size_t>(hi.size()) != n_atoms) {
                throw py::value_error(
                    "min_repeat and max_repeat must hold one value per atom (len(set_offsets) - "
                    "1 = " +
                    std::to_string(n_atoms) + "), got " + std::to_string(lo.size()) + " and " +
                    std::to_string(hi.size()));
            }
            std::string text;
            std::vector<std::size_t> ends;
            {
                LockedBitGen locked(generator);
                py::gil_scoped_release release;
                formatted_strings(c.data(), static_cast<std::size_t>(c.size()), o.data(),
                                  static_cast<std::size_t>(o.size()), lo.data(), hi.data(),
                                  static_cast<std::size_t>(n), locked.bitgen(), text, ends);
            }
            PyObject* list = PyList_New(n);
            if (list == nullptr) throw py::error_already_set();
            py::list result = py::reinterpret_steal<py::list>(list);
            std::size_t begin = 0;
            for (py::ssize_t i = 0; i < n; ++i) {
                const std::size_t end = ends[static_cast<std::size_t>(i)];
                PyObject* s = PyUnicode_DecodeUTF8(text.data() + begin,
                                                   static_cast<py::ssize_t>(end - begin), nullptr);
                if (s == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(list, i, s);
                begin = end;
            }
            return result;
        },
        py::arg("chars"), py::arg("set_offsets"), py::arg("min_repeat"), py::arg("max_repeat"),
        py::arg("n"), py::arg("generator"), R"doc(
n random strings from a compiled pattern: a program of atoms, each a multiset of
characters repeated a range of times.

chars: uint32 array of code points, the atoms' multisets one after the other (a
    character listed twice is drawn twice as often).
set_offsets: int64 array of the atoms' bounds: atom a holds chars[set_offsets[a]] to
    chars[set_offsets[a + 1] - 1]; 0 first, len(chars) last, increasing.
min_repeat, max_repeat: int64 arrays, one value per atom: atom a is repeated
    min_repeat[a] to max_repeat[a] times (0 <= min <= max).
n: the number of strings, >= 0.
generator: a numpy.random.Generator; its bit generator gives the random words (its
    lock is held while they are drawn), so its state moves on as it would for other draws.

Per string, per atom in order: the number of repeats is drawn uniformly from
[min, max] when min < max, then per repeat a character is drawn uniformly from the
multiset when it holds more than one. Each draw of a value in [0, span] takes 64-bit
words x until the low 64 bits of x * (span + 1) are at least 2^64 mod (span + 1) and
gives the high 64 bits (Lemire's unbiased method). Nothing else is drawn, so the plain
form fabrikon.util.native_reference.formatted_strings gives the same strings from a
generator in the same state.

Returns a list of n str. Raises ValueError for arrays of the wrong dtype or shape,
inconsistent offsets, an empty multiset, a negative or reversed repeat range, a code
point UTF-8 cannot hold, a negative n, or a generator that is not a numpy Generator.
)doc");
}

}  // namespace fabrikon
