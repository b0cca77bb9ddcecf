// Lines formatted in blocks by one or two threads must reach the file in row
// order, byte for byte the lines of the pair routines, and a not-a-number
// pair must leave exactly the lines before it, whichever thread met it.
#include "busy_load.hpp"
#include "pairs/pair_distance.hpp"
#include "pairs/pair_walk.hpp"
#include "text/line_text.hpp"
#include "text/number_text.hpp"
#include "writer/block_storage.hpp"
#include "writer/line_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

using namespace distance_matrix::detail;

namespace {

struct points {
    std::vector<float> x;
    std::vector<float> y;
};

points random_points(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 10000.0f);
    points result;
    for (std::size_t k = 0; k < n; ++k) {
        result.x.push_back(coordinate(generator));
        result.y.push_back(coordinate(generator));
    }
    return result;
}

// The lines one pair at a time, up to (not including) pair number limit.
std::string lines_one_by_one(const points& p, std::size_t limit)
{
    std::string text;
    std::size_t pair = 0;
    for (std::size_t i = 0; i + 1 < p.x.size(); ++i) {
        for (std::size_t j = i + 1; j < p.x.size(); ++j) {
            if (pair++ == limit) {
                return text;
            }
            char field[distance_text_max_length];
            text.append(field,
                        format_distance_text(pair_distance(p.x[i], p.y[i], p.x[j], p.y[j]), field));
            text += "\r\n";
        }
    }
    return text;
}

std::string read_back(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        text.append(block, got);
    }
    return text;
}

struct block_run {
    outcome ended;
    std::string text;
};

// A scratch file in a folder of this test's own under GoogleTest's temporary
// folder (TEST_TMPDIR, TMPDIR or the system's), open for writing and reading
// back, removed with its folder at the end. Unlike tmpfile(), it needs no
// write access to the root of the drive on Windows.
class scratch_file {
  public:
    scratch_file()
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  ("line_pipeline_test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder_);
        const std::filesystem::path path =
            folder_ / (std::string(test != nullptr ? test->name() : "lines") + ".dat");
        file_ = std::fopen(path.string().c_str(), "w+b");
        EXPECT_NE(file_, nullptr) << path;
    }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    ~scratch_file()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::FILE* get() const { return file_; }

  private:
    std::filesystem::path folder_;
    std::FILE* file_ = nullptr;
};

// The writer's run with its own block size, or with blocks of block_lines
// lines (many for a small matrix).
block_run lines_in_blocks(const points& p, unsigned threads, std::size_t block_lines = 0)
{
    const scratch_file scratch;
    std::FILE* file = scratch.get();
    if (file == nullptr) {
        return {};
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    const outcome ended = write_distance_lines(file, {p.x.size(), p.x.data(), p.y.data()},
                                               best_simd_level(), threads, block_lines);
    return {ended, read_back(file)};
}

// Blocks grow with the matrix: 4096 lines up to 6399 pairs, 65536 from
// 1048576 on, multiples of 1024 between.
TEST(LinePipeline, BlockSizeGrowsWithTheMatrix)
{
    const struct {
        std::size_t pairs;
        std::size_t lines;
    } cases[] = {
        {1, 4096},        {6399, 4096},     {6400, 5120},      {499500, 45056},
        {1048575, 64512}, {1048576, 65536}, {49995000, 65536}, {std::size_t{1} << 40, 65536}};
    for (const auto& c : cases) {
        EXPECT_EQ(lines_per_block_for(c.pairs), c.lines) << c.pairs << " pairs";
    }
}

// One thread up to n = 724, two above when there are two processors.
TEST(LinePipeline, ThreadsByMatrixAndProcessors)
{
    const auto threads_for_points = [](std::size_t n, unsigned processors) {
        return formatting_threads_for(n * (n - 1) / 2, processors);
    };
    EXPECT_EQ(threads_for_points(724, 2), 1u);
    EXPECT_EQ(threads_for_points(725, 2), 2u);
    EXPECT_EQ(threads_for_points(100000, 1), 1u);
    EXPECT_EQ(threads_for_points(100000, 0), 1u); // processors unknown
}

// The bytes the writer asks for, with the threads it chooses on two
// processors: 0.1 MB up to n = 113, 0.9 MB at n = 724, 3.7 MB at n = 725,
// 7.3 MB from n = 1449.
TEST(LinePipeline, BlockMemoryAsDocumented)
{
    const auto memory_for_points = [](std::size_t n) {
        const std::size_t pairs = n * (n - 1) / 2;
        return block_memory_for(pairs, formatting_threads_for(pairs, 2));
    };
    EXPECT_EQ(memory_for_points(2), 114704u);
    EXPECT_EQ(memory_for_points(113), 114704u);
    EXPECT_GT(memory_for_points(114), 114704u);
    EXPECT_EQ(memory_for_points(724), 888848u);
    EXPECT_EQ(memory_for_points(725), 3670080u);
    EXPECT_LT(memory_for_points(1448), 7340096u);
    EXPECT_EQ(memory_for_points(1449), 7340096u);
    EXPECT_EQ(memory_for_points(1000000), 7340096u);
}

// The storage in whole 2 MiB that the public headers state for those bytes:
// 2 MiB with one thread whatever n; with two, 4 MiB from n = 725, 6 MiB from
// 838, 8 MiB from 1246.
TEST(LinePipeline, BlockStorageInWholeHugePagesAsDocumented)
{
    constexpr std::size_t mib = std::size_t{1} << 20;
    const auto storage_for_points = [](std::size_t n, unsigned processors) {
        const std::size_t pairs = n * (n - 1) / 2;
        const std::size_t bytes =
            block_memory_for(pairs, formatting_threads_for(pairs, processors));
        const std::size_t whole = block_storage_alignment;
        return (bytes + whole - 1) / whole * whole;
    };
    const struct {
        std::size_t n;
        unsigned processors;
        std::size_t storage;
    } cases[] = {{3, 2, 2 * mib},    {724, 2, 2 * mib},    {725, 2, 4 * mib},
                 {837, 2, 4 * mib},  {838, 2, 6 * mib},    {1245, 2, 6 * mib},
                 {1246, 2, 8 * mib}, {100000, 2, 8 * mib}, {100000, 1, 2 * mib}};
    for (const auto& c : cases) {
        EXPECT_EQ(storage_for_points(c.n, c.processors), c.storage)
            << c.n << " points, " << c.processors << " processors";
    }
}

// Point counts around the smallest block of 4096 lines: no pair, less than
// one block, one block and a line (92 points give 4186 pairs; 91 give 4095),
// two blocks and more (129 points, 8256 pairs, blocks of 5120 lines), and
// many blocks with a short last one (of 45056 lines for 1000 points, 65536
// for 2500).
TEST(LinePipeline, SameBytesAsOneByOneForOneAndTwoThreads)
{
    for (const std::size_t n : {0u, 1u, 2u, 3u, 91u, 92u, 129u, 1000u, 2500u}) {
        const points p = random_points(n, static_cast<unsigned>(n));
        const std::string expected = lines_one_by_one(p, std::string::npos);
        for (const unsigned threads : {1u, 2u}) {
            const block_run run = lines_in_blocks(p, threads);
            EXPECT_EQ(run.ended, outcome::ok) << n << " points, " << threads;
            EXPECT_EQ(run.text, expected) << n << " points, " << threads;
        }
    }
}

// The hand-over between the two threads must never lose a wake-up: many runs
// of a few blocks each, beside a busy thread on every core so that either
// thread is preempted anywhere. A lost wake-up hangs the run (the test's
// time limit catches it); a wrong hand-over changes the bytes.
TEST(LinePipeline, ManyRunsBesideBusyCoresAllEndWithTheSameBytes)
{
    const points p = random_points(300, 11); // 44850 pairs, 11 blocks of 4096 lines
    const std::string expected = lines_one_by_one(p, std::string::npos);
    const pmtest::busy_load load;
    for (int run = 0; run < 300; ++run) {
        ASSERT_EQ(lines_in_blocks(p, 2, 4096).text, expected) << "run " << run;
    }
}

// A not-a-number pair in a block of either thread: the writer reports it and
// the file holds exactly the lines of the pairs before it.
TEST(LinePipeline, NotANumberPairLeavesExactlyTheEarlierLines)
{
    const float infinity = std::numeric_limits<float>::infinity();
    // 300 points give 44850 pairs, 11 blocks of 4096 lines; the bad pairs
    // fall in block 0, block 2 and block 8.
    for (const std::size_t bad_point : {5u, 40u, 150u}) {
        points p = random_points(300, 7);
        p.x[bad_point] = infinity;
        p.x[bad_point + 1] = infinity;
        // Pairs before (bad_point, bad_point + 1) in row order.
        std::size_t before = 0;
        for (std::size_t i = 0; i < bad_point; ++i) {
            before += 300 - 1 - i;
        }
        for (const unsigned threads : {1u, 2u}) {
            const block_run run = lines_in_blocks(p, threads, 4096);
            EXPECT_EQ(run.ended, outcome::not_a_number);
            EXPECT_EQ(run.text, lines_one_by_one(p, before))
                << "bad point " << bad_point << ", " << threads << " threads";
        }
    }
}

// A write that fails (a full device) stops the writer, which reports it once
// the helper has stopped, whichever block the failure meets.
TEST(LinePipeline, FailedWriteIsReported)
{
    std::FILE* file = std::fopen("/dev/full", "wb");
    if (file == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    const points p = random_points(300, 5); // 11 blocks of 4096 lines
    for (const unsigned threads : {1u, 2u}) {
        EXPECT_EQ(write_distance_lines(file, {p.x.size(), p.x.data(), p.y.data()},
                                       best_simd_level(), threads, 4096),
                  outcome::cannot_write_matrix)
            << threads << " threads";
    }
    std::fclose(file);
}

} // namespace
