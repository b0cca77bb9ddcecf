// The library's nearest neighbours (index built and the 16 nearest other
// points of every point found, through the public header) beside nanoflann
// (Debian's libnanoflann-dev, float coordinates, leaf sizes 10 and 16, its
// tree built and every point queried for 17 neighbours, itself first, in the
// tree's own leaf order, which is how it runs best) on the same points in
// the same run, rounds taken in turn; medians and the ratio to nanoflann's
// best leaf size. Figures only; nothing here passes or fails.
//
//   nearest_vs_nanoflann [n] [rounds] [threads] [point files...]
//
// threads is the number of threads nanoflann's queries run on (its build is
// serial); the library takes the processors it is given. For one core, run
// the program under taskset -c with threads 1.
#include <distance_matrix/distance_matrix.hpp>

#include "bench_points.hpp"

#include <nanoflann.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace dm = distance_matrix;

constexpr std::int32_t neighbours = 16;

struct named_points {
    std::string name;
    std::vector<float> x;
    std::vector<float> y;
};

// The benchmarks' shared sets (bench_points.hpp), as nearest_bench's:
// uniform in [0, 10000)^2, or 50 Gaussian clusters of widths 5 to 300 in the
// same square.
named_points make_points(std::int32_t n, bool clustered)
{
    const dm::point_set set = bench::make_points(n, clustered);
    return {clustered ? "gaussian mixture" : "uniform",
            {set.x(), set.x() + set.n()},
            {set.y(), set.y() + set.n()}};
}

bool read_points(const char* path, named_points& points)
{
    dm::point_set set;
    if (set.read_file(path) != dm::status::ok) {
        return false;
    }
    const std::string whole(path);
    points.name = whole.substr(whole.find_last_of('/') + 1);
    points.x.assign(set.x(), set.x() + set.n());
    points.y.assign(set.y(), set.y() + set.n());
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_library(const named_points& points, std::vector<std::int32_t>& indices,
                    std::vector<float>& distances)
{
    const auto n = static_cast<std::int32_t>(points.x.size());
    dm::point_set set;
    if (set.assign_xy(n, 0, points.x.data(), points.y.data()) != dm::status::ok) {
        std::fprintf(stderr, "points refused\n");
        std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    const dm::neighbour_index index(set);
    if (index.nearest(neighbours, 0, n, indices, distances) != dm::status::ok) {
        std::fprintf(stderr, "nearest failed\n");
        std::exit(1);
    }
    return seconds_since(start);
}

// nanoflann's view of the points.
struct cloud {
    const named_points* points;
    [[nodiscard]] std::size_t kdtree_get_point_count() const { return points->x.size(); }
    [[nodiscard]] float kdtree_get_pt(std::size_t i, std::size_t axis) const
    {
        return axis == 0 ? points->x[i] : points->y[i];
    }
    template <class Box> bool kdtree_get_bbox(Box& /*box*/) const { return false; }
};

using peer_tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, cloud>,
                                                      cloud, 2, std::uint32_t>;

double time_nanoflann(const named_points& points, std::size_t leaf, unsigned threads,
                      std::vector<std::uint32_t>& indices, std::vector<float>& squares)
{
    const std::size_t n = points.x.size();
    const std::size_t wanted = neighbours + 1;
    indices.resize(n * wanted);
    squares.resize(n * wanted);
    const cloud data{&points};
    const auto start = std::chrono::steady_clock::now();
    peer_tree tree(2, data, nanoflann::KDTreeSingleIndexAdaptorParams(leaf));
    tree.buildIndex();
    const auto& order = tree.vAcc;
    const auto query_range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t i = order[t];
            const float query[2] = {points.x[i], points.y[i]};
            tree.knnSearch(query, wanted, indices.data() + i * wanted, squares.data() + i * wanted);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t share = (n + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t) {
        helpers.emplace_back(query_range, std::min(n, t * share), std::min(n, (t + 1) * share));
    }
    query_range(0, std::min(n, share));
    for (std::thread& helper : helpers) {
        helper.join();
    }
    return seconds_since(start);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The share of rows whose neighbour sets agree where no tie decides: a
// sanity check only, as nanoflann ranks near ties by its own sums.
double agreement(const std::vector<std::int32_t>& ours, const std::vector<std::uint32_t>& theirs,
                 std::size_t n)
{
    std::size_t same = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::int32_t> a(
            ours.begin() + static_cast<std::ptrdiff_t>(i * neighbours),
            ours.begin() + static_cast<std::ptrdiff_t>(i * neighbours + neighbours - 1));
        std::vector<std::int32_t> b;
        for (std::size_t t = 1; t < neighbours; ++t) {
            b.push_back(static_cast<std::int32_t>(theirs[i * (neighbours + 1) + t]));
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        same += a == b ? 1u : 0u;
    }
    return static_cast<double>(same) / static_cast<double>(n);
}

} // namespace

int main(int argc, char** argv)
{
    const auto n = static_cast<std::int32_t>(argc > 1 ? std::atol(argv[1]) : 1000000);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto threads = static_cast<unsigned>(argc > 3 ? std::atoi(argv[3]) : 1);
    std::vector<named_points> sets = {make_points(n, false), make_points(n, true)};
    for (int a = 4; a < argc; ++a) {
        named_points points;
        if (read_points(argv[a], points)) {
            sets.push_back(std::move(points));
        }
    }
    std::printf("k = %d, nanoflann on %u thread(s), %d rounds, medians\n", neighbours, threads,
                rounds);
    for (const named_points& points : sets) {
        const std::size_t count = points.x.size();
        std::vector<double> ours;
        std::vector<double> leaf10;
        std::vector<double> leaf16;
        std::vector<std::int32_t> indices;
        std::vector<float> distances;
        std::vector<std::uint32_t> their_indices;
        std::vector<float> their_squares;
        for (int round = 0; round < rounds; ++round) {
            ours.push_back(time_library(points, indices, distances));
            leaf10.push_back(time_nanoflann(points, 10, threads, their_indices, their_squares));
            leaf16.push_back(time_nanoflann(points, 16, threads, their_indices, their_squares));
        }
        const double per_point = 1e9 / static_cast<double>(count);
        const double best_peer = std::min(median(leaf10), median(leaf16));
        std::printf("%s, n = %zu: library %.1f ns a point; nanoflann leaf 10 %.1f, leaf 16 %.1f; "
                    "nanoflann's best / library = %.2f; agreement %.4f\n",
                    points.name.c_str(), count, median(ours) * per_point,
                    median(leaf10) * per_point, median(leaf16) * per_point,
                    best_peer / median(ours), agreement(indices, their_indices, count));
    }
    return 0;
}
