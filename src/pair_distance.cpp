#include "pair_distance.hpp"

#include "newton_sqrt.hpp"

#include <limits>

namespace {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the distances assume IEEE single and double precision");

// The one rounding to single before the square root: nearest, ties to even
// (the environment set at start-up), gradual underflow, +inf beyond the range.
float to_single(double value)
{
    return static_cast<float>(value);
}

} // namespace

float squared_distance(float xi, float yi, float xj, float yj)
{
    const double dx = static_cast<double>(xi) - static_cast<double>(xj);
    const double dy = static_cast<double>(yi) - static_cast<double>(yj);
    const double square_x = dx * dx;
    const double square_y = dy * dy;
    const double sum = square_x + square_y;
    return to_single(sum);
}

float pair_distance(float xi, float yi, float xj, float yj)
{
    return newton_sqrt(squared_distance(xi, yi, xj, yj));
}
