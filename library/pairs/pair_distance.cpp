/*
 * Computes a pair's distance in two steps, a squared distance in double rounded once to single and
 * then its root, with a batched form of the first step.
 */
#include "pairs/pair_distance.hpp"

#include "base/single_precision.hpp"
#include "simd/simd_kernels.hpp"
#include "square_root/newton_sqrt.hpp"

namespace distance_matrix::detail {

float squared_distance(float xi, float yi, float xj, float yj)
{
    const double dx = static_cast<double>(xi) - static_cast<double>(xj);
    const double dy = static_cast<double>(yi) - static_cast<double>(yj);
    // Finite singles cannot overflow here: a dx of 1e20 squares to 1e40, finite in double, and
    // becomes infinite only in to_single.
    const double square_x = dx * dx;
    const double square_y = dy * dy;
    const double sum = square_x + square_y;
    // The one rounding to single before the square root.
    return to_single(sum);
}

float pair_distance(float xi, float yi, float xj, float yj)
{
    return newton_sqrt(squared_distance(xi, yi, xj, yj));
}

void squared_distances(float xi, float yi, const float* xs, const float* ys, float* sums,
                       std::size_t count, simd_level level)
{
    // The kernels repeat squared_distance's arithmetic, so a change to its operations or their
    // order must be made there too.
    simd_kernels_for(level).squared_distances(xi, yi, xs, ys, sums, count);
}

} // namespace distance_matrix::detail
