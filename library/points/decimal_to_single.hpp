// Decimal to single precision: the value of a real read from the point file.
//
// decimal_to_single takes a decimal number as its sign, a string of decimal
// digits D (leading and trailing zeros allowed, at most max_decimal_digits of
// them) and a power of ten E, and returns the single nearest to D * 10^E:
//   - exact halfway cases go to the neighbour of SMALLER magnitude (not to the
//     even one), over the whole range;
//   - beyond the finite range the result is an infinity of the number's sign,
//     but the point halfway between the largest finite single and 2^128 still
//     gives the largest finite single (a tie, so the smaller magnitude);
//   - below 2^-126 values round the same way to subnormals, to zero or to
//     2^-126; exactly 2^-150 (half the smallest subnormal) gives zero;
//   - zero keeps its sign, and so does every result that rounds to zero.
// Nothing is allocated and nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace distance_matrix::detail {

// Longest digit string either function below accepts; the exact
// comparison's integers are sized for it. The point file reader passes at most 349.
inline constexpr std::size_t max_decimal_digits = 1000;

// The production conversion: a correctly rounded double (one multiplication
// or division for decimals of at most 16 digits and a power of ten within
// 22, the standard library for the rest), then an exact big-integer
// comparison only when that double lies exactly on a rounding boundary of
// the singles.
float decimal_to_single(bool negative, std::string_view digits, std::int32_t exponent10);

// The sign of D * 10^E - m * 2^k, computed exactly: -1, 0 or +1.
// Preconditions: D as above; |E| <= 1100, m > 0, |k| <= 1200.
int compare_decimal_with_binary(std::string_view digits, std::int32_t exponent10, std::uint64_t m,
                                std::int32_t k);

} // namespace distance_matrix::detail
