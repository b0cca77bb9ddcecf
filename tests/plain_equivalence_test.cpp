// The shipped program writes the matrix through block and vector paths; the
// plain build writes it one pair at a time by the defining routines. Both must
// give the same console bytes and the same matrix file, byte for byte.
#include "program_runner.hpp"
#include "real_point_sets.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using pmtest::run_options;
using pmtest::scratch_directory;

// Compares two files in blocks, so that large matrices need little memory.
::testing::AssertionResult same_bytes(const std::filesystem::path& left,
                                      const std::filesystem::path& right)
{
    std::ifstream a(left, std::ios::binary);
    std::ifstream b(right, std::ios::binary);
    if (!a || !b) {
        return ::testing::AssertionFailure() << "missing matrix file";
    }
    std::vector<char> block_a(1 << 20);
    std::vector<char> block_b(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
        a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        const auto got_a = static_cast<std::size_t>(a.gcount());
        const auto got_b = static_cast<std::size_t>(b.gcount());
        for (std::size_t k = 0; k < std::min(got_a, got_b); ++k) {
            if (block_a[k] != block_b[k]) {
                return ::testing::AssertionFailure() << "first difference at byte " << offset + k;
            }
        }
        if (got_a != got_b) {
            return ::testing::AssertionFailure() << "lengths differ after byte " << offset;
        }
        if (got_a == 0) {
            return ::testing::AssertionSuccess();
        }
        offset += got_a;
    }
}

// Runs the shipped program with environment (for a level cap) and the plain
// build on the same points; returns what the shipped program printed on
// standard error.
std::string expect_same_as_plain(const std::string& point_file,
                                 const std::vector<std::string>& environment = {})
{
    scratch_directory shipped;
    scratch_directory plain;
    shipped.write("pmedian.txt", point_file);
    plain.write("pmedian.txt", point_file);
    run_options shipped_options;
    shipped_options.environment = environment;
    const auto shipped_result = shipped.run(shipped_options);
    run_options plain_options;
    plain_options.program = PMEDIAN_PLAIN_PROGRAM_PATH;
    const auto plain_result = plain.run(plain_options);
    EXPECT_EQ(shipped_result.exit_status, 1);
    EXPECT_EQ(shipped_result.output, plain_result.output);
    EXPECT_TRUE(same_bytes(shipped.path() / "pmedian.dat", plain.path() / "pmedian.dat"));
    return shipped_result.error_output;
}

// The point file make_points writes for n points; empty, with the failure
// recorded, when the generator fails.
std::string generated_points(int n)
{
    scratch_directory generator;
    run_options options;
    options.program = PMEDIAN_MAKE_POINTS_PATH;
    options.arguments = {std::to_string(n)};
    const auto generated = generator.run(options);
    if (generated.exit_status != 0) {
        ADD_FAILURE() << "make_points " << n << " ended with status " << generated.exit_status;
        return {};
    }
    return generated.output;
}

class RealPointSets : public ::testing::TestWithParam<const char*> {};

TEST_P(RealPointSets, SameMatrixAsThePlainBuild)
{
    const std::filesystem::path data = pmtest::real_point_set_path(GetParam());
    if (!pmtest::have_real_point_set(data)) {
        return;
    }
    expect_same_as_plain(pmtest::read_file(data));
}

INSTANTIATE_TEST_SUITE_P(Data, RealPointSets, ::testing::ValuesIn(pmtest::real_point_sets),
                         pmtest::real_point_set_test_name);

// The benchmark's input: 10000 generated points, 49,995,000 lines.
TEST(GeneratedPoints, BenchmarkInputSameAsThePlainBuild)
{
    const std::string points = generated_points(10000);
    ASSERT_FALSE(points.empty());
    expect_same_as_plain(points);
}

// A not-a-number pair in the middle of the matrix: the same partial file
// either way. Point 2500 lies at infinity on both axes and point 2700 at
// infinity on the first, so (2500, 2700) is the first pair whose difference is
// infinity minus infinity; every earlier pair with either point is infinite.
TEST(GeneratedPoints, NotANumberPairSameAsThePlainBuild)
{
    std::string points = "3000 4\n";
    for (int k = 0; k < 3000; ++k) {
        if (k == 2500) {
            points += "1e39 1e39\n";
        } else if (k == 2700) {
            points += "1e39 0\n";
        } else {
            points += std::to_string(k % 97) + ".25 " + std::to_string(k % 89) + ".5\n";
        }
    }
    expect_same_as_plain(points);
}

// The program at every vector level, capped through the environment, gives
// the plain build's bytes; an unknown cap is named on standard error once and
// changes nothing.
TEST(GeneratedPoints, EveryLevelCapSameAsThePlainBuild)
{
    const std::string points = generated_points(1500);
    ASSERT_FALSE(points.empty());
    for (const char* cap : {"baseline", "avx2", "avx512", "avx512_vbmi", ""}) {
        SCOPED_TRACE(cap);
        EXPECT_EQ(expect_same_as_plain(points, {std::string("DISTANCE_MATRIX_SIMD=") + cap}), "");
    }
    std::string complaint = expect_same_as_plain(points, {"DISTANCE_MATRIX_SIMD=sse9"});
    // Standard error is a text stream: on Windows its line ends in CR LF.
    std::erase(complaint, '\r');
    EXPECT_EQ(complaint, "distance_matrix: DISTANCE_MATRIX_SIMD=sse9 is not a level and is "
                         "ignored; the levels are baseline avx2 avx512 avx512_vbmi\n");
}

} // namespace
