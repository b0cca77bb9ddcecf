// Square roots and line texts of realistic distances: every path beside the
// plain routine, in one run; and the reading of a point file's text. Figures
// only; nothing here passes or fails.
#include "pairs/pair_distance.hpp"
#include "pairs/pair_walk.hpp"
#include "points/point_file_reader.hpp"
#include "square_root/newton_sqrt.hpp"
#include "square_root/newton_sqrt_batch.hpp"
#include "text/line_text.hpp"
#include "text/number_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace distance_matrix::detail;

namespace {

// Squared distances of random points in [0, 10000), as the benchmark input.
const std::vector<float>& realistic_sums()
{
    // Built on the first call and kept for the rest of the run. The benchmarks call this before
    // their timing loops, so the drawing is never part of a measured time.
    static const std::vector<float> sums = [] {
        std::mt19937_64 engine(7);
        std::uniform_real_distribution<float> coordinate(0.0f, 10000.0f);
        std::vector<float> values(1 << 16);
        for (auto& value : values) {
            // The language leaves the order in which these four draws are made open, so the fixed
            // seed repeats the sums for one build but not necessarily across compilers.
            value = squared_distance(coordinate(engine), coordinate(engine), coordinate(engine),
                                     coordinate(engine));
        }
        return values;
    }();
    return sums;
}

// The plain roots of the sums above, in the same order, so the line text benchmarks format the
// very values the square root benchmarks compute.
const std::vector<float>& realistic_distances()
{
    static const std::vector<float> distances = [] {
        std::vector<float> values;
        for (const float sum : realistic_sums()) {
            values.push_back(newton_sqrt(sum));
        }
        return values;
    }();
    return distances;
}

// Whether the processor has the vector level a benchmark asks for; marks the
// benchmark skipped when it does not.
bool runs_here(benchmark::State& state, simd_level level)
{
    // SkipWithError only marks the run and does not leave the calling benchmark, so a caller must
    // return on false before it asks for work at this level.
    if (!simd_level_supported(level)) {
        state.SkipWithError("not supported by this processor");
        return false;
    }
    return true;
}

void sqrt_plain(benchmark::State& state)
{
    const auto& sums = realistic_sums();
    for (auto _ : state) {
        for (const float sum : sums) {
            // Handing over every root by itself keeps the compiler from dropping the calls or
            // merging them into vector code, so this stays the cost of one value at a time.
            benchmark::DoNotOptimize(newton_sqrt(sum));
        }
    }
    // One iteration covers the whole array of 65536 values, so the rate counts single roots and
    // compares directly with the batched form.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sums.size()));
}

void sqrt_batch(benchmark::State& state, simd_level level)
{
    if (!runs_here(state, level)) {
        return;
    }
    const auto& sums = realistic_sums();
    std::vector<float> roots(sums.size());
    for (auto _ : state) {
        newton_sqrt_batch(sums.data(), roots.data(), sums.size(), level);
        benchmark::DoNotOptimize(roots.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sums.size()));
}

void line_text_plain(benchmark::State& state)
{
    const auto& distances = realistic_distances();
    // The two extra places hold the line end that the loop below appends itself.
    char line[distance_text_max_length + 2];
    for (auto _ : state) {
        for (const float d : distances) {
            std::size_t length = format_distance_text(d, line);
            // The length doubles as the index of the next free place: after a text of 7 characters
            // the carriage return goes to index 7, the line feed to index 8, and length ends at 9.
            line[length++] = '\r';
            line[length++] = '\n';
            benchmark::DoNotOptimize(line);
            benchmark::DoNotOptimize(length);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(distances.size()));
}

void line_text_fast(benchmark::State& state)
{
    const auto& distances = realistic_distances();
    char line[distance_line_max_length];
    for (auto _ : state) {
        for (const float d : distances) {
            benchmark::DoNotOptimize(format_distance_line(d, line));
            benchmark::DoNotOptimize(line);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(distances.size()));
}

void line_text_batch(benchmark::State& state, simd_level level)
{
    if (!runs_here(state, level)) {
        return;
    }
    const auto& distances = realistic_distances();
    // Sized once for the whole batch and reused, so no iteration pays for an allocation here.
    std::vector<char> text(lines_buffer_size(distances.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            format_distance_lines(distances.data(), distances.size(), text.data(), level));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(distances.size()));
}

// A point file of 10000 points in [0, 10000) with 2 to 6 decimals each, as
// generated point sets and exported coordinates look.
const std::string& realistic_point_text()
{
    static const std::string text = [] {
        constexpr int points = 10000;
        std::mt19937_64 engine(7);
        std::uniform_real_distribution<double> coordinate(0.0, 10000.0);
        std::uniform_int_distribution<int> decimals(2, 6);
        std::string result = std::to_string(points) + " 10\n";
        // The longest line is two coordinates rounded up to 10000.000000, 12 characters each, with
        // a space, a line feed and the final null: 27 bytes.
        char line[64];
        for (int i = 0; i < points; ++i) {
            // Each draw is a statement of its own, which fixes their order: decimals before value,
            // x before y.
            const int x_decimals = decimals(engine);
            const double x = coordinate(engine);
            const int y_decimals = decimals(engine);
            const double y = coordinate(engine);
            std::snprintf(line, sizeof line, "%.*f %.*f\n", x_decimals, x, y_decimals, y);
            result += line;
        }
        return result;
    }();
    return text;
}

void point_text_read(benchmark::State& state)
{
    const std::string& text = realistic_point_text();
    // Declared outside the loop so that the count from the last reading is still there for the
    // rate.
    std::int32_t n = 0;
    for (auto _ : state) {
        // The result lives for one iteration, so releasing it is timed together with the reading.
        const point_read read = read_point_bytes(text);
        benchmark::DoNotOptimize(read.points.x.get());
        n = read.points.n;
    }
    // Items are coordinates, two a point: 10000 points count as 20000 items an iteration.
    state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(n));
}

// Each plain routine beside its batched form on every level this build has,
// the batched ones named after their level.
void register_benchmarks()
{
    benchmark::RegisterBenchmark("sqrt_plain", sqrt_plain);
    // Levels the processor lacks are registered too; they appear in the output as skipped instead
    // of silently missing.
    for (const simd_level level : every_simd_level) {
        const std::string name = std::string("sqrt_batch/") + simd_level_name(level);
        benchmark::RegisterBenchmark(name.c_str(), sqrt_batch, level);
    }
    benchmark::RegisterBenchmark("line_text_plain", line_text_plain);
    benchmark::RegisterBenchmark("line_text_fast", line_text_fast);
    for (const simd_level level : every_simd_level) {
        const std::string name = std::string("line_text_batch/") + simd_level_name(level);
        benchmark::RegisterBenchmark(name.c_str(), line_text_batch, level);
    }
    benchmark::RegisterBenchmark("point_text_read", point_text_read);
}

} // namespace

int main(int argc, char** argv)
{
    // Initialize takes the options it knows out of argv and lowers argc, so whatever is left for
    // the next check is a mistake on the command line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Must come before the run, which only sees benchmarks already registered.
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
