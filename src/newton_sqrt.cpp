#include "newton_sqrt.hpp"

#include "driver.hpp"

#include <cmath>

namespace {

// The stopping tolerance as a double: the double nearest 10^-5, slightly above
// it. No single equals it, so a single e exceeds it exactly when e is at least
// 1.00000006568734534084796905517578125e-5.
constexpr double tolerance = 0.00001;

// The rounding of an estimate to single precision: nearest, ties to even,
// gradual underflow, overflow to infinity.
float to_single(double value)
{
    return static_cast<float>(value);
}

// One iteration body shared by both entry points; passes counts every pass.
float iterate(float x, int& passes)
{
    // An unordered comparison (NaN) counts as less than zero.
    if (!(x >= 0.0f)) {
        fail("\nSqrt of nonpositive number\n");
    }
    passes = 0;
    if (x == 0.0f) {
        return 0.0f;
    }
    const double argument = x;
    // x / 2 is exact in double; the rounding to single only matters below
    // 2^-125, where an odd last bit makes it a tie that goes to the even single.
    float r = to_single(argument / 2.0);
    float y = r;
    for (;;) {
        ++passes;
        const double estimate = r;
        const double quotient = argument / estimate;
        const double sum = quotient + estimate;
        const double t = sum * 0.5; // exact: a halving
        y = to_single(t);
        const double change = static_cast<double>(y) - estimate;
        const float e = to_single(std::fabs(change / estimate));
        r = y;
        // A NaN e compares false and ends the loop, as does e <= tolerance.
        if (!(static_cast<double>(e) > tolerance)) {
            break;
        }
    }
    return y;
}

} // namespace

float newton_sqrt(float x)
{
    int passes = 0;
    return iterate(x, passes);
}

float newton_sqrt_counting_passes(float x, int& passes)
{
    return iterate(x, passes);
}
