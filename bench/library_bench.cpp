// The library as a solver calls it, through the shared library and its
// public header: distances by blocks into the caller's buffer, with one
// thread and with two threads each taking half of the pairs, and single
// pairs at random; beside them the memory floor, the same count of 4-byte
// values stored through the same buffer with nothing computed. Each benchmark
// reports per_distance, the wall time per distance. The first line names the
// vector level in use (DISTANCE_MATRIX_SIMD caps it). Figures only; nothing
// here passes or fails.
//
//   library_bench [--points=FILE] [Google Benchmark options]
//
// The points: FILE when given (bench/run.sh passes the file it times the
// program on), else 10000 points uniform in [0, 10000) drawn here.
#include <distance_matrix/distance_matrix.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace dm = distance_matrix;

dm::point_set& bench_points()
{
    static dm::point_set points;
    return points;
}

// A point file of n points uniform in [0, 10000), the same in every run.
std::string random_point_file(int n)
{
    std::mt19937_64 engine(12345);
    std::uniform_real_distribution<double> coordinate(0.0, 10000.0);
    std::string text = std::to_string(n) + " 10\n";
    for (int k = 0; k < 2 * n; ++k) {
        text += std::to_string(coordinate(engine)) + (k % 2 == 0 ? " " : "\n");
    }
    return text;
}

// Wall time per distance: the distances of one iteration as an inverted
// rate.
benchmark::Counter per_distance(std::uint64_t distances)
{
    return {static_cast<double>(distances),
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert};
}

// The pairs [first, last) in blocks of block pairs through one buffer, as a
// solver that uses each block before asking for the next. False on a failure.
bool take_blocks(const dm::point_set& points, std::uint64_t first, std::uint64_t last,
                 std::uint64_t block)
{
    std::vector<float> buffer(block);
    for (std::uint64_t at = first; at < last; at += block) {
        const std::uint64_t count = std::min(block, last - at);
        if (points.distances(at, count, buffer.data()) != dm::status::ok) {
            return false;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    return true;
}

// Every pair once an iteration, in blocks of range(0) pairs, by range(1)
// threads: one takes all pairs, two take a half each (the second half in a
// thread started for the iteration, which costs some microseconds against
// tens of milliseconds of work).
void distances_by_blocks(benchmark::State& state)
{
    const dm::point_set& points = bench_points();
    const auto block = static_cast<std::uint64_t>(state.range(0));
    const bool two_threads = state.range(1) == 2;
    const std::uint64_t all_pairs = points.pairs();
    // The first thread takes the pairs before split_at, the second the rest.
    const std::uint64_t split_at = two_threads ? all_pairs / 2 : all_pairs;
    for (auto _ : state) {
        bool second_ok = true;
        std::thread second;
        if (two_threads) {
            second =
                std::thread([&] { second_ok = take_blocks(points, split_at, all_pairs, block); });
        }
        const bool first_ok = take_blocks(points, 0, split_at, block);
        if (second.joinable()) {
            second.join();
        }
        if (!first_ok || !second_ok) {
            state.SkipWithError("distances() failed");
            return;
        }
    }
    state.counters["per_distance"] = per_distance(all_pairs);
}

// The floor under distances_by_blocks with one thread: as many floats as there
// are pairs, stored block by block into one buffer of range(0) values; what
// the distances would cost if computing them were free.
void store_floor(benchmark::State& state)
{
    const auto block = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t all_pairs = bench_points().pairs();
    std::vector<float> buffer(block);
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < all_pairs; at += block) {
            const std::uint64_t count = std::min(block, all_pairs - at);
            // A value that changes with the block, so that no store is known
            // to repeat the buffer's contents.
            std::fill_n(buffer.begin(), count, static_cast<float>(at & 0xffffU));
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
        }
    }
    state.counters["per_distance"] = per_distance(all_pairs);
}

// Single pairs drawn at random (seeded), one call each.
void single_pairs_at_random(benchmark::State& state)
{
    const dm::point_set& points = bench_points();
    std::mt19937_64 engine(2026);
    std::uniform_int_distribution<std::int32_t> point(0, points.n() - 1);
    std::vector<dm::point_pair> pairs(1 << 16);
    for (dm::point_pair& pair : pairs) {
        do {
            pair = {point(engine), point(engine)};
        } while (pair.i == pair.j);
        pair = {std::min(pair.i, pair.j), std::max(pair.i, pair.j)};
    }
    for (auto _ : state) {
        for (const dm::point_pair pair : pairs) {
            benchmark::DoNotOptimize(points.distance(pair.i, pair.j));
        }
    }
    state.counters["per_distance"] = per_distance(pairs.size());
}

// Reads --points=FILE, or draws the points; false on a failure.
bool load_points(int& argc, char** argv)
{
    constexpr std::string_view option = "--points=";
    for (int k = 1; k < argc; ++k) {
        const std::string_view argument = argv[k];
        if (argument.substr(0, option.size()) == option) {
            const std::string path(argument.substr(option.size()));
            std::copy(argv + k + 1, argv + argc + 1, argv + k); // with the final null
            --argc;
            const dm::status result = bench_points().read_file(path.c_str());
            if (result != dm::status::ok) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), dm::status_text(result));
                return false;
            }
            return true;
        }
    }
    return bench_points().read_bytes(random_point_file(10000)) == dm::status::ok;
}

} // namespace

BENCHMARK(distances_by_blocks)
    ->ArgNames({"block", "threads"})
    ->ArgsProduct({{1024, 65536}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(store_floor)
    ->ArgName("block")
    ->Arg(1024)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(single_pairs_at_random)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    if (!load_points(argc, argv)) {
        return 1;
    }
    std::printf("%d points, %llu pairs, level %s\n", bench_points().n(),
                static_cast<unsigned long long>(bench_points().pairs()), dm::simd_level_name());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
