// The arithmetic of the 16-line text kernel (short_line_group_kernel.hpp),
// one scalar function per step: the vector kernel performs the same
// operations lane by lane, and the tests check each step here over its whole
// range. A short line is N = round_half_up(d * 10^5) < 10^10 written as ten
// digits n9 .. n0 with a point after the fifth. The kernel cuts N into five
// two-digit pairs p4 .. p0 (p4 = n9 n8, ..., p0 = n1 n0), each a byte, and
// turns every pair into its two characters by table look-up.
#pragma once

#include "text/short_line_kernel.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace distance_matrix::detail {

namespace short_line_digits {

// Step 1: N in double precision. d = m * 2^-k with m < 2^24 and k <= 43 in
// the short range, so d * 10^5 = m * 10^5 * 2^-k has at most 41 significant
// bits (m * 10^5 < 2^41) and is exact in a double. Adding 0.5 is exact too:
// when k <= 41 the sum spans the bits from 2^-k to at most 2^(42-k) or 2^1
// (at most 43 bits); when k > 41 the product is below 2^-1 and the sum spans
// 2^-k to 2^-1 (k <= 43 bits). The floor of the exact sum is round_half_up.
inline constexpr double text_scale = kernel_body::decimal_scale; // 10^5, exact
static_assert(text_scale == 1e5);

inline double scaled_text_value(float d)
{
    const double product = static_cast<double>(d) * text_scale;
    return std::floor(product + 0.5);
}

// Step 2: floor(x / divisor) for an integer x in double precision, as
// floor((x + 0.5) * (1 / divisor)). x + 0.5 is exact (x < 2^52), and its
// quotient lies at least 0.5 / divisor from every integer, while the product
// by the double nearest 1 / divisor and its rounding miss the quotient by
// under two units in its last place: below 4e-8 for quotients under 10^8
// (x < 10^10, divisor 100), far below 0.005; below 4e-12 for quotients under
// 10^4 (x < 10^8, divisor 10^4), far below 0.00005. The reciprocals are the
// doubles nearest 1 / 100, 1 / 10^4 and 1 / 10^6, none of them exact.
inline constexpr double one_hundredth = 0.01;
inline constexpr double one_ten_thousandth = 1e-4;
inline constexpr double one_millionth = 1e-6;

inline double quotient_by_100(double x)
{
    return std::floor((x + 0.5) * one_hundredth);
}

inline double quotient_by_10000(double x)
{
    return std::floor((x + 0.5) * one_ten_thousandth);
}

// The AVX2 kernel takes the leading group straight from N, so that it need
// not wait for the hundreds: its quotient is below 10^4 (x < 10^10) and the
// product misses it by below 4e-12, far below 0.5 / 10^6.
inline double quotient_by_1000000(double x)
{
    return std::floor((x + 0.5) * one_millionth);
}

// The groups of N, each an integer below 2^16, all products and differences
// exact in double precision:
//   hundreds = N / 100             (below 10^8)
//   leading  = hundreds / 10^4     = p4 p3 = n9 .. n6, below 10^4
//   middle   = hundreds mod 10^4   = p2 p1 = n5 .. n2, below 10^4
//   trailing = N mod 100           = p0    = n1 n0
// The kernel packs leading and middle into one 32-bit lane as
// leading + 2^16 * middle.
struct digit_groups {
    std::uint32_t leading;
    std::uint32_t middle;
    std::uint32_t trailing;
};

inline digit_groups groups_of(double scaled)
{
    const double hundreds = quotient_by_100(scaled);
    const double leading = quotient_by_10000(hundreds);
    const double middle = hundreds - leading * 1e4;
    const double trailing = scaled - hundreds * 100.0;
    return {static_cast<std::uint32_t>(leading), static_cast<std::uint32_t>(middle),
            static_cast<std::uint32_t>(trailing)};
}

// Step 3: a group g < 10^4 in a 16-bit lane becomes its two pairs as bytes,
// g / 100 in the low byte and g mod 100 in the high one:
//   (g << 8) + (g / 100) * (1 - 100 * 2^8)  modulo 2^16,
// 0x9C01 being 1 - 25600 modulo 2^16. The division is the high half of a
// 16 by 16 bit product, then a shift (kernel_body::divide_below_10000_by_100):
// g / 100 = ((g * 5243) >> 16) >> 3, 5243 = ceil(2^19 / 100), exact while
// g * (5243 - 2^19 / 100) < 2^19 / 100, that is g < 43690.
inline constexpr std::uint32_t pair_bytes_multiplier = 0x9C01u;
static_assert(pair_bytes_multiplier == ((1u - 100u * 256u) & 0xFFFFu));

constexpr std::uint32_t pair_bytes_of_group(std::uint32_t g)
{
    return ((g << 8) + kernel_body::divide_below_10000_by_100(g) * pair_bytes_multiplier) & 0xFFFFu;
}

// Step 4: leading zeros of the integer part become blanks. A pair p < 10 of
// the integer part whose digits may be blank is marked by adding 100: the
// tables below give a blank for its tens digit and for a zero units digit.
// p4 is marked when leading < 1000 (p4 < 10), p3 when leading < 10 (p4 = 0
// and p3 < 10). n5, the units digit, is never blank ("    0.50000").
constexpr std::uint32_t blank_mark = 100;

// Step 5: the characters of a pair byte, by its value: the tens digit from
// one table, the units digit from the other; 100 + k is a marked pair k.
// The point, CR and LF have entries of their own, so that one table look-up
// gives every byte of a line.
constexpr std::uint8_t point_entry = 110;
constexpr std::uint8_t carriage_return_entry = 111;
constexpr std::uint8_t line_feed_entry = 112;

using character_table = std::array<std::uint8_t, 128>;

constexpr character_table character_table_of(bool tens_digit)
{
    character_table table{};
    for (std::uint32_t p = 0; p < 100; ++p) {
        table[p] = static_cast<std::uint8_t>('0' + (tens_digit ? p / 10 : p % 10));
    }
    for (std::uint32_t k = 0; k < 10; ++k) {
        const bool blank = tens_digit || k == 0;
        table[blank_mark + k] = static_cast<std::uint8_t>(blank ? ' ' : '0' + k);
    }
    table[point_entry] = '.';
    table[carriage_return_entry] = '\r';
    table[line_feed_entry] = '\n';
    return table;
}

constexpr character_table tens_characters = character_table_of(true);
constexpr character_table units_characters = character_table_of(false);

// The AVX2 and SSE2 kernels (short_line_avx2_group_kernel.hpp,
// short_line_sse2_group_kernel.hpp) have no byte permute wide enough for the
// tables above: they share steps 1 to 3 and then turn the pairs into digits
// by arithmetic.
//
// Step 3a: the middle group needs only its low 16 bits (it is below 10^4),
// so hundreds - 10^4 * leading may be taken modulo 2^16, in 16-bit lanes.
constexpr std::uint32_t middle_of(std::uint32_t hundreds, std::uint32_t leading)
{
    return (hundreds - leading * 10000u) & 0xFFFFu;
}

// Step 3b: the trailing pair, N - 100 * hundreds < 100, in 16-bit lanes from
// the low words of N and of the hundreds (both modulo 2^16).
constexpr std::uint32_t trailing_of(std::uint32_t scaled_low_word, std::uint32_t hundreds)
{
    return (scaled_low_word - hundreds * 100u) & 0xFFFFu;
}

// Step 6: a pair p < 100 in a 16-bit lane becomes its two digits as bytes,
// the tens t in the low byte and the units u in the high one, by two
// multiplications by constants: with 6554 = ceil(2^16 / 10),
//   p * 6554 = 65540 t + 6554 u = 2^16 t + (4 t + 6554 u),
// and 4 t + 6554 u < 2^16, so the high half of the product is t and its low
// half is 4 t + 6554 u; that low half times 10 is 2^16 u + (40 t + 4 u) with
// 40 t + 4 u < 2^16, so its high half is u.
inline constexpr std::uint32_t tenth_multiplier = 6554;

constexpr std::uint32_t digit_bytes_of_pair(std::uint32_t p)
{
    const std::uint32_t product = p * tenth_multiplier;
    const std::uint32_t tens = product >> 16;
    const std::uint32_t units = ((product & 0xFFFFu) * 10u) >> 16;
    return tens | units << 8;
}

// The AVX2 and SSE2 kernels convert the integers of steps 1 and 2 by adding
// 1.5 * 2^52. Every double of [2^52, 2^53) is an integer, so a sum that
// lands there is rounded to an integer; an integer x < 2^51 plus 1.5 * 2^52
// is exact, a double whose low 51 bits are x, so its low 32 bits are x mod
// 2^32 (N mod 2^32, the hundreds and the leading group). One addition and
// a shuffle of 32-bit halves replace a conversion.
inline constexpr double integer_bias = 0x1.8p52;

inline std::uint32_t low_word_of_biased(double integer)
{
    return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(integer + integer_bias));
}

// Steps 1 and 2 in the SSE2 kernel, which has no rounding instruction: the
// addition of 1.5 * 2^52 rounds to the nearest integer instead.
//   - Step 1: N + 1.5 * 2^52 as p + 1.5 * 2^52 rounded, where p is d times
//     C = 10^5 + 2^-36 rounded: C is the double just above 10^5, whose last
//     place is 2^-36. Let y = d * 10^5 exactly, d = m * 2^-k with m < 2^24
//     and 7 <= k <= 43 in the short range: y = m * 3125 * 2^(5-k) is a
//     multiple of 2^(5-k) below 2^(41-k), and N = floor(y + 0.5). The sum
//     p + 1.5 * 2^52 lies in [2^52, 2^53), where the doubles are the
//     integers, so it rounds p to the nearest integer, ties to even. And
//     d C = y (1 + r) with r = 2^-36 / 10^5 = 2^-52.61: with u = 2^(e-52)
//     the last place of y in [2^e, 2^(e+1)), y r lies between 0.655 u and
//     1.31 u, and p misses d C by at most half its own last place, at most
//     u. So y < p < y + 2.5 u, and u <= 2^(-12-k) (y < 2^(41-k)).
//     - Where y is not a half-integer, it lies at least 2^(5-k) from every
//       half-integer, far more than 2.5 u: p lies on the same side of each
//       and is not one itself, so p rounds as y does, to N.
//     - Where y = n + 1/2, a tie that N takes upwards, d C lies more than
//       u / 2 above y, so p > y, and p < y + 2.5 u < n + 1 (u is at most
//       2^-19, as y < 2^34). p lies strictly between n + 1/2 and n + 1 and
//       rounds to n + 1 = N.
//     One multiplication and one addition replace the floor, which the
//     nearest rounding of y + 0.5 otherwise needs a comparison to correct.
//     The tests check every short distance.
//   - Step 2: floor(N / D) for D = 100 or 10^6. w = (N + 0.5 - D / 2) * (1 /
//     D) is z - 0.5 for z = (N + 0.5) / D, the number of step 2, whose
//     fraction lies in [0.5 / D, 1 - 0.5 / D]: w lies within 0.5 - 0.5 / D
//     of q = floor(z). N + 0.5 - D / 2 is exact (a multiple of 0.5 below
//     2^35), and the product by the double nearest 1 / D misses w by under
//     two units in its last place, below 3e-8 (|w| < 10^8), far below 0.5 /
//     D. The sum w + 1.5 * 2^52, exact before its rounding, thus rounds to
//     q + 1.5 * 2^52 (w > -0.5 keeps it in [2^52, 2^53)).
inline constexpr double scale_above_100000 = 0x1.86a0000000001p16; // 10^5 + 2^-36
static_assert(scale_above_100000 - text_scale == 0x1p-36);

// D / 2 - 0.5, which step 2 subtracts from N before the product by 1 / D.
inline constexpr double hundreds_centring = 0.5 * 100.0 - 0.5;    // 49.5
inline constexpr double leading_centring = 0.5 * 1000000.0 - 0.5; // 499999.5

inline double biased_scaled_value(float d)
{
    return static_cast<double>(d) * scale_above_100000 + integer_bias;
}

inline std::uint32_t biased_quotient_low_word(double scaled, double centring, double reciprocal)
{
    const double centred = scaled - centring;
    return static_cast<std::uint32_t>(
        std::bit_cast<std::uint64_t>(centred * reciprocal + integer_bias));
}

inline std::uint32_t hundreds_by_bias(double scaled)
{
    return biased_quotient_low_word(scaled, hundreds_centring, one_hundredth);
}

inline std::uint32_t leading_by_bias(double scaled)
{
    return biased_quotient_low_word(scaled, leading_centring, one_millionth);
}

// Step 3c (SSE2, which has no byte shuffle): the four words of a line from
// the digits of n9 n8 n7 n6 (as characters with blanks, integer_text), of n5
// n4 n3 n2 and of n1 n0 (digit values, middle and last): n5 '.' n4 n3 and n2
// n1 n0 CR, then LF, by shifts and masks within each word.
constexpr std::uint32_t point_word_of(std::uint32_t middle_digits)
{
    return ((middle_digits & 0xFFu) | ((middle_digits << 8) & 0xFFFF0000u)) + 0x30302E30u;
}

constexpr std::uint32_t carriage_word_of(std::uint32_t middle_digits, std::uint32_t last_digits)
{
    return ((middle_digits >> 24) | (last_digits << 8)) + 0x0D303030u;
}

// Step 7: the blanks of the integer part. Its first four digits n9 n8 n7 n6
// are the bytes of a word x, n9 the lowest; the blanks are the zero bytes
// below the lowest nonzero one. (x & -x) - 1 sets every bit below the
// lowest set bit: all of each such zero byte, bit 7 included, and of the
// byte holding that bit (a digit 1 .. 9, so bit 0 .. 3) at most bits 0 .. 2.
// Bit 7 of a byte is thus set exactly where it is a blank; shifted to bit 4
// it is the 0x10 that turns '0' (0x30) into ' ' (0x20). x = 0 (an integer
// part below 10) blanks all four; n5 is not in x and is never blank.
constexpr std::uint32_t blank_bits_of(std::uint32_t integer_digits)
{
    const std::uint32_t below_lowest_digit = (integer_digits & (0u - integer_digits)) - 1u;
    return (below_lowest_digit & 0x80808080u) >> 3;
}

} // namespace short_line_digits

} // namespace distance_matrix::detail
