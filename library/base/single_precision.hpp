// The IEEE single-precision format as the distances use it: the one rounding
// from double to single, and the names of the bit fields.
//
// A finite single with bits s eeeeeeee fffffffffffffffffffffff (sign, 8-bit
// biased exponent E, 23-bit fraction F) is, for 0 < E < 255, (2^23 + F) *
// 2^(E - 150), and for E = 0 (zero and the subnormals) F * 2^(1 - 150).
// E = 255 holds the infinities (F = 0) and the NaNs (F != 0).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace distance_matrix::detail {

inline constexpr std::uint32_t single_sign_mask = 0x80000000u;
inline constexpr std::uint32_t single_exponent_mask = 0x7F800000u;
inline constexpr std::uint32_t single_fraction_mask = 0x007FFFFFu;
inline constexpr int single_fraction_bits = 23;
// The significand's implicit leading bit of a normal single, 2^23.
inline constexpr std::uint32_t single_hidden_bit = 0x00800000u;
inline constexpr std::uint32_t single_biased_exponent_max = 0xFFu; // infinities and NaNs
inline constexpr int single_exponent_bias = 127;
// Scale of the 24-bit integer significand: value = m * 2^(E - 150).
inline constexpr int single_exponent_offset = single_exponent_bias + single_fraction_bits;

// The format the distances and their proofs assume, checked where the
// compiler can check it.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "IEEE single and double precision");
static_assert(std::numeric_limits<float>::digits == single_fraction_bits + 1);
static_assert(std::numeric_limits<double>::digits == 53);
static_assert(single_exponent_offset == 150);
static_assert((single_sign_mask | single_exponent_mask | single_fraction_mask) == 0xFFFFFFFFu &&
              (single_sign_mask & single_exponent_mask) == 0 &&
              (single_exponent_mask & single_fraction_mask) == 0);
// 1.0 is the biased exponent 127 with a zero fraction.
static_assert(std::bit_cast<std::uint32_t>(1.0f) >> single_fraction_bits == single_exponent_bias &&
              (std::bit_cast<std::uint32_t>(1.0f) & single_fraction_mask) == 0);
static_assert(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::min()) == single_hidden_bit);
static_assert(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::denorm_min()) == 1u);
static_assert(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity()) ==
              single_exponent_mask);
static_assert(single_exponent_mask >> single_fraction_bits == single_biased_exponent_max);

// The rounding of a double to single, wherever the distances round: nearest
// with ties to even (the environment the program sets and every thread
// inherits), gradual underflow to the subnormals and zero, +inf or -inf
// beyond the range, a NaN stays a NaN. Exact where the double is a single.
constexpr float to_single(double value)
{
    return static_cast<float>(value);
}

// The largest single not above value, for a value from zero up: a single s
// satisfies s <= value exactly when s <= largest_single_at_most(value), so
// a comparison of singles with a double bound can be made in single. The
// rounding to nearest gives one of value's two neighbours among the singles
// (value itself when it is one); when it gave the upper one, that is
// positive (it lies above value >= 0), possibly +inf, and the single just
// below it has the pattern one lower: non-negative singles are ordered like
// their bit patterns, and the pattern below +inf's is the largest finite
// single's. A NaN stays a NaN.
constexpr float largest_single_at_most(double value)
{
    const float rounded = to_single(value);
    if (static_cast<double>(rounded) > value) {
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(rounded) - 1u);
    }
    return rounded;
}

// The corners: a double between two singles, a single, zero, the smallest
// subnormal and a double just below it, beyond the finite range, infinity.
static_assert(largest_single_at_most(0.1) < 0.1f && largest_single_at_most(0.5) == 0.5f &&
              largest_single_at_most(0.0) == 0.0f &&
              largest_single_at_most(0x1p-149) == 0x1p-149f &&
              largest_single_at_most(1e-45) == 0.0f &&
              largest_single_at_most(1e39) == std::numeric_limits<float>::max() &&
              largest_single_at_most(std::numeric_limits<double>::infinity()) ==
                  std::numeric_limits<float>::infinity());

} // namespace distance_matrix::detail
