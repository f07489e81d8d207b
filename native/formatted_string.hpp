// Formatted strings: n random strings from a compiled pattern, a program of
// atoms. Each atom is a multiset of characters and a range of repeats; a string
// is the atoms' characters in order, each atom repeated a uniformly drawn
// number of times and each repeat a uniformly drawn character of its multiset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pybind11 {
class module_;
}

namespace fabrikon {

// A source of random 64-bit words: numpy's bit generator interface (the
// struct behind a BitGenerator's "capsule"), of which only state and
// next_uint64 are used.
struct NumpyBitGen {
    void* state;
    std::uint64_t (*next_uint64)(void* st);
    std::uint32_t (*next_uint32)(void* st);
    double (*next_double)(void* st);
    std::uint64_t (*next_raw)(void* st);
};

// Atom a holds the code points chars[set_offsets[a]] .. chars[set_offsets[a +
// 1] - 1] (repeats count: a character listed twice is drawn twice as often) and
// repeats min_repeat[a] to max_repeat[a] times.
//
// Per string, per atom in order: when min < max the count is min + draw(max -
// min), else min; then per repeat, when the multiset holds k > 1 characters,
// the character at draw(k - 1). draw(span) is uniform in [0, span]: it takes
// words x from next_uint64 until the low 64 bits of x * (span + 1) are at
// least 2^64 mod (span + 1), and gives the high 64 bits (Lemire's unbiased
// method). Nothing else is drawn.
//
// Throws std::invalid_argument for inconsistent offsets, an empty multiset, a
// repeat range that is negative or reversed, or a code point that UTF-8 cannot
// hold (above 0x10FFFF or a surrogate). Appends the strings, UTF-8 encoded, to
// text and the end of each within text to ends.
void formatted_strings(const std::uint32_t* chars, std::size_t n_chars,
                       const std::int64_t* set_offsets, std::size_t n_offsets,
                       const std::int64_t* min_repeat, const std::int64_t* max_repeat,
                       std::size_t n, NumpyBitGen& bitgen, std::string& text,
                       std::vector<std::size_t>& ends);

// Adds formatted_strings to the extension module.
void register_formatted_strings(pybind11::module_& m);

}  // namespace fabrikon
