#include "newton_sqrt.hpp"

#include "single_precision.hpp"
#include "testing/newton_sqrt_probes.hpp"

#include <cmath>
#include <limits>

namespace distance_matrix::detail {

namespace {

constexpr float outside_domain_result = std::numeric_limits<float>::quiet_NaN();

// Negative and not-a-number arguments are outside the domain; an unordered
// comparison (NaN) counts as less than zero.
bool in_domain(float x)
{
    return x >= 0.0f;
}

// The arithmetic's default not-a-number has its sign bit set, as x86-64
// processors produce it. Where the hardware's default NaN is positive
// (aarch64), the one NaN the iteration returns (for an infinite argument,
// from infinity / infinity) is given the same bits here.
float with_default_nan_sign(float y)
{
    return std::isnan(y) ? std::copysign(y, -1.0f) : y;
}

// The one iteration body behind every entry point; observe(y, e) runs after
// each pass and compiles away where it does nothing. x is in the domain.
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

} // namespace

float newton_sqrt(float x)
{
    return newton_sqrt_checked(x).root;
}

checked_root newton_sqrt_checked(float x)
{
    if (!in_domain(x)) {
        return {outside_domain_result, false};
    }
    return {iterate(x, [](float, float) {}), true};
}

float newton_sqrt_counting_passes(float x, int& passes)
{
    passes = 0;
    if (!in_domain(x)) {
        return outside_domain_result;
    }
    return iterate(x, [&passes](float, float) { ++passes; });
}

float newton_sqrt_observed(float x, newton_pass_observer observer, void* context)
{
    if (!in_domain(x)) {
        return outside_domain_result;
    }
    return iterate(x, [observer, context](float y, float e) { observer(context, y, e); });
}

} // namespace distance_matrix::detail
