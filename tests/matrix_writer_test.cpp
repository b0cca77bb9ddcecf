// The matrix file as the program writes it: the distance of a pair, then
// whole runs in scratch directories, compared byte for byte.
#include "pairs/pair_distance.hpp"
#include "program_runner.hpp"
#include "real_point_sets.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace distance_matrix::detail;

namespace {

using pmtest::bits_of;
using pmtest::crlf_lines;
using pmtest::run_options;
using pmtest::scratch_directory;
using pmtest::standard_input;
using pmtest::title_bytes;

constexpr std::string_view cannot_open_message =
    "\r\nArquivo da matriz 'pmedian.dat' nao pode ser aberto.\r\n";
constexpr std::string_view cannot_write_message =
    "\r\nArquivo da matriz 'pmedian.dat' nao pode ser gravado.\r\n";
constexpr std::string_view sqrt_message = "\r\nSqrt of nonpositive number\r\n";

struct squared_row {
    const char* what;
    float xi, yi, xj, yj;
    float expected;
};

// The argument of the square root: differences and squares stay in double,
// only the sum is rounded to single.
TEST(MatrixWriterSquaredDistance, RoundingPoints)
{
    const float infinity = std::numeric_limits<float>::infinity();
    const squared_row rows[] = {
        {"example 1, pair (0, 1)", 0.0f, 0.0f, 3.0f, 4.0f, 25.0f},
        {"example 2, pair (0, 1)", 1.5f, 2.25f, -3.75f, 10.0f, 87.625f},
        {"example 2, pair (0, 2)", 1.5f, 2.25f, 0.1f, 0.2f, 6.162499904632568f},
        {"example 2, pair (1, 2)", -3.75f, 10.0f, 0.1f, 0.2f, 110.86250305175781f},
        {"example 3, pair (0, 1)", 0.0f, 0.0f, 83.5f, 662.0f, 445216.25f},
        // 2^24 - (-1) = 2^24 + 1 needs double; its square 2^48 + 2^25 + 1
        // rounds to 2^48 + 2^25, where a single difference would give 2^48.
        {"difference kept in double", 0x1p24f, 0.0f, -1.0f, 0.0f, 0x1p48f + 0x1p25f},
        // 4097^2 = 16785409 is odd, so a single square would lose its last
        // bit before 1 is added; the double sum 16785410 is a single.
        {"squares kept in double", 0.0f, 0.0f, 4097.0f, 1.0f, 16785410.0f},
        // 2e19 squared is beyond the single range.
        {"sum overflows single", 0.0f, 0.0f, 2e19f, 0.0f, infinity},
        {"sum underflows to a subnormal", 0.0f, 0.0f, 0x1p-70f, 0.0f, 0x1p-140f},
        {"sum underflows to zero", 0.0f, 0.0f, 0x1p-80f, 0.0f, 0.0f},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(bits_of(squared_distance(r.xi, r.yi, r.xj, r.yj)), bits_of(r.expected)) << r.what;
    }
    EXPECT_TRUE(std::isnan(squared_distance(infinity, 0.0f, infinity, 0.0f)));
    EXPECT_TRUE(std::isnan(squared_distance(0.0f, -infinity, 1.0f, -infinity)));
}

// A fused multiply-add rounds the sum differently. In these pairs the exact
// square of one difference lies a hair above its double, and the double sum
// of the rounded squares lands on a tie between two singles that goes to the
// even one; fusing that square's product into the sum lifts the result one
// single above. One row per axis, so either product fused shows.
TEST(MatrixWriterSquaredDistance, NoFusedMultiplyAdd)
{
    const squared_row rows[] = {
        {"x difference fused", 0x1.6a0a0ap+0f, 0x1p-26f, -0x1.e1f826p-24f, 0.0f, 0x1.000034p+1f},
        {"y difference fused", 0x1p-26f, 0x1.6a0a0ap+0f, 0.0f, -0x1.e1f826p-24f, 0x1.000034p+1f},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(bits_of(squared_distance(r.xi, r.yi, r.xj, r.yj)), bits_of(r.expected)) << r.what;
        // The fused value, for the record of why the row exists.
        const double dx = static_cast<double>(r.xi) - static_cast<double>(r.xj);
        const double dy = static_cast<double>(r.yi) - static_cast<double>(r.yj);
        const double fused =
            std::fabs(dx) > std::fabs(dy) ? std::fma(dx, dx, dy * dy) : std::fma(dy, dy, dx * dx);
        EXPECT_NE(bits_of(static_cast<float>(fused)), bits_of(r.expected)) << r.what;
    }
}

// Standard input holding text, so that a pause shows as consumed input.
run_options with_input(std::string text)
{
    run_options options;
    options.input = standard_input::text;
    options.input_text = std::move(text);
    return options;
}

struct finished_run {
    pmtest::run_result result;
    bool matrix_exists = false;
    std::string matrix;
};

finished_run run_on_points(std::string_view points, const run_options& options = {})
{
    scratch_directory directory;
    directory.write("pmedian.txt", points);
    finished_run run;
    run.result = directory.run(options);
    run.matrix_exists = directory.exists("pmedian.dat");
    run.matrix = directory.read("pmedian.dat");
    return run;
}

struct file_row {
    const char* what;
    const char* points;
    std::string matrix;
};

// Whole matrix files of small point sets, byte for byte: the worked examples,
// the header alone, and the widest and non-finite fields.
TEST(MatrixWriterWholeFiles, ByteForByte)
{
    const file_row rows[] = {
        {"example 1, the typical run", "3 1\n0 0\n3 4\n6 8\n",
         crlf_lines({"3 1", "    5.00000", "   10.00000", "    5.00000"})},
        {"example 2", "3 2\n1.5 2.25\n-3.75 10\n0.1 0.2\n",
         crlf_lines({"3 2", "    9.36082", "    2.48244", "   10.52913"})},
        {"example 3, roots one unit high", "3 2\n0 0\n83.5 662\n7 320\n",
         crlf_lines({"3 2", "  667.24530", "  320.07657", "  350.45151"})},
        {"example 4, halfway cases up", "3 1\n0 0\n0.015625 0\n1.515625 0\n",
         crlf_lines({"3 1", "    0.01563", "    1.51563", "    1.50000"})},
        {"no points", "0 5\n", crlf_lines({"0 5"})},
        {"one point", "1 7\n2.5 3.5\n", crlf_lines({"1 7"})},
        {"two points", "2 1\n0 0\n38 161\n", crlf_lines({"2 1", "  165.42371"})},
        {"header in plain decimal", "+2 -0005\n0 0\n3 4\n", crlf_lines({"2 -5", "    5.00000"})},
        {"equal points", "2 1\n4.5 -2\n4.5 -2\n", crlf_lines({"2 1", "    0.00000"})},
        {"first wide field", "2 1\n0 0\n100000 0\n", crlf_lines({"2 1", "100000.00000"})},
        {"17 digits from 1e17", "2 1\n0 0\n1e17 0\n",
         crlf_lines({"2 1", "99999998430674944.00000"})},
        {"2^57", "2 1\n0 0\n144115188075855872 0\n",
         crlf_lines({"2 1", "144115188075855870.00000"})},
        {"sum beyond single", "2 1\n0 0\n2e19 0\n", crlf_lines({"2 1", "   -1.#IND0"})},
        // (3e-23)^2 rounds to the smallest subnormal, whose root is +inf.
        {"infinite root", "2 1\n0 0\n3e-23 0\n", crlf_lines({"2 1", "    1.#INF0"})},
    };
    for (const auto& r : rows) {
        const finished_run run = run_on_points(r.points);
        EXPECT_EQ(run.result.exit_status, 1) << r.what;
        EXPECT_EQ(run.result.output, title_bytes) << r.what;
        EXPECT_EQ(run.matrix, r.matrix) << r.what;
    }
}

// An earlier, longer matrix file leaves no byte behind.
TEST(MatrixWriterWholeFiles, ReplacesALongerFile)
{
    scratch_directory directory;
    directory.write("pmedian.dat", std::string(5000, 'x'));
    directory.write("pmedian.txt", "3 1\n0 0\n3 4\n6 8\n");
    const auto result = directory.run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(directory.read("pmedian.dat"),
              crlf_lines({"3 1", "    5.00000", "   10.00000", "    5.00000"}));
}

// A NaN sum at pair k ends the run in the square root; the header and the
// k - 1 earlier lines are in the file, complete, and nothing after them.
TEST(MatrixWriterNotANumber, KeepsTheEarlierLines)
{
    struct row {
        const char* what;
        const char* points;
        std::string matrix;
    };
    const row rows[] = {
        {"first pair", "2 1\n1e39 0\n1e39 0\n", crlf_lines({"2 1"})},
        // Pairs (0,1) (0,2) (0,3) (0,4) (1,2) (1,3) (1,4), then (2,3) is
        // inf - inf on the x axis: pair 8.
        {"pair 8", "5 1\n0 0\n1 0\n1e39 0\n1e39 0\n0 0\n",
         crlf_lines({"5 1", "    1.00000", "   -1.#IND0", "   -1.#IND0", "    0.00000",
                     "   -1.#IND0", "   -1.#IND0", "    1.00000"})},
        {"a NaN on the y axis", "3 1\n0 -1e39\n3 4\n0 -1e39\n", crlf_lines({"3 1", "   -1.#IND0"})},
    };
    for (const auto& r : rows) {
        const finished_run run = run_on_points(r.points, with_input("x\n"));
        EXPECT_EQ(run.result.exit_status, 1) << r.what;
        EXPECT_EQ(run.result.output, std::string(title_bytes) + std::string(sqrt_message))
            << r.what;
        EXPECT_EQ(run.result.input_consumed, 0) << r.what;
        EXPECT_EQ(run.matrix, r.matrix) << r.what;
    }
}

// n points with integer coordinates below 1000 and the last two at the same
// infinity on the x axis: the last pair is the first NaN pair.
std::string points_ending_in_a_nan_pair(int n)
{
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> coordinate(0, 999);
    std::string points = std::to_string(n) + " 3\n";
    for (int i = 0; i + 2 < n; ++i) {
        points += std::to_string(coordinate(generator)) + " " +
                  std::to_string(coordinate(generator)) + "\n";
    }
    points += "1e39 1\n1e39 2\n";
    return points;
}

// Many blocks of the stream's buffer written before the NaN pair: the last,
// partly filled block still reaches the file when the run ends.
TEST(MatrixWriterNotANumber, LastPairAfterManyBlocks)
{
    const int n = 400;
    const finished_run run = run_on_points(points_ending_in_a_nan_pair(n));
    EXPECT_EQ(run.result.output, std::string(title_bytes) + std::string(sqrt_message));
    const std::size_t header = std::string_view("400 3\r\n").size();
    const std::size_t count = static_cast<std::size_t>(n);
    const std::size_t lines_before = count * (count - 1) / 2 - 1;
    ASSERT_EQ(run.matrix.size(), header + 13 * lines_before);
    EXPECT_EQ(run.matrix.substr(run.matrix.size() - 13), "   -1.#IND0\r\n");
}

// The file cannot be opened: message, one character of input, nothing
// written, an existing entry untouched.
TEST(MatrixWriterOpenFailure, DirectoryOfThatName)
{
    scratch_directory directory;
    std::filesystem::create_directory(directory.path() / "pmedian.dat");
    directory.write("pmedian.txt", "3 1\n0 0\n3 4\n6 8\n");
    const auto result = directory.run(with_input("x\n"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, std::string(title_bytes) + std::string(cannot_open_message));
    EXPECT_GT(result.input_consumed, 0) << "no pause";
    EXPECT_TRUE(std::filesystem::is_empty(directory.path() / "pmedian.dat"));
}

TEST(MatrixWriterOpenFailure, ReadOnlyFile)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    scratch_directory directory;
    directory.write("pmedian.dat", "old contents");
    std::filesystem::permissions(directory.path() / "pmedian.dat",
                                 std::filesystem::perms::owner_read);
    directory.write("pmedian.txt", "3 1\n0 0\n3 4\n6 8\n");
    const auto result = directory.run(with_input("x\n"));
    EXPECT_EQ(result.output, std::string(title_bytes) + std::string(cannot_open_message));
    EXPECT_GT(result.input_consumed, 0) << "no pause";
    EXPECT_EQ(directory.read("pmedian.dat"), "old contents");
}

// A full device: the failure shows at the close for a small file and within
// the loop for one larger than the stream's buffer; both end with the message
// and a pause.
TEST(MatrixWriterWriteFailure, FullDevice)
{
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string point_sets[] = {
        "3 1\n0 0\n3 4\n6 8\n",
        points_ending_in_a_nan_pair(400), // the NaN pair is never reached
    };
    for (const auto& points : point_sets) {
        scratch_directory directory;
        std::filesystem::create_symlink("/dev/full", directory.path() / "pmedian.dat");
        directory.write("pmedian.txt", points);
        const auto result = directory.run(with_input("x\n"));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, std::string(title_bytes) + std::string(cannot_write_message));
        EXPECT_GT(result.input_consumed, 0) << "no pause";
    }
}

// Checks a matrix file line by line without holding it: the header, the
// number of lines, and every field's form and width.
void expect_well_formed_matrix(const std::filesystem::path& file, std::string_view header,
                               std::uint64_t expected_lines, const std::string& what)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << what;
    EXPECT_EQ(line, std::string(header) + "\r") << what;
    std::uint64_t count = 0;
    std::uint64_t bad = 0;
    while (std::getline(in, line)) {
        ++count;
        // Blanks, integer digits, '.', five decimals, CR; 11 columns unless
        // the value reaches 99999.999995, which takes six integer digits.
        const std::size_t point = line.find('.');
        const std::size_t first_digit = line.find_first_not_of(' ');
        const bool ok = line.size() >= 12 && line.back() == '\r' && point != std::string::npos &&
                        point + 7 == line.size() && first_digit < point &&
                        line.find_first_not_of("0123456789", first_digit) == point &&
                        (line[first_digit] != '0' || first_digit + 1 == point) &&
                        line.find_first_not_of("0123456789", point + 1) == line.size() - 1 &&
                        (line.size() == 12 || (first_digit == 0 && point >= 6 && line[0] != '0'));
        if (!ok && bad++ < 5) {
            ADD_FAILURE() << what << " line " << count + 1 << ": [" << line << "]";
        }
    }
    EXPECT_EQ(count, expected_lines) << what;
    EXPECT_EQ(bad, 0u) << what;
}

// Every real point set at hand runs to the end: title only, n(n-1)/2
// well-formed lines.
class MatrixWriterRealPointSets : public ::testing::TestWithParam<const char*> {};

TEST_P(MatrixWriterRealPointSets, RunsToTheEnd)
{
    const std::filesystem::path path = pmtest::real_point_set_path(GetParam());
    if (!pmtest::have_real_point_set(path)) {
        return;
    }
    const std::string points = pmtest::read_file(path);
    std::int64_t n = 0;
    std::int64_t p = 0;
    std::istringstream(points) >> n >> p;

    scratch_directory directory;
    directory.write("pmedian.txt", points);
    const auto result = directory.run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, title_bytes);
    expect_well_formed_matrix(directory.path() / "pmedian.dat",
                              std::to_string(n) + " " + std::to_string(p),
                              static_cast<std::uint64_t>(n * (n - 1) / 2), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Data, MatrixWriterRealPointSets,
                         ::testing::ValuesIn(pmtest::real_point_sets),
                         pmtest::real_point_set_test_name);

} // namespace
