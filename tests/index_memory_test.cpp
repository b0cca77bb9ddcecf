// A neighbour index whose build runs out of memory: the query reports
// no_memory, and the next query on the same handle builds the index and
// answers, on every platform. (Built on std::call_once, the second query
// hung on Windows: there the once routine of the thread library stays locked
// when the function it runs throws. CTest's time limit ends such a run.)
//
// This program replaces the global operator new (refusing_allocator.hpp);
// it stands alone so that no other test runs under the replacement.
#include <distance_matrix/distance_matrix.hpp>

#include "refusing_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace distance_matrix;

// 200000 points: the index's arrays take 0.8 MB and more each, the points'
// own arrays are allocated before any refusal.
point_set random_set(std::int32_t n)
{
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> coordinate(0.0f, 10000.0f);
    std::vector<float> x(static_cast<std::size_t>(n));
    std::vector<float> y(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < x.size(); ++k) {
        x[k] = coordinate(generator);
        y[k] = coordinate(generator);
    }
    point_set points;
    EXPECT_EQ(points.assign_xy(n, 1, x.data(), y.data()), status::ok);
    return points;
}

constexpr std::size_t large_allocation = std::size_t{512} * 1024;

TEST(IndexMemory, QueryAfterAFailedBuildBuildsTheIndexAndAnswers)
{
    const point_set points = random_set(200000);
    const neighbour_index index(points);
    std::vector<std::int32_t> indices(4);
    std::vector<float> distances(4);
    {
        const pmtest::refuse_large_allocations refusing(large_allocation);
        EXPECT_EQ(index.nearest(4, 0, 1, indices.data(), distances.data()), status::no_memory);
        std::uint64_t count = 0;
        EXPECT_EQ(index.within_count(50.0f, 0, 1, count), status::no_memory);
    }
    ASSERT_EQ(index.nearest(4, 0, 1, indices.data(), distances.data()), status::ok);
    EXPECT_LE(distances[0], distances[3]);
    EXPECT_NE(indices[0], 0);
}

// Threads that meet the failed build together all report it, and all answer
// once memory is there again.
TEST(IndexMemory, ThreadsQueryingTogetherAfterAFailedBuildAllAnswer)
{
    const point_set points = random_set(200000);
    const neighbour_index index(points);
    constexpr int threads = 4;
    std::vector<status> refused(threads, status::ok);
    std::vector<status> answered(threads, status::no_memory);
    const auto query_on_each = [&](std::vector<status>& outcomes) {
        std::vector<std::thread> running;
        running.reserve(threads);
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                std::int32_t found = -1;
                outcomes[static_cast<std::size_t>(t)] = index.nearest(1, t, 1, &found, nullptr);
            });
        }
        for (std::thread& thread : running) {
            thread.join();
        }
    };
    {
        const pmtest::refuse_large_allocations refusing(large_allocation);
        query_on_each(refused);
    }
    query_on_each(answered);
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(refused[static_cast<std::size_t>(t)], status::no_memory) << "thread " << t;
        EXPECT_EQ(answered[static_cast<std::size_t>(t)], status::ok) << "thread " << t;
    }
}

} // namespace
