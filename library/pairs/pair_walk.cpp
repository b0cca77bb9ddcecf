#include "pairs/pair_walk.hpp"

#include "pairs/pair_distance.hpp"

#include <cmath>

namespace distance_matrix::detail {

pair_position pair_at(std::uint64_t n, std::uint64_t index)
{
    // The row is the largest i with row_start(i) <= index. Row starts grow
    // with i along x (2n - x - 1) / 2, so the row is the floor of the smaller
    // root of x (2n - x - 1) / 2 = index: x = ((2n - 1) - sqrt(d)) / 2, with
    // d = (2n - 1)^2 - 8 index an integer that 64 bits hold exactly ((2n -
    // 1)^2 < 2^64, and 8 index < (2n - 1)^2 as index < n (n - 1) / 2).
    // 1. The root in double: d's double is within 2^-53 (relative) of d, and
    //    its rounded square root within 2^-52 of sqrt(d) <= 2^32, that is
    //    2^-20; the difference (below 2^33) adds a rounding of at most 2^-21,
    //    so the estimate of x is off by less than 2^-20, and its floor is the
    //    row or a neighbour of it.
    const std::uint64_t span = 2 * n - 1;
    const std::uint64_t d = span * span - 8 * index;
    const double estimate = (static_cast<double>(span) - std::sqrt(static_cast<double>(d))) / 2.0;
    std::uint64_t row = estimate > 0.0 ? static_cast<std::uint64_t>(estimate) : 0;
    row = row < n - 2 ? row : n - 2;
    // 2. Integer steps to the exact row: one at most, by the bound above.
    while (row > 0 && row_start(n, row) > index) {
        --row;
    }
    while (row < n - 2 && row_start(n, row + 1) <= index) {
        ++row;
    }
    return {static_cast<std::size_t>(row),
            static_cast<std::size_t>(row + 1 + (index - row_start(n, row)))};
}

void skip_pairs(pair_position& position, std::uint64_t count, std::size_t n)
{
    while (count != 0 && position.i + 1 < n) {
        const std::size_t left_in_row = n - position.j;
        if (count < left_in_row) {
            position.j += static_cast<std::size_t>(count);
            return;
        }
        count -= left_in_row;
        ++position.i;
        position.j = position.i + 1;
    }
}

std::size_t distance_batch(float xi, float yi, const float* xs, const float* ys, std::size_t count,
                           simd_level level, float* sums, float* roots)
{
    squared_distances(xi, yi, xs, ys, sums, count, level);
    return newton_sqrt_batch(sums, roots, count, level);
}

std::size_t distance_batch(float xi, float yi, const float* xs, const float* ys, std::size_t count,
                           simd_level level, float* sums, float* roots, unproven_roots& later)
{
    squared_distances(xi, yi, xs, ys, sums, count, level);
    return newton_sqrt_batch(sums, roots, count, level, later);
}

} // namespace distance_matrix::detail
