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

// A program is a list of atoms; atom a draws from options set_offsets[a] ..
// set_offsets[a + 1] - 1 and repeats min_repeat[a] to max_repeat[a] times. Option o
// is the code points chars[option_offsets[o]] .. chars[option_offsets[o + 1] - 1];
// without option_offsets (nullptr) every character is an option of its own. An
// option listed twice is drawn twice as often.
//
// Without weights (nullptr), or where an atom's weights are all equal, an atom
// draws its options uniformly; otherwise option o is drawn with weight
// weights[o] (0: never).
//
// Per string, per atom in order: when min < max the count is min + draw(max -
// min), else min; then per repeat, when the atom draws uniformly from k > 1
// options, the option at draw(k - 1), and when it draws by weight, the first
// option whose running sum of weights within the atom exceeds draw(total - 1).
// draw(span) is uniform in [0, span]: it takes words x from next_uint64 until
// the low 64 bits of x * (span + 1) are at least 2^64 mod (span + 1), and gives
// the high 64 bits (Lemire's unbiased method). Nothing else is drawn.
//
// With length >= 0 every string has length code points: an atom whose options
// (those it can draw) have one width w takes its count from the counts c for
// which the atoms after it can still fill the rest (c * w of the length left);
// when every count qualifies it is drawn as above, when one does it is taken
// without a draw, else the i-th qualifying count at i = draw(m - 1). An atom
// whose options have several widths must repeat exactly once; it draws as above
// when every option qualifies, else among the qualifying ones only (uniformly
// by index in the list, or by weight). The characters are drawn as above.
//
// With number_low and number_high (nullptr: none), an atom a whose bounds are
// not both -1 is a whole number between number_low[a] and number_high[a]: its
// ten options, one code point each, are the digits 0 to 9, and a repeat count c
// (drawn as above) writes the c digits of a number drawn uniformly among those
// of c digits within the bounds, [max(low, c == 1 ? 0 : 10^(c - 1)),
// min(high, 10^c - 1)], at lo_c + draw(hi_c - lo_c) when that range holds more
// than one number (no leading zero but the number 0 itself); no option is drawn.
// A number's bounds satisfy 0 <= low <= high <= 10^18 - 1, it repeats 1 to 18
// times, draws uniformly, and every count of its range holds a number.
//
// Throws std::invalid_argument for inconsistent offsets, an empty atom, weights
// whose atom sums to 0 or above 2^64 - 1, a repeat range that is negative or
// reversed, a code point that UTF-8 cannot hold (above 0x10FFFF or a
// surrogate), a length below -1 or that no string of the program has, an
// atom of options of several widths that does not repeat once when a length is
// given, or a number atom that breaks its rules. Appends the strings, UTF-8
// encoded, to text and the end of each within text to ends.
void formatted_strings(const std::uint32_t* chars, std::size_t n_chars,
                       const std::int64_t* option_offsets, std::size_t n_option_offsets,
                       const std::int64_t* set_offsets, std::size_t n_offsets,
                       const std::int64_t* min_repeat, const std::int64_t* max_repeat,
                       const std::uint64_t* weights, const std::int64_t* number_low,
                       const std::int64_t* number_high, std::int64_t length, std::size_t n,
                       NumpyBitGen& bitgen, std::string& text, std::vector<std::size_t>& ends);

// Adds formatted_strings to the extension module.
void register_formatted_strings(pybind11::module_& m);

}  // namespace fabrikon
