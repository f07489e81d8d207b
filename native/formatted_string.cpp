/*
 * Draws random strings from a program of atoms, each a set of options repeated a range of times,
 * and exposes this to Python. formatted_strings first has check_program and check_numbers validate
 * the arrays and build a Program, then, for a fixed length, has reach_table work out which
 * remaining lengths the later atoms can still fill, and only then draws. Strings are collected as
 * UTF-8 in one buffer with their end positions, which the binding cuts into Python strings. The
 * draws and their order fix the result for a given generator state, so adding, dropping or moving
 * a draw changes the output.
 */
#include "formatted_string.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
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
    // span + 1 would wrap to 0 here and the remainder below would divide by it; over the full
    // range a word is already uniform as it stands.
    if (span == UINT64_MAX) return bitgen.next_uint64(bitgen.state);
    const std::uint64_t s = span + 1;
    // Unsigned arithmetic makes 0 - s equal 2^64 - s, which has the same remainder as 2^64. For
    // span = 9, s = 10 and the threshold is 6.
    const std::uint64_t threshold = (0 - s) % s;
    while (true) {
        const u128 product = static_cast<u128>(bitgen.next_uint64(bitgen.state)) * s;
        if (static_cast<std::uint64_t>(product) >= threshold) {
            return static_cast<std::uint64_t>(product >> 64);
        }
    }
}

// Appends one to four bytes by the size of cp. The code point must be one UTF-8 can hold, which
// check_program sees to before calling. U+00E9 takes the second branch: 0xC0 | 3 and 0x80 | 0x29
// give the bytes C3 A9.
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

// The options and atoms of a checked program, with what drawing needs of them.
struct Program {
    std::size_t n_atoms = 0;
    std::vector<std::size_t> option_begin;  // first code point of each option (one more at the end)
    std::string encoded;                    // every option, UTF-8 encoded, one after the other
    std::vector<std::size_t> byte_ends;     // end of each option within encoded
    // Also false where weights were given but are all equal within the atom.
    std::vector<bool> weighted;             // per atom: draws by weight (not uniformly)
    std::vector<std::uint64_t> running;     // per option: running sum of weights within its atom
    std::vector<std::uint64_t> total;       // per atom: sum of its weights
    std::vector<std::int64_t> width;        // per atom: the one width of its options, or -1
    std::vector<char> number;               // per atom: draws a whole number
    std::vector<std::uint64_t> number_low;  // per atom: the smallest number (numbers only)
    std::vector<std::uint64_t> number_high;  // per atom: the largest number (numbers only)
    // How many options of atom a can come up at all. The fixed-length loop compares this with the
    // number of options that still fit: when they agree nothing is excluded and pick can be used.
    // weights is read only for a weighted atom, so it may be null otherwise.
    std::size_t drawable(std::size_t a, const std::int64_t* set_offsets,
                         const std::uint64_t* weights) const {
        const std::size_t first = static_cast<std::size_t>(set_offsets[a]);
        const std::size_t last = static_cast<std::size_t>(set_offsets[a + 1]);
        if (!weighted[a]) return last - first;
        std::size_t k = 0;
        for (std::size_t o = first; o < last; ++o) k += weights[o] > 0;
        return k;
    }
};

std::size_t option_length(const Program& p, std::size_t o) {
    return p.option_begin[o + 1] - p.option_begin[o];
}

// Powers of ten up to the largest number a number atom holds (18 digits).
constexpr std::size_t kMaxDigits = 18;
// Filled at compile time. The last multiplication leaves 10^19 in x, which still fits in 64
// unsigned bits; the entry for 18 is what digits_high(18) = 10^18 - 1 needs.
constexpr std::array<std::uint64_t, kMaxDigits + 1> kPow10 = [] {
    std::array<std::uint64_t, kMaxDigits + 1> powers{};
    std::uint64_t x = 1;
    for (auto& power : powers) {
        power = x;
        x *= 10;
    }
    return powers;
}();

// The smallest and largest number of c digits (no leading zero; 0 is of one digit).
inline std::uint64_t digits_low(std::uint64_t c) { return c == 1 ? 0 : kPow10[c - 1]; }
inline std::uint64_t digits_high(std::uint64_t c) { return kPow10[c] - 1; }

// Marks the number atoms of p, refusing bounds and atoms that break a number's rules.
void check_numbers(Program& p, const std::int64_t* set_offsets, const std::int64_t* min_repeat,
                   const std::int64_t* max_repeat, const std::int64_t* number_low,
                   const std::int64_t* number_high) {
    p.number.assign(p.n_atoms, 0);
    p.number_low.assign(p.n_atoms, 0);
    p.number_high.assign(p.n_atoms, 0);
    if (number_low == nullptr) return;
    const auto max_number = static_cast<std::int64_t>(digits_high(kMaxDigits));
    for (std::size_t a = 0; a < p.n_atoms; ++a) {
        const std::int64_t low = number_low[a];
        const std::int64_t high = number_high[a];
        if (low == -1 && high == -1) continue;
        const std::string atom = "atom " + std::to_string(a);
        if (low < 0 || high < low || high > max_number) {
            throw std::invalid_argument(
                "number_low and number_high of " + atom +
                " must both be -1 (no number) or 0 <= low <= high <= 10^18 - 1, got " +
                std::to_string(low) + " and " + std::to_string(high));
        }
        const auto first = static_cast<std::size_t>(set_offsets[a]);
        // Relies on check_program having set weighted and option_begin. Ten equal weights pass,
        // since such an atom counts as uniform.
        bool digits = set_offsets[a + 1] - set_offsets[a] == 10 && !p.weighted[a];
        for (std::size_t o = first; digits && o < first + 10; ++o) {
            digits = option_length(p, o) == 1;
        }
        if (!digits) {
            throw std::invalid_argument(atom +
                                        " is a number, so it must hold ten options of one "
                                        "character each (the digits 0 to 9), drawn uniformly");
        }
        // A count of 0 would leave a number with no digits, and one above 18 would index past
        // kPow10; this also keeps the loop below short.
        if (min_repeat[a] < 1 || max_repeat[a] > static_cast<std::int64_t>(kMaxDigits)) {
            throw std::invalid_argument(
                atom + " is a number, so it must repeat 1 to 18 times, got " +
                std::to_string(min_repeat[a]) + " to " + std::to_string(max_repeat[a]));
        }
        // The count is drawn before the number, so a count without a number in range would leave
        // append_number nothing to draw. Bounds 12 to 150 with 1 to 3 repeats fail at c = 1:
        // max(12, 0) = 12 is above min(150, 9) = 9. With 2 to 3 repeats they pass, as 12 to 99 and
        // 100 to 150.
        for (auto c = static_cast<std::uint64_t>(min_repeat[a]);
             c <= static_cast<std::uint64_t>(max_repeat[a]); ++c) {
            if (std::max<std::uint64_t>(low, digits_low(c)) >
                std::min<std::uint64_t>(high, digits_high(c))) {
                throw std::invalid_argument(atom + " is a number from " + std::to_string(low) +
                                            " to " + std::to_string(high) +
                                            ", which holds no number of " + std::to_string(c) +
                                            " digits");
            }
        }
        p.number[a] = 1;
        p.number_low[a] = static_cast<std::uint64_t>(low);
        p.number_high[a] = static_cast<std::uint64_t>(high);
    }
}

// Validates options, then atoms, then characters, and fills the Program only after that, since
// filling it indexes with the checked bounds. The sizes of min_repeat, max_repeat and weights are
// not passed, so the caller must supply one repeat range per atom and one weight per option.
Program check_program(const std::uint32_t* chars, std::size_t n_chars,
                      const std::int64_t* option_offsets, std::size_t n_option_offsets,
                      const std::int64_t* set_offsets, std::size_t n_offsets,
                      const std::int64_t* min_repeat, const std::int64_t* max_repeat,
                      const std::uint64_t* weights) {
    Program p;
    std::size_t n_options = n_chars;
    if (option_offsets != nullptr) {
        if (n_option_offsets == 0) {
            throw std::invalid_argument(
                "option_offsets must hold at least one value (0), got none");
        }
        if (option_offsets[0] != 0) {
            throw std::invalid_argument("option_offsets must start at 0, got option_offsets[0] = " +
                                        std::to_string(option_offsets[0]));
        }
        if (option_offsets[n_option_offsets - 1] != static_cast<std::int64_t>(n_chars)) {
            throw std::invalid_argument("option_offsets must end at the number of chars (" +
                                        std::to_string(n_chars) + "), got option_offsets[-1] = " +
                                        std::to_string(option_offsets[n_option_offsets - 1]));
        }
        // Equal neighbours are allowed and make an empty option, of width 0. Since the ends are
        // fixed at 0 and n_chars, a sequence that never falls stays inside chars.
        for (std::size_t o = 0; o + 1 < n_option_offsets; ++o) {
            if (option_offsets[o + 1] < option_offsets[o]) {
                throw std::invalid_argument(
                    "option_offsets must not decrease, got option_offsets[" +
                    std::to_string(o + 1) + "] = " + std::to_string(option_offsets[o + 1]) +
                    " after " + std::to_string(option_offsets[o]));
            }
        }
        n_options = n_option_offsets - 1;
    }
    const char* unit = option_offsets != nullptr ? "options" : "chars";
    if (n_offsets == 0) {
        throw std::invalid_argument("set_offsets must hold at least one value (0), got none");
    }
    if (set_offsets[0] != 0) {
        throw std::invalid_argument("set_offsets must start at 0, got set_offsets[0] = " +
                                    std::to_string(set_offsets[0]));
    }
    if (set_offsets[n_offsets - 1] != static_cast<std::int64_t>(n_options)) {
        throw std::invalid_argument(std::string("set_offsets must end at the number of ") + unit +
                                    " (" + std::to_string(n_options) + "), got set_offsets[-1] = " +
                                    std::to_string(set_offsets[n_offsets - 1]));
    }
    p.n_atoms = n_offsets - 1;
    for (std::size_t a = 0; a < p.n_atoms; ++a) {
        // Stricter than for options: equal neighbours are refused, because pick and the drawing
        // loops need at least one option per atom.
        if (set_offsets[a + 1] <= set_offsets[a]) {
            throw std::invalid_argument(
                std::string("set_offsets must increase (every atom holds ") +
                (option_offsets != nullptr ? "an option" : "a character") + "), got set_offsets[" +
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
    // 0xD800 to 0xDFFF are the surrogates, which UTF-8 excludes. Refused here, they cannot reach
    // append_utf8 and then fail in the strict decoding at the end.
    for (std::size_t c = 0; c < n_chars; ++c) {
        if (chars[c] > 0x10FFFF || (chars[c] >= 0xD800 && chars[c] <= 0xDFFF)) {
            throw std::invalid_argument("chars must be code points UTF-8 can hold, got chars[" +
                                        std::to_string(c) + "] = " + std::to_string(chars[c]));
        }
    }
    p.option_begin.resize(n_options + 1);
    for (std::size_t o = 0; o <= n_options; ++o) {
        p.option_begin[o] =
            option_offsets != nullptr ? static_cast<std::size_t>(option_offsets[o]) : o;
    }
    p.byte_ends.resize(n_options);
    // Each option is encoded once, so drawing only copies bytes. An empty option repeats the
    // previous end. The options "a" and U+00E9 give encoded the bytes 61 C3 A9 and byte_ends 1 and
    // 3.
    for (std::size_t o = 0; o < n_options; ++o) {
        for (std::size_t c = p.option_begin[o]; c < p.option_begin[o + 1]; ++c) {
            append_utf8(chars[c], p.encoded);
        }
        p.byte_ends[o] = p.encoded.size();
    }
    p.weighted.assign(p.n_atoms, 0);
    p.total.assign(p.n_atoms, 0);
    p.running.assign(n_options, 0);
    p.width.assign(p.n_atoms, -1);
    for (std::size_t a = 0; a < p.n_atoms; ++a) {
        const std::size_t first = static_cast<std::size_t>(set_offsets[a]);
        const std::size_t last = static_cast<std::size_t>(set_offsets[a + 1]);
        if (weights != nullptr) {
            std::uint64_t sum = 0;
            bool equal = true;
            for (std::size_t o = first; o < last; ++o) {
                // Tested before adding, because an unsigned sum would wrap without notice.
                if (sum > UINT64_MAX - weights[o]) {
                    throw std::invalid_argument("the weights of atom " + std::to_string(a) +
                                                " must sum to at most 2^64 - 1");
                }
                sum += weights[o];
                // An option of weight 0 repeats the sum before it, so it is never the first to
                // exceed a draw. Weights 2, 0, 3 give 2, 2, 5.
                p.running[o] = sum;
                equal = equal && weights[o] == weights[first];
            }
            // Keeps total - 1 from wrapping in pick, and means a weighted atom has at least one
            // option that can be drawn.
            if (sum == 0) {
                throw std::invalid_argument("atom " + std::to_string(a) +
                                            " must hold an option of positive weight");
            }
            // Equal weights are the same as none: the atom then takes the uniform path and uses
            // the same draws as if no weights were given.
            p.weighted[a] = equal ? 0 : 1;
            p.total[a] = sum;
        }
        // -1 means no width seen yet and -2 that two differ. Since -2 matches no real width, it
        // stays once set: lengths 3, 5, 3 give 3, -2, -2. Both end as -1 below.
        std::int64_t width = -1;
        for (std::size_t o = first; o < last; ++o) {
            if (p.weighted[a] && weights[o] == 0) continue;
            const auto w = static_cast<std::int64_t>(option_length(p, o));
            if (width == -1) {
                width = w;
            } else if (width != w) {
                width = -2;
            }
        }
        p.width[a] = width < 0 ? -1 : width;
    }
    return p;
}

// reach[a * (length + 1) + s]: whether atoms a, a + 1, ... can give exactly s code points.
std::vector<char> reach_table(const Program& p, const std::int64_t* set_offsets,
                              const std::int64_t* min_repeat, const std::int64_t* max_repeat,
                              const std::uint64_t* weights, std::int64_t length) {
    // The longest string the program draws, so that a length beyond it is refused before
    // a table is allocated for it.
    std::uint64_t longest = 0;
    for (std::size_t a = 0; a < p.n_atoms; ++a) {
        std::uint64_t widest = 0;
        for (auto o = static_cast<std::size_t>(set_offsets[a]);
             o < static_cast<std::size_t>(set_offsets[a + 1]); ++o) {
            if (p.weighted[a] && weights[o] == 0) continue;
            widest = std::max<std::uint64_t>(widest, option_length(p, o));
        }
        longest += widest * static_cast<std::uint64_t>(max_repeat[a]);
    }
    if (static_cast<std::uint64_t>(length) > longest) {
        throw std::invalid_argument("no string of the program has length " +
                                    std::to_string(length));
    }
    const auto span = static_cast<std::size_t>(length) + 1;
    std::vector<char> reach((p.n_atoms + 1) * span, 0);
    // After the last atom there is nothing left to fill with, so only a remaining length of 0
    // works.
    reach[p.n_atoms * span] = 1;
    // Runs from the last atom to the first, because each row is computed from the row after it.
    // The decrement inside the test lets the body see a = 0 with an unsigned index.
    for (std::size_t a = p.n_atoms; a-- > 0;) {
        const char* next = reach.data() + (a + 1) * span;
        char* here = reach.data() + a * span;
        const auto first = static_cast<std::size_t>(set_offsets[a]);
        const auto last = static_cast<std::size_t>(set_offsets[a + 1]);
        for (std::size_t s = 0; s < span; ++s) {
            bool ok = false;
            if (p.width[a] >= 0) {
                const auto w = static_cast<std::size_t>(p.width[a]);
                // A count c uses up c * w code points and the atoms after must fill the rest. With
                // w = 2, repeats 1 to 3 and s = 6, this looks at next[4], next[2] and next[0],
                // stopping at the first that is set.
                for (auto c = static_cast<std::size_t>(min_repeat[a]);
                     !ok && c <= static_cast<std::size_t>(max_repeat[a]) && c * w <= s; ++c) {
                    ok = next[s - c * w] != 0;
                    // At width 0 each count leaves s as it is, so one look decides it; c * w <= s
                    // would not end the loop before max_repeat.
                    if (w == 0) break;
                }
            } else {
                // Tries each option once and no repeats, which fits because formatted_strings
                // refuses a repeated atom of several widths before it builds the table.
                for (std::size_t o = first; !ok && o < last; ++o) {
                    if (p.weighted[a] && weights[o] == 0) continue;
                    const std::size_t w = option_length(p, o);
                    ok = w <= s && next[s - w] != 0;
                }
            }
            here[s] = ok ? 1 : 0;
        }
    }
    // Entry length of row 0 stands for the whole program. Once it is set, each atom on the way has
    // at least one count or option that fits, so the drawing loop does not meet an empty list.
    if (reach[static_cast<std::size_t>(length)] == 0) {
        throw std::invalid_argument("no string of the program has length " +
                                    std::to_string(length));
    }
    return reach;
}

}  // namespace

// Appends n strings to text and, for each, its end in bytes to ends; what text already holds is
// kept and the ends count from its start. The argument checks come before the first draw, so a
// refused call leaves the generator where it was. It handles no Python objects, which is what lets
// the binding call it without the GIL; the caller must keep others from using bitgen meanwhile.
void formatted_strings(const std::uint32_t* chars, std::size_t n_chars,
                       const std::int64_t* option_offsets, std::size_t n_option_offsets,
                       const std::int64_t* set_offsets, std::size_t n_offsets,
                       const std::int64_t* min_repeat, const std::int64_t* max_repeat,
                       const std::uint64_t* weights, const std::int64_t* number_low,
                       const std::int64_t* number_high, std::int64_t length, std::size_t n,
                       NumpyBitGen& bitgen, std::string& text, std::vector<std::size_t>& ends) {
    if (length < -1) {
        throw std::invalid_argument("length must be -1 (any) or at least 0, got " +
                                    std::to_string(length));
    }
    Program checked = check_program(chars, n_chars, option_offsets, n_option_offsets, set_offsets,
                                    n_offsets, min_repeat, max_repeat, weights);
    check_numbers(checked, set_offsets, min_repeat, max_repeat, number_low, number_high);
    const Program& p = checked;
    const std::size_t n_atoms = p.n_atoms;
    std::vector<char> reach;
    std::size_t span = 0;
    if (length >= 0) {
        for (std::size_t a = 0; a < n_atoms; ++a) {
            if (p.width[a] < 0 && (min_repeat[a] != 1 || max_repeat[a] != 1)) {
                throw std::invalid_argument(
                    "atom " + std::to_string(a) +
                    " draws options of several lengths, so it must repeat exactly once when a "
                    "length is given, got " +
                    std::to_string(min_repeat[a]) + " to " + std::to_string(max_repeat[a]));
            }
        }
        reach = reach_table(p, set_offsets, min_repeat, max_repeat, weights, length);
        span = static_cast<std::size_t>(length) + 1;
    }
    // One option of atom a drawn over all its options.
    auto pick = [&](std::size_t a) -> std::size_t {
        const auto first = static_cast<std::size_t>(set_offsets[a]);
        const auto k = static_cast<std::uint64_t>(set_offsets[a + 1]) - first;
        // A lone option takes no draw, so it does not move the generator on.
        if (!p.weighted[a]) return first + (k > 1 ? draw(bitgen, k - 1) : 0);
        // Picks the first option whose running sum exceeds r. With running sums 2, 2, 5, r is 0 to
        // 4: 0 and 1 give the first option, 2 to 4 the third. The last sum is the total, above r,
        // so the search ends inside the atom.
        const std::uint64_t r = draw(bitgen, p.total[a] - 1);
        std::size_t o = first;
        while (p.running[o] <= r) ++o;
        return o;
    };
    auto append = [&](std::size_t o) {
        const std::size_t begin = o == 0 ? 0 : p.byte_ends[o - 1];
        text.append(p.encoded, begin, p.byte_ends[o] - begin);
    };
    // The count digits of a number of number atom a, drawn among those of count digits.
    auto append_number = [&](std::size_t a, std::uint64_t count) {
        // Narrows the atom's bounds to the numbers of count digits. Bounds 5 to 120 with count 3
        // give lo = 100 and hi = 120; a draw of 7 makes 107. check_numbers has made sure that lo
        // is not above hi.
        const std::uint64_t lo = std::max(p.number_low[a], digits_low(count));
        const std::uint64_t hi = std::min(p.number_high[a], digits_high(count));
        std::uint64_t value = hi > lo ? lo + draw(bitgen, hi - lo) : lo;
        std::array<std::size_t, kMaxDigits> digits{};
        // The remainder yields the last digit first, so the array is filled from the back: 107
        // gives 7, 0, 1 into places 2, 1, 0. value has exactly count digits, so nothing is left
        // over.
        for (std::size_t d = count; d-- > 0;) {
            digits[d] = static_cast<std::size_t>(value % 10);
            value /= 10;
        }
        const auto first = static_cast<std::size_t>(set_offsets[a]);
        for (std::size_t d = 0; d < count; ++d) append(first + digits[d]);
    };
    std::size_t typical = 0;
    for (std::size_t a = 0; a < n_atoms; ++a) {
        typical += static_cast<std::size_t>(max_repeat[a]);
    }
    ends.reserve(ends.size() + n);
    // Reserving only saves reallocations. The guess is one byte per repeat, capped at 64 per
    // string so that a wide repeat range does not inflate the request.
    text.reserve(text.size() + n * (typical < 64 ? typical : 64));
    if (length < 0) {
        // Any length: the plain loop, kept apart so that the common case stays as fast as it can.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t a = 0; a < n_atoms; ++a) {
                const std::uint64_t lo = static_cast<std::uint64_t>(min_repeat[a]);
                const std::uint64_t hi = static_cast<std::uint64_t>(max_repeat[a]);
                const std::uint64_t count = lo < hi ? lo + draw(bitgen, hi - lo) : lo;
                // Tested first: a number atom is never weighted, so it would otherwise fall into
                // the uniform loop and give independent digits that ignore the bounds.
                if (p.number[a] != 0) {
                    append_number(a, count);
                    continue;
                }
                if (p.weighted[a] != 0) {
                    for (std::uint64_t r = 0; r < count; ++r) append(pick(a));
                    continue;
                }
                // The same uniform choice as in pick, with first and k worked out once per atom
                // instead of once per repeat; the two have to stay in step to use the generator
                // alike.
                const auto first = static_cast<std::size_t>(set_offsets[a]);
                const auto k = static_cast<std::uint64_t>(set_offsets[a + 1]) - first;
                for (std::uint64_t r = 0; r < count; ++r) {
                    append(first + (k > 1 ? draw(bitgen, k - 1) : 0));
                }
            }
            ends.push_back(text.size());
        }
        return;
    }
    // A fixed length: counts and options are drawn among those that leave a length the
    // atoms after can fill.
    std::vector<std::size_t> qualifying;
    for (std::size_t i = 0; i < n; ++i) {
        // Code points still to be filled. On entering atom a, the reach entry for a and left is
        // set; each choice below keeps that true for the next atom, and left is 0 after the last.
        auto left = static_cast<std::size_t>(length);
        for (std::size_t a = 0; a < n_atoms; ++a) {
            const std::uint64_t lo = static_cast<std::uint64_t>(min_repeat[a]);
            const std::uint64_t hi = static_cast<std::uint64_t>(max_repeat[a]);
            const char* next = reach.data() + (a + 1) * span;
            if (p.width[a] >= 0) {
                const auto w = static_cast<std::size_t>(p.width[a]);
                qualifying.clear();
                // With 0 to 3 repeats, w = 2, left = 4 and a next that accepts 0 and 2, c = 1 and
                // c = 2 qualify, so one of the two is drawn with a span of 1. The bound c * w <=
                // left also keeps the index from wrapping.
                for (std::uint64_t c = lo; c <= hi && c * w <= left; ++c) {
                    if (next[left - c * w] != 0) qualifying.push_back(c);
                }
                std::uint64_t count = 0;
                if (qualifying.size() == hi - lo + 1) {
                    count = lo < hi ? lo + draw(bitgen, hi - lo) : lo;
                } else if (qualifying.size() == 1) {
                    count = qualifying[0];
                } else {
                    count = qualifying[draw(bitgen, qualifying.size() - 1)];
                }
                left -= count * w;
                if (p.number[a] != 0) {
                    append_number(a, count);
                    continue;
                }
                for (std::uint64_t r = 0; r < count; ++r) append(pick(a));
                continue;
            }
            // Options of several widths, drawn once, among those that leave a length the
            // atoms after can fill.
            const auto first = static_cast<std::size_t>(set_offsets[a]);
            const auto last = static_cast<std::size_t>(set_offsets[a + 1]);
            qualifying.clear();
            std::uint64_t sum = 0;
            for (std::size_t o = first; o < last; ++o) {
                if (p.weighted[a] && weights[o] == 0) continue;
                const std::size_t w = option_length(p, o);
                // The width test comes first, because left - w would wrap on unsigned values and
                // index outside the row.
                if (w <= left && next[left - w] != 0) {
                    qualifying.push_back(o);
                    // Part of a total that check_program has limited, so it cannot overflow, and
                    // positive because options of weight 0 were skipped, so sum - 1 does not wrap
                    // either.
                    if (p.weighted[a]) sum += weights[o];
                }
            }
            std::size_t o = 0;
            // Nothing excluded: pick draws over all options as it does without a length. The
            // comparison is with the drawable options, since those of weight 0 were never
            // candidates.
            if (qualifying.size() == p.drawable(a, set_offsets, weights)) {
                o = pick(a);
            } else if (!p.weighted[a]) {
                o = qualifying.size() > 1 ? qualifying[draw(bitgen, qualifying.size() - 1)]
                                          : qualifying[0];
            } else {
                // Walks the qualifying options, taking off each weight that r reaches. With
                // weights 2 and 3, r = 4 becomes 2 after the first and is below 3, so the second
                // is taken. r starts below sum, so j stays in range.
                std::uint64_t r = draw(bitgen, sum - 1);
                std::size_t j = 0;
                while (r >= weights[qualifying[j]]) r -= weights[qualifying[j++]];
                o = qualifying[j];
            }
            left -= option_length(p, o);
            append(o);
        }
        ends.push_back(text.size());
    }
}

namespace {

// Accepts a one-dimensional integer array of T's exact size and sign, in whatever byte order or
// stride, and returns it contiguous and native, copying only if needed. dtype_name serves the
// messages only. T must be an integer type: the expected kind is chosen from signedness alone.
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
    // Reaches the C interface behind a numpy Generator and locks it. bitgen_ is a borrowed pointer
    // into the bit generator, so the generator passed in must outlive this object. Needs the GIL,
    // as does the destructor.
    explicit LockedBitGen(const py::object& generator) {
        const py::object generator_type = py::module_::import("numpy.random").attr("Generator");
        if (!py::isinstance(generator, generator_type)) {
            throw py::value_error(
                "generator must be a numpy.random.Generator, got an object of type " +
                std::string(py::str(py::type::handle_of(generator).attr("__name__"))));
        }
        const py::object bit_generator = generator.attr("bit_generator");
        const auto capsule = bit_generator.attr("capsule").cast<py::capsule>();
        // The capsule holds an untyped pointer, so NumpyBitGen must have the layout of numpy's own
        // struct.
        bitgen_ = capsule.get_pointer<NumpyBitGen>();
        lock_ = bit_generator.attr("lock");
        // Comes last: if a step before throws, no destructor runs and no lock is held. Other
        // threads that draw from the same bit generator through numpy wait on this lock until the
        // release.
        lock_.attr("acquire")();
    }
    // Gives the lock back also when drawing threw. An exception may not leave a destructor, least
    // of all during unwinding, so a failed release is swallowed.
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

// The lambda checks what the kernel cannot see from raw pointers, that is dtypes, dimensions and
// matching sizes, and leaves the values inside the arrays to the kernel, whose
// std::invalid_argument becomes ValueError.
void register_formatted_strings(py::module_& m) {
    m.def(
        "formatted_strings",
        [](const py::object& chars, const py::object& set_offsets, const py::object& min_repeat,
           const py::object& max_repeat, py::ssize_t n, const py::object& generator,
           const py::object& option_offsets, const py::object& weights, std::int64_t length,
           const py::object& number_low, const py::object& number_high) {
            const auto c = vector_of<std::uint32_t>(chars, "chars", "uint32");
            const auto o = vector_of<std::int64_t>(set_offsets, "set_offsets", "int64");
            const auto lo = vector_of<std::int64_t>(min_repeat, "min_repeat", "int64");
            const auto hi = vector_of<std::int64_t>(max_repeat, "max_repeat", "int64");
            // Comes before the casts to size_t, which would turn a negative n into a huge one.
            if (n < 0) throw py::value_error("n must not be negative, got " + std::to_string(n));
            const std::size_t n_atoms = o.size() > 0 ? static_cast<std::size_t>(o.size()) - 1 : 0;
            // The kernel gets these two without their sizes and reads one value per atom, so a
            // shorter array has to be stopped here.
            if (static_cast<std::size_t>(lo.size()) != n_atoms ||
                static_cast<std::size_t>(hi.size()) != n_atoms) {
                throw py::value_error(
                    "min_repeat and max_repeat must hold one value per atom (len(set_offsets) - "
                    "1 = " +
                    std::to_string(n_atoms) + "), got " + std::to_string(lo.size()) + " and " +
                    std::to_string(hi.size()));
            }
            py::array_t<std::int64_t, py::array::c_style> options;
            if (!option_offsets.is_none()) {
                options = vector_of<std::int64_t>(option_offsets, "option_offsets", "int64");
            }
            const std::size_t n_options =
                option_offsets.is_none() ? static_cast<std::size_t>(c.size())
                : options.size() > 0     ? static_cast<std::size_t>(options.size()) - 1
                                         : 0;
            py::array_t<std::uint64_t, py::array::c_style> w;
            if (!weights.is_none()) {
                w = vector_of<std::uint64_t>(weights, "weights", "uint64");
                if (static_cast<std::size_t>(w.size()) != n_options) {
                    throw py::value_error("weights must hold one value per option (" +
                                          std::to_string(n_options) + "), got " +
                                          std::to_string(w.size()));
                }
            }
            // The kernel tells whether bounds were given from number_low alone, so one without the
            // other must not get through.
            if (number_low.is_none() != number_high.is_none()) {
                throw py::value_error(
                    "number_low and number_high must be given together, got one of them");
            }
            py::array_t<std::int64_t, py::array::c_style> nlo;
            py::array_t<std::int64_t, py::array::c_style> nhi;
            if (!number_low.is_none()) {
                nlo = vector_of<std::int64_t>(number_low, "number_low", "int64");
                nhi = vector_of<std::int64_t>(number_high, "number_high", "int64");
                if (static_cast<std::size_t>(nlo.size()) != n_atoms ||
                    static_cast<std::size_t>(nhi.size()) != n_atoms) {
                    throw py::value_error(
                        "number_low and number_high must hold one value per atom (" +
                        std::to_string(n_atoms) + "), got " + std::to_string(nlo.size()) + " and " +
                        std::to_string(nhi.size()));
                }
            }
            std::string text;
            std::vector<std::size_t> ends;
            {
                // The order of these two declarations matters. Destruction runs backwards, so the
                // GIL is taken back before locked releases the lock, which is a Python call;
                // likewise the lock is acquired while the GIL is still held.
                LockedBitGen locked(generator);
                py::gil_scoped_release release;
                formatted_strings(
                    c.data(), static_cast<std::size_t>(c.size()),
                    option_offsets.is_none() ? nullptr : options.data(),
                    option_offsets.is_none() ? 0 : static_cast<std::size_t>(options.size()),
                    o.data(), static_cast<std::size_t>(o.size()), lo.data(), hi.data(),
                    weights.is_none() ? nullptr : w.data(),
                    number_low.is_none() ? nullptr : nlo.data(),
                    number_low.is_none() ? nullptr : nhi.data(), length,
                    static_cast<std::size_t>(n), locked.bitgen(), text, ends);
            }
            PyObject* list = PyList_New(n);
            if (list == nullptr) throw py::error_already_set();
            // Takes ownership of the new list, whose slots are still null, so that a failure in
            // the loop frees the list and the strings made so far.
            py::list result = py::reinterpret_steal<py::list>(list);
            std::size_t begin = 0;
            for (py::ssize_t i = 0; i < n; ++i) {
                const std::size_t end = ends[static_cast<std::size_t>(i)];
                PyObject* s = PyUnicode_DecodeUTF8(text.data() + begin,
                                                   static_cast<py::ssize_t>(end - begin), nullptr);
                if (s == nullptr) throw py::error_already_set();
                // Takes over the reference to s, so s is not released here.
                PyList_SET_ITEM(list, i, s);
                begin = end;
            }
            return result;
        },
        py::arg("chars"), py::arg("set_offsets"), py::arg("min_repeat"), py::arg("max_repeat"),
        py::arg("n"), py::arg("generator"), py::arg("option_offsets") = py::none(),
        py::arg("weights") = py::none(), py::arg("length") = -1, py::arg("number_low") = py::none(),
        py::arg("number_high") = py::none(), R"doc(
n random strings from a compiled pattern: a program of atoms, each a multiset of
options (characters, or longer texts such as words) repeated a range of times.

chars: uint32 array of code points, the options one after the other.
set_offsets: int64 array of the atoms' bounds: atom a holds options set_offsets[a] to
    set_offsets[a + 1] - 1; 0 first, the number of options last, increasing.
min_repeat, max_repeat: int64 arrays, one value per atom: atom a is repeated
    min_repeat[a] to max_repeat[a] times (0 <= min <= max).
n: the number of strings, >= 0.
generator: a numpy.random.Generator; its bit generator gives the random words (its
    lock is held while they are drawn), so its state moves on as it would for other draws.
option_offsets: None (every character of chars is an option of its own) or an int64
    array of the options' bounds: option o is chars[option_offsets[o]] to
    chars[option_offsets[o + 1] - 1]; 0 first, len(chars) last, never decreasing.
weights: None (every atom draws its options uniformly, an option listed twice twice as
    often) or a uint64 array, one weight per option; an atom whose weights are not all
    equal draws option o with weight weights[o] (0: never). An atom's weights sum to
    at least 1 and at most 2^64 - 1.
length: -1 (any) or the number of code points of every string.
number_low, number_high: None (no numbers) or int64 arrays, one value per atom, given
    together: an atom whose two values are not both -1 is a whole number within
    [number_low[a], number_high[a]] (0 <= low <= high <= 10^18 - 1); it holds ten options
    of one code point each, the digits 0 to 9, draws uniformly, repeats 1 to 18 times,
    and every count of its range holds a number within the bounds.

Per string, per atom in order: the number of repeats is drawn uniformly from
[min, max] when min < max, then per repeat an option: uniformly when the atom holds
k > 1 and draws uniformly (at draw(k - 1)), by weight otherwise (the first option
whose running sum of weights within the atom exceeds draw(total - 1)). With a length,
an atom whose options have one width w draws its count among the counts c that leave
a length the atoms after it can fill: as above when every count qualifies, without a
draw when one does, else the i-th qualifying count at i = draw(m - 1); an atom whose
options have several widths must repeat exactly once and draws as above when every
option qualifies, else among the qualifying ones (uniformly by position, or by weight:
the first whose running sum exceeds draw(sum - 1)). A number atom draws its count so
too, then, instead of its options, a number of that many digits: lo_c + draw(hi_c - lo_c)
with [lo_c, hi_c] = [max(low, 10^(c - 1), or 0 for c = 1), min(high, 10^c - 1)], no draw
when lo_c = hi_c, written as its c digits (options). Each draw of a value in [0, span]
takes 64-bit words x until the low 64 bits of x * (span + 1) are at least 2^64 mod
(span + 1) and gives the high 64 bits (Lemire's unbiased method). Nothing else is
drawn, so the plain form fabrikon.util.native_reference.formatted_strings gives the
same strings from a generator in the same state.

Returns a list of n str. Raises ValueError for arrays of the wrong dtype or shape,
inconsistent offsets, an empty atom, weights that sum to 0 or above 2^64 - 1 in an
atom, a negative or reversed repeat range, a code point UTF-8 cannot hold, a negative
n, a length below -1 or that no string of the program has, an atom of options of
several lengths that does not repeat once when a length is given, number bounds given
alone, of another size or that break a number's rules, or a generator that is not a
numpy Generator.
)doc");
}

}  // namespace fabrikon
