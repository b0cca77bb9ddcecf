// The body of the lockstep kernel: newton_sqrt()'s full iteration for a
// group of arguments at once, one lane each. Included by the unit that
// compiles the kernels per vector level (simd_kernels.cpp).
//
// The arguments the square-root shortcut cannot prove take the whole
// iteration, a chain of a dozen or more dependent divisions. One argument at
// a time, each pass waits for the last; side by side, the lanes' passes
// share the vector divider, and a group costs little more than one argument.
#pragma once

#include "base/compiler_extensions.hpp"
#include "base/single_precision.hpp"
#include "square_root/newton_sqrt_iteration.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

namespace kernel_body {

// The most arguments of one group; a lane of 64 bits each, so that the
// estimates, the quotients and the lane masks fill vectors of one width.
// Sixteen make two vectors even at AVX-512's width: a pass waits on its
// division, and a second chain beside the first fills that wait.
inline constexpr std::size_t lockstep_lanes = 16;

// a where mask is all ones, b where it is zero: a lane's choice on the bits,
// which vectorises where a conditional might not.
inline double choose(std::uint64_t mask, double a, double b)
{
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                                 (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// All ones where e > newton_sqrt_tolerance, zero elsewhere, for e >= 0 and
// not a NaN. e - tolerance is rounded, but its sign is the exact difference's
// (a difference of two finite doubles rounds to zero only when they are
// equal, and no single equals the tolerance): the mask is its sign bit,
// flipped and spread. A comparison's result widened to a 64-bit mask would
// keep SSE2 from vectorising the loop; these shifts and subtractions do not.
inline std::uint64_t exceeds_tolerance(float e)
{
    const double difference = static_cast<double>(e) - newton_sqrt_tolerance;
    return (std::bit_cast<std::uint64_t>(difference) >> 63) - 1u;
}

// roots[l] = newton_sqrt(sums[l]) for l < count <= lockstep_lanes, each sum
// a normal positive finite single. Every lane performs the very operations
// of newton_sqrt()'s passes, in the same order and precision, so each lane's
// bits are those of the iteration alone; a lane whose iteration has stopped
// keeps its last estimate while the others go on, and the group stops when
// every lane has.
// No lane meets a NaN, an infinity or a zero divisor: from a normal finite
// x, r starts at x / 2 > 0 (only below the normals can it round to zero) and
// every t lies between about sqrt(x) and the larger of r and x / r, so it
// stays finite and positive.
// The count is a parameter and not the constant: a loop over a known handful
// of lanes is unrolled into scalar code before the compiler tries to
// vectorise it.
PMEDIAN_ALWAYS_INLINE void full_iterations_in_lockstep(const float* PMEDIAN_RESTRICT sums,
                                                       float* PMEDIAN_RESTRICT roots,
                                                       std::size_t count)
{
    double argument[lockstep_lanes];
    double estimate[lockstep_lanes]; // r, a single held in a double
    std::uint64_t running[lockstep_lanes];
    for (std::size_t l = 0; l < count; ++l) {
        argument[l] = sums[l];
        estimate[l] = to_single(argument[l] / 2.0);
        running[l] = ~std::uint64_t{0};
    }
    std::uint64_t any_running = 1;
    while (any_running != 0) {
        any_running = 0;
        for (std::size_t l = 0; l < count; ++l) {
            const double quotient = argument[l] / estimate[l];
            const double sum = quotient + estimate[l];
            const double t = sum * 0.5; // exact: a halving
            const double y = to_single(t);
            const double change = y - estimate[l];
            const float e = to_single(std::fabs(change / estimate[l]));
            const std::uint64_t goes_on = running[l] & exceeds_tolerance(e);
            estimate[l] = choose(running[l], y, estimate[l]);
            running[l] = goes_on;
            any_running |= goes_on;
        }
    }
    for (std::size_t l = 0; l < count; ++l) {
        roots[l] = to_single(estimate[l]); // exact: a single already
    }
}

} // namespace kernel_body

} // namespace distance_matrix::detail
