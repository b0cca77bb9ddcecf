#include "pair_walk.hpp"

#include "pair_distance.hpp"

namespace distance_matrix::detail {

pair_position pair_at(std::uint64_t n, std::uint64_t index)
{
    // The row is the largest i with row_start(i) <= index; row starts grow
    // with i, so a binary search over [0, n - 2] finds it exactly, in at most
    // 31 steps of integer arithmetic.
    std::uint64_t low = 0;
    std::uint64_t high = n - 2;
    while (low < high) {
        const std::uint64_t middle = low + (high - low + 1) / 2;
        if (row_start(n, middle) <= index) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return {static_cast<std::size_t>(low),
            static_cast<std::size_t>(low + 1 + (index - row_start(n, low)))};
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
