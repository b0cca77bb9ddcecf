// The body of newton_sqrt() (newton_sqrt.hpp): its domain and its iteration,
// written once over what happens after each pass. newton_sqrt.cpp compiles
// it with nothing there; the tests' probes compile it with observers that
// count or record the passes, so they follow the very iteration the library
// runs without the library carrying them.
#pragma once

#include "base/single_precision.hpp"

#include <cmath>
#include <limits>

namespace distance_matrix::detail {

// The iteration's stopping tolerance as a double: the double nearest 10^-5,
// slightly above it. No single equals it, so a single e exceeds it exactly
// when e is at least 1.00000006568734534084796905517578125e-5.
inline constexpr double newton_sqrt_tolerance = 0.00001;

namespace newton_iteration {

inline constexpr float outside_domain_result = std::numeric_limits<float>::quiet_NaN();

// Negative and not-a-number arguments are outside the domain; an unordered
// comparison (NaN) counts as less than zero.
inline bool in_domain(float x)
{
    return x >= 0.0f;
}

// The arithmetic's default not-a-number has its sign bit set, as x86-64
// processors produce it. Where the hardware's default NaN is positive
// (aarch64), the one NaN the iteration returns (for an infinite argument,
// from infinity / infinity) is given the same bits here.
inline float with_default_nan_sign(float y)
{
    return std::isnan(y) ? std::copysign(y, -1.0f) : y;
}

// The iteration for x in the domain; observe(y, e) runs after each pass and
// compiles away where it does nothing.
template <typename PassObserver> float iterate(float x, PassObserver&& observe)
{
    if (x == 0.0f) {
        return 0.0f;
    }
    const double argument = x;
    // x / 2 is exact in double; the rounding to single only matters below
    // 2^-125, where an odd last bit makes it a tie that goes to the even single.
    float r = to_single(argument / 2.0);
    float y = r;
    for (;;) {
        const double estimate = r;
        const double quotient = argument / estimate;
        const double sum = quotient + estimate;
        const double t = sum * 0.5; // exact: a halving
        y = to_single(t);
        const double change = static_cast<double>(y) - estimate;
        const float e = to_single(std::fabs(change / estimate));
        r = y;
        observe(y, e);
        // A NaN e compares false and ends the loop, as does e <= tolerance.
        if (!(static_cast<double>(e) > newton_sqrt_tolerance)) {
            break;
        }
    }
    return with_default_nan_sign(y);
}

} // namespace newton_iteration

} // namespace distance_matrix::detail
