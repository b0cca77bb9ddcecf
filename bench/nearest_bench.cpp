// The calls for solvers through the shared library and its public header:
// nearest neighbours (k = 16, index built and every point queried, the
// figure bench/nearest_vs_ckdtree.py sets beside SciPy's cKDTree), pairs
// within a radius, and clients x facilities beside the condensed pairs, per
// distance. Figures only; nothing here passes or fails.
//
//   nearest_bench [Google Benchmark options]
#include <distance_matrix/distance_matrix.hpp>

#include "bench_points.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace dm = distance_matrix;

using bench::make_points;

// Index built and every point's 16 nearest found, as one call after
// loading the points would.
void nearest_all(benchmark::State& state, bool clustered)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    const dm::point_set points = make_points(n, clustered);
    std::vector<std::int32_t> indices;
    std::vector<float> distances;
    for (auto _ : state) {
        const dm::neighbour_index index(points);
        if (index.nearest(16, 0, n, indices, distances) != dm::status::ok) {
            state.SkipWithError("nearest failed");
        }
        benchmark::DoNotOptimize(indices.data());
    }
    state.counters["per_point"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_NearestUniform(benchmark::State& state)
{
    nearest_all(state, false);
}
void BM_NearestGaussianMixture(benchmark::State& state)
{
    nearest_all(state, true);
}
BENCHMARK(BM_NearestUniform)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NearestGaussianMixture)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The radius that holds about 10 other points per point of n uniform ones:
// 10 points of a density of n / 10000^2 lie within r = 10000 sqrt(10 / (pi n)).
float radius_of_ten(std::int32_t n)
{
    return 10000.0f * static_cast<float>(std::sqrt(10.0 / (3.14159 * n)));
}

void report_pairs(benchmark::State& state, std::uint64_t pairs)
{
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["per_pair"] = benchmark::Counter(static_cast<double>(pairs),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Pairs within a radius that holds about 10 other points per point; the
// index is built once, outside the timing.
void BM_WithinRadius(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    const dm::point_set points = make_points(n, false);
    const dm::neighbour_index index(points);
    const float radius = radius_of_ten(n);
    std::vector<std::uint64_t> offsets;
    std::vector<std::int32_t> columns;
    std::vector<float> distances;
    (void)index.within(radius, 0, 1, offsets, columns, distances);
    std::uint64_t pairs = 0;
    for (auto _ : state) {
        if (index.within(radius, 0, n, offsets, columns, distances) != dm::status::ok) {
            state.SkipWithError("within failed");
        }
        pairs = offsets.back();
    }
    report_pairs(state, pairs);
}
BENCHMARK(BM_WithinRadius)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The count alone of the same pairs.
void BM_WithinCount(benchmark::State& state)
{
    const auto n = static_cast<std::int32_t>(state.range(0));
    const dm::point_set points = make_points(n, false);
    const dm::neighbour_index index(points);
    const float radius = radius_of_ten(n);
    std::uint64_t pairs = 0;
    (void)index.within_count(radius, 0, 1, pairs);
    for (auto _ : state) {
        if (index.within_count(radius, 0, n, pairs) != dm::status::ok) {
            state.SkipWithError("within_count failed");
        }
    }
    report_pairs(state, pairs);
}
BENCHMARK(BM_WithinCount)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 clients x 20000 facilities against the same number of condensed
// pairs, per distance.
void BM_CrossDistances(benchmark::State& state)
{
    const dm::point_set facilities = make_points(20000, false);
    const dm::point_set clients = make_points(200, true);
    std::vector<float> out(200 * 20000);
    for (auto _ : state) {
        (void)clients.cross_distances(facilities, 0, 200, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_distance"] = benchmark::Counter(
        static_cast<double>(out.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CrossDistances)->Unit(benchmark::kMillisecond);

void BM_CondensedDistances(benchmark::State& state)
{
    const dm::point_set points = make_points(20000, false);
    std::vector<float> out(200 * 20000);
    for (auto _ : state) {
        (void)points.distances(0, out.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_distance"] = benchmark::Counter(
        static_cast<double>(out.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CondensedDistances)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
