// The arithmetic of the 16-line text kernel (short_line_group_kernel.hpp),
// one scalar function per step: the vector kernel performs the same
// operations lane by lane, and the tests check each step here over its whole
// range. A short line is N = round_half_up(d * 10^5) < 10^10 written as ten
// digits n9 .. n0 with a point after the fifth; the kernel cuts N into
// three groups that fit 32-bit lanes:
//   group 0 = n9 n8 n7 n6 = N / 10^6            (below 10^4)
//   group 1 = n5 n4 n3 n2 = (N / 100) mod 10^4  (below 10^4)
//   group 2 = n1 n0       = N mod 100           (below 100)
#pragma once

#include <cmath>
#include <cstdint>

namespace short_line_digits {

// Step 1: N in double precision. d = m * 2^-k with m < 2^24 and k <= 43 in
// the short range, so d * 10^5 = m * 10^5 * 2^-k has at most 41 significant
// bits (m * 10^5 < 2^41) and is exact in a double. Adding 0.5 is exact too:
// when k <= 41 the sum spans the bits from 2^-k to at most 2^(42-k) or 2^1
// (at most 43 bits); when k > 41 the product is below 2^-1 and the sum spans
// 2^-k to 2^-1 (k <= 43 bits). The floor of the exact sum is round_half_up.
inline double scaled_text_value(float d)
{
    const double product = static_cast<double>(d) * 1e5;
    return std::floor(product + 0.5);
}

// Step 2: N = 10^5 H + L, in double precision. N + 0.5 is exact (N < 2^34),
// and its quotient by 10^5 lies at least 0.5 / 10^5 = 5e-6 from every
// integer, while the product by the double nearest 10^-5 and its rounding
// miss the quotient by under two units in the last place of a value below
// 10^5, about 3e-11: the floor is N / 10^5 exactly. L = N - 10^5 H is exact,
// every term an integer below 2^34.
inline double integer_part_of_scaled(double scaled)
{
    const double quotient = (scaled + 0.5) * 1e-5;
    return std::floor(quotient);
}

// Step 3: the groups from H and L (both below 10^5) by 32-bit integer
// arithmetic. Each division by a constant is a multiply and a shift,
// magic = ceil(2^shift / divisor), exact while x * (magic - 2^shift /
// divisor) < 2^shift / divisor, and chosen so that the product stays below
// 2^32 over the whole range (the tests check every value). A division of
// v < 10^5 by 10 or 100 first drops the factor 2 or 4 by a shift, the floor
// of a floor being the floor of the whole quotient:
//   v < 10^5:  v / 10  = ((v >> 1) * 52429) >> 18    (products below 2^32)
//   v < 10^5:  v / 100 = ((v >> 2) * 167773) >> 22   (products below 2^32)
//   g < 10^4:  g / 100 = (g * 5243) >> 19            (products below 2^26)
//   x < 100:   x / 10  = (x * 103) >> 10             (products below 2^14)
constexpr std::uint32_t divide_below_100000_by_10(std::uint32_t v)
{
    return ((v >> 1) * 52429u) >> 18;
}

constexpr std::uint32_t divide_below_100000_by_100(std::uint32_t v)
{
    return ((v >> 2) * 167773u) >> 22;
}

constexpr std::uint32_t divide_below_10000_by_100(std::uint32_t g)
{
    return (g * 5243u) >> 19;
}

constexpr std::uint32_t divide_below_100_by_10(std::uint32_t x)
{
    return (x * 103u) >> 10;
}

struct digit_groups {
    std::uint32_t leading;  // n9 n8 n7 n6
    std::uint32_t middle;   // n5 n4 n3 n2
    std::uint32_t trailing; // n1 n0
};

// n5 = H mod 10 leads group 1, before the three leading digits of L.
constexpr digit_groups groups_of(std::uint32_t integer_part, std::uint32_t fraction)
{
    const std::uint32_t leading = divide_below_100000_by_10(integer_part);
    const std::uint32_t units = integer_part - leading * 10u;
    const std::uint32_t fraction_hundreds = divide_below_100000_by_100(fraction);
    return {leading, units * 1000u + fraction_hundreds, fraction - fraction_hundreds * 100u};
}

// Step 4: digit values as bytes, the most significant first (little endian).
// A pair x < 100 in a 16-bit half becomes the bytes x / 10, x mod 10:
//   (x << 8) + (x / 10) * (1 - 10 * 2^8)  modulo 2^16,
// the digits being below 10 no byte borrows; 0xF601 = 1 - 2560 mod 2^16.
constexpr std::uint32_t pair_digit_bytes(std::uint32_t x)
{
    const std::uint32_t tens = divide_below_100_by_10(x);
    return ((x << 8) + tens * 0xF601u) & 0xFFFFu;
}

// A group g < 10^4 first becomes the pairs g / 100 (low half) and g mod 100
// (high half): (g << 16) + (g / 100) * (1 - 100 * 2^16) modulo 2^32, the
// multiplier being 0xFF9C0001; then each half becomes its two digits.
constexpr std::uint32_t pairs_of_group(std::uint32_t g)
{
    return (g << 16) + divide_below_10000_by_100(g) * 0xFF9C0001u;
}

constexpr std::uint32_t group_digit_bytes(std::uint32_t g)
{
    const std::uint32_t pairs = pairs_of_group(g);
    return pair_digit_bytes(pairs & 0xFFFFu) | pair_digit_bytes(pairs >> 16) << 16;
}

// Step 5: leading zeros of the integer part become blanks. Byte b of the
// leading group is a leading zero when it and every byte before it are zero;
// multiplying the digit bytes by 0x01010101 puts the sum of bytes 0 .. b in
// byte b (at most 4 * 9, no carry), which is zero exactly then. The units
// digit n5 is never blank ("    0.50000").
constexpr std::uint32_t leading_digit_sums(std::uint32_t digit_bytes)
{
    return digit_bytes * 0x01010101u;
}

} // namespace short_line_digits
