// The files users already have, through the library alone, on every
// platform the build targets (Windows under Wine, aarch64 under qemu too):
// files written by the library's writer, checked and read back byte for
// byte (binary reads: a CR LF stays two bytes), on one thread and two,
// beside copies with LF line ends or one digit changed; point and TSPLIB
// files read from disk; paths that are no file.
#include <distance_matrix/distance_matrix.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace dm = distance_matrix;
namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed after.
class scratch_folder {
  public:
    // The random number in the name keeps test programs that run at the same time out of each
    // other's files.
    scratch_folder()
    {
        std::random_device seed;
        path_ = fs::temp_directory_path() / ("matrix-files-" + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~scratch_folder()
    {
        // With an error_code argument remove_all reports a failure instead of throwing it; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Two copies would remove the same folder, the first of them while the other is still in use.
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    [[nodiscard]] std::string file(const char* name) const { return (path_ / name).string(); }
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_bytes(const std::string& path)
{
    // The stream buffer iterators take raw bytes, blanks included. A file that did not open gives
    // an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    // Writing needs binary mode too: text mode on Windows would turn the CR LF of the test's texts
    // into CR CR LF. The stream closes on return, so the file is complete before the library opens
    // it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// n points uniform in [0, 300000), so that some lines are longer than 11
// columns.
std::string point_file(int n)
{
    // The seed is n, so a failing size can be run again with the same points. The distribution's
    // algorithm is left to the standard library, so the points may differ between platforms; the
    // test compares with nothing stored.
    std::mt19937 engine(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> coordinate(0.0, 300000.0);
    // The 4 is p, which the test expects back from the matrix file's header.
    std::string text = std::to_string(n) + " 4\r\n";
    for (int k = 0; k < n; ++k) {
        // Which of the two coordinate calls runs first is up to the compiler. Either order will
        // do, because the library reads its points from this text.
        text +=
            std::to_string(coordinate(engine)) + " " + std::to_string(coordinate(engine)) + "\r\n";
    }
    return text;
}

// 60 points: one formatting thread; 1500: two.
class MatrixFileOnDisk : public ::testing::TestWithParam<int> {};

TEST_P(MatrixFileOnDisk, WrittenCheckedAndReadBack)
{
    const scratch_folder folder;
    const std::string points_path = folder.file("pmedian.txt");
    write_bytes(points_path, point_file(GetParam()));
    dm::point_set points;
    dm::file_problem problem;
    ASSERT_EQ(dm::read_points_strict(points_path.c_str(), points, &problem), dm::status::ok)
        << problem.message;
    const std::string matrix = folder.file("pmedian.dat");
    ASSERT_EQ(points.write_matrix_file(matrix.c_str()), dm::status::ok);

    dm::matrix_check report;
    ASSERT_EQ(dm::verify_matrix_file(points, matrix.c_str(), report), dm::status::ok);
    EXPECT_TRUE(report.identical);
    // One line for the header and one for each pair: 60 points have 60 * 59 / 2 = 1770 pairs,
    // hence 1771 lines.
    EXPECT_EQ(report.expected_lines, points.pairs() + 1);

    const std::string bytes = read_bytes(matrix);
    std::string lf;
    for (const char c : bytes) {
        if (c != '\r') {
            lf += c;
        }
    }
    write_bytes(folder.file("lf.dat"), lf);
    ASSERT_EQ(dm::verify_matrix_file(points, folder.file("lf.dat").c_str(), report),
              dm::status::ok);
    EXPECT_FALSE(report.identical);
    // The header counts as a line as well. Line ends are counted apart from differing texts, so
    // the copy is not identical although it has no difference.
    EXPECT_EQ(report.lf_line_ends, points.pairs() + 1);
    EXPECT_EQ(report.difference_count, 0U);

    std::string changed = bytes;
    // The third byte from the end is the last decimal, before CR and LF. A 9 becomes 0 without a
    // carry, so one byte changes and one line differs.
    char& digit = changed[changed.size() - 3];
    digit = digit == '9' ? '0' : static_cast<char>(digit + 1);
    write_bytes(folder.file("changed.dat"), changed);
    ASSERT_EQ(dm::verify_matrix_file(points, folder.file("changed.dat").c_str(), report),
              dm::status::ok);
    EXPECT_EQ(report.difference_count, 1U);
    EXPECT_EQ(report.differences[0].line, points.pairs() + 1);

    std::vector<double> values(points.pairs());
    std::int32_t n = 0;
    std::int32_t p = 0;
    ASSERT_EQ(dm::read_matrix_file(matrix.c_str(), values.data(), values.size(), n, p),
              dm::status::ok);
    EXPECT_EQ(n, points.n());
    EXPECT_EQ(p, 4);
    std::vector<double> lf_values(values.size());
    ASSERT_EQ(dm::read_matrix_file(folder.file("lf.dat").c_str(), lf_values.data(),
                                   lf_values.size(), n, p),
              dm::status::ok);
    EXPECT_EQ(lf_values, values);
    // A step of 97 samples the lines: 19 of the 1770 for 60 points.
    for (std::uint64_t k = 0; k < values.size(); k += 97) {
        dm::point_pair pair;
        ASSERT_EQ(dm::pair_of_index(n, k, pair), dm::status::ok);
        // Five decimals put the text up to half a unit of the last one, 5e-6, from the distance.
        // The second term leaves room for the rounding of large doubles.
        EXPECT_NEAR(values[k], points.distance(pair.i, pair.j), 5e-6 + values[k] * 1e-15);
    }
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoThreads, MatrixFileOnDisk, ::testing::Values(60, 1500));

TEST(MatrixFileOnDiskFailures, PathsThatAreNoFile)
{
    const scratch_folder folder;
    dm::point_set points;
    // Line ends are not needed: n = 2, p = 0, then the points (0, 0) and (3, 4).
    ASSERT_EQ(points.read_bytes("2 0 0 0 3 4"), dm::status::ok);
    dm::matrix_check report;
    EXPECT_EQ(dm::verify_matrix_file(points, folder.file("absent.dat").c_str(), report),
              dm::status::cannot_read_matrix);
    // Linux lets a folder be opened for reading and fails at the first read, while Windows refuses
    // to open it; both must end in the same status.
    EXPECT_EQ(dm::verify_matrix_file(points, folder.path().string().c_str(), report),
              dm::status::cannot_read_matrix);
    std::int32_t n = 0;
    std::int32_t p = 0;
    EXPECT_EQ(dm::read_matrix_header(folder.path().string().c_str(), n, p),
              dm::status::cannot_read_matrix);
    EXPECT_EQ(dm::read_tsplib_file(folder.path().string().c_str(), 0, points),
              dm::status::cannot_open_points);
}

TEST(TsplibOnDisk, CrLfFile)
{
    const scratch_folder folder;
    const std::string path = folder.file("a.tsp");
    write_bytes(path, "NAME : a\r\nTYPE : TSP\r\nDIMENSION : 3\r\nEDGE_WEIGHT_TYPE : EUC_2D\r\n"
                      "NODE_COORD_SECTION\r\n1 0 0\r\n2 3 4\r\n3 6.0e+00 8\r\nEOF\r\n");
    dm::point_set points;
    dm::file_problem problem;
    ASSERT_EQ(dm::read_tsplib_file(path.c_str(), 2, points, &problem), dm::status::ok)
        << problem.message;
    EXPECT_EQ(points.n(), 3);
    // Node 3 becomes point 2 at (6, 8), written with an exponent and followed by CR LF, so its
    // distance from (0, 0) is exactly 10.
    EXPECT_EQ(points.distance(0, 2), 10.0F);
}

} // namespace
