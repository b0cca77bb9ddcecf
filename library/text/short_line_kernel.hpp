// The body of the short-line kernel: the 13 bytes of the line of a distance
// in [2^-20, 100000) by integer arithmetic, written so that a loop over many
// distances vectorises. Included by line_text.cpp, which formats single
// lines with it, and by the unit that compiles the kernels per vector level
// (simd_kernels.cpp).
#pragma once

#include "base/compiler_extensions.hpp"
#include "base/single_precision.hpp"
#include "text/number_text.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

namespace kernel_body {

// The range of the integer shortcut starts at 2^-20 (see line_text.cpp
// for why it is exact from there on); texts are N = round_half_up(d * 10^5).
constexpr std::uint32_t lowest_fast_bits = 0x35800000u; // 2^-20
constexpr std::uint32_t decimal_scale = 100000;

// Short lines: distances in [2^-20, 100000)
// ------------------------------------------
// Below 100000 the text has at most five integer digits and fills the 11
// columns exactly: 13 bytes with CR LF. The largest single below 100000 is
// 99999.9921875, whose N = 9999999219 < 10^10, so no carry reaches a sixth
// integer digit. In this range e = -k with 7 <= k <= 43.
constexpr std::uint32_t short_limit_bits = 0x47C35000u; // 100000, excluded

// The bytes of a short line: eleven columns, CR and LF.
constexpr std::size_t short_line_length = distance_field_width + 2;
static_assert(short_line_length == 13);

// Whether the single of these bits has a short line.
inline bool has_short_line(std::uint32_t bits)
{
    return bits - lowest_fast_bits < short_limit_bits - lowest_fast_bits;
}

// Divisions by constants as multiply and shift, each checked over its whole
// range by the tests (magic = ceil(2^shift / divisor)):
//   x < 2^29:  x / 3125  = (x * 351843721) >> 40   (products below 2^58)
//   v < 10^5:  v / 10000 = (v * 107375) >> 30      (products below 2^34)
//   r < 10^4:  r / 100   = (r * 5243) >> 19        (products below 2^26)
//   p < 100:   p / 10    = (p * 103) >> 10         (products below 2^14)
// N < 10^10 < 2^34, so N / 100000 = (N >> 5) / 3125 with N >> 5 < 2^29.
// Written out so that the same code vectorises: no division, no table, and
// no product wider than 32 by 32 bits, which every vector instruction set
// multiplies (Advanced SIMD has no 64-bit lane multiply).
inline std::uint64_t wide_product(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::uint64_t>(a) * b;
}

inline std::uint32_t divide_below_2_29_by_3125(std::uint32_t x)
{
    return static_cast<std::uint32_t>(wide_product(x, 351843721u) >> 40);
}

inline std::uint32_t divide_below_100000_by_10000(std::uint32_t v)
{
    return static_cast<std::uint32_t>(wide_product(v, 107375u) >> 30);
}

// The division by 100: one multiplier and shift for the scalar code and for
// the 16-bit lanes of the VBMI kernel, which take the product's high half
// (a shift by 16) and then shift by the remaining 3.
inline constexpr std::uint32_t hundredth_multiplier = 5243; // ceil(2^19 / 100)
inline constexpr int hundredth_shift = 19;

constexpr std::uint32_t divide_below_10000_by_100(std::uint32_t r)
{
    return (r * hundredth_multiplier) >> hundredth_shift;
}

inline std::uint32_t divide_below_100_by_10(std::uint32_t p)
{
    return (p * 103u) >> 10;
}

// The five decimal digits of v < 10^5 as digit values (not yet ASCII) in the
// lowest five bytes of a word, most significant first.
inline std::uint64_t five_digit_bytes(std::uint32_t v)
{
    const std::uint32_t first = divide_below_100000_by_10000(v);
    const std::uint32_t rest = v - first * 10000;
    const std::uint32_t high_pair = divide_below_10000_by_100(rest);
    const std::uint32_t low_pair = rest - high_pair * 100;
    const std::uint32_t high_tens = divide_below_100_by_10(high_pair);
    const std::uint32_t low_tens = divide_below_100_by_10(low_pair);
    const std::uint32_t low_four =
        first | high_tens << 8 | (high_pair - high_tens * 10) << 16 | low_tens << 24;
    return low_four | static_cast<std::uint64_t>(low_pair - low_tens * 10) << 32;
}

// The 13 bytes of a short line as two little-endian words: bytes 0-7 of the
// line ("ddddd.ff", leading zeros of the integer part turned into blanks) in
// head, bytes 8-12 ("fff" CR LF) in the low five bytes of tail. bits is a
// single in [2^-20, 100000).
PMEDIAN_ALWAYS_INLINE void short_line_words(std::uint32_t bits, std::uint64_t& head,
                                            std::uint64_t& tail)
{
    static_assert(std::endian::native == std::endian::little, "lines are assembled little endian");
    const std::uint32_t m = (bits & single_fraction_mask) | single_hidden_bit;
    const std::uint32_t k =
        static_cast<std::uint32_t>(single_exponent_offset) - (bits >> single_fraction_bits);
    // N = round_half_up(m * 10^5 / 2^k), exact: see scaled_half_up in
    // line_text.cpp. Written as floor((floor(x / 2^(k-1)) + 1) / 2), the
    // same value, so that only the shift amount varies per lane.
    const std::uint64_t scaled = ((wide_product(m, decimal_scale) >> (k - 1)) + 1) >> 1;
    const std::uint32_t integer_part =
        divide_below_2_29_by_3125(static_cast<std::uint32_t>(scaled >> 5));
    // The fraction N - 10^5 * integer_part is below 10^5: computed modulo 2^32.
    const std::uint32_t fraction =
        static_cast<std::uint32_t>(scaled) - integer_part * decimal_scale;
    const std::uint64_t integer_digits = five_digit_bytes(integer_part);
    const std::uint64_t fraction_digits = five_digit_bytes(fraction);
    // '0' in every digit byte, '.' in byte 5; CR LF after the last decimal.
    constexpr std::uint64_t head_characters = 0x30302E3030303030u;
    constexpr std::uint64_t tail_characters = 0x0A0D303030u;
    head = (integer_digits | (fraction_digits & 0xFFFFu) << 48) + head_characters;
    tail = (fraction_digits >> 16) + tail_characters;
    // Each leading '0' of the integer part (at most four) becomes a blank:
    // 0x30 - 0x10 = 0x20. Byte b is a leading zero when the integer part is
    // below 10^(4-b).
    const std::uint32_t blanks = static_cast<std::uint32_t>(integer_part < 10000) * 0x10u +
                                 static_cast<std::uint32_t>(integer_part < 1000) * 0x1000u +
                                 static_cast<std::uint32_t>(integer_part < 100) * 0x100000u +
                                 static_cast<std::uint32_t>(integer_part < 10) * 0x10000000u;
    head -= blanks;
}

// The kernel: the words of the short lines of a run of distances; fits[k]
// says whether distance k is in the short range (where it is not, its words
// are those of 2^-20 and unused). Branch-free, so that it vectorises.
PMEDIAN_ALWAYS_INLINE void short_lines_of_run(const float* PMEDIAN_RESTRICT distances,
                                              std::uint64_t* PMEDIAN_RESTRICT heads,
                                              std::uint64_t* PMEDIAN_RESTRICT tails,
                                              std::uint8_t* PMEDIAN_RESTRICT fits,
                                              std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        const auto bits = std::bit_cast<std::uint32_t>(distances[k]);
        fits[k] = static_cast<std::uint8_t>(has_short_line(bits));
        // Outside the short range the words are unused; clamping (rather than
        // choosing) keeps every lane on the same instructions.
        short_line_words(std::clamp(bits, lowest_fast_bits, short_limit_bits - 1u), heads[k],
                         tails[k]);
    }
}

} // namespace kernel_body

} // namespace distance_matrix::detail
