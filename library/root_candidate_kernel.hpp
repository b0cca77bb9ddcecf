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
// The shortcut takes any candidate single c (below: from an iteration for
// 1 / sqrt(x) in double, without any square-root instruction) and the two
// midpoints lo, hi between c and its neighbours, which are exactly the ends of
// the interval of reals that round to c. The midpoints have at most 26
// significant bits, so lo * lo and hi * hi are exact in double. The tests are
//     x > fl(lo^2 (1 + 2^-48))  and  x < fl(hi^2 (1 - 2^-33)),
// each product rounded once, by at most 2^-53 relative. The first gives
//     s > lo sqrt((1 + 2^-48)(1 - 2^-53)) > lo (1 + 2^-49 - 2^-53),
// so t > s (1 - 2^-51) > lo; the second gives
//     s < hi sqrt((1 - 2^-33)(1 + 2^-53)) < hi (1 - 2^-34 + 2^-53),
// so t < hi (1 - 5.82e-11 + 5.1e-11 + 2^-53) < hi. Then t lies strictly
// inside (lo, hi) and rounds to c: c is newton_sqrt(x). The margins are
// uneven because the step errs almost only upwards. Any argument that fails
// a test, lies outside the range, or is zero, infinite or not a number,
// takes the full iteration. For sums of realistic distances about one
// argument in 1400 does.

namespace kernel_body {

// An estimate of 1 / sqrt(x) to a few units of 2^-53: a first guess from the
// exponent and significand bits (relative error below 3.5 %), then four
// Newton steps y (1.5 - x/2 y^2), each squaring the relative error
// (3.5e-2, 1.8e-3, 5e-6, 4e-11, then rounding level). Its accuracy only
// decides how often the full iteration is needed, never a result.
inline double reciprocal_root_estimate(double x)
{
    constexpr std::uint64_t magic = 0x5FE6EB50C7B537A9u;
    auto y = std::bit_cast<double>(magic - (std::bit_cast<std::uint64_t>(x) >> 1));
    const double half_x = 0.5 * x;
    for (int step = 0; step < 4; ++step) {
        y = y * (1.5 - half_x * y * y);
    }
    return y;
}

// The candidate root and whether the argument above proves it to be
// newton_sqrt(x). Branch-free, so that the loop below vectorises.
PMEDIAN_ALWAYS_INLINE bool proven_root(float x, float& root)
{
    const double argument = x;
    const float candidate = to_single(argument * reciprocal_root_estimate(argument));
    const auto candidate_bits = std::bit_cast<std::uint32_t>(candidate);
    // Neighbours by one unit of the bit pattern; for positive normal singles
    // these are the adjacent values. Elsewhere the range test rejects the lane.
    const double below = std::bit_cast<float>(candidate_bits - 1u);
    const double above = std::bit_cast<float>(candidate_bits + 1u);
    const double lower_midpoint = (static_cast<double>(candidate) + below) * 0.5;
    const double upper_midpoint = (static_cast<double>(candidate) + above) * 0.5;
    root = candidate;
    // Bitwise & rather than && keeps the loop free of branches.
    const auto in_range =
        static_cast<unsigned>(x >= 0x1p-126f) & static_cast<unsigned>(x <= 0x1p126f);
    const auto above_lower =
        static_cast<unsigned>(argument > lower_midpoint * lower_midpoint * (1.0 + 0x1p-48));
    const auto below_upper =
        static_cast<unsigned>(argument < upper_midpoint * upper_midpoint * (1.0 - 0x1p-33));
    return (in_range & above_lower & below_upper) != 0;
}

// The kernel: roots[k] the candidate of sums[k], unproven[k] = 1 where the
// proof fails.
PMEDIAN_ALWAYS_INLINE void root_candidates_of_run(const float* sums, float* roots,
                                                  std::uint8_t* unproven, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        float root = 0.0f;
        unproven[k] = static_cast<std::uint8_t>(!proven_root(sums[k], root));
        roots[k] = root;
    }
}

} // namespace kernel_body

} // namespace distance_matrix::detail
