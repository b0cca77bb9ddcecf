// The body of the square-root kernel: a candidate root for each argument and
// whether it is proven to be newton_sqrt()'s result. Included by the unit
// that compiles the kernels per vector level (simd_kernels.cpp), and by the
// batch's unit for its single-argument entry.
#pragma once

#include "compiler_extensions.hpp"
#include "single_precision.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// Why a shortcut gives newton_sqrt()'s bits
// -------------------------------------------
// Let s = sqrt(x) exactly, for a single x in [2^-126, 2^126]. The iteration
// stops after the pass whose change e = |y - r| / r is at most the tolerance
// (e is then at most 9.99999974737875e-6 as a single). The pass started from
// r, produced t = fl(fl(x / r) + r) / 2 and returned y = t rounded to single,
// |t - y| <= 2^-24 t. Hence |t - r| <= (1.0000001e-5 + 6e-8) r, and since
// t - r is (x / r - r) / 2 up to 2^-52 t, |x / r^2 - 1| <= 2.013e-5, that is
// |r / s - 1| <= rho = 1.007e-5. Newton's step from r, in exact arithmetic,
// lands at s + (r - s)^2 / (2r) (never below s), at most
// rho^2 / (2 (1 - rho)) < 5.08e-11 above s; the two double roundings move it
// by at most 1.5 * 2^-52 either way. So
//     s (1 - 2^-51) < t < s (1 + 5.1e-11),
// whichever pass is the last one. The result is t rounded to single.
//
// The shortcut estimates s by a double q with |q / s - 1| <= eps = 2^-42
// (below: from an estimate of 1 / sqrt(x) in single precision and one
// Newton step in double, without any square-root instruction) and takes c =
// q rounded to single. Let q lie in [2^k, 2^(k+1)) and count in units u =
// 2^(k-52) of q's last place; the low 29 bits of q's significand, f, give
// q's place between two singles, whose midpoint is at f = 2^28 (a single's
// unit is 2^29 units u). Since s < 2^(k+1) / (1 - eps), a relative distance
// r from s is at most r 2^53 / (1 - eps) units. So
//     t - q < (5.1e-11 + eps) 2^53 / (1 - eps) < 461412 units,
//     q - t < (2^-51 + eps) 2^53 / (1 - eps) < 2053 units.
// When f < 2^28 - 461412, t lies below the midpoint above q and far above
// the one below it (2^28 units away); when f > 2^28 + 2053, t lies above the
// midpoint below q and far below the next. Either way t and q round to the
// same single c: c is newton_sqrt(x). The band between is uneven because
// the step errs almost only upwards, and it holds about one place in 1100.
// Any argument whose f lies in the band, that lies outside the range, or is
// zero, infinite or not a number, takes the full iteration. The estimate's
// bound eps is argued at root_estimate() and confirmed by the exhaustive
// test, which compares every single argument's result with the iteration.

namespace kernel_body {

// An estimate of 1 / sqrt(x) in single precision, for x in [2^-126, 2^126]:
// a first guess from the exponent and significand bits (relative error below
// 3.5 %), then three Newton steps y (1.5 - (x/2 y) y), which square the error
// (3.5e-2, 1.8e-3, 5e-6) until the roundings of single precision bound it,
// a few units of 2^-24. Written as (x/2 y) y so that no product leaves the
// range of normal singles. Single lanes are twice as many as double lanes.
inline float reciprocal_root_single(float x)
{
    constexpr std::uint32_t magic = 0x5F375A86u;
    auto y = std::bit_cast<float>(magic - (std::bit_cast<std::uint32_t>(x) >> 1));
    const float half_x = 0.5f * x;
    // Written out: a loop here is not always unrolled, which would keep the
    // caller's loop from vectorising.
    y = y * (1.5f - half_x * y * y);
    y = y * (1.5f - half_x * y * y);
    return y * (1.5f - half_x * y * y);
}

// sqrt(x) to within 2^-42 (relative), from the single estimate y of
// 1 / sqrt(x) with relative error d: s0 = x y = sqrt(x) (1 + d'), d' = d up to
// a rounding, and one Newton step for the root in double,
// s0 + y/2 (x - s0^2), leaves sqrt(x) (1 - d d' - d'^2 / 2) up to three
// roundings of 2^-53 (x - s0^2 is exact: the two are within a factor of
// two). Three single steps give |d| < 2^-22 (2^-22.4 at worst over every
// argument), so the error is below 1.5 * 2^-44 + 2^-51 < 2^-42.
inline double root_estimate(double x, float reciprocal_root)
{
    const double y = reciprocal_root;
    const double first = x * y;
    const double residual = x - first * first;
    return first + (0.5 * y) * residual;
}

// Where q lies between two singles, in units of its last place: the low 29
// bits of its significand; and the band around the midpoint 2^28 in which
// the shortcut proves nothing (see above).
constexpr std::uint32_t place_bits = (std::uint32_t{1} << 29) - 1u;
constexpr std::uint32_t band_start = (std::uint32_t{1} << 28) - 461412u;
constexpr std::uint32_t band_width = 461412u + 2053u;

// Whether t is proven to round as the estimate q does: q's place lies
// outside the band. Computed modulo 2^32, so a place below the band wraps
// to a large value.
inline unsigned outside_band(double estimate)
{
    const auto place =
        static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(estimate)) & place_bits;
    return static_cast<unsigned>(place - band_start > band_width);
}

// The candidate root and whether the argument above proves it to be
// newton_sqrt(x). Branch-free, so that the loop below vectorises.
PMEDIAN_ALWAYS_INLINE bool proven_root(float x, float& root)
{
    const double estimate = root_estimate(x, reciprocal_root_single(x));
    root = to_single(estimate);
    // Bitwise & rather than && keeps the loop free of branches.
    const auto in_range =
        static_cast<unsigned>(x >= 0x1p-126f) & static_cast<unsigned>(x <= 0x1p126f);
    return (in_range & outside_band(estimate)) != 0;
}

// The kernel: roots[k] the candidate of sums[k] where it is proven, a NaN
// where it is not; returns how many are not. The root is chosen rather than
// a flag stored beside it, so every lane stays a 32-bit value and the loop
// vectorises at the width of the singles. The choice is made on the bits:
// a conditional would let the compiler move the rounding to single into a
// branch, where it may no longer be vectorised.
PMEDIAN_ALWAYS_INLINE std::size_t root_candidates_of_run(const float* PMEDIAN_RESTRICT sums,
                                                         float* PMEDIAN_RESTRICT roots,
                                                         std::size_t count)
{
    // Any NaN serves; the caller looks for NaNs alone.
    constexpr std::uint32_t unproven_bits = single_exponent_mask | single_fraction_mask;
    std::uint32_t unproven = 0;
    for (std::size_t k = 0; k < count; ++k) {
        float root = 0.0f;
        const auto proven = static_cast<std::uint32_t>(proven_root(sums[k], root));
        const std::uint32_t keep = 0u - proven; // all ones where proven
        roots[k] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(root) & keep) |
                                        (unproven_bits & ~keep));
        unproven += 1u - proven;
    }
    return unproven;
}

} // namespace kernel_body

} // namespace distance_matrix::detail
