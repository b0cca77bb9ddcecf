// The library's C++ interface, built as a client builds it (C++17, the shared
// library, the public header only), against the program's own matrix files:
// its writer, its runs of pairs and its single pairs must give the same bytes
// and values; each failure must come back as its own value.
#include <distance_matrix/distance_matrix.h>
#include <distance_matrix/distance_matrix.hpp>

#include "point_file_failures.hpp"
#include "program_runner.hpp"
#include "real_point_sets.hpp"
#include "support/point_sources.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace dm = distance_matrix;
using pmtest::bits_of;
using pmtest::bundled_example;
using pmtest::point_source;
using pmtest::points_of;
using pmtest::program_matrix;
using pmtest::real_sources;
using pmtest::scratch_directory;

// The lines of a matrix file without their CR LF; the header is line 0.
std::vector<std::string_view> split_lines(std::string_view file)
{
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        const std::size_t end = file.find("\r\n");
        lines.push_back(file.substr(0, end));
        file.remove_prefix(end == std::string_view::npos ? file.size() : end + 2);
    }
    return lines;
}

std::string text_of(float distance)
{
    char text[dm::distance_text_max];
    return {text, dm::format_distance(distance, text)};
}

std::string library_matrix(const dm::point_set& points, dm::status expected)
{
    const scratch_directory directory;
    const std::filesystem::path file = directory.path() / "matrix.dat";
    EXPECT_EQ(points.write_matrix_file(file.c_str()), expected);
    return pmtest::read_file(file);
}

// Points whose distances take every kind of text: below 2^-20 (exact route),
// halfway cases, wide fields from 100000 up to 2^64, an infinite root (the
// sum underflows to the smallest subnormal) and a not-a-number root (the sum
// overflows); then random points.
std::string awkward_points()
{
    const char* special[] = {"0 0",        "3e-23 0", "1e-7 0",     "0.015625 0", "1.515625 0",
                             "100000 0",   "0 1e17",  "2e19 0",     "-2e19 5",    "1e-30 1e-30",
                             "99999.99 0", "4097 1",  "16777216 0", "-1 0"};
    std::string text = std::to_string(std::size(special) + 40) + " 7\n";
    for (const char* point : special) {
        text += std::string(point) + "\n";
    }
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> coordinate(-5e5, 5e5);
    for (int k = 0; k < 40; ++k) {
        text += std::to_string(coordinate(generator)) + " " +
                std::to_string(coordinate(generator)) + "\n";
    }
    return text;
}

// The worked example, the awkward points, and a few real point sets when the
// folder holds them (a missing one fails the test when the build requires
// the data folder).
std::vector<point_source> point_sources()
{
    std::vector<point_source> sources = {bundled_example(), {"awkward points", awkward_points()}};
    for (point_source& source : real_sources({"ch150.txt", "u724.txt", "fl1400.txt"})) {
        sources.push_back(std::move(source));
    }
    return sources;
}

// Every pair of every point source: the library's file is the program's, byte
// for byte; one run of all pairs gives each line's text; runs of awkward
// lengths give the same bits as that run; every single pair gives the same
// bits, at the index its pair has.
TEST(LibraryAgainstProgram, FileRunsAndSinglePairs)
{
    for (const point_source& source : point_sources()) {
        SCOPED_TRACE(source.what);
        const std::string expected_file = program_matrix(source.bytes);
        const dm::point_set points = points_of(source.bytes);
        EXPECT_EQ(library_matrix(points, dm::status::ok), expected_file);

        const std::vector<std::string_view> lines = split_lines(expected_file);
        const std::uint64_t pairs = points.pairs();
        ASSERT_EQ(lines.size(), pairs + 1);
        std::vector<float> all(pairs);
        ASSERT_EQ(points.distances(0, pairs, all.data()), dm::status::ok);
        std::uint64_t wrong = 0;
        for (std::uint64_t k = 0; k < pairs; ++k) {
            if (text_of(all[k]) != lines[k + 1] && wrong++ < 5) {
                ADD_FAILURE() << "pair " << k << ": " << text_of(all[k]) << " on line "
                              << lines[k + 1];
            }
        }

        const std::uint64_t run_lengths[] = {1, 2, 7, 1023, 1024, 1025, 5000};
        std::vector<float> pieces(pairs);
        for (std::uint64_t first = 0, turn = 0; first < pairs; ++turn) {
            const std::uint64_t length = std::min(run_lengths[turn % 7], pairs - first);
            ASSERT_EQ(points.distances(first, length, pieces.data() + first), dm::status::ok);
            first += length;
        }

        for (std::uint64_t k = 0; k < pairs; ++k) {
            dm::point_pair pair;
            ASSERT_EQ(dm::pair_of_index(points.n(), k, pair), dm::status::ok);
            std::uint64_t index = 0;
            ASSERT_EQ(dm::pair_index(points.n(), pair, index), dm::status::ok);
            const bool same = index == k && bits_of(pieces[k]) == bits_of(all[k]) &&
                              bits_of(points.distance(pair.i, pair.j)) == bits_of(all[k]);
            if (!same && wrong++ < 5) {
                ADD_FAILURE() << "pair " << k << " (" << pair.i << ", " << pair.j << ")";
            }
        }
        EXPECT_EQ(wrong, 0U);
    }
}

// A pair whose squared distance is not a number: the library's file is the
// program's partial file; a run over it gives NaN exactly at such pairs; the
// checked single pair reports it.
TEST(LibraryNotANumber, SameAsTheProgram)
{
    // Points 2, 3 and 5 lie at the same infinity on the x axis: pair (2, 3),
    // number 9, is the first of the three bad pairs; (2, 5) and (3, 5) follow.
    const std::string bytes = "6 1\n0 0\n1 0\n1e39 0\n1e39 2\n3 4\n1e39 -1\n";
    const scratch_directory directory;
    directory.write("pmedian.txt", bytes);
    const pmtest::run_result result = directory.run();
    EXPECT_EQ(result.output,
              std::string(pmtest::title_bytes) + "\r\nSqrt of nonpositive number\r\n");
    const dm::point_set points = points_of(bytes);
    EXPECT_EQ(library_matrix(points, dm::status::not_a_number), directory.read("pmedian.dat"));

    std::vector<float> all(points.pairs(), 1.0f);
    EXPECT_EQ(points.distances(0, all.size(), all.data()), dm::status::not_a_number);
    for (std::uint64_t k = 0; k < all.size(); ++k) {
        dm::point_pair pair;
        ASSERT_EQ(dm::pair_of_index(points.n(), k, pair), dm::status::ok);
        float single = 0.0f;
        const dm::status checked = points.distance_checked(pair.i, pair.j, single);
        const bool bad = (pair.i == 2 && pair.j == 3) || (pair.i == 2 && pair.j == 5) ||
                         (pair.i == 3 && pair.j == 5);
        EXPECT_EQ(checked, bad ? dm::status::not_a_number : dm::status::ok) << k;
        EXPECT_TRUE(!bad || std::isnan(all[k])) << k;
        EXPECT_EQ(bits_of(single), bits_of(all[k])) << k;
    }
    // A run that ends before the first bad pair is no failure.
    float first_nine[9];
    EXPECT_EQ(points.distances(0, 9, first_nine), dm::status::ok);
}

// The lines of any run of pairs are the program's file from the line of its
// first pair on, byte for byte: runs of awkward lengths from awkward places,
// the whole matrix at once, and a run that reaches a not-a-number pair, which
// stops where the program's file stops.
TEST(LibraryLines, RunsAreSlicesOfTheProgramsFile)
{
    for (const point_source& source : point_sources()) {
        SCOPED_TRACE(source.what);
        const std::string file = program_matrix(source.bytes);
        const dm::point_set points = points_of(source.bytes);
        const std::string_view body = std::string_view(file).substr(file.find('\n') + 1);
        const std::uint64_t pairs = points.pairs();
        std::string lines(dm::lines_capacity(pairs), '\0');
        std::size_t length = 0;
        ASSERT_EQ(points.lines(0, pairs, lines.data(), lines.size(), length), dm::status::ok);
        EXPECT_EQ(std::string_view(lines.data(), length), body);

        const std::uint64_t run_lengths[] = {1, 5, 1023, 4097, 20000};
        std::string pieces;
        for (std::uint64_t first = 0, turn = 0; first < pairs; ++turn) {
            const std::uint64_t count = std::min(run_lengths[turn % 5], pairs - first);
            std::string piece(dm::lines_capacity(count), '\0');
            ASSERT_EQ(points.lines(first, count, piece.data(), piece.size(), length),
                      dm::status::ok);
            pieces.append(piece.data(), length);
            first += count;
        }
        EXPECT_TRUE(pieces == body);
    }

    const std::string bytes = "6 1\n0 0\n1 0\n1e39 0\n1e39 2\n3 4\n1e39 -1\n";
    const scratch_directory directory;
    directory.write("pmedian.txt", bytes);
    (void)directory.run();
    const std::string file = directory.read("pmedian.dat");
    const dm::point_set points = points_of(bytes);
    char lines[512];
    std::size_t length = 1;
    EXPECT_EQ(points.lines(3, 10, lines, sizeof lines, length), dm::status::not_a_number);
    const std::size_t line_three = file.find('\n') + 1 + std::size_t{3} * 13;
    EXPECT_EQ(std::string_view(lines, length), std::string_view(file).substr(line_three));
}

TEST(LibraryLines, Failures)
{
    const dm::point_set points = points_of("4 0\n0 0\n3 4\n6 8\n1 1\n");
    char lines[512];
    std::size_t length = 99;
    EXPECT_EQ(points.lines(0, 7, lines, sizeof lines, length), dm::status::pair_out_of_range);
    EXPECT_EQ(length, 0U);
    EXPECT_EQ(points.lines(6, 1, lines, sizeof lines, length), dm::status::pair_out_of_range);
    EXPECT_EQ(points.lines(6, 0, nullptr, 0, length), dm::status::ok);
    EXPECT_EQ(points.lines(0, 6, nullptr, 0, length), dm::status::null_argument);
    length = 99;
    EXPECT_EQ(points.lines(0, 6, lines, dm::lines_capacity(6) - 1, length),
              dm::status::capacity_too_small);
    EXPECT_EQ(length, 0U);
    EXPECT_EQ(dm::lines_capacity(1), 28U + 16U);
    EXPECT_EQ(dm::lines_capacity(UINT64_MAX), SIZE_MAX);

    EXPECT_EQ(dm_matrix_lines(nullptr, 0, 1, lines, sizeof lines, &length), DM_NULL_ARGUMENT);
    EXPECT_EQ(length, 0U);
    EXPECT_EQ(dm_lines_capacity(6), dm::lines_capacity(6));
}

// --- Texts of any distances ---------------------------------------------

// The texts of an array of distances at once: the distances of every pair
// give the program's file after its header, byte for byte; any float's line
// (negative ones, NaN payloads, subnormals, every exponent) is the text
// format_distance gives and CR LF.
TEST(LibraryTexts, BatchIsTheProgramsFileAndTheSingleTexts)
{
    for (const point_source& source : point_sources()) {
        SCOPED_TRACE(source.what);
        const std::string file = program_matrix(source.bytes);
        const dm::point_set points = points_of(source.bytes);
        std::vector<float> all(points.pairs());
        ASSERT_EQ(points.distances(0, all.size(), all.data()), dm::status::ok);
        std::string lines(dm::lines_capacity(all.size()), '\0');
        std::size_t length = 0;
        ASSERT_EQ(dm::format_distances(all.data(), all.size(), lines.data(), lines.size(), length),
                  dm::status::ok);
        EXPECT_TRUE(std::string_view(lines.data(), length) ==
                    std::string_view(file).substr(file.find('\n') + 1));
    }

    std::mt19937 generator(29);
    std::vector<float> values = {-0.0f,
                                 -1.0f,
                                 -99999.5f,
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::denorm_min(),
                                 0x1p64f,
                                 0x1p100f};
    for (int k = 0; k < 200000; ++k) {
        values.push_back(pmtest::from_bits(static_cast<std::uint32_t>(generator())));
    }
    std::string expected;
    for (const float value : values) {
        expected += text_of(value) + "\r\n";
    }
    std::string lines(dm::lines_capacity(values.size()), '\0');
    std::size_t length = 0;
    ASSERT_EQ(
        dm::format_distances(values.data(), values.size(), lines.data(), lines.size(), length),
        dm::status::ok);
    EXPECT_TRUE(std::string_view(lines.data(), length) == expected);
}

TEST(LibraryTexts, Failures)
{
    const float values[] = {5.0f, 10.0f};
    char lines[128];
    struct call {
        const float* distances;
        std::uint64_t count;
        char* out;
        std::size_t capacity;
        dm::status expected;
    };
    const call calls[] = {
        {values, 2, lines, dm::lines_capacity(2), dm::status::ok},
        {nullptr, 0, nullptr, 0, dm::status::ok},
        {nullptr, 1, lines, sizeof lines, dm::status::null_argument},
        {values, 1, nullptr, sizeof lines, dm::status::null_argument},
        {values, 2, lines, dm::lines_capacity(2) - 1, dm::status::capacity_too_small},
        {values, UINT64_MAX, lines, SIZE_MAX, dm::status::capacity_too_small},
    };
    for (const call& c : calls) {
        std::size_t length = 99;
        EXPECT_EQ(dm::format_distances(c.distances, c.count, c.out, c.capacity, length), c.expected)
            << c.count << " into " << c.capacity;
        EXPECT_EQ(length, c.expected == dm::status::ok ? 13 * c.count : 0U);
    }
    EXPECT_EQ(std::string_view(lines, 26), "    5.00000\r\n   10.00000\r\n");
    std::size_t length = 99;
    EXPECT_EQ(dm_format_distances(values, 2, lines, sizeof lines, nullptr), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_format_distances(values, 1, lines, 0, &length), DM_CAPACITY_TOO_SMALL);
    EXPECT_EQ(length, 0U);
}

// --- Failures as values --------------------------------------------------

dm::status status_for(pmtest::point_file_outcome outcome)
{
    switch (outcome) {
    case pmtest::point_file_outcome::read:
        return dm::status::ok;
    case pmtest::point_file_outcome::cannot_open:
        return dm::status::cannot_open_points;
    case pmtest::point_file_outcome::cannot_read:
        return dm::status::cannot_read_points;
    case pmtest::point_file_outcome::bad_header:
        return dm::status::bad_header;
    case pmtest::point_file_outcome::negative_count:
        return dm::status::negative_count;
    }
    return dm::status::ok;
}

// Each failure of the point file: its own value, no coordinates, the header
// kept only where the count is the problem, nothing printed; bytes in memory
// fail as the file does.
TEST(LibraryFailures, PointFile)
{
    for (const pmtest::point_file_case& c : pmtest::point_file_cases()) {
        SCOPED_TRACE(c.what);
        const dm::status expected = status_for(c.expected);
        const scratch_directory directory;
        const std::filesystem::path file = directory.path() / "points.txt";
        c.prepare(file);
        dm::point_set points = points_of("2 1 5 5 6 6"); // replaced by the read
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(points.read_file(file.c_str()), expected);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(points.n(), c.n);
        EXPECT_EQ(points.p(), c.p);
        EXPECT_EQ(points.x() == nullptr, expected != dm::status::ok);
        EXPECT_EQ(points.y() == nullptr, expected != dm::status::ok);
        if (expected != dm::status::cannot_open_points &&
            expected != dm::status::cannot_read_points) {
            dm::point_set from_bytes;
            EXPECT_EQ(from_bytes.read_bytes(pmtest::read_file(file)), expected);
            EXPECT_EQ(from_bytes.n(), c.n);
        }
    }
    dm::point_set points;
    EXPECT_EQ(points.read_file(nullptr), dm::status::null_argument);
}

// No memory for x or for y, under a lowered address-space limit in a child
// process.
TEST(LibraryFailures, NoMemoryForEitherAxis)
{
    if (!pmtest::address_space_limit_usable) {
        GTEST_SKIP() << pmtest::address_space_limit_skip_reason;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const pmtest::memory_case& c : pmtest::memory_cases) {
        SCOPED_TRACE(c.bytes);
        const dm::status expected =
            c.x_fits ? dm::status::no_memory_for_y : dm::status::no_memory_for_x;
        EXPECT_EXIT(
            {
                pmtest::limit_address_space(pmtest::memory_limit);
                dm::point_set points;
                const bool as_expected = points.read_bytes(c.bytes) == expected &&
                                         points.n() == c.n && points.p() == c.p &&
                                         points.x() == nullptr && points.y() == nullptr;
                std::_Exit(as_expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The search index of a million points cannot be built under a limit a few
// megabytes above what the process has mapped: the query says no_memory.
// With the limit lifted, the next query on the same index builds it and
// answers as a fresh index does.
TEST(LibraryFailures, IndexWithoutMemoryIsBuiltByTheNextQuery)
{
    if (!pmtest::address_space_limit_usable) {
        GTEST_SKIP() << pmtest::address_space_limit_skip_reason;
    }
    if (pmtest::mapped_address_space() == 0) {
        GTEST_SKIP() << "the mapped address space is unknown here";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr std::int32_t n = 1 << 20;
            dm::point_set points;
            {
                std::mt19937 generator(20261216);
                std::uniform_real_distribution<double> coordinate(0.0, 1000.0);
                std::vector<double> xy(2 * static_cast<std::size_t>(n));
                for (double& value : xy) {
                    value = coordinate(generator);
                }
                if (points.assign_pairs(n, 1, xy.data()) != dm::status::ok) {
                    std::_Exit(2);
                }
            }
            const dm::neighbour_index index(points);
            constexpr std::int32_t k = 4;
            constexpr std::int32_t rows = 3;
            std::int32_t indices[k * rows];
            float distances[k * rows];
            pmtest::set_soft_address_space_limit(pmtest::mapped_address_space() + (4U << 20));
            const dm::status without_memory = index.nearest(k, 0, rows, indices, distances);
            pmtest::set_soft_address_space_limit(0);
            const dm::status with_memory = index.nearest(k, 0, rows, indices, distances);
            std::int32_t fresh_indices[k * rows];
            float fresh_distances[k * rows];
            const dm::neighbour_index fresh(points);
            const bool as_expected =
                without_memory == dm::status::no_memory && with_memory == dm::status::ok &&
                fresh.nearest(k, 0, rows, fresh_indices, fresh_distances) == dm::status::ok &&
                std::equal(std::begin(indices), std::end(indices), std::begin(fresh_indices)) &&
                std::equal(std::begin(distances), std::end(distances), std::begin(fresh_distances),
                           [](float a, float b) { return bits_of(a) == bits_of(b); });
            std::_Exit(as_expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The matrix file cannot be created, or a write fails: nothing written, or
// writing stopped; each its own value.
TEST(LibraryFailures, MatrixFile)
{
    const dm::point_set points = points_of("300 1 " + std::string(2400, ' ')); // all at 0
    const scratch_directory directory;
    std::filesystem::create_directory(directory.path() / "a directory");
    EXPECT_EQ(points.write_matrix_file((directory.path() / "a directory").c_str()),
              dm::status::cannot_open_matrix);
    EXPECT_EQ(points.write_matrix_file((directory.path() / "no such folder" / "m.dat").c_str()),
              dm::status::cannot_open_matrix);
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(points.write_matrix_file("/dev/full"), dm::status::cannot_write_matrix);
    }
    EXPECT_EQ(points.write_matrix_file(nullptr), dm::status::null_argument);
}

// Pairs and runs outside the matrix, and null buffers.
TEST(LibraryFailures, PairsOutsideTheMatrix)
{
    const dm::point_set points = points_of("4 1 0 0 3 4 6 8 1 1");
    const dm::point_pair outside[] = {{0, 0}, {1, 0}, {-1, 2}, {2, 4}, {3, 3}, {0, -1}};
    for (const dm::point_pair& pair : outside) {
        float distance = 5.0f;
        EXPECT_EQ(points.distance_checked(pair.i, pair.j, distance), dm::status::pair_out_of_range);
        EXPECT_EQ(distance, 5.0f);
        EXPECT_TRUE(std::isnan(points.distance(pair.i, pair.j)));
        std::uint64_t index = 99;
        EXPECT_EQ(dm::pair_index(points.n(), pair, index), dm::status::pair_out_of_range);
        EXPECT_EQ(index, 99U);
    }
    float out[8] = {};
    struct run {
        std::uint64_t first;
        std::uint64_t count;
        float* out;
        dm::status expected;
    };
    const run runs[] = {
        {0, 6, out, dm::status::ok},
        {5, 1, out, dm::status::ok},
        {6, 0, nullptr, dm::status::ok},
        {0, 7, out, dm::status::pair_out_of_range},
        {6, 1, out, dm::status::pair_out_of_range},
        {7, 0, out, dm::status::pair_out_of_range},
        {1, UINT64_MAX, out, dm::status::pair_out_of_range},
        {0, 1, nullptr, dm::status::null_argument},
    };
    for (const run& r : runs) {
        EXPECT_EQ(points.distances(r.first, r.count, r.out), r.expected)
            << r.first << " + " << r.count;
    }
    dm::point_pair pair{7, 7};
    EXPECT_EQ(dm::pair_of_index(points.n(), 6, pair), dm::status::pair_out_of_range);
    EXPECT_EQ(pair.i, 7);
}

// Every status has a text of its own; a value outside the list has one too.
TEST(LibraryFailures, StatusTexts)
{
    std::vector<std::string> texts;
    for (int value = 0; value <= static_cast<int>(dm::status::overlapping_outputs); ++value) {
        texts.emplace_back(dm::status_text(static_cast<dm::status>(value)));
        EXPECT_FALSE(texts.back().empty()) << value;
        EXPECT_EQ(texts.back().find('\n'), std::string::npos) << value;
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    EXPECT_STREQ(dm::status_text(static_cast<dm::status>(-1)), "unknown status");
}

// --- Pairs and their numbers ---------------------------------------------

struct mapping_row {
    const char* what;
    std::int32_t n;
    std::uint64_t index;
    dm::point_pair pair;
};

// The ends of the matrix and of its rows, the README's worked pair, and the
// largest n, whose last index is near 2^61.
TEST(LibraryPairNumbers, Edges)
{
    const mapping_row rows[] = {
        {"two points", 2, 0, {0, 1}},
        {"first pair", 6, 0, {0, 1}},
        {"end of row 0", 6, 4, {0, 5}},
        {"start of row 1", 6, 5, {1, 2}},
        {"the worked pair, line 8", 6, 6, {1, 3}},
        {"last pair", 6, 14, {4, 5}},
        {"largest n, end of row 0", 2147483647, 2147483645, {0, 2147483646}},
        {"largest n, start of row 1", 2147483647, 2147483646, {1, 2}},
        {"largest n, last pair", 2147483647, 2305843005992468480U, {2147483645, 2147483646}},
    };
    for (const mapping_row& r : rows) {
        SCOPED_TRACE(r.what);
        std::uint64_t index = 0;
        ASSERT_EQ(dm::pair_index(r.n, r.pair, index), dm::status::ok);
        EXPECT_EQ(index, r.index);
        dm::point_pair pair;
        ASSERT_EQ(dm::pair_of_index(r.n, r.index, pair), dm::status::ok);
        EXPECT_EQ(pair.i, r.pair.i);
        EXPECT_EQ(pair.j, r.pair.j);
    }
    EXPECT_EQ(dm::pair_count(2147483647), 2305843005992468481U);
    for (const std::int32_t n : {-5, 0, 1}) {
        EXPECT_EQ(dm::pair_count(n), 0U) << n;
        dm::point_pair pair;
        EXPECT_EQ(dm::pair_of_index(n, 0, pair), dm::status::pair_out_of_range) << n;
    }
}

// The batch forms give the single calls' answers entry by entry, among
// entries that are no pair or no number (marked, the others still written):
// the corners of n = 2^31 - 1, one past them, and n below 2.
TEST(LibraryPairNumbers, BatchesMarkWhatIsNoPair)
{
    constexpr std::int32_t largest = 2147483647;
    constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t last = dm::pair_count(largest) - 1;
    struct batch_row {
        std::int32_t n;
        std::int32_t i;
        std::int32_t j;
        std::uint64_t index; // none: (i, j) is no pair
    };
    const batch_row rows[] = {
        {largest, 0, 1, 0},
        {largest, 0, largest - 1, 2147483645},
        {largest, 1, 2, 2147483646},
        {largest, largest - 3, largest - 1, last - 1},
        {largest, largest - 2, largest - 1, last},
        {largest, largest - 1, largest, none},
        {largest, -1, 0, none},
        {largest, 5, 5, none},
        {6, 4, 5, 14},
        {6, 5, 6, none},
        {1, 0, 1, none},
        {0, 0, 1, none},
    };
    for (const batch_row& r : rows) {
        SCOPED_TRACE(testing::Message() << "n = " << r.n << ", (" << r.i << ", " << r.j << ")");
        const std::int32_t pairs[] = {0, 1, r.i, r.j, r.i, r.j};
        std::uint64_t indices[3] = {};
        const bool is_pair = r.index != none;
        const std::uint64_t first = r.n >= 2 ? 0 : none;
        EXPECT_EQ(dm::pair_indices(r.n, pairs, 3, indices),
                  is_pair && first == 0 ? dm::status::ok : dm::status::pair_out_of_range);
        EXPECT_EQ(indices[0], first);
        EXPECT_EQ(indices[1], r.index);
        EXPECT_EQ(indices[2], r.index);

        const std::uint64_t numbers[] = {r.index, dm::pair_count(r.n), 0};
        std::int32_t found[6] = {7, 7, 7, 7, 7, 7};
        EXPECT_EQ(dm_pairs_of_indices(r.n, numbers, 3, found), DM_PAIR_OUT_OF_RANGE);
        const std::int32_t expected_i = is_pair ? r.i : -1;
        const std::int32_t expected_j = is_pair ? r.j : -1;
        EXPECT_EQ(found[0], expected_i);
        EXPECT_EQ(found[1], expected_j);
        EXPECT_EQ(found[2], -1); // the pair count is one past the last number
        EXPECT_EQ(found[3], -1);
        EXPECT_EQ(found[4], r.n >= 2 ? 0 : -1);
        EXPECT_EQ(found[5], r.n >= 2 ? 1 : -1);
    }
    const std::uint64_t numbers[] = {0, last, last / 2};
    std::int32_t found[6] = {};
    ASSERT_EQ(dm::pairs_of_indices(largest, numbers, 3, found), dm::status::ok);
    for (std::size_t k = 0; k < 3; ++k) {
        dm::point_pair single;
        ASSERT_EQ(dm::pair_of_index(largest, numbers[k], single), dm::status::ok);
        EXPECT_EQ(found[2 * k], single.i) << numbers[k];
        EXPECT_EQ(found[2 * k + 1], single.j) << numbers[k];
    }
    std::uint64_t index = 5;
    EXPECT_EQ(dm_pair_indices(6, nullptr, 0, nullptr), DM_OK);
    EXPECT_EQ(dm_pair_indices(6, nullptr, 1, &index), DM_NULL_ARGUMENT);
    EXPECT_EQ(dm_pairs_of_indices(6, &index, 1, nullptr), DM_NULL_ARGUMENT);
    EXPECT_EQ(index, 5U);
}

// Every pair of small matrices, in row order, has the next number.
TEST(LibraryPairNumbers, RowOrderOfSmallMatrices)
{
    for (std::int32_t n = 2; n <= 40; ++n) {
        std::uint64_t expected = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t j = i + 1; j < n; ++j, ++expected) {
                std::uint64_t index = 0;
                ASSERT_EQ(dm::pair_index(n, {i, j}, index), dm::status::ok);
                ASSERT_EQ(index, expected) << n << ": " << i << ", " << j;
                dm::point_pair pair;
                ASSERT_EQ(dm::pair_of_index(n, index, pair), dm::status::ok);
                ASSERT_TRUE(pair.i == i && pair.j == j) << n << ": " << index;
            }
        }
        EXPECT_EQ(expected, dm::pair_count(n));
    }
}

// --- Many threads -------------------------------------------------------

// Many threads at once on one point set: random runs and single pairs give
// the bits of a run computed alone, and matrix files written at the same time
// are all the same.
TEST(LibraryThreads, RunsPairsAndFilesAtOnce)
{
    std::string bytes = "1500 2\n";
    std::mt19937 generator(17);
    std::uniform_int_distribution<int> coordinate(0, 999999);
    for (int k = 0; k < 1500; ++k) {
        bytes += std::to_string(coordinate(generator)) + "e-2 " +
                 std::to_string(coordinate(generator)) + "e-2\n";
    }
    const dm::point_set points = points_of(bytes);
    const std::uint64_t pairs = points.pairs();
    std::vector<float> expected(pairs);
    ASSERT_EQ(points.distances(0, pairs, expected.data()), dm::status::ok);
    const std::string expected_file = library_matrix(points, dm::status::ok);

    const scratch_directory directory;
    constexpr int thread_count = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<std::uint64_t>(t));
            std::vector<float> run(5000);
            for (int turn = 0; turn < 200; ++turn) {
                const std::uint64_t length = 1 + random() % run.size();
                const std::uint64_t first = random() % (pairs - length + 1);
                if (points.distances(first, length, run.data()) != dm::status::ok ||
                    !std::equal(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(length),
                                expected.begin() + static_cast<std::ptrdiff_t>(first),
                                [](float a, float b) { return bits_of(a) == bits_of(b); })) {
                    ++failures;
                }
                dm::point_pair pair;
                (void)dm::pair_of_index(points.n(), first, pair);
                if (bits_of(points.distance(pair.i, pair.j)) != bits_of(expected[first])) {
                    ++failures;
                }
            }
            const std::filesystem::path file = directory.path() / std::to_string(t);
            if (points.write_matrix_file(file.c_str()) != dm::status::ok ||
                pmtest::read_file(file) != expected_file) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// --- Moves ---------------------------------------------------------------

// Points move without a copy; the moved-from set is empty.
TEST(LibraryPointSet, Moves)
{
    dm::point_set first = points_of("2 4 1.5 2.5 3.5 4.5");
    const float* x = first.x();
    dm::point_set second(std::move(first));
    EXPECT_EQ(second.x(), x);
    EXPECT_EQ(second.n(), 2);
    EXPECT_EQ(second.p(), 4);
    EXPECT_EQ(first.n(), 0); // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(first.x(), nullptr);
    first = std::move(second);
    EXPECT_EQ(first.x(), x);
    EXPECT_EQ(second.x(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(first.y()[1], 4.5f);
}

// A set of no points has no coordinates to point at, whichever way it was
// made: both interfaces give null for each axis, as they do for no handle.
TEST(LibraryPointSet, NoPointsGiveNullCoordinates)
{
    dm::point_set read;
    ASSERT_EQ(read.read_bytes("0 5\n1 2\n"), dm::status::ok);
    dm::point_set assigned;
    ASSERT_EQ(assigned.assign_xy(0, 5, nullptr, nullptr), dm::status::ok);
    for (const dm::point_set* set : {&read, &assigned}) {
        EXPECT_EQ(set->n(), 0);
        EXPECT_EQ(set->x(), nullptr);
        EXPECT_EQ(set->y(), nullptr);
    }

    dm_points* from_memory = nullptr;
    ASSERT_EQ(dm_read_points_memory("0 5\n1 2\n", 8, &from_memory), DM_OK);
    dm_points* from_arrays = nullptr;
    ASSERT_EQ(dm_points_from_xy(0, 5, nullptr, nullptr, &from_arrays), DM_OK);
    for (const dm_points* handle : {from_memory, from_arrays, static_cast<dm_points*>(nullptr)}) {
        EXPECT_EQ(dm_point_count(handle), 0);
        EXPECT_EQ(dm_x_coordinates(handle), nullptr);
        EXPECT_EQ(dm_y_coordinates(handle), nullptr);
    }
    dm_free_points(from_memory);
    dm_free_points(from_arrays);
}

// A read that fails after its header keeps the header's n for the caller's
// message but no coordinates; every call then takes the set as empty, where
// the pairs of the header's n were read from null arrays.
TEST(LibraryPointSet, FailedReadLeavesNoPointsToCompute)
{
    dm::point_set set;
    ASSERT_EQ(set.read_bytes("-3 1\n"), dm::status::negative_count);
    EXPECT_EQ(set.n(), -3);
    EXPECT_EQ(set.pairs(), 0U);
    EXPECT_TRUE(std::isnan(set.distance(0, 1)));
    std::vector<std::int32_t> indices;
    std::vector<float> distances;
    const dm::neighbour_index index(set);
    EXPECT_EQ(index.nearest(1, 0, 1, indices, distances), dm::status::row_out_of_range);
    const scratch_directory directory;
    const std::string path = (directory.path() / "pmedian.dat").string();
    ASSERT_EQ(set.write_matrix_file(path.c_str()), dm::status::ok);
    EXPECT_EQ(directory.read("pmedian.dat"), "0 1\r\n");
}

} // namespace

namespace {

// Both interfaces name the version the project was built as.
TEST(LibraryVersion, IsTheProjects)
{
    EXPECT_STREQ(distance_matrix::version(), PMEDIAN_PROJECT_VERSION);
    EXPECT_STREQ(dm_version(), PMEDIAN_PROJECT_VERSION);
}

// The level in use is one of the names DISTANCE_MATRIX_SIMD takes, the same
// through both interfaces and at every call.
TEST(LibraryVectorLevel, NamedAsTheCapIsSpelled)
{
    const std::string_view name = distance_matrix::simd_level_name();
    const std::string_view names[] = {"baseline", "avx2", "avx512", "avx512_vbmi"};
    EXPECT_NE(std::find(std::begin(names), std::end(names), name), std::end(names)) << name;
    EXPECT_EQ(std::string_view(dm_simd_level_name()), name);
    EXPECT_EQ(std::string_view(distance_matrix::simd_level_name()), name);
}

} // namespace
