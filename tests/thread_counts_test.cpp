// Every call that shares its work among threads gives the same bits at every
// thread count: one thread, a few, more than the processors, every
// processor, set for the process or for the calling thread alone. The
// points hold duplicates, a grid of equal distances, a NaN and infinities,
// so that not-a-number pairs, ties and padding fall into every thread's
// share.
#include <distance_matrix/distance_matrix.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

namespace dm = distance_matrix;

// With with_corners set, n must be at least 300, or the index x.size() - 300 wraps. The corners go
// in last, so the copying of duplicates cannot overwrite them.
dm::point_set make_points(std::int32_t n, std::uint32_t seed, bool with_corners)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::vector<float> x(static_cast<std::size_t>(n));
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Points 3, 13, 23 and so on take whole-number coordinates: point 43 lies at (6, 2).
        if (i % 10 == 3) { // a grid: many equal distances
            x[i] = static_cast<float>(i % 37);
            y[i] = static_cast<float>(i % 41);
        } else {
            x[i] = coordinate(engine);
            y[i] = coordinate(engine);
        }
    }
    // Point 5 repeats point 0 and point 102 repeats point 97, which gives pairs at distance 0.
    for (std::size_t i = 5; i < x.size(); i += 97) { // duplicates
        x[i] = x[i - 5];
        y[i] = y[i - 5];
    }
    if (with_corners) {
        x[x.size() - 300] = std::numeric_limits<float>::quiet_NaN();
        y[x.size() / 2] = std::numeric_limits<float>::infinity();
        x[77] = -std::numeric_limits<float>::infinity();
    }
    dm::point_set points;
    EXPECT_EQ(points.assign_xy(n, 5, x.data(), y.data()), dm::status::ok);
    return points;
}

// Everything the threaded calls give, as bits, with their statuses.
struct all_results {
    // In call order, the matrix file's status last, which the test reads with back().
    std::vector<int> statuses;
    // Kept as bit patterns because a NaN compares unequal to itself as a float, which would make
    // identical results differ.
    std::vector<std::uint32_t> condensed;
    std::vector<std::uint32_t> condensed_part;
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> cross;
    std::vector<std::int32_t> nearest;
    std::vector<std::uint32_t> nearest_distances;
    std::vector<std::int32_t> nearest_part;
    std::vector<std::int32_t> facilities;
    std::vector<std::uint32_t> facility_distances;
    std::uint64_t within_count = 0;
    std::vector<std::uint64_t> offsets;
    std::vector<std::int32_t> columns;
    std::vector<std::uint32_t> within_distances;
    std::string matrix_file;

    // Compares every member, the sizes of the vectors included, so a result added as a field joins
    // the comparison without further code.
    bool operator==(const all_results&) const = default;
};

// Binary mode keeps the CR LF line ends untranslated. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Statuses are recorded, not asserted, so a call refused at one thread count must be refused alike
// at the others.
all_results compute_all(const dm::point_set& points, const dm::point_set& clients,
                        const std::filesystem::path& matrix_path)
{
    all_results got;
    const auto record = [&](dm::status value) { got.statuses.push_back(static_cast<int>(value)); };
    const std::int32_t n = points.n();

    std::vector<float> condensed(points.pairs());
    record(points.distances(0, condensed.size(), condensed.data()));
    got.condensed = pmtest::bits_of(condensed);
    // A run from inside the condensed order: 3001 points have 4,501,500 pairs, and it stops before
    // 1,123,460. 1200 points have only 719,400, fewer than it asks for; what is compared then is
    // the status and the buffer, which starts zeroed.
    std::vector<float> part(1000003);
    record(points.distances(123457, part.size(), part.data()));
    got.condensed_part = pmtest::bits_of(part);

    std::vector<float> rows;
    record(points.row_distances(11, n - 20, rows));
    got.rows = pmtest::bits_of(rows);
    std::vector<float> cross;
    record(clients.cross_distances(points, 0, clients.n(), cross));
    got.cross = pmtest::bits_of(cross);

    // Built on each call, so its construction also runs at the thread count under test.
    const dm::neighbour_index index(points);
    // Shared by the three nearest calls, so its bits must be copied before the next one; the call
    // with 40 keeps its indices only.
    std::vector<float> distances;
    record(index.nearest(9, 0, n, got.nearest, distances));
    got.nearest_distances = pmtest::bits_of(distances);
    record(index.nearest(40, 777, 1500, got.nearest_part, distances));
    record(index.nearest_to(clients, 6, 0, clients.n(), got.facilities, distances));
    got.facility_distances = pmtest::bits_of(distances);
    record(index.within_count(3.0f, 0, n, got.within_count));
    std::vector<float> within_distances;
    record(index.within(3.0f, 5, n - 5, got.offsets, got.columns, within_distances));
    got.within_distances = pmtest::bits_of(within_distances);

    record(points.write_matrix_file(matrix_path.string().c_str()));
    got.matrix_file = file_bytes(matrix_path);
    return got;
}

// The thread counts outlive a test, so TearDown puts both back to 0, even after a failed ASSERT.
class ThreadCounts : public ::testing::Test {
  protected:
    void SetUp() override
    {
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("thread_counts_test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        (void)dm::set_thread_count(0);
        (void)dm::set_local_thread_count(0);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
};

TEST_F(ThreadCounts, SameBitsAtEveryCount)
{
    const dm::point_set points = make_points(3001, 3, true);
    const dm::point_set clients = make_points(2500, 4, true);
    // The matrix file of points without a NaN, so that it is whole (and
    // above n = 724, so that two threads may write it).
    const dm::point_set whole = make_points(1200, 5, false);
    ASSERT_EQ(dm::set_thread_count(1), dm::status::ok);
    ASSERT_EQ(dm::thread_count(), 1);
    const all_results one = compute_all(points, clients, folder / "one.dat");
    const all_results whole_one = compute_all(whole, clients, folder / "whole-one.dat");
    // Equality alone would also hold for runs that all failed to write, so the baseline's file
    // must have succeeded.
    EXPECT_EQ(whole_one.statuses.back(), static_cast<int>(dm::status::ok));
    for (const std::int32_t count : {2, 3, 5, 8, 16, 33}) {
        ASSERT_EQ(dm::set_thread_count(count), dm::status::ok);
        ASSERT_EQ(dm::thread_count(), count);
        EXPECT_TRUE(compute_all(points, clients, folder / "many.dat") == one) << count;
        EXPECT_TRUE(compute_all(whole, clients, folder / "many.dat") == whole_one) << count;
    }
    // The calling thread's own count over the process's.
    ASSERT_EQ(dm::set_thread_count(1), dm::status::ok);
    // With the process count back at 1, more than one thread can come only from the local count.
    for (const std::int32_t local : {dm::every_processor, 7}) {
        ASSERT_EQ(dm::set_local_thread_count(local), dm::status::ok);
        EXPECT_TRUE(compute_all(points, clients, folder / "local.dat") == one) << local;
    }
}

} // namespace
