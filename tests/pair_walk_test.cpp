// Row order and the batched step that every distance goes through: pair
// numbers and positions agree with the nested loops over i < j, a walk visits
// each pair once in order whatever its run length, and a batch gives the
// one-pair routines' bits on every vector level.
#include "pairs/pair_distance.hpp"
#include "pairs/pair_walk.hpp"
#include "square_root/newton_sqrt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using namespace distance_matrix::detail;

namespace {

using pair_list = std::vector<std::pair<std::size_t, std::size_t>>;

pair_list pairs_by_nested_loops(std::size_t n)
{
    pair_list pairs;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            pairs.emplace_back(i, j);
        }
    }
    return pairs;
}

TEST(PairWalk, NumbersAndPositionsFollowTheNestedLoops)
{
    for (const std::size_t n : {2u, 3u, 4u, 9u, 40u}) {
        const pair_list expected = pairs_by_nested_loops(n);
        ASSERT_EQ(pairs_of(n), expected.size());
        for (std::uint64_t index = 0; index < expected.size(); ++index) {
            const pair_position at = pair_at(n, index);
            ASSERT_EQ(std::make_pair(at.i, at.j), expected[index])
                << n << " points, pair " << index;
            EXPECT_EQ(row_start(n, at.i) + (at.j - at.i - 1), index);
            pair_position skipped;
            skip_pairs(skipped, index, n);
            EXPECT_EQ(std::make_pair(skipped.i, skipped.j), expected[index]);
        }
    }
    // The largest point count: the last pair's number does not wrap.
    constexpr std::uint64_t most = 2147483647;
    const pair_position last = pair_at(most, pairs_of(most) - 1);
    EXPECT_EQ(last.i, most - 2);
    EXPECT_EQ(last.j, most - 1);
}

// The row of a pair number by binary search over the row starts: slow and
// plainly right, the reference for pair_at's estimate from the square root.
std::uint64_t row_by_search(std::uint64_t n, std::uint64_t index)
{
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
    return low;
}

// pair_at against the search, at the first and last number of rows: the
// first and last rows of large matrices (the last, where the root's argument
// is smallest, are where a floating estimate errs most) and a seeded sample
// of the others, for point counts up to the largest.
TEST(PairWalk, RowOfANumberIsTheSearchsAtEveryRowEnd)
{
    std::mt19937_64 generator(2031);
    std::uint64_t wrong = 0;
    for (const std::uint64_t n :
         {std::uint64_t{2147483647}, std::uint64_t{2147483646}, std::uint64_t{1} << 30,
          std::uint64_t{46341}, std::uint64_t{3037}}) {
        std::vector<std::uint64_t> rows;
        for (std::uint64_t r = 0; r < 20000 && r + 1 < n; ++r) {
            rows.push_back(r);
            rows.push_back(n - 2 - r);
        }
        for (int k = 0; k < 200000; ++k) {
            rows.push_back(generator() % (n - 1));
        }
        for (const std::uint64_t r : rows) {
            const std::uint64_t first = row_start(n, r);
            const std::uint64_t last = row_start(n, r) + (n - r - 2);
            for (const std::uint64_t index : {first, last}) {
                const pair_position at = pair_at(n, index);
                const bool right = at.i == row_by_search(n, index) && at.i == r &&
                                   at.j == at.i + 1 + (index - first);
                if (!right && ++wrong <= 5) {
                    ADD_FAILURE() << n << " points, pair " << index << ": row " << at.i
                                  << " where the search finds " << row_by_search(n, index);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0U);
}

// Every start, count and run length on a small matrix: the runs cover the
// pairs asked for, in order, once each, never crossing a row.
TEST(PairWalk, RunsCoverEveryPairOnceInRowOrder)
{
    constexpr std::size_t n = 7;
    const pair_list all = pairs_by_nested_loops(n);
    for (std::size_t start = 0; start <= all.size(); ++start) {
        for (std::size_t count = 0; start + count <= all.size() + 2; ++count) {
            for (const std::size_t max_run : {1u, 2u, 5u, 1024u}) {
                pair_position position =
                    start < all.size() ? pair_at(n, start) : pair_position{n - 1, n};
                pair_list visited;
                walk_pair_runs(position, count, n, max_run,
                               [&](std::size_t i, std::size_t j, std::size_t run) {
                                   EXPECT_LE(run, max_run);
                                   EXPECT_LE(j + run, n);
                                   for (std::size_t k = 0; k < run; ++k) {
                                       visited.emplace_back(i, j + k);
                                   }
                                   return run;
                               });
                const std::size_t end = std::min(start + count, all.size());
                const pair_list expected(all.begin() + static_cast<std::ptrdiff_t>(start),
                                         all.begin() + static_cast<std::ptrdiff_t>(end));
                ASSERT_EQ(visited, expected) << start << " + " << count << " by " << max_run;
            }
        }
    }
}

// A visitor that takes part of a run stops the walk at the first pair it
// did not take.
TEST(PairWalk, StopsWhereTheVisitorStops)
{
    constexpr std::size_t n = 6;
    const pair_list all = pairs_by_nested_loops(n);
    for (std::size_t stop = 0; stop < all.size(); ++stop) {
        pair_position position;
        std::size_t seen = 0;
        walk_pair_runs(position, all.size(), n, 3, [&](std::size_t, std::size_t, std::size_t run) {
            const std::size_t taken = std::min(run, stop - seen);
            seen += taken;
            return taken;
        });
        EXPECT_EQ(std::make_pair(position.i, position.j), all[stop]) << stop;
    }
}

// The batched step against squared_distance and newton_sqrt pair by pair, on
// every level the processor has, with infinite coordinates that make some
// sums infinite or not a number.
TEST(PairWalk, BatchGivesTheOnePairRoutinesBits)
{
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> xs = {0.0f, 3.0f, inf, 1e19f, 5e-39f, -inf, 2.5f};
    std::vector<float> ys = {0.0f, 4.0f, 1.0f, -1e19f, 1e-45f, 0.0f, 7.0f};
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> coordinate(-1e4f, 1e4f);
    for (int k = 0; k < 3000; ++k) {
        xs.push_back(coordinate(generator));
        ys.push_back(coordinate(generator));
    }
    const float origins[][2] = {{0.0f, 0.0f}, {inf, 0.0f}, {-12.5f, 3.0f}};
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        for (const auto& origin : origins) {
            std::vector<float> sums(xs.size());
            std::vector<float> roots(xs.size());
            const std::size_t first_nan =
                distance_batch(origin[0], origin[1], xs.data(), ys.data(), xs.size(), level,
                               sums.data(), roots.data());
            std::size_t expected_nan = xs.size();
            for (std::size_t k = 0; k < xs.size(); ++k) {
                const float sum = squared_distance(origin[0], origin[1], xs[k], ys[k]);
                if (std::isnan(sum)) {
                    expected_nan = std::min(expected_nan, k);
                    EXPECT_TRUE(std::isnan(roots[k]));
                    continue;
                }
                ASSERT_EQ(std::bit_cast<std::uint32_t>(sums[k]), std::bit_cast<std::uint32_t>(sum));
                ASSERT_EQ(std::bit_cast<std::uint32_t>(roots[k]),
                          std::bit_cast<std::uint32_t>(newton_sqrt(sum)))
                    << simd_level_name(level) << " point " << k;
            }
            EXPECT_EQ(first_nan, expected_nan) << simd_level_name(level);
        }
    }
}

} // namespace
