// The calls for solvers (points from arrays, rows, clients x facilities,
// nearest neighbours, pairs within a radius) against brute force: every
// other point's distance by the defining routines, sorted by distance and
// index, over point sets chosen for their corners.
#include <distance_matrix/distance_matrix.h>
#include <distance_matrix/distance_matrix.hpp>

#include "busy_load.hpp"
#include "neighbours/morton_tree.hpp"
#include "neighbours/radius_kernels.hpp"
#include "pairs/pair_distance.hpp"
#include "real_point_sets.hpp"
#include "simd/simd_kernels.hpp"
#include "simd/simd_level.hpp"
#include "square_root/newton_sqrt.hpp"
#include "square_root/newton_sqrt_batch.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

// The fork test forks while another thread builds an index, allocating:
// the address sanitizer's allocator may then be locked in the child (a
// child hung in its allocator in one run of several), so that build leaves
// the test out, as the thread sanitizer's does.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PMEDIAN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PMEDIAN_ADDRESS_SANITIZER 1
#endif

#if defined(__unix__) && !defined(__SANITIZE_THREAD__) && !defined(PMEDIAN_ADDRESS_SANITIZER)
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#define PMEDIAN_TEST_FORK 1
#else
#define PMEDIAN_TEST_FORK 0
#endif

namespace {

using namespace distance_matrix;
using namespace distance_matrix::detail;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

struct points_case {
    std::string name;
    std::vector<float> x;
    std::vector<float> y;
};

// Test names and messages show the set's name, not its bytes.
void PrintTo(const points_case& points, std::ostream* out)
{
    *out << points.name;
}

float file_distance(float xa, float ya, float xb, float yb)
{
    return newton_sqrt(squared_distance(xa, ya, xb, yb));
}

// Same bits, or both NaN.
bool same_value(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

struct found_pair {
    float distance;
    std::int32_t index;
};

// Every point of targets but skip whose distance from (qx, qy) is not NaN,
// by distance, then index.
std::vector<found_pair> sorted_neighbours(float qx, float qy, const point_set& targets,
                                          std::int32_t skip)
{
    std::vector<found_pair> all;
    for (std::int32_t j = 0; j < targets.n(); ++j) {
        const auto at = static_cast<std::size_t>(j);
        const float d = file_distance(qx, qy, targets.x()[at], targets.y()[at]);
        if (j != skip && !std::isnan(d)) {
            all.push_back({d, j});
        }
    }
    std::sort(all.begin(), all.end(), [](const found_pair& a, const found_pair& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
    });
    return all;
}

points_case random_case(std::string name, int n, float low, float high, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> coordinate(low, high);
    points_case made{std::move(name), {}, {}};
    for (int i = 0; i < n; ++i) {
        made.x.push_back(coordinate(generator));
        made.y.push_back(coordinate(generator));
    }
    return made;
}

std::vector<points_case> point_cases()
{
    std::vector<points_case> cases;
    cases.push_back({"empty", {}, {}});
    cases.push_back({"single", {1.0f}, {2.0f}});
    cases.push_back({"pair", {0.0f, 3.0f}, {0.0f, 4.0f}});
    cases.push_back(random_case("uniform", 400, 0.0f, 1000.0f, 7));
    // Many copies of few places: ties at zero and ties between copies.
    points_case duplicates{"duplicates", {}, {}};
    for (int i = 0; i < 120; ++i) {
        duplicates.x.push_back(static_cast<float>(i % 4));
        duplicates.y.push_back(static_cast<float>(i % 3));
    }
    cases.push_back(duplicates);
    // A grid: each point has many neighbours at exactly equal distances.
    points_case grid{"grid", {}, {}};
    for (int i = 0; i < 15; ++i) {
        for (int j = 0; j < 15; ++j) {
            grid.x.push_back(static_cast<float>(i));
            grid.y.push_back(static_cast<float>(j));
        }
    }
    cases.push_back(grid);
    // Tight clusters far apart, and a few stragglers.
    points_case clusters{"clusters", {}, {}};
    std::mt19937 generator(11);
    std::normal_distribution<float> spread(0.0f, 1e-3f);
    const float centres[][2] = {{0.0f, 0.0f}, {1e4f, 1e4f}, {-5e3f, 2e6f}};
    for (int i = 0; i < 300; ++i) {
        const auto* centre = centres[i % 3];
        clusters.x.push_back(centre[0] + spread(generator));
        clusters.y.push_back(centre[1] + spread(generator));
    }
    clusters.x.push_back(1e7f);
    clusters.y.push_back(-1e7f);
    cases.push_back(clusters);
    // Points so far apart that squared distances overflow (NaN distances)
    // beside ordinary ones, and a lone outlier with no neighbour at all.
    points_case huge = random_case("huge", 60, -10.0f, 10.0f, 3);
    for (float value : {1e30f, -1e30f, 1e19f, 3e19f, 1e30f, 3.4e38f}) {
        huge.x.push_back(value);
        huge.y.push_back(value * 0.5f);
    }
    cases.push_back(huge);
    // Infinite coordinates: the same infinity twice on an axis gives NaN,
    // different ones +inf sums, both never neighbours.
    points_case infinite = random_case("infinities", 50, -5.0f, 5.0f, 5);
    for (float value : {inf, -inf, inf}) {
        infinite.x.push_back(value);
        infinite.y.push_back(1.0f);
    }
    infinite.x.push_back(2.0f);
    infinite.y.push_back(-inf);
    cases.push_back(infinite);
    // Denormals and values near 2^-75, whose squared distance can be 2^-149,
    // the one sum whose distance is +inf.
    points_case tiny{"denormals", {}, {}};
    const float near_root = 1.2f * std::ldexp(1.0f, -75);
    for (float value : {0.0f, 1e-45f, 3e-45f, 1e-40f, 1e-38f, near_root, -near_root,
                        std::ldexp(1.0f, -74), 2.0f * near_root, 1e-30f, 1.0f}) {
        tiny.x.push_back(value);
        tiny.y.push_back(0.0f);
    }
    cases.push_back(tiny);
    // NaN coordinates: such a point is nobody's neighbour and has none.
    points_case with_nan = random_case("nan", 40, 0.0f, 3.0f, 9);
    with_nan.x[5] = nan_value;
    with_nan.y[17] = nan_value;
    with_nan.x.push_back(nan_value);
    with_nan.y.push_back(nan_value);
    cases.push_back(with_nan);
    // Gaussian clusters of very different widths, some far narrower than a
    // cell of the grid over the whole set, which their points crowd.
    points_case mixture{"mixture", {}, {}};
    std::mt19937 mixing(31);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    const float widths[] = {0.01f, 1.0f, 30.0f, 1e-4f};
    for (int i = 0; i < 900; ++i) {
        const auto c = static_cast<std::size_t>(i % 4);
        mixture.x.push_back(1000.0f * static_cast<float>(c) + widths[c] * unit(mixing));
        mixture.y.push_back(500.0f + widths[c] * unit(mixing));
    }
    cases.push_back(mixture);
    return cases;
}

point_set make_set(const points_case& source)
{
    point_set set;
    EXPECT_EQ(set.assign_xy(static_cast<std::int32_t>(source.x.size()), 1, source.x.data(),
                            source.y.data()),
              status::ok);
    return set;
}

// The answer of nearest() for one query by brute force, padded.
void expect_nearest_row(const std::vector<found_pair>& expected, std::int32_t k,
                        const std::int32_t* indices, const float* distances,
                        const std::string& where)
{
    for (std::int32_t t = 0; t < k; ++t) {
        const auto at = static_cast<std::size_t>(t);
        const bool filled = at < expected.size();
        ASSERT_EQ(indices[at], filled ? expected[at].index : -1) << where << " slot " << t;
        ASSERT_TRUE(same_value(distances[at], filled ? expected[at].distance : nan_value))
            << where << " slot " << t;
    }
}

class SolverQueries : public ::testing::TestWithParam<points_case> {};

// Every row and every k from 1 to past n.
TEST_P(SolverQueries, NearestEqualsSortingEveryOtherPoint)
{
    const point_set set = make_set(GetParam());
    const neighbour_index index(set);
    const std::int32_t n = set.n();
    for (std::int32_t k : {1, 3, 16, n + 2}) {
        if (k <= 0) {
            continue;
        }
        std::vector<std::int32_t> indices;
        std::vector<float> distances;
        ASSERT_EQ(index.nearest(k, 0, n, indices, distances), status::ok);
        for (std::int32_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const auto expected = sorted_neighbours(set.x()[at], set.y()[at], set, i);
            const std::size_t row = at * static_cast<std::size_t>(k);
            expect_nearest_row(expected, k, indices.data() + row, distances.data() + row,
                               "row " + std::to_string(i) + " k " + std::to_string(k));
        }
    }
}

// Each point one of its own candidates, at 0 (or NaN, never a candidate,
// with an infinite or NaN coordinate), ranked among copies by index.
TEST_P(SolverQueries, NearestIncludingSelfEqualsSortingEveryPoint)
{
    const point_set set = make_set(GetParam());
    const neighbour_index index(set);
    const std::int32_t n = set.n();
    for (std::int32_t k : {1, 16, n + 2}) {
        std::vector<std::int32_t> indices;
        std::vector<float> distances;
        ASSERT_EQ(index.nearest_including_self(k, 0, n, indices, distances), status::ok);
        for (std::int32_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const auto expected = sorted_neighbours(set.x()[at], set.y()[at], set, -1);
            const std::size_t row = at * static_cast<std::size_t>(k);
            expect_nearest_row(expected, k, indices.data() + row, distances.data() + row,
                               "row " + std::to_string(i) + " k " + std::to_string(k));
        }
    }
}

// The engine itself at every vector level, its rows taken in the orders and
// pieces that threads may take them (leaves forward with one scratch, as one
// thread; backward with a fresh scratch per leaf, as many; one row at a time,
// as a small range), each answer the brute force's: no answer depends on the
// thresholds one query hands the next.
TEST_P(SolverQueries, EngineAtEveryLevelAndInEveryOrderEqualsSorting)
{
    const points_case& source = GetParam();
    const auto n = static_cast<std::int32_t>(source.x.size());
    const point_set set = make_set(source);
    const build_tasks backwards = [](std::size_t tasks,
                                     const std::function<void(std::size_t)>& task) {
        for (std::size_t t = tasks; t > 0; --t) {
            task(t - 1);
        }
        return true;
    };
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        const morton_tree tree(source.x.data(), source.y.data(), n, level, backwards);
        for (const bool include_self : {false, true}) {
            for (std::int32_t k : {1, 16, 40}) {
                const auto wanted = static_cast<std::size_t>(k);
                const std::size_t entries = wanted * static_cast<std::size_t>(n);
                std::vector<std::vector<std::int32_t>> indices(5,
                                                               std::vector<std::int32_t>(entries));
                std::vector<std::vector<float>> distances(5, std::vector<float>(entries));
                search_scratch one;
                for (std::size_t leaf = 0; leaf < tree.leaf_count(); ++leaf) {
                    tree.nearest_in_leaf(leaf, 0, n, k, include_self, one, indices[0].data(),
                                         distances[0].data());
                }
                for (std::size_t leaf = tree.leaf_count(); leaf > 0; --leaf) {
                    search_scratch fresh;
                    tree.nearest_in_leaf(leaf - 1, 0, n, k, include_self, fresh, indices[1].data(),
                                         distances[1].data());
                }
                search_scratch rows;
                for (std::int32_t i = 0; i < n; ++i) {
                    const auto at = static_cast<std::size_t>(i);
                    if (tree.leaf_of(i) < 0) {
                        // Outside the tree: no leaf answers these rows.
                        tree.nearest(source.x[at], source.y[at], i, include_self, k, rows,
                                     indices[0].data() + at * wanted,
                                     distances[0].data() + at * wanted);
                        tree.nearest(source.x[at], source.y[at], i, include_self, k, rows,
                                     indices[1].data() + at * wanted,
                                     distances[1].data() + at * wanted);
                    }
                    tree.nearest(source.x[at], source.y[at], i, include_self, k, rows,
                                 indices[2].data() + at * wanted,
                                 distances[2].data() + at * wanted);
                }
                // Ranges of one row each, taken in a scattered order with one
                // scratch: every query's seeds lie far from it, as in a call
                // over a few rows spread across the set.
                search_scratch scattered;
                for (std::int32_t step = 0; step < n; ++step) {
                    const std::int32_t i =
                        static_cast<std::int32_t>((static_cast<std::int64_t>(step) * 7919) % n);
                    const auto at = static_cast<std::size_t>(i);
                    const std::int32_t leaf = tree.leaf_of(i);
                    if (leaf < 0) {
                        tree.nearest(source.x[at], source.y[at], i, include_self, k, scattered,
                                     indices[3].data() + at * wanted,
                                     distances[3].data() + at * wanted);
                    } else {
                        tree.nearest_in_leaf(static_cast<std::size_t>(leaf), i, 1, k, include_self,
                                             scattered, indices[3].data() + at * wanted,
                                             distances[3].data() + at * wanted);
                    }
                }
                // Batches of rows far apart sharing one list of near leaves,
                // as the rows of a thin range do: each batch's home box spans
                // much of the set, its rows' seeds lie far from them.
                std::vector<std::int32_t> spread;
                for (std::int32_t step = 0; step < n; ++step) {
                    const std::int32_t i =
                        static_cast<std::int32_t>((static_cast<std::int64_t>(step) * 7919) % n);
                    const auto at = static_cast<std::size_t>(i);
                    if (tree.leaf_of(i) < 0) {
                        tree.nearest(source.x[at], source.y[at], i, include_self, k, scattered,
                                     indices[4].data() + at * wanted,
                                     distances[4].data() + at * wanted);
                    } else {
                        spread.push_back(i);
                    }
                }
                // Calls of one batch of 5 rows and of three, which share
                // one walk.
                search_scratch batches;
                std::size_t calls = 0;
                for (std::size_t begin = 0; begin < spread.size(); ++calls) {
                    std::vector<std::size_t> ends;
                    for (std::size_t b = 0; b < (calls % 2 == 0 ? 1 : 3); ++b) {
                        const std::size_t end =
                            std::min<std::size_t>(5 * (b + 1), spread.size() - begin);
                        if (ends.empty() || end > ends.back()) {
                            ends.push_back(end);
                        }
                    }
                    tree.nearest_of_rows(
                        std::span<const std::int32_t>(spread.data() + begin, ends.back()), ends, 0,
                        k, include_self, batches, indices[4].data(), distances[4].data());
                    begin += ends.back();
                }
                for (std::int32_t i = 0; i < n; ++i) {
                    const auto at = static_cast<std::size_t>(i);
                    const auto expected =
                        sorted_neighbours(source.x[at], source.y[at], set, include_self ? -1 : i);
                    for (std::size_t way = 0; way < 5; ++way) {
                        expect_nearest_row(expected, k, indices[way].data() + at * wanted,
                                           distances[way].data() + at * wanted,
                                           std::string(simd_level_name(level)) + " way " +
                                               std::to_string(way) + " row " + std::to_string(i) +
                                               " k " + std::to_string(k));
                    }
                }
            }
        }
    }
}

// The pairs of each row a radius engine's rows hold, by row; each row once.
std::vector<std::vector<found_pair>> pairs_by_row(const radius_rows& found, std::int32_t n,
                                                  const std::string& where)
{
    std::vector<std::vector<found_pair>> rows(static_cast<std::size_t>(n));
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    std::size_t next = 0;
    for (std::size_t r = 0; r < found.rows.size(); ++r) {
        const auto row = static_cast<std::size_t>(found.rows[r]);
        EXPECT_FALSE(seen[row]) << where << " row " << row << " twice";
        seen[row] = true;
        for (std::uint32_t c = 0; c < found.counts[r]; ++c, ++next) {
            const std::uint64_t pair = found.pairs[next];
            rows[row].push_back({std::bit_cast<float>(static_cast<std::uint32_t>(pair)),
                                 static_cast<std::int32_t>(pair >> 32)});
        }
    }
    EXPECT_EQ(next, found.pairs.size()) << where;
    return rows;
}

// The radius engine at every vector level, its leaves taken forward with one
// scratch and backward with a fresh scratch each, row by row, and in batches
// of rows far apart, as threads, small ranges and thin ones take them; pairs (by column) and counts
// each the brute force's. The radii: zero, tiny, infinite, and the distances of some pairs of the
// set with the singles just below and above them, whose sums lie at the border of those counted
// without their roots.
TEST_P(SolverQueries, RadiusEngineAtEveryLevelAndInEveryOrderEqualsFiltering)
{
    const points_case& source = GetParam();
    const auto n = static_cast<std::int32_t>(source.x.size());
    const point_set set = make_set(source);
    std::vector<float> radii = {0.0f, 1e-37f, 1.0f, inf};
    for (const std::int32_t other : {1, n / 2, n - 1}) {
        const float d = other > 0 && other < n ? set.distance(0, other) : nan_value;
        if (std::isfinite(d)) {
            radii.insert(radii.end(), {d, std::nextafter(d, 0.0f), std::nextafter(d, inf)});
        }
    }
    const build_tasks in_turn = [](std::size_t tasks,
                                   const std::function<void(std::size_t)>& task) {
        for (std::size_t t = 0; t < tasks; ++t) {
            task(t);
        }
        return true;
    };
    std::vector<std::vector<found_pair>> every(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        every[at] = sorted_neighbours(source.x[at], source.y[at], set, i);
        std::sort(every[at].begin(), every[at].end(),
                  [](const found_pair& a, const found_pair& b) { return a.index < b.index; });
    }
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        const morton_tree tree(source.x.data(), source.y.data(), n, level, in_turn);
        for (const float radius : radii) {
            const std::string where =
                std::string(simd_level_name(level)) + " radius " + std::to_string(radius);
            search_scratch forward;
            radius_rows backward;
            std::uint64_t forward_count = 0;
            std::uint64_t backward_count = 0;
            for (std::size_t leaf = 0; leaf < tree.leaf_count(); ++leaf) {
                tree.within_in_leaf(leaf, 0, n, radius, forward);
                forward_count += tree.count_within_in_leaf(leaf, 0, n, radius, forward);
            }
            for (std::size_t leaf = tree.leaf_count(); leaf > 0; --leaf) {
                search_scratch fresh;
                backward_count += tree.count_within_in_leaf(leaf - 1, 0, n, radius, fresh);
                tree.within_in_leaf(leaf - 1, 0, n, radius, fresh);
                const radius_rows& rows = fresh.radius.found;
                backward.rows.insert(backward.rows.end(), rows.rows.begin(), rows.rows.end());
                backward.counts.insert(backward.counts.end(), rows.counts.begin(),
                                       rows.counts.end());
                backward.pairs.insert(backward.pairs.end(), rows.pairs.begin(), rows.pairs.end());
            }
            search_scratch by_row;
            std::uint64_t row_count = 0;
            for (std::int32_t i = 0; i < n; ++i) {
                tree.within_row(i, radius, by_row);
                row_count += tree.count_within_row(i, radius, by_row);
            }
            // Batches of rows far apart sharing one walk, as the rows of a
            // thin range do: each batch's home box spans much of the set.
            search_scratch batches;
            std::uint64_t batch_count = 0;
            std::vector<std::int32_t> spread;
            for (std::int32_t step = 0; step < n; ++step) {
                const std::int32_t i =
                    static_cast<std::int32_t>((static_cast<std::int64_t>(step) * 7919) % n);
                if (tree.leaf_of(i) < 0) {
                    tree.within_row(i, radius, batches);
                    batch_count += tree.count_within_row(i, radius, batches);
                } else {
                    spread.push_back(i);
                }
            }
            for (std::size_t begin = 0; begin < spread.size(); begin += 5) {
                const std::span<const std::int32_t> rows(
                    spread.data() + begin, std::min<std::size_t>(5, spread.size() - begin));
                tree.within_of_rows(rows, radius, batches);
                batch_count += tree.count_within_of_rows(rows, radius, batches);
            }
            const radius_rows* ways[] = {&forward.radius.found, &backward, &by_row.radius.found,
                                         &batches.radius.found};
            std::uint64_t expected_count = 0;
            for (std::size_t way = 0; way < 4; ++way) {
                const auto found =
                    pairs_by_row(*ways[way], n, where + " way " + std::to_string(way));
                for (std::int32_t i = 0; i < n; ++i) {
                    const auto at = static_cast<std::size_t>(i);
                    std::vector<found_pair> expected;
                    for (const found_pair& other : every[at]) {
                        if (other.distance <= radius) {
                            expected.push_back(other);
                        }
                    }
                    expected_count += way == 0 ? expected.size() : 0;
                    ASSERT_EQ(found[at].size(), expected.size())
                        << where << " way " << way << " row " << i;
                    for (std::size_t t = 0; t < expected.size(); ++t) {
                        ASSERT_EQ(found[at][t].index, expected[t].index) << where << " row " << i;
                        ASSERT_TRUE(same_value(found[at][t].distance, expected[t].distance))
                            << where << " row " << i;
                    }
                }
            }
            EXPECT_EQ(forward_count, expected_count) << where;
            EXPECT_EQ(backward_count, expected_count) << where;
            EXPECT_EQ(row_count, expected_count) << where;
            EXPECT_EQ(batch_count, expected_count) << where;
        }
    }
}

// Batches of clients from outside the tree at every vector level, in the
// index's order with one scratch and in their own order with a fresh
// scratch a batch, each answer the brute force's.
TEST_P(SolverQueries, EngineClientBatchesAtEveryLevelEqualSorting)
{
    const points_case& source = GetParam();
    const auto n = static_cast<std::int32_t>(source.x.size());
    const point_set facilities = make_set(source);
    points_case clients = random_case("clients", 70, -3.0f, 1100.0f, 43);
    clients.x[3] = nan_value;
    clients.y[40] = -inf;
    const auto m = clients.x.size();
    const build_tasks in_turn = [](std::size_t tasks,
                                   const std::function<void(std::size_t)>& task) {
        for (std::size_t t = 0; t < tasks; ++t) {
            task(t);
        }
        return true;
    };
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        const morton_tree tree(source.x.data(), source.y.data(), n, level, in_turn);
        std::vector<std::int32_t> order;
        tree.order_clients(clients.x.data(), clients.y.data(), m, order, in_turn);
        std::vector<std::int32_t> natural(m);
        for (std::size_t c = 0; c < m; ++c) {
            natural[c] = static_cast<std::int32_t>(c);
        }
        const std::int32_t k = 5;
        std::vector<std::int32_t> indices(m * k);
        std::vector<float> distances(m * k);
        for (const bool index_order : {true, false}) {
            search_scratch kept_scratch;
            for (std::size_t begin = 0; begin < m; begin += 16) {
                search_scratch fresh;
                const auto& chosen = index_order ? order : natural;
                tree.nearest_clients(
                    clients.x.data(), clients.y.data(),
                    std::span<const std::int32_t>(chosen.data() + begin,
                                                  std::min<std::size_t>(16, m - begin)),
                    k, index_order ? kept_scratch : fresh, indices.data(), distances.data());
            }
            for (std::size_t c = 0; c < m; ++c) {
                expect_nearest_row(sorted_neighbours(clients.x[c], clients.y[c], facilities, -1), k,
                                   indices.data() + c * k, distances.data() + c * k,
                                   std::string(simd_level_name(level)) + " client " +
                                       std::to_string(c));
            }
        }
    }
}

// Clients of one set against the facilities of another, both ways.
TEST_P(SolverQueries, NearestFacilitiesEqualsSortingEveryFacility)
{
    const point_set facilities = make_set(GetParam());
    const point_set clients = make_set(random_case("clients", 50, -2.0f, 1100.0f, 21));
    const neighbour_index index(facilities);
    const std::int32_t k = 7;
    std::vector<std::int32_t> indices;
    std::vector<float> distances;
    ASSERT_EQ(index.nearest_to(clients, k, 0, clients.n(), indices, distances), status::ok);
    for (std::int32_t c = 0; c < clients.n(); ++c) {
        const auto at = static_cast<std::size_t>(c);
        const auto expected = sorted_neighbours(clients.x()[at], clients.y()[at], facilities, -1);
        expect_nearest_row(expected, k, indices.data() + at * k, distances.data() + at * k,
                           "client " + std::to_string(c));
    }
    // The set's own points as clients: duplicates of the client itself count.
    const neighbour_index clients_index(clients);
    ASSERT_EQ(clients_index.nearest_to(facilities, k, 0, facilities.n(), indices, distances),
              status::ok);
    for (std::int32_t f = 0; f < facilities.n(); ++f) {
        const auto at = static_cast<std::size_t>(f);
        const auto expected =
            sorted_neighbours(facilities.x()[at], facilities.y()[at], clients, -1);
        expect_nearest_row(expected, k, indices.data() + at * k, distances.data() + at * k,
                           "facility " + std::to_string(f));
    }
}

// Radii at zero, at the distances found (ties at the border) and infinite.
TEST_P(SolverQueries, WithinEqualsFilteringEveryOtherPoint)
{
    const point_set set = make_set(GetParam());
    const neighbour_index index(set);
    const std::int32_t n = set.n();
    std::vector<float> radii = {0.0f, inf, 1.0f, 2.0f, 1e-37f, 1e20f};
    if (n >= 2) {
        radii.push_back(set.distance(0, n - 1));
        radii.push_back(set.distance(0, 1));
    }
    for (float radius : radii) {
        if (std::isnan(radius)) {
            continue;
        }
        std::vector<std::uint64_t> offsets;
        std::vector<std::int32_t> columns;
        std::vector<float> distances;
        ASSERT_EQ(index.within(radius, 0, n, offsets, columns, distances), status::ok);
        std::uint64_t count = 0;
        ASSERT_EQ(index.within_count(radius, 0, n, count), status::ok);
        ASSERT_EQ(count, offsets.back());
        for (std::int32_t i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            std::vector<found_pair> expected;
            for (const found_pair& other : sorted_neighbours(set.x()[at], set.y()[at], set, i)) {
                if (other.distance <= radius) {
                    expected.push_back(other);
                }
            }
            std::sort(expected.begin(), expected.end(),
                      [](const found_pair& a, const found_pair& b) { return a.index < b.index; });
            ASSERT_EQ(offsets[at + 1] - offsets[at], expected.size())
                << "row " << i << " radius " << radius;
            for (std::size_t t = 0; t < expected.size(); ++t) {
                const auto entry = static_cast<std::size_t>(offsets[at]) + t;
                ASSERT_EQ(columns[entry], expected[t].index);
                ASSERT_TRUE(same_value(distances[entry], expected[t].distance));
            }
        }
    }
}

TEST_P(SolverQueries, RowsAndCrossDistancesEqualThePairs)
{
    const point_set set = make_set(GetParam());
    const point_set clients = make_set(random_case("clients", 9, -1.0f, 20.0f, 4));
    const std::int32_t n = set.n();
    std::vector<float> rows;
    const status rows_status = set.row_distances(0, n, rows);
    bool pair_not_a_number = false;
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j < n; ++j) {
            const float expected = i == j ? 0.0f : set.distance(std::min(i, j), std::max(i, j));
            float checked = 0.0f;
            if (i < j && set.distance_checked(i, j, checked) == status::not_a_number) {
                pair_not_a_number = true;
            }
            ASSERT_TRUE(same_value(rows[static_cast<std::size_t>(i * n + j)], expected))
                << i << " " << j;
        }
    }
    EXPECT_EQ(rows_status, pair_not_a_number ? status::not_a_number : status::ok);
    std::vector<float> cross;
    (void)clients.cross_distances(set, 0, clients.n(), cross);
    for (std::int32_t c = 0; c < clients.n(); ++c) {
        for (std::int32_t f = 0; f < n; ++f) {
            const auto cat = static_cast<std::size_t>(c);
            const auto fat = static_cast<std::size_t>(f);
            ASSERT_TRUE(same_value(
                cross[cat * static_cast<std::size_t>(n) + fat],
                file_distance(clients.x()[cat], clients.y()[cat], set.x()[fat], set.y()[fat])));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PointSets, SolverQueries, ::testing::ValuesIn(point_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

// Row ranges that do not start at 0, on a set large enough for the rows to
// be shared out among threads: most of the set and a part still taken leaf
// by leaf, a part of about one row a leaf taken one by one in the tree's
// order, and one small enough for row order, each holding a point outside
// the tree; a sample of rows checked against brute force. The same with a
// third of the part's rows copies of one point, which crowd one square of
// the grid and keep one code however finely it is cut.
TEST(SolverQueriesLarge, ThreadedRowRangesMatchBruteForce)
{
    points_case plain = random_case("large", 30000, 0.0f, 100.0f, 13);
    plain.x[5100] = nan_value;
    plain.y[29960] = inf;
    plain.x[1300] = -inf;
    points_case crowded = plain;
    crowded.name = "large with copies";
    for (std::size_t i = 5000; i < 7000; i += 3) {
        crowded.x[i] = 40.0f;
        crowded.y[i] = 60.0f;
    }
    for (const points_case& source : {plain, crowded}) {
        point_set set = make_set(source);
        const neighbour_index index(set);
        const std::int32_t k = 16;
        const float radius = 0.5f;
        const struct {
            std::int32_t first;
            std::int32_t rows;
        } ranges[] = {{1234, 25000}, {3000, 9000}, {5000, 2000}, {29950, 50}};
        for (const auto& range : ranges) {
            const std::string where = source.name + ", rows from " + std::to_string(range.first);
            std::vector<std::int32_t> indices;
            std::vector<float> distances;
            ASSERT_EQ(index.nearest(k, range.first, range.rows, indices, distances), status::ok);
            std::vector<std::uint64_t> offsets;
            std::vector<std::int32_t> columns;
            std::vector<float> within_distances;
            ASSERT_EQ(
                index.within(radius, range.first, range.rows, offsets, columns, within_distances),
                status::ok);
            std::uint64_t count = 0; // each thread's tally added up
            ASSERT_EQ(index.within_count(radius, range.first, range.rows, count), status::ok);
            EXPECT_EQ(count, offsets.back()) << where;
            const std::int32_t step = std::max(1, range.rows / 250);
            for (std::int32_t r = 0; r < range.rows; r += step) {
                const std::int32_t i = range.first + r;
                const auto at = static_cast<std::size_t>(i);
                const auto expected = sorted_neighbours(set.x()[at], set.y()[at], set, i);
                const auto row = static_cast<std::size_t>(r) * k;
                expect_nearest_row(expected, k, indices.data() + row, distances.data() + row,
                                   where + ", row " + std::to_string(i));
                std::size_t inside = 0;
                for (const found_pair& other : expected) {
                    inside += other.distance <= radius ? 1 : 0;
                }
                const auto offset = static_cast<std::size_t>(r);
                ASSERT_EQ(offsets[offset + 1] - offsets[offset], inside) << where << ", row " << i;
            }
        }
    }
}

// Ranges of 10^5 rows and more, whose leaves and batches are found by
// several threads at once in pieces of the rows: every row as on one
// thread, and a sample as brute force says. A part spread thinly (batches
// by squares), a larger part taken leaf by leaf (the leaves of a group on
// one thread, the last groups leaf by leaf), each with points outside the
// tree and copies of one point that crowd one square.
TEST(SolverQueriesLarge, RangesSurveyedOnManyThreadsMatchOneThread)
{
    points_case source = random_case("survey", 400000, 0.0f, 1000.0f, 31);
    source.x[2500] = nan_value;
    source.y[160001] = inf;
    for (std::size_t i = 90000; i < 96000; i += 2) {
        source.x[i] = 400.0f;
        source.y[i] = 600.0f;
    }
    const point_set set = make_set(source);
    const neighbour_index index(set);
    constexpr std::int32_t k = 8;
    constexpr float radius = 1.5f;
    struct answers {
        std::vector<std::int32_t> indices;
        std::vector<float> distances;
        std::uint64_t within = 0;
        bool operator==(const answers& other) const
        {
            return indices == other.indices && within == other.within &&
                   pmtest::bits_of(distances) == pmtest::bits_of(other.distances);
        }
    };
    const auto answer = [&](std::int32_t first, std::int32_t rows) {
        answers got;
        EXPECT_EQ(index.nearest(k, first, rows, got.indices, got.distances), status::ok);
        EXPECT_EQ(index.within_count(radius, first, rows, got.within), status::ok);
        return got;
    };
    const struct {
        std::int32_t first;
        std::int32_t rows;
    } ranges[] = {{1000, 100000}, {60000, 250000}};
    for (const auto& range : ranges) {
        const std::string where = "rows from " + std::to_string(range.first);
        ASSERT_EQ(distance_matrix::set_thread_count(1), status::ok);
        const answers alone = answer(range.first, range.rows);
        ASSERT_EQ(distance_matrix::set_thread_count(8), status::ok);
        const answers shared = answer(range.first, range.rows);
        ASSERT_EQ(distance_matrix::set_thread_count(0), status::ok);
        EXPECT_TRUE(shared == alone) << where;
        for (const std::int32_t i : {range.first + 1500, 92000, range.first + range.rows / 2,
                                     range.first + range.rows - 1}) {
            const auto at = static_cast<std::size_t>(i);
            const auto row = static_cast<std::size_t>(i - range.first) * k;
            expect_nearest_row(sorted_neighbours(set.x()[at], set.y()[at], set, i), k,
                               shared.indices.data() + row, shared.distances.data() + row,
                               where + ", row " + std::to_string(i));
        }
    }
}

// Each call starts its helper threads, each kept off the caller's processor
// until it runs, shares the rows out and joins them: many calls beside a
// busy thread on every core, so that any start, placement or join meets a
// preempted thread, all give the answer of the first. A lost thread hangs
// the call (the test's time limit catches it); a lost share of the rows
// leaves its entries unwritten.
TEST(SolverQueriesLarge, ManyThreadedCallsBesideBusyCoresAllAnswerAlike)
{
    // 16384 clients: a thread for each 1024 of them, up to the processors.
    const point_set facilities = make_set(random_case("facilities", 2000, 0.0f, 100.0f, 23));
    const point_set clients = make_set(random_case("clients", 16384, 0.0f, 100.0f, 29));
    const neighbour_index index(facilities);
    const std::int32_t k = 4;
    std::vector<std::int32_t> expected;
    std::vector<float> expected_distances;
    ASSERT_EQ(index.nearest_to(clients, k, 0, clients.n(), expected, expected_distances),
              status::ok);
    const pmtest::busy_load load;
    for (int call = 0; call < 200; ++call) {
        std::vector<std::int32_t> indices(expected.size(), -2);
        ASSERT_EQ(index.nearest_to(clients, k, 0, clients.n(), indices.data(), nullptr),
                  status::ok);
        ASSERT_EQ(indices, expected) << "call " << call;
    }
}

// Searches from several threads at once on a fresh index: one builds it,
// every one gets the same answer as a later call.
TEST(SolverQueriesLarge, FirstSearchesFromManyThreadsShareOneIndex)
{
    point_set set = make_set(random_case("shared", 5000, 0.0f, 50.0f, 17));
    const neighbour_index index(set);
    constexpr int threads = 4;
    std::vector<std::vector<std::int32_t>> indices(threads);
    std::vector<std::vector<float>> distances(threads);
    std::vector<status> outcomes(threads, status::no_memory);
    std::vector<std::thread> running;
    running.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            outcomes[static_cast<std::size_t>(t)] =
                index.nearest(5, 0, set.n(), indices[static_cast<std::size_t>(t)],
                              distances[static_cast<std::size_t>(t)]);
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    std::vector<std::int32_t> again;
    std::vector<float> again_distances;
    ASSERT_EQ(index.nearest(5, 0, set.n(), again, again_distances), status::ok);
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(outcomes[static_cast<std::size_t>(t)], status::ok);
        EXPECT_EQ(indices[static_cast<std::size_t>(t)], again);
    }
}

// The real sets (clustered, many equal coordinates): each point's 16 nearest,
// without and with itself, for a sample of rows against brute force.
class SolverQueriesRealSets : public ::testing::TestWithParam<const char*> {};

TEST_P(SolverQueriesRealSets, NearestEqualsSortingEveryOtherPoint)
{
    const auto path = pmtest::real_point_set_path(GetParam());
    if (!pmtest::have_real_point_set(path)) {
        return;
    }
    point_set set;
    ASSERT_EQ(set.read_file(path.string().c_str()), status::ok);
    const neighbour_index index(set);
    const std::int32_t n = set.n();
    const std::int32_t k = 16;
    for (const bool include_self : {false, true}) {
        std::vector<std::int32_t> indices;
        std::vector<float> distances;
        ASSERT_EQ(include_self ? index.nearest_including_self(k, 0, n, indices, distances)
                               : index.nearest(k, 0, n, indices, distances),
                  status::ok);
        for (std::int32_t i = 0; i < n; i += std::max(1, n / 400)) {
            const auto at = static_cast<std::size_t>(i);
            const auto expected =
                sorted_neighbours(set.x()[at], set.y()[at], set, include_self ? -1 : i);
            const std::size_t row = at * static_cast<std::size_t>(k);
            expect_nearest_row(expected, k, indices.data() + row, distances.data() + row,
                               std::string(GetParam()) + " row " + std::to_string(i));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Data, SolverQueriesRealSets, ::testing::ValuesIn(pmtest::real_point_sets),
                         pmtest::real_point_set_test_name);

// The leaves' order does not depend on the order in which the build's tasks
// run, as on threads.
TEST(SolverQueriesEngine, BuildTasksInAnyOrderGiveTheSameLeaves)
{
    const points_case source = random_case("build", 200000, -50.0f, 50.0f, 37);
    const auto n = static_cast<std::int32_t>(source.x.size());
    const build_tasks forwards = [](std::size_t tasks,
                                    const std::function<void(std::size_t)>& task) {
        for (std::size_t t = 0; t < tasks; ++t) {
            task(t);
        }
        return true;
    };
    const build_tasks backwards = [](std::size_t tasks,
                                     const std::function<void(std::size_t)>& task) {
        for (std::size_t t = tasks; t > 0; --t) {
            task(t - 1);
        }
        return true;
    };
    const morton_tree first(source.x.data(), source.y.data(), n, best_simd_level(), forwards);
    const morton_tree second(source.x.data(), source.y.data(), n, best_simd_level(), backwards);
    ASSERT_EQ(first.leaf_count(), second.leaf_count());
    ASSERT_GT(first.leaf_count(), std::size_t{1} << 13);
    for (std::size_t leaf = 0; leaf < first.leaf_count(); ++leaf) {
        const auto a = first.points_of_leaf(leaf);
        const auto b = second.points_of_leaf(leaf);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "leaf " << leaf;
    }
}

// The vector kernels of the searches against the plain code, at every level:
// box bounds with the gaps taken by branches and their screen against a
// limit by a compare of each, from a point and from a box, ranks and the k-th key by a sort (runs
// at and around the kernel's fixed widths of 16, 32 and 64, and past them), the screen of a leaf
// (whole and short) by squared_distance() and a compare, and a whole leaf's candidates packed by
// the same and the key of each sum.
TEST(SolverQueriesEngine, KernelsOfEveryLevelEqualThePlainCode)
{
    std::mt19937 generator(41);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
    const float corners[] = {0.0f, -0.0f, 1e-45f, 3.4e38f, -3.4e38f, 1e19f, 5.0f};
    constexpr std::size_t boxes = 300;
    std::vector<float> min_x(boxes), max_x(boxes), min_y(boxes), max_y(boxes);
    for (std::size_t b = 0; b < boxes; ++b) {
        float a = b % 7 == 0 ? corners[b / 7 % 7] : coordinate(generator);
        float c = coordinate(generator);
        min_x[b] = std::min(a, c);
        max_x[b] = std::max(a, c);
        a = coordinate(generator);
        c = b % 5 == 0 ? corners[b / 5 % 7] : coordinate(generator);
        min_y[b] = std::min(a, c);
        max_y[b] = std::max(a, c);
    }
    const auto plain_gap = [](double q, float low, float high) {
        if (q < low) {
            return static_cast<double>(low) - q;
        }
        return q > high ? q - static_cast<double>(high) : 0.0;
    };
    std::vector<std::int64_t> values(70);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] =
            static_cast<std::int64_t>(generator() % 1000000) * 64 + static_cast<std::int64_t>(i);
    }
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        const simd_kernels& kernels = simd_kernels_for(level);
        for (const float q : {0.0f, 3.0f, -99.0f, 1e30f}) {
            const double qx = q;
            const double qy = -0.5 * q;
            std::vector<float> bounds(boxes);
            kernels.box_bounds(qx, qy, min_x.data(), max_x.data(), min_y.data(), max_y.data(),
                               bounds.data(), boxes);
            for (std::size_t b = 0; b < boxes; ++b) {
                const double gap_x = plain_gap(qx, min_x[b], max_x[b]);
                const double gap_y = plain_gap(qy, min_y[b], max_y[b]);
                const double square_x = gap_x * gap_x;
                const double square_y = gap_y * gap_y;
                ASSERT_TRUE(same_value(bounds[b], static_cast<float>(square_x + square_y)))
                    << simd_level_name(level) << " box " << b;
            }
            // The screen of the boxes: whole words of 32 and a short last one.
            for (const std::size_t count : {std::size_t{31}, std::size_t{64}, boxes}) {
                for (const float limit : {0.0f, bounds[3], 900.0f, 3.4e38f}) {
                    std::vector<std::uint32_t> masks((count + 31) / 32);
                    kernels.box_screen(qx, qy, min_x.data(), max_x.data(), min_y.data(),
                                       max_y.data(), limit, masks.data(), count);
                    for (std::size_t b = 0; b < count; ++b) {
                        ASSERT_EQ((masks[b / 32] >> (b % 32)) & 1u, bounds[b] <= limit ? 1u : 0u)
                            << simd_level_name(level) << " box " << b << " limit " << limit;
                    }
                    ASSERT_EQ(masks.back() >> 1 >> ((count - 1) % 32), 0u);
                }
            }
        }
        // The screen of the boxes from a box: the gaps between intervals by
        // branches, boxes that overlap, touch and lie apart, and the empty
        // pads of a list ([+inf, -inf] on both axes), which no limit takes.
        const auto plain_pair_gap = [](float low_a, float high_a, float low_b, float high_b) {
            if (high_a < low_b) {
                return static_cast<double>(low_b) - static_cast<double>(high_a);
            }
            return high_b < low_a ? static_cast<double>(low_a) - static_cast<double>(high_b) : 0.0;
        };
        std::vector<float> pair_min_x = min_x;
        std::vector<float> pair_max_x = max_x;
        pair_min_x[boxes - 1] = inf;
        pair_max_x[boxes - 1] = -inf;
        const point_box homes[] = {{-1.0f, 2.0f, 0.5f, 0.5f},
                                   {50.0f, 99.0f, -3.0f, 40.0f},
                                   {-3.4e38f, -1e30f, 1e-30f, 3.4e38f}};
        for (const point_box& home : homes) {
            for (const float limit : {0.0f, 25.0f, 900.0f, 3.4e38f}) {
                std::vector<std::uint32_t> masks((boxes + 31) / 32);
                kernels.box_pair_screen(home.min_x, home.max_x, home.min_y, home.max_y,
                                        pair_min_x.data(), pair_max_x.data(), min_y.data(),
                                        max_y.data(), limit, masks.data(), boxes);
                for (std::size_t b = 0; b < boxes; ++b) {
                    const double gap_x =
                        plain_pair_gap(home.min_x, home.max_x, pair_min_x[b], pair_max_x[b]);
                    const double gap_y = plain_pair_gap(home.min_y, home.max_y, min_y[b], max_y[b]);
                    const double square_x = gap_x * gap_x;
                    const double square_y = gap_y * gap_y;
                    const bool within = static_cast<float>(square_x + square_y) <= limit;
                    ASSERT_EQ((masks[b / 32] >> (b % 32)) & 1u, within ? 1u : 0u)
                        << simd_level_name(level) << " box " << b << " limit " << limit;
                }
                ASSERT_EQ(masks.back() >> 1 >> ((boxes - 1) % 32), 0u);
            }
        }
        const std::size_t rank_counts[] = {1, 15, 16, 17, 32, 33, 63, 64, 65, 70};
        for (const std::size_t count : rank_counts) {
            std::vector<std::uint32_t> ranks(count);
            kernels.ranks(values.data(), ranks.data(), count);
            std::vector<std::int64_t> placed(count);
            for (std::size_t i = 0; i < count; ++i) {
                placed[ranks[i]] = values[i];
            }
            std::vector<std::int64_t> expected(values.begin(),
                                               values.begin() + static_cast<std::ptrdiff_t>(count));
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(placed, expected) << simd_level_name(level) << " count " << count;
            if (count <= 64) {
                std::vector<std::int64_t> placed_at_once(count);
                kernels.place_by_ranks(values.data(), placed_at_once.data(), count);
                ASSERT_EQ(placed_at_once, expected)
                    << simd_level_name(level) << " placed, count " << count;
            }
        }
        // The k-th key of entries whose keys repeat (ties counted), at the
        // first, middle and last k, around the widths of 16, 32 and 64.
        const std::size_t key_counts[] = {1, 15, 16, 17, 28, 32, 33, 48, 64};
        for (const std::size_t count : key_counts) {
            std::vector<std::uint64_t> entries(count);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint64_t key = i % 3 == 0 ? 0x7F800000u : generator() % 40 + 0x3F000000u;
                entries[i] = key << 32 | i;
            }
            std::vector<std::uint64_t> sorted = entries;
            std::sort(sorted.begin(), sorted.end());
            for (const std::size_t k : {std::size_t{1}, count / 2 + 1, count}) {
                ASSERT_EQ(kernels.kth_key(entries.data(), count, k), sorted[k - 1] >> 32)
                    << simd_level_name(level) << " count " << count << " k " << k;
            }
        }
        const float xs[] = {1.0f, -2.0f, 3.5f,  nan_value, 0.0f, 4.0f, 1e19f, -1e19f,
                            2.0f, 2.0f,  -0.5f, 7.0f,      inf,  1.5f, 0.25f, 1e-30f};
        const float ys[] = {0.0f, 1.0f, -3.0f, 2.0f,  nan_value, -4.0f, 0.0f, 1e19f,
                            2.0f, 3.0f, 0.5f,  -7.0f, 1.0f,      2.5f,  -inf, 0.0f};
        const std::size_t screen_counts[] = {1, 7, 15, 16};
        for (const std::size_t count : screen_counts) {
            for (const float limit : {0.0f, 5.0f, 25.0f, 1e38f, -1.0f}) {
                float sums[16];
                const std::uint32_t mask = kernels.screen(1.0f, 1.0f, xs, ys, limit, sums, count);
                std::uint32_t expected_mask = 0;
                for (std::size_t t = 0; t < count; ++t) {
                    const float sum = squared_distance(1.0f, 1.0f, xs[t], ys[t]);
                    ASSERT_TRUE(same_value(sums[t], sum)) << simd_level_name(level) << " " << t;
                    expected_mask |= (sum <= limit ? 1u : 0u) << t;
                }
                ASSERT_EQ(mask, expected_mask)
                    << simd_level_name(level) << " count " << count << " limit " << limit;
            }
        }
        // The packed candidates of a whole leaf: the key of 2^-149 (from
        // (0, 0) to the last point) is +inf's, and the position excluded
        // is left out wherever it lies.
        const float tiny[] = {std::ldexp(1.5f, -75), 0.0f};
        for (const float q : {1.0f, 0.0f}) {
            for (const float limit : {0.0f, 5.0f, 1e38f, inf}) {
                for (const std::int32_t exclude : {-1, 1000, 1003, 1015, 1016}) {
                    float leaf_x[16];
                    float leaf_y[16];
                    std::copy(std::begin(xs), std::end(xs), leaf_x);
                    std::copy(std::begin(ys), std::end(ys), leaf_y);
                    leaf_x[15] = tiny[0];
                    leaf_y[15] = tiny[1];
                    std::uint64_t packed[16];
                    const std::size_t count =
                        kernels.pack_leaf(q, q, leaf_x, leaf_y, limit, 1000, exclude, packed);
                    std::vector<std::uint64_t> expected;
                    for (std::int32_t t = 0; t < 16; ++t) {
                        const float sum = squared_distance(q, q, leaf_x[t], leaf_y[t]);
                        const std::uint32_t bits = std::bit_cast<std::uint32_t>(sum);
                        const std::uint64_t key = bits == 1u ? 0x7F800000u : bits;
                        if (sum <= limit && 1000 + t != exclude) {
                            expected.push_back(key << 32 | static_cast<std::uint64_t>(1000 + t));
                        }
                    }
                    ASSERT_EQ(std::vector<std::uint64_t>(packed, packed + count), expected)
                        << simd_level_name(level) << " q " << q << " limit " << limit << " exclude "
                        << exclude;
                    if (q == 0.0f && limit > 0.0f && exclude != 1015) {
                        ASSERT_EQ(expected.back() >> 32, 0x7F800000u);
                    }
                }
            }
        }
    }
}

// The radius search's kernels at every level against the plain code: the
// screen's sums (squared_distance()) and mask over whole blocks, NaN
// points, sums at and either side of the limit and overflowing ones among
// them; the ranks of a row's keys for short and long rows.
TEST(SolverQueriesEngine, RadiusKernelsOfEveryLevelEqualThePlainCode)
{
    std::mt19937 generator(43);
    std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
    constexpr std::size_t blocks = 3;
    constexpr std::size_t points = blocks * radius_block_points;
    std::vector<float> xs(points);
    std::vector<float> ys(points);
    for (std::size_t t = 0; t < points; ++t) {
        xs[t] = coordinate(generator);
        ys[t] = coordinate(generator);
    }
    xs[5] = nan_value;
    ys[70] = inf;
    xs[100] = 3e38f;
    xs[130] = 4.0f; // sum 16 from (0, 0) at the limit
    ys[130] = 0.0f;
    xs[131] = std::nextafter(4.0f, 5.0f);
    ys[131] = 0.0f;
    std::vector<std::int64_t> keys(100);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] =
            static_cast<std::int64_t>(generator() % 100000) << 32 | static_cast<std::int64_t>(i);
    }
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        const radius_kernels& kernels = radius_kernels_for(level);
        for (const float limit : {16.0f, 0.0f, 900.0f, 3.4e38f}) {
            std::vector<float> sums(points);
            std::vector<std::uint64_t> inside(blocks);
            kernels.screen(0.0f, 0.0f, xs.data(), ys.data(), limit, sums.data(), inside.data(),
                           blocks);
            for (std::size_t t = 0; t < points; ++t) {
                const float sum = squared_distance(0.0f, 0.0f, xs[t], ys[t]);
                ASSERT_TRUE(same_value(sums[t], sum)) << simd_level_name(level) << " point " << t;
                const bool bit =
                    (inside[t / radius_block_points] >> (t % radius_block_points) & 1u) != 0;
                ASSERT_EQ(bit, sum <= limit) << simd_level_name(level) << " point " << t;
            }
        }
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{11}, std::size_t{100}}) {
            std::vector<std::uint32_t> ranks(count);
            kernels.ranks(keys.data(), ranks.data(), count);
            std::vector<std::int64_t> placed(count);
            for (std::size_t i = 0; i < count; ++i) {
                placed[ranks[i]] = keys[i];
            }
            std::vector<std::int64_t> expected(keys.begin(),
                                               keys.begin() + static_cast<std::ptrdiff_t>(count));
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(placed, expected) << simd_level_name(level) << " count " << count;
        }
    }
}

// The bound the searches prune by: d(s)^2 within s (1 +- 2^-20) for every
// positive finite single but 2^-149, here over a sweep of one single in 241
// and the ends of the range (sqrt_exhaustive checks every single).
TEST(SolverQueriesRootBound, RootSquaredStaysWithinTheMarginOfTheSum)
{
    std::vector<float> sums;
    for (std::uint32_t bits = 2; bits < 0x7F800000u; bits += 241) {
        sums.push_back(std::bit_cast<float>(bits));
    }
    for (std::uint32_t bits : {2u, 3u, 0x00800000u, 0x007FFFFFu, 0x7F7FFFFFu}) {
        sums.push_back(std::bit_cast<float>(bits));
    }
    std::vector<float> roots(sums.size());
    newton_sqrt_batch(sums.data(), roots.data(), sums.size(), best_simd_level());
    std::size_t outside = 0;
    for (std::size_t k = 0; k < sums.size(); ++k) {
        outside += pmtest::within_pruning_margin(sums[k], roots[k]) ? 0u : 1u;
    }
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(newton_sqrt(std::numeric_limits<float>::denorm_min()), inf);
}

// A double rounds to the nearest float with ties to even; the reader rounds
// the same number's text with ties to the smaller magnitude.
TEST(SolverQueriesArrays, DoublesRoundToEvenWhereTheReaderRoundsDown)
{
    const double xy[] = {16777219.0, 0.5, 1.0, 2.0};
    point_set from_doubles;
    ASSERT_EQ(from_doubles.assign_pairs(2, 7, xy), status::ok);
    EXPECT_EQ(from_doubles.x()[0], 16777220.0f);
    EXPECT_EQ(from_doubles.p(), 7);
    point_set from_text;
    ASSERT_EQ(from_text.read_bytes("2 7\n16777219 0.5\n1 2\n"), status::ok);
    EXPECT_EQ(from_text.x()[0], 16777218.0f);
    // The text's floats passed as floats give the file's bits again.
    const float pairs[] = {from_text.x()[0], from_text.y()[0], from_text.x()[1], from_text.y()[1]};
    point_set from_floats;
    ASSERT_EQ(from_floats.assign_pairs(2, 7, pairs), status::ok);
    EXPECT_EQ(from_floats.distance(0, 1), from_text.distance(0, 1));
    EXPECT_NE(from_doubles.distance(0, 1), from_text.distance(0, 1));
}

// The C interface: handles from arrays and every failure status, with the
// outputs left alone on failure.
TEST(SolverQueriesC, BadInputGivesItsStatusAndWritesNothing)
{
    const float x[] = {0.0f, 3.0f, 6.0f};
    const float y[] = {0.0f, 4.0f, 8.0f};
    dm_points* points = nullptr;
    EXPECT_EQ(dm_points_from_xy(-1, 0, x, y, &points), DM_BAD_ARGUMENT);
    EXPECT_EQ(points, nullptr);
    EXPECT_EQ(dm_points_from_xy(3, 0, nullptr, y, &points), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_points_from_pairs(2, 0, nullptr, &points), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_points_from_xy(0, 0, nullptr, nullptr, &points), DM_OK);
    dm_free_points(points);
    ASSERT_EQ(dm_points_from_xy(3, 1, x, y, &points), DM_OK);

    std::int32_t indices[6] = {99, 99, 99, 99, 99, 99};
    float distances[6] = {};
    EXPECT_EQ(dm_nearest(points, 0, 0, 3, indices, distances), DM_BAD_ARGUMENT);
    EXPECT_EQ(dm_nearest(points, 2, 2, 2, indices, distances), DM_ROW_OUT_OF_RANGE);
    EXPECT_EQ(dm_nearest(points, 2, -1, 1, indices, distances), DM_ROW_OUT_OF_RANGE);
    EXPECT_EQ(dm_nearest(points, 2, 0, -1, indices, distances), DM_ROW_OUT_OF_RANGE);
    EXPECT_EQ(dm_nearest(points, 2, 0, 3, nullptr, distances), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_nearest(nullptr, 2, 0, 3, indices, distances), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_nearest_facilities(points, nullptr, 2, 0, 3, indices, distances),
              DM_NULL_ARGUMENT);
    EXPECT_TRUE(
        std::all_of(std::begin(indices), std::end(indices), [](auto v) { return v == 99; }));
    ASSERT_EQ(dm_nearest(points, 2, 1, 2, indices, nullptr), DM_OK);
    EXPECT_EQ(indices[0], 0); // 5 to point 0 and to point 2: the smaller index first
    EXPECT_EQ(indices[1], 2);
    EXPECT_EQ(indices[2], 1);
    EXPECT_EQ(indices[3], 0);

    EXPECT_EQ(dm_nearest_including_self(nullptr, 2, 0, 3, indices, distances), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_nearest_including_self(points, 0, 0, 3, indices, distances), DM_BAD_ARGUMENT);
    EXPECT_EQ(dm_nearest_including_self(points, 2, 2, 2, indices, distances), DM_ROW_OUT_OF_RANGE);
    EXPECT_EQ(dm_nearest_including_self(points, 2, 0, 3, nullptr, distances), DM_NULL_ARGUMENT);
    ASSERT_EQ(dm_nearest_including_self(points, 2, 1, 2, indices, distances), DM_OK);
    EXPECT_EQ(indices[0], 1); // itself at 0, then 5 to point 0 and to point 2
    EXPECT_EQ(distances[0], 0.0f);
    EXPECT_EQ(indices[1], 0);
    EXPECT_EQ(indices[2], 2);
    EXPECT_EQ(indices[3], 1);

    std::uint64_t count = 77;
    EXPECT_EQ(dm_within_count(points, -1.0f, 0, 3, &count), DM_BAD_ARGUMENT);
    EXPECT_EQ(dm_within_count(points, nan_value, 0, 3, &count), DM_BAD_ARGUMENT);
    EXPECT_EQ(dm_within_count(points, 1.0f, 0, 4, &count), DM_ROW_OUT_OF_RANGE);
    EXPECT_EQ(dm_within_count(points, 1.0f, 0, 3, nullptr), DM_NULL_ARGUMENT);
    EXPECT_EQ(count, 77u);
    ASSERT_EQ(dm_within_count(points, 5.0f, 0, 3, &count), DM_OK);
    EXPECT_EQ(count, 4u);

    std::uint64_t offsets[4] = {};
    std::int32_t columns[4] = {-7, -7, -7, -7};
    float found[4] = {};
    EXPECT_EQ(dm_within(points, 5.0f, 0, 3, nullptr, columns, found, 4), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_within(points, 5.0f, 0, 3, offsets, columns, found, 3), DM_CAPACITY_TOO_SMALL);
    EXPECT_EQ(offsets[3], 4u);
    EXPECT_EQ(columns[0], -7);
    ASSERT_EQ(dm_within(points, 5.0f, 0, 3, offsets, columns, found, 4), DM_OK);
    const std::uint64_t expected_offsets[] = {0, 1, 3, 4};
    const std::int32_t expected_columns[] = {1, 0, 2, 1};
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(offsets[t], expected_offsets[t]);
        EXPECT_EQ(columns[t], expected_columns[t]);
        EXPECT_EQ(found[t], 5.0f);
    }

    float row[3] = {-1.0f, -1.0f, -1.0f};
    EXPECT_EQ(dm_row_distances(points, 3, 1, row), DM_ROW_OUT_OF_RANGE);
    EXPECT_EQ(dm_row_distances(points, 0, 1, nullptr), DM_NULL_ARGUMENT);
    EXPECT_EQ(row[0], -1.0f);
    ASSERT_EQ(dm_row_distances(points, 1, 1, row), DM_OK);
    EXPECT_EQ(row[0], 5.0f);
    EXPECT_EQ(row[1], 0.0f);
    EXPECT_EQ(row[2], 5.0f);
    EXPECT_EQ(dm_cross_distances(points, nullptr, 0, 1, row), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_cross_distances(points, points, 0, 4, row), DM_ROW_OUT_OF_RANGE);
    EXPECT_STREQ(dm_status_text(DM_CAPACITY_TOO_SMALL),
                 "the pairs found do not fit in the capacity given");
    dm_free_points(points);
}

// Outputs of one call placed in one block of memory, at byte offsets.
struct shared_block_case {
    const char* what;
    dm_status expected;
    std::function<dm_status(unsigned char* block)> call;
};

// Every call with more than one output refuses outputs that share a byte and
// writes none of them: the radius pairs wrote their offsets over their
// columns and then placed columns by those offsets, far outside the block
// (a crash), and the others would hand back one output written over the
// other. Outputs that only touch are separate arrays and are served.
TEST(SolverQueriesC, OverlappingOutputsAreRefusedUntouched)
{
    const float x[] = {0.0f, 3.0f, 6.0f, 9.0f};
    const float y[] = {0.0f, 4.0f, 8.0f, 12.0f};
    dm_points* points = nullptr;
    ASSERT_EQ(dm_points_from_xy(4, 1, x, y, &points), DM_OK);
    // 4 rows, k = 2: 8 indices and 8 distances of 4 bytes; every radius takes
    // all 12 pairs: 5 offsets of 8 bytes, 12 columns and 12 distances of 4.
    const auto ints = [](unsigned char* at) { return reinterpret_cast<std::int32_t*>(at); };
    const auto floats = [](unsigned char* at) { return reinterpret_cast<float*>(at); };
    const auto offsets = [](unsigned char* at) { return reinterpret_cast<std::uint64_t*>(at); };
    const std::size_t lines_bytes = dm_lines_capacity(6);
    const auto lines = [&](unsigned char* at, std::size_t length_at) {
        return dm_matrix_lines(points, 0, 6, reinterpret_cast<char*>(at), lines_bytes,
                               reinterpret_cast<std::size_t*>(at + length_at));
    };
    static const float distances[] = {5.0f, 10.0f, 15.0f};
    const std::size_t texts_bytes = dm_lines_capacity(3);
    const auto texts = [&](unsigned char* at, std::size_t length_at) {
        return dm_format_distances(distances, 3, reinterpret_cast<char*>(at), texts_bytes,
                                   reinterpret_cast<std::size_t*>(at + length_at));
    };
    const std::vector<shared_block_case> cases = {
        {"within: offsets over columns", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) {
             return dm_within(points, 1e30f, 0, 4, offsets(b), ints(b), nullptr, 12);
         }},
        {"within: the last offset over the first distance", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) {
             return dm_within(points, 1e30f, 0, 4, offsets(b), ints(b + 64), floats(b + 32), 12);
         }},
        {"within: columns over distances", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) {
             return dm_within(points, 1e30f, 0, 4, offsets(b), ints(b + 40), floats(b + 84), 12);
         }},
        {"within: all three side by side", DM_OK,
         [&](unsigned char* b) {
             return dm_within(points, 1e30f, 0, 4, offsets(b), ints(b + 40), floats(b + 88), 12);
         }},
        {"nearest: one array for both", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) { return dm_nearest(points, 2, 0, 4, ints(b), floats(b)); }},
        {"nearest: the first distance over the last index", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) { return dm_nearest(points, 2, 0, 4, ints(b), floats(b + 28)); }},
        {"nearest: side by side", DM_OK,
         [&](unsigned char* b) { return dm_nearest(points, 2, 0, 4, ints(b), floats(b + 32)); }},
        {"nearest facilities: the indices over the distances", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) {
             return dm_nearest_facilities(points, points, 2, 0, 4, ints(b + 28), floats(b));
         }},
        {"nearest facilities: side by side", DM_OK,
         [&](unsigned char* b) {
             return dm_nearest_facilities(points, points, 2, 0, 4, ints(b + 32), floats(b));
         }},
        {"matrix lines: the length inside the text", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) { return lines(b, 8); }},
        {"matrix lines: the length after the text", DM_OK,
         [&](unsigned char* b) { return lines(b, (lines_bytes + 7) / 8 * 8); }},
        {"distance texts: the length inside the text", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) { return texts(b, 8); }},
        {"distance texts: the length after the text", DM_OK,
         [&](unsigned char* b) { return texts(b, (texts_bytes + 7) / 8 * 8); }},
        {"pair of index: one integer for both", DM_OVERLAPPING_OUTPUTS,
         [&](unsigned char* b) { return dm_pair_of_index(4, 5, ints(b), ints(b)); }},
        {"pair of index: side by side", DM_OK,
         [&](unsigned char* b) { return dm_pair_of_index(4, 5, ints(b), ints(b + 4)); }},
    };
    constexpr std::size_t block_size = 1024;
    constexpr unsigned char untouched = 0xA5;
    for (const shared_block_case& c : cases) {
        SCOPED_TRACE(c.what);
        // From malloc: storage of no declared type, which the calls may write
        // as any of their types.
        auto* block = static_cast<unsigned char*>(std::malloc(block_size));
        ASSERT_NE(block, nullptr);
        std::memset(block, untouched, block_size);
        EXPECT_EQ(c.call(block), c.expected);
        if (c.expected != DM_OK) {
            EXPECT_TRUE(std::all_of(block, block + block_size,
                                    [](unsigned char byte) { return byte == untouched; }));
        }
        std::free(block);
    }
    EXPECT_STREQ(dm_status_text(DM_OVERLAPPING_OUTPUTS), "two outputs of the call share memory");
    dm_free_points(points);
}

#if PMEDIAN_TEST_FORK
// How a forked child ended: its exit status, or hung (its own alarm ended
// it, or it was killed past its limit), or neither (another signal).
struct child_ending {
    bool hung = false;
    int status = -1; // -1 unless it exited

    [[nodiscard]] bool passed() const { return status == 0; }
};

// Waits for child at most limit, then kills it.
child_ending end_of_child(pid_t child, std::chrono::milliseconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int child_status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &child_status, WNOHANG);
        if (ended < 0) {
            return {};
        }
        if (ended == child) {
            break;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            (void)::kill(child, SIGKILL);
            (void)::waitpid(child, &child_status, 0);
            return {true, -1};
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (WIFEXITED(child_status)) {
        return {false, WEXITSTATUS(child_status)};
    }
    return {WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGALRM, -1};
}

// Forks while another thread builds a fresh index, at delays spread over the
// build's time, so that the fork finds the builder before its lock, holding
// it or done: the child's own search on that index must end (a child that
// hangs on the lock the gone builder held is ended by SIGALRM) and give the
// answer of an index built beforehand. n is large enough that the build
// takes some milliseconds.
TEST(SolverQueriesFork, ChildForkedDuringABuildSearchesOnItsOwn)
{
#if defined(PMEDIAN_TEST_UNDER_EMULATOR)
    GTEST_SKIP() << "qemu-user fails its own assertions when a child forked from a threaded "
                    "process starts a thread";
#endif
    const point_set set = make_set(random_case("forked", 200000, 0.0f, 1000.0f, 23));
    constexpr std::int32_t k = 3;
    constexpr std::int32_t rows = 64;
    std::vector<std::int32_t> expected;
    std::vector<float> expected_distances;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(neighbour_index(set).nearest(k, 0, rows, expected, expected_distances), status::ok);
    const auto build_time = std::chrono::steady_clock::now() - started;

    constexpr int forks = 12;
    for (int trial = 0; trial < forks; ++trial) {
        const neighbour_index fresh(set);
        std::thread builder([&] {
            std::vector<std::int32_t> indices;
            std::vector<float> distances;
            (void)fresh.nearest(k, 0, rows, indices, distances);
        });
        std::this_thread::sleep_for(build_time * trial / forks);
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(20);
            std::vector<std::int32_t> indices;
            std::vector<float> distances;
            const bool same = fresh.nearest(k, 0, rows, indices, distances) == status::ok &&
                              indices == expected && distances == expected_distances;
            ::_exit(same ? 0 : 1);
        }
        builder.join();
        ASSERT_GT(child, 0) << "fork failed";
        const child_ending end = end_of_child(child, std::chrono::seconds(25));
        EXPECT_TRUE(end.passed()) << "fork " << trial << " of " << forks << ": "
                                  << (end.hung ? "the child's search hung"
                                               : "the child's answer differs");
    }
}

// The neighbours of every step-th of the first rows rows of a set, by brute
// force: what a forked child's search must give, known without a call of the
// library.
struct sampled_nearest {
    static constexpr std::size_t k = 3;
    static constexpr std::size_t rows = 4096;
    static constexpr std::size_t step = 128;
    std::vector<std::int32_t> indices; // k for each sampled row

    explicit sampled_nearest(const point_set& set)
    {
        for (std::size_t row = 0; row < rows; row += step) {
            const auto all =
                sorted_neighbours(set.x()[row], set.y()[row], set, static_cast<std::int32_t>(row));
            for (std::size_t t = 0; t < k; ++t) {
                indices.push_back(all[t].index);
            }
        }
    }

    // Whether index's search of the rows gives these neighbours. The rows
    // are enough for the search to be shared among threads.
    [[nodiscard]] bool found_by(const neighbour_index& index) const
    {
        std::vector<std::int32_t> found;
        std::vector<float> distances;
        if (index.nearest(static_cast<std::int32_t>(k), 0, static_cast<std::int32_t>(rows), found,
                          distances) != status::ok) {
            return false;
        }
        const std::int32_t* wanted = indices.data();
        for (std::size_t row = 0; row < rows; row += step, wanted += k) {
            if (!std::equal(wanted, wanted + k, found.data() + row * k)) {
                return false;
            }
        }
        return true;
    }
};

// A round of the stress below, in a process of its own: threads that keep
// reading their thread count and searching, on an index they share (the
// first search builds it while the others wait on its lock) and on fresh
// ones (each building, handing work to the pool), and children forked from
// it meanwhile at random moments, each searching the shared index once. A
// child that hangs ends the round. Returns the children that hung, and 16
// times those that failed otherwise.
int forked_round(const point_set& set, const sampled_nearest& expected, unsigned seed)
{
    constexpr int children = 4;
    // The default count, every processor and two threads: all of them look
    // at the processors on their first call.
    constexpr std::int32_t counts[] = {0, distance_matrix::every_processor, 2};
    const neighbour_index shared(set);
    std::atomic<bool> stop{false};
    std::vector<std::thread> calling;
    for (const std::int32_t count : counts) {
        calling.emplace_back([&, count] {
            (void)set_local_thread_count(count);
            while (!stop.load()) {
                (void)thread_count();
                (void)expected.found_by(shared);
                (void)expected.found_by(neighbour_index(set));
            }
        });
    }
    std::mt19937 chance(seed);
    // The first child comes while the first calls find the library unused
    // (in a test process that has not used it, as ctest runs this test
    // alone), the others later.
    std::uniform_int_distribution<int> first_delay_us(0, 400);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int hung = 0;
    int failed = 0;
    for (int c = 0; c < children && hung == 0; ++c) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(c == 0 ? first_delay_us(chance) : delay_us(chance)));
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(10);
            ::_exit(expected.found_by(shared) ? 0 : 1);
        }
        const child_ending end =
            child < 0 ? child_ending{} : end_of_child(child, std::chrono::seconds(11));
        hung += end.hung ? 1 : 0;
        failed += !end.hung && !end.passed() ? 1 : 0;
    }
    stop.store(true);
    for (std::thread& thread : calling) {
        thread.join();
    }
    return hung + 16 * failed;
}

// Forks at random moments while calls run on several threads: while the
// pool's workers hold its lock or a call hands its seats out, while an index
// builds or the thread count is first read. The child has the memory of all
// that but only the thread that forked, and must still search, and answer
// right, within its time. Some 80 children in about a second.
TEST(SolverQueriesFork, ChildrenForkedAtRandomMomentsOfBusyCallsSearchOnTheirOwn)
{
#if defined(PMEDIAN_TEST_UNDER_EMULATOR)
    GTEST_SKIP() << "qemu-user fails its own assertions when a child forked from a threaded "
                    "process starts a thread";
#endif
    const point_set set = make_set(random_case("stressed", 20000, 0.0f, 1000.0f, 37));
    const sampled_nearest expected(set);
    constexpr int rounds = 20;
    int hung = 0;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        const pid_t forking = ::fork();
        if (forking == 0) {
            ::alarm(60);
            ::_exit(forked_round(set, expected, static_cast<unsigned>(round)));
        }
        ASSERT_GT(forking, 0) << "fork failed";
        const child_ending end = end_of_child(forking, std::chrono::seconds(61));
        ASSERT_GE(end.status, 0) << "round " << round << (end.hung ? " hung" : " crashed");
        hung += end.status % 16;
        failed += end.status / 16;
    }
    EXPECT_EQ(hung, 0) << "children that hung";
    EXPECT_EQ(failed, 0) << "children that answered wrong or crashed";
}
#endif

} // namespace
