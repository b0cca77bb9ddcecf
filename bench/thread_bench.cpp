// The library's threads as callers meet them, through the shared library and
// its public header:
//
// 1. Calls of a part of the rows against one call of them all, per row: the
//    16 nearest of every point (dm_nearest), of every client among
//    facilities (dm_nearest_facilities) and the pairs within a radius of
//    about 10 points (dm_within_count), each over n points, once in one
//    call and once in calls of --rows rows, the index built beforehand. A
//    library that starts its threads afresh in every call pays their start
//    in every part. Each is timed at the library's thread count and again on
//    one thread: the ratio on one thread is what a part costs the search
//    itself (rows of a part in random order share fewer walks of the tree
//    than all the rows do), and the quotient of the two ratios is the
//    threads' own share. The uniform points once more in the order of x, so
//    that a part's rows lie side by side.
// 2. dm_distances over --pairs pairs into one array against a plain store
//    loop of as many 4-byte values into the same array, on one thread and
//    split over as many threads as the library uses: the memory floor of
//    the same bytes.
//
// Each figure is the median of --runs runs, the two sides of a ratio timed
// in turn within each run. Figures only; nothing here passes or fails.
//
//   thread_bench [--n=1000000] [--rows=16384] [--pairs=300000000] [--runs=5]
//
// DISTANCE_MATRIX_THREADS or taskset sets the library's thread count, as for
// any caller.
#include <distance_matrix/distance_matrix.hpp>

#include "bench_points.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace dm = distance_matrix;

struct options {
    std::int32_t n = 1000000;
    std::int32_t rows = 16384;
    std::uint64_t pairs = 300000000;
    int runs = 5;
};

// --name=value into value; false for an argument that is none of them.
bool parse_options(int argc, char** argv, options& chosen)
{
    for (int k = 1; k < argc; ++k) {
        const std::string_view argument = argv[k];
        const auto value_of = [&](std::string_view name, auto& value) {
            if (argument.substr(0, name.size()) != name) {
                return false;
            }
            value = static_cast<std::remove_reference_t<decltype(value)>>(
                std::strtoull(argv[k] + name.size(), nullptr, 10));
            return true;
        };
        if (!value_of("--n=", chosen.n) && !value_of("--rows=", chosen.rows) &&
            !value_of("--pairs=", chosen.pairs) && !value_of("--runs=", chosen.runs)) {
            std::fprintf(stderr, "unknown argument %s\n", argv[k]);
            return false;
        }
    }
    return chosen.n > 1 && chosen.rows > 0 && chosen.runs > 0;
}

using bench::make_points;

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The medians of two kinds of work timed in turn, run after run.
struct side_by_side {
    double first = 0.0;
    double second = 0.0;
};

side_by_side time_in_turn(int runs, const std::function<void()>& first,
                          const std::function<void()>& second)
{
    std::vector<double> firsts;
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        firsts.push_back(seconds_of(first));
        seconds.push_back(seconds_of(second));
    }
    return {median(firsts), median(seconds)};
}

// Calls call(first, count) for the rows [0, n) in parts of rows.
void in_parts(std::int32_t n, std::int32_t rows,
              const std::function<void(std::int32_t, std::int32_t)>& call)
{
    for (std::int32_t first = 0; first < n; first += rows) {
        call(first, std::min(rows, n - first));
    }
}

// Times whole() against parts() at the library's thread count and on one
// thread, and prints a row of figures per row of points.
void report_parts(const char* name, const options& chosen, const std::function<void()>& whole,
                  const std::function<void()>& parts)
{
    const double rows = static_cast<double>(chosen.n);
    const side_by_side shared = time_in_turn(chosen.runs, whole, parts);
    (void)dm::set_thread_count(1);
    const side_by_side alone = time_in_turn(chosen.runs, whole, parts);
    (void)dm::set_thread_count(0);
    const double shared_ratio = shared.second / shared.first;
    const double alone_ratio = alone.second / alone.first;
    std::printf("%-34s %9.1f %9.1f %7.3f %9.1f %9.1f %7.3f %7.3f\n", name,
                shared.first / rows * 1e9, shared.second / rows * 1e9, shared_ratio,
                alone.first / rows * 1e9, alone.second / rows * 1e9, alone_ratio,
                shared_ratio / alone_ratio);
}

// The same points sorted by x.
dm::point_set in_order_of_x(const dm::point_set& points)
{
    std::vector<std::int32_t> order(static_cast<std::size_t>(points.n()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<std::int32_t>(i);
    }
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return points.x()[static_cast<std::size_t>(a)] < points.x()[static_cast<std::size_t>(b)];
    });
    std::vector<float> x;
    std::vector<float> y;
    for (const std::int32_t i : order) {
        x.push_back(points.x()[static_cast<std::size_t>(i)]);
        y.push_back(points.y()[static_cast<std::size_t>(i)]);
    }
    dm::point_set sorted;
    (void)sorted.assign_xy(points.n(), 0, x.data(), y.data());
    return sorted;
}

// The radius that holds about 10 other points per point of n uniform ones:
// 10 points of a density of n / 10000^2 lie within r = 10000 sqrt(10 / (pi n)).
float radius_of_ten(std::int32_t n)
{
    return 10000.0f * static_cast<float>(std::sqrt(10.0 / (3.14159 * n)));
}

void parts_against_whole(const options& chosen)
{
    std::printf("calls of %d rows against one call of all %d, ns per row, at %d threads and "
                "on one\n",
                chosen.rows, chosen.n, static_cast<int>(dm::thread_count()));
    std::printf("%-34s %9s %9s %7s %9s %9s %7s %7s\n", "call", "whole", "parts", "ratio", "whole/1",
                "parts/1", "ratio/1", "threads");
    constexpr std::int32_t k = 16;
    const auto entries = static_cast<std::size_t>(chosen.n) * k;
    std::vector<std::int32_t> indices(entries);
    std::vector<float> distances(entries);
    const struct {
        const char* name;
        dm::point_set points;
    } sets[] = {
        {"nearest k=16, uniform", make_points(chosen.n, false, 2026)},
        {"nearest k=16, Gaussian mixture", make_points(chosen.n, true, 2026)},
        {"nearest k=16, uniform in x order", in_order_of_x(make_points(chosen.n, false, 2026))},
    };
    for (const auto& set : sets) {
        const dm::neighbour_index index(set.points);
        (void)index.nearest(k, 0, 1, indices.data(), distances.data()); // builds the index
        const auto nearest = [&](std::int32_t first, std::int32_t count) {
            const auto at = static_cast<std::size_t>(first) * k;
            (void)index.nearest(k, first, count, indices.data() + at, distances.data() + at);
        };
        report_parts(
            set.name, chosen, [&] { nearest(0, chosen.n); },
            [&] { in_parts(chosen.n, chosen.rows, nearest); });
    }
    {
        const dm::point_set facilities = make_points(chosen.n / 10, false, 7);
        const dm::point_set clients = make_points(chosen.n, true, 11);
        const dm::neighbour_index index(facilities);
        (void)index.nearest_to(clients, k, 0, 1, indices.data(), distances.data());
        const auto nearest_to = [&](std::int32_t first, std::int32_t count) {
            const auto at = static_cast<std::size_t>(first) * k;
            (void)index.nearest_to(clients, k, first, count, indices.data() + at,
                                   distances.data() + at);
        };
        report_parts(
            "nearest facilities k=16, n/10", chosen, [&] { nearest_to(0, chosen.n); },
            [&] { in_parts(chosen.n, chosen.rows, nearest_to); });
    }
    {
        const dm::point_set points = make_points(chosen.n, false, 2026);
        const dm::neighbour_index index(points);
        const float radius = radius_of_ten(chosen.n);
        std::uint64_t pairs = 0;
        (void)index.within_count(radius, 0, 1, pairs);
        const auto count_within = [&](std::int32_t first, std::int32_t count) {
            std::uint64_t found = 0;
            (void)index.within_count(radius, first, count, found);
            pairs += found;
        };
        report_parts(
            "within_count, 10 a point", chosen, [&] { count_within(0, chosen.n); },
            [&] { in_parts(chosen.n, chosen.rows, count_within); });
    }
}

// values[0, count) = a value that changes along the array, so that no store
// is known to repeat what the memory holds; plain stores, no library call.
void store_values(float* values, std::uint64_t count)
{
    for (std::uint64_t k = 0; k < count; ++k) {
        values[k] = static_cast<float>(k & 0xffffU);
    }
}

// The same split into threads equal parts, each stored by a thread of its
// own, started for the run.
void store_values_on_threads(float* values, std::uint64_t count, unsigned threads)
{
    std::vector<std::thread> running;
    const std::uint64_t part = (count + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t) {
        const std::uint64_t first = std::min(count, part * t);
        running.emplace_back([=] { store_values(values + first, std::min(part, count - first)); });
    }
    store_values(values, std::min(part, count));
    for (std::thread& thread : running) {
        thread.join();
    }
}

// The fewest points whose matrix holds at least pairs pairs.
std::int32_t points_for_pairs(std::uint64_t pairs)
{
    auto n = static_cast<std::int32_t>(std::sqrt(2.0 * static_cast<double>(pairs)));
    while (dm::pair_count(n) < pairs) {
        ++n;
    }
    return n;
}

void distances_against_stores(const options& chosen, unsigned threads)
{
    const dm::point_set points = make_points(points_for_pairs(chosen.pairs), false, 99);
    const std::uint64_t pairs = chosen.pairs;
    std::vector<float> out(pairs); // every page touched before the timing
    std::printf("\ndm_distances over %llu pairs of %d points (%.2f GB) against a store "
                "loop of the same bytes into the same array\n",
                static_cast<unsigned long long>(pairs), points.n(),
                static_cast<double>(pairs) * 4.0 / 1e9);
    std::printf("%-34s %10s %10s %8s\n", "stores on", "distances", "stores", "ratio");
    const auto distances = [&] { (void)points.distances(0, pairs, out.data()); };
    for (const unsigned storing : {1u, threads}) {
        const side_by_side times = time_in_turn(
            chosen.runs, distances, [&] { store_values_on_threads(out.data(), pairs, storing); });
        const std::string name = std::to_string(storing) + " thread(s), s";
        std::printf("%-34s %10.4f %10.4f %8.3f\n", name.c_str(), times.first, times.second,
                    times.first / times.second);
        if (threads == 1) {
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    options chosen;
    if (!parse_options(argc, argv, chosen)) {
        return 2;
    }
    const auto threads = static_cast<unsigned>(dm::thread_count());
    std::printf("level %s, %u processors, %u threads\n\n", dm::simd_level_name(),
                std::max(1u, std::thread::hardware_concurrency()), threads);
    parts_against_whole(chosen);
    distances_against_stores(chosen, threads);
    return 0;
}
