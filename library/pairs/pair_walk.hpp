// Pairs (i, j), i < j, of n points in the row order of the matrix file:
// (0, 1), (0, 2), ..., (0, n-1), (1, 2), ..., (n-2, n-1). The one place that
// numbers pairs, moves along rows and computes their distances a batch at a
// time; the block writer, the library's calls and the plain writer all walk
// pairs through it.
#pragma once

#include "simd/simd_level.hpp"
#include "square_root/newton_sqrt_batch.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// Pairs whose squares and roots are computed at once: enough to amortise the
// vector kernels' set-up, few enough that a batch's sums and roots stay in
// the first-level cache.
inline constexpr std::size_t pairs_per_batch = 1024;

// A pair (i, j), i < j, in row order.
struct pair_position {
    std::size_t i = 0;
    std::size_t j = 1;
};

// Number of pairs of n points, n (n - 1) / 2; 0 for n < 2.
constexpr std::uint64_t pairs_of(std::uint64_t n)
{
    return n < 2 ? 0 : n * (n - 1) / 2;
}

// Number of the first pair of row i of n points, i (2n - i - 1) / 2, for
// i < n <= 2^31: the product is below 2^31 * 2^32 = 2^63, so it does not wrap.
constexpr std::uint64_t row_start(std::uint64_t n, std::uint64_t i)
{
    return i * (2 * n - i - 1) / 2;
}

// The pair with number index among the pairs of n <= 2^31 points;
// index < pairs_of(n).
pair_position pair_at(std::uint64_t n, std::uint64_t index);

// Moves position count pairs on in row order, never past the last pair of n
// points.
void skip_pairs(pair_position& position, std::uint64_t count, std::size_t n);

// Walks count pairs from position in row order, in runs that stay within one
// row and hold at most max_run pairs (fewer at the end of the matrix). For
// each run, visit(i, j, length) handles the pairs (i, j) .. (i, j + length - 1)
// and returns how many of them it took; position moves on by that many, and
// the walk stops early when a run is not taken whole. position is then the
// first pair not taken.
template <class RunVisitor>
void walk_pair_runs(pair_position& position, std::uint64_t count, std::size_t n,
                    std::size_t max_run, RunVisitor&& visit)
{
    while (count != 0 && position.i + 1 < n) {
        const std::size_t left_in_row = n - position.j;
        std::size_t length = count < left_in_row ? static_cast<std::size_t>(count) : left_in_row;
        length = length < max_run ? length : max_run;
        const std::size_t taken = visit(position.i, position.j, length);
        position.j += taken;
        if (taken < length) {
            return;
        }
        count -= length;
        if (position.j == n) {
            ++position.i;
            position.j = position.i + 1;
        }
    }
}

// The batched step of every distance: for the points (xs[k], ys[k]), k <
// count, against (xi, yi), the squared distances into sums and their
// newton_sqrt roots into roots (a not-a-number sum is copied unchanged);
// returns the index of the first not-a-number sum, count if there is none.
// count <= pairs_per_batch is not required; the level must be supported.
std::size_t distance_batch(float xi, float yi, const float* xs, const float* ys, std::size_t count,
                           simd_level level, float* sums, float* roots);

// The same, except that the roots the shortcut did not prove go to later and
// hold a NaN until later.finish() (see newton_sqrt_batch): for callers whose
// roots stay in place over many batches.
std::size_t distance_batch(float xi, float yi, const float* xs, const float* ys, std::size_t count,
                           simd_level level, float* sums, float* roots, unproven_roots& later);

} // namespace distance_matrix::detail
