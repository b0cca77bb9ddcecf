#include "points/point_file_reader.hpp"

#include "point_file_failures.hpp"
#include "program_runner.hpp"
#include "support/point_data.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace distance_matrix::detail;

namespace {

using namespace std::string_literals;

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float largest = std::numeric_limits<float>::max();
const float smallest_subnormal = std::ldexp(1.0F, -149);

// Bit patterns, so that -0 differs from 0 and infinities compare.
using pmtest::bits_of;

// The first n entries of a coordinate array the reader returned.
std::vector<float> coordinates(const coordinate_array& array, std::int32_t n)
{
    return {array.get(), array.get() + n};
}
using pmtest::parse_point_data;
using pmtest::point_data;

// The value of one real text, read as the first coordinate of a point whose
// second coordinate, 9, follows after a blank: the read must take the whole
// text for 9 to land in cy.
struct real_case {
    std::string text;
    float expected;
};

void expect_reals(const std::vector<real_case>& cases)
{
    for (const real_case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        const point_data data = parse_point_data("1 0 " + c.text + " 9", 1);
        ASSERT_TRUE(data.header_valid);
        EXPECT_EQ(bits_of(data.cx.at(0)), bits_of(c.expected)) << data.cx.at(0);
        EXPECT_EQ(data.cy.at(0), 9.0F);
    }
}

// --- Value of a real ----------------------------------------------------

// Exact halfway cases go to the smaller magnitude, also when written with a
// point or an exponent; a far digit on either side decides them.
TEST(PointFileRealValue, HalfwayGoesToSmallerMagnitude)
{
    const float one_plus_2ulp = 1.0F + std::ldexp(1.0F, -22);
    const float one_plus_ulp = 1.0F + std::ldexp(1.0F, -23);
    expect_reals({
        {"16777219", 16777218.0F},
        {"-16777219", -16777218.0F},
        {"16777219.0", 16777218.0F},
        {"1.6777219e7", 16777218.0F},
        {"167772190000e-4", 16777218.0F},
        {"+0016777219.000", 16777218.0F},
        {"16777219.00000000000000000000000000000001", 16777220.0F},
        {"16777218.99999999999999999999999999999999", 16777218.0F},
        // 1 + 3 * 2^-24: even would be 1 + 2^-22.
        {"1.000000178813934326171875", one_plus_ulp},
        {"1.0000001788139343261718750000000000000000001", one_plus_2ulp},
        // 3 * 2^-150, between the subnormals 2^-149 and 2^-148.
        {"0.000000000000000000000000000000000000000000002101947696487225606385594374934874196"
         "920392912814773657635602425834686624028790902229957282543182373046875",
         smallest_subnormal},
        {"2.101947696487225606385594374934874196920392912814773657635602425834686624028790902"
         "229957282543182373046875e-45",
         smallest_subnormal},
        {"2.1019476964872256063855943749348741969203929128147736576356024258346866240287909022"
         "29957282543182373046876e-45",
         2.0F * smallest_subnormal},
    });
}

// Beyond the finite range: infinity of the number's sign, except at and below
// the tie point 2^128 - 2^103, which stays at the largest finite single.
TEST(PointFileRealValue, OverflowBoundary)
{
    expect_reals({
        {"1e39", infinity},
        {"-1e39", -infinity},
        {"1e99999999999999999999", infinity},
        {"340282346638528859811704183484516925440", largest},
        {"340282356779733661637539395458142568448", largest},
        {"-340282356779733661637539395458142568448", -largest},
        {"3.40282356779733661637539395458142568448e38", largest},
        {"340282356779733661637539395458142568449", infinity},
        {"340282356779733661637539395458142568448.00000000000000000000001", infinity},
        {"-340282356779733661637539395458142568448.00000000000000000000001", -infinity},
        {"3.4028236e38", infinity},
    });
}

// Gradual underflow with the same tie rule: exactly 2^-150 is zero, a hair
// above it the smallest subnormal; the sign survives a rounding to zero.
TEST(PointFileRealValue, UnderflowBoundary)
{
    const std::string half_smallest =
        "0.00000000000000000000000000000000000000000000070064923216240853546186479164495806564"
        "0130970938257885878534141944895541342930300743319094181060791015625";
    expect_reals({
        {"0.00000000000000000000000000000000000000000000140129846432481707092372958328991613128"
         "026194187651577175706828388979108268586060148663818836212158203125",
         smallest_subnormal},
        {"1e-45", smallest_subnormal},
        {half_smallest, 0.0F},
        {"-" + half_smallest, -0.0F},
        {half_smallest + "00000000000000000000000001", smallest_subnormal},
        {"7.006492321624085e-46", 0.0F},
        {"7.006492321624086e-46", smallest_subnormal},
        {"1.1754943508222875e-38", std::ldexp(1.0F, -126)},
        {"1e-50", 0.0F},
        {"-1e-50", -0.0F},
        {"1e-99999999999999999999", 0.0F},
    });
}

// Zero in every spelling keeps its sign.
TEST(PointFileRealValue, SignedZero)
{
    expect_reals({
        {"0", 0.0F},
        {"-0", -0.0F},
        {"-0.0", -0.0F},
        {"-.0e5", -0.0F},
        {"+000.000", 0.0F},
        {"-0e99999999999", -0.0F},
    });
}

// --- Real form ----------------------------------------------------------

// Every accepted spelling, each taken whole; an exponent may lack its digits.
TEST(PointFileRealForm, AcceptedSpellings)
{
    expect_reals({
        {"5", 5.0F},
        {"5.", 5.0F},
        {".5", 0.5F},
        {"-.5", -0.5F},
        {"+5", 5.0F},
        {"1.5E+2", 150.0F},
        {"2e-1", 0.2F},
        {"1e", 1.0F},
        {"1e+", 1.0F},
        {"5e-", 5.0F},
        {"1E5", 100000.0F},
        {"007.50", 7.5F},
        {"0.1", 0.1F},
        {"3.14159265358979323846264338327950288", 3.14159265358979323846F},
    });
}

// Where a read stops, what a failed read consumes, and that a byte which
// begins no number stops every later read. Rows: n, data after "n 0 ",
// expected cx and cy.
struct layout_case {
    std::string name;
    std::string data;
    std::vector<float> cx;
    std::vector<float> cy;
};

void expect_layouts(const std::vector<layout_case>& cases)
{
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::to_string(c.cx.size()) + " 0 " + c.data;
        const point_data data = parse_point_data(file, c.cx.size());
        ASSERT_TRUE(data.header_valid);
        EXPECT_EQ(bits_of(data.cx), bits_of(c.cx));
        EXPECT_EQ(bits_of(data.cy), bits_of(c.cy));
    }
}

TEST(PointFileRealForm, StopsAndConsumedCharacters)
{
    expect_layouts({
        {"second point continues the first", "1.5.2", {1.5F}, {0.2F}},
        {"hexadecimal is 0 then x stops", "0x1p3 7 8", {0, 0}, {0, 0}},
        {"word for infinity", "inf 1 2", {0}, {0}},
        {"word for not-a-number", "1 nan 3 4", {1, 0}, {0, 0}},
        {"decimal comma", "1,5 2,5 3 4", {1, 0}, {0, 0}},
        {"byte zero", "1 2 \0 3 4"s, {1, 0}, {2, 0}},
        {"high byte", "1 2 \xE9 3 4", {1, 0}, {2, 0}},
        {"lone minus ends a pass", "- 5 6", {0, 5}, {0, 6}},
        {"lone point ends a pass", ". 5 6", {0, 5}, {0, 6}},
        {"sign and point consumed", "+. 5 6", {0, 5}, {0, 6}},
        {"lone sign as second coordinate", "1 - 5 6", {1, 5}, {0, 6}},
        {"point consumed, e stays", "1 .e5 2 3", {1, 0}, {0, 0}},
        {"sign consumed, x stays", "-x 5 6", {0, 0}, {0, 0}},
        {"exponent letter without digits", "2e 3 4E- 5", {2, 4}, {3, 5}},
        {"0x1A ends the data",
         "1 2\x1A"
         "3 4",
         {1, 0},
         {2, 0}},
        {"0x1A ends a number",
         "1 2 3\x1A"
         "4",
         {1, 3},
         {2, 0}},
        {"fewer pairs than n", "1 2 3", {1, 3, 0}, {2, 0, 0}},
        {"last number at the end without line end", "1 2 3 4", {1, 3}, {2, 4}},
        {"text after the last pair is never read", "1 2 x y z", {1}, {2}},
    });
}

// The same numbers in any white-space layout give the same arrays.
TEST(PointFileRealForm, WhiteSpaceLayouts)
{
    const std::vector<float> cx = {1.5F, -3, 5e3F};
    const std::vector<float> cy = {2, 4.25F, -0.0F};
    expect_layouts({
        {"one pair per line", "\n1.5 2\n-3 4.25\n5e3 -0\n", cx, cy},
        {"all on one line", "1.5 2 -3 4.25 5e3 -0", cx, cy},
        {"tabs", "1.5\t2\t-3\t4.25\t5e3\t-0", cx, cy},
        {"CR LF", "\r\n1.5 2\r\n-3 4.25\r\n5e3 -0\r\n", cx, cy},
        {"lone CR", "\r1.5 2\r-3 4.25\r5e3 -0\r", cx, cy},
        {"vertical tab and form feed", "\v1.5\f2 \v\f -3  4.25\n\n5e3\r\r-0", cx, cy},
    });
}

// At most 349 characters after the sign, counting point, exponent letter and
// exponent sign; the 350th starts the next number.
TEST(PointFileRealForm, LengthLimit)
{
    const std::string digits_349 = std::string(340, '0') + "123456789";
    expect_layouts({
        {"360 digits are two numbers",
         digits_349 + "98765432109",
         {123456789.0F},
         {98765432109.0F}},
        {"the sign does not count", "-" + digits_349 + "5", {-123456789.0F}, {5}},
        {"the point counts", "1." + std::string(347, '0') + "7", {1}, {7}},
        {"the exponent letter counts", "1e" + std::string(347, '0') + "5", {1}, {5}},
        {"349 characters are one number", "1e" + std::string(346, '0') + "5", {1e5F}, {0}},
        {"the exponent sign counts", "2e-" + std::string(345, '0') + "1" + "3", {0.2F}, {3}},
    });
}

// --- Header -------------------------------------------------------------

// Integer form: sign, leading zeros, wrap-around modulo 2^32, no limit on
// digits; a header that does not begin with two integers is invalid.
TEST(PointFileHeader, IntegerForms)
{
    struct header_case {
        std::string text;
        bool valid;
        std::int32_t n;
        std::int32_t p;
    };
    const std::vector<header_case> cases = {
        {"+7 007", true, 7, 7},
        {"\r\n\t 3\n\n-4 ", true, 3, -4},
        {"4294967301 1", true, 5, 1},
        {"2147483648 1", true, std::numeric_limits<std::int32_t>::min(), 1},
        {"-2147483649 1", true, std::numeric_limits<std::int32_t>::max(), 1},
        {"-0 00000000000000000000000000000000000000000000000000012", true, 0, 12},
        {"99999999999999999999 0", true, 1661992959, 0},
        {"0x10 1", false, 0, 0},
        {"", false, 0, 0},
        {"   \n", false, 0, 0},
        {"abc", false, 0, 0},
        {".5 1", false, 0, 0},
        {"5 x", false, 5, 0},
        {"5", false, 5, 0},
        {"- 5 1", false, 0, 0},
        {"5 + 1", false, 5, 0},
        {"2\x1A 0", false, 2, 0},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE("header: " + c.text);
        const point_data data = parse_point_data(c.text, 0);
        EXPECT_EQ(data.header_valid, c.valid);
        EXPECT_EQ(data.n, c.n);
        EXPECT_EQ(data.p, c.p);
    }
}

// A real p leaves its fraction as the first coordinate.
TEST(PointFileHeader, RealAfterTheHeaderIntegers)
{
    const point_data data = parse_point_data("1 2.5 7", 1);
    EXPECT_EQ(data.p, 2);
    EXPECT_EQ(data.cx, std::vector<float>{0.5F});
    EXPECT_EQ(data.cy, std::vector<float>{7.0F});
}

// The cap bounds the arrays, not the count; a negative count reads nothing.
TEST(PointFileHeader, PointCap)
{
    const point_data big = parse_point_data("2147483647 0 1 2 3 4 5 6", 2);
    EXPECT_EQ(big.n, 2147483647);
    EXPECT_EQ(big.cx, (std::vector<float>{1, 3}));
    EXPECT_EQ(big.cy, (std::vector<float>{2, 4}));
    const point_data negative = parse_point_data("-3 0 1 2", 10);
    EXPECT_TRUE(negative.header_valid);
    EXPECT_TRUE(negative.cx.empty());
}

// --- Byte-order mark -----------------------------------------------------

// A UTF-8 byte-order mark as the first three bytes is skipped; anywhere else,
// repeated or cut short, its bytes begin no number. A mark cut short must not
// leave the reader to take the header after it.
TEST(PointFileByteOrderMark, SkippedOnlyWholeAndFirst)
{
    struct mark_case {
        std::string what;
        std::string text;
        bool valid;
        std::int32_t n;
        std::vector<float> cx;
        std::vector<float> cy;
    };
    const std::string mark = "\xEF\xBB\xBF";
    const std::vector<mark_case> cases = {
        {"mark first", mark + "2 1\r\n3 4\r\n5 6\r\n", true, 2, {3, 5}, {4, 6}},
        {"mark, then white space", mark + "\r\n 2 1 3 4 5 6", true, 2, {3, 5}, {4, 6}},
        {"mark and nothing else", mark, false, 0, {}, {}},
        {"mark twice", mark + mark + "2 1 3 4 5 6", false, 0, {}, {}},
        {"white space, then mark", " " + mark + "2 1 3 4 5 6", false, 0, {}, {}},
        {"two bytes of the mark", mark.substr(0, 2) + "2 1 3 4 5 6", false, 0, {}, {}},
        {"one byte of the mark", mark.substr(0, 1) + "2 1 3 4 5 6", false, 0, {}, {}},
        {"bytes of the mark in another order", "\xEF\xBF\xBB"s + "2 1 3 4 5 6", false, 0, {}, {}},
        {"mark after the header", "2 1 " + mark + "3 4 5 6", true, 2, {0, 0}, {0, 0}},
    };
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.what);
        const point_data data = parse_point_data(c.text, 10);
        EXPECT_EQ(data.header_valid, c.valid);
        EXPECT_EQ(data.n, c.n);
        EXPECT_EQ(data.cx, c.cx);
        EXPECT_EQ(data.cy, c.cy);
    }
}

// --- The file in chunks ---------------------------------------------------

// Numbers of every length straddle the file's chunk boundaries and must read
// as from memory.
TEST(PointFileChunks, ChunkedFileReadsAsMemory)
{
    std::mt19937 random(20240611U);
    std::string body;
    const int points = 60000;
    for (int i = 0; i < 2 * points; ++i) {
        std::uniform_int_distribution<int> length(1, 30);
        std::string number = (i % 7 == 0) ? "-" : "";
        const int count = length(random);
        for (int d = 0; d < count; ++d) {
            number += static_cast<char>('0' + static_cast<int>(random() % 10U));
            if (d == count / 2 && i % 3 == 0) {
                number += '.';
            }
        }
        if (i % 5 == 0) {
            number += "e-" + std::to_string(random() % 40U);
        }
        body += number;
        body += (i % 2 == 0) ? " " : "\r\n";
    }
    const std::string file = std::to_string(points) + " 3\n" + body;
    ASSERT_GT(file.size(), 4U * 64U * 1024U);

    const pmtest::scratch_directory directory;
    directory.write("pmedian.txt", file);
    const point_read read = read_point_file((directory.path() / "pmedian.txt").c_str());
    ASSERT_EQ(read.status, outcome::ok);

    const point_data expected = parse_point_data(file, points);
    ASSERT_EQ(read.points.n, points);
    EXPECT_EQ(read.points.p, 3);
    EXPECT_EQ(bits_of(coordinates(read.points.x, read.points.n)), bits_of(expected.cx));
    EXPECT_EQ(bits_of(coordinates(read.points.y, read.points.n)), bits_of(expected.cy));
}

// --- Failures as values -------------------------------------------------

void write_text(const std::filesystem::path& file, std::string_view text)
{
    pmtest::write_file(file, text);
}

outcome status_for(pmtest::point_file_outcome expected)
{
    switch (expected) {
    case pmtest::point_file_outcome::read:
        return outcome::ok;
    case pmtest::point_file_outcome::cannot_open:
        return outcome::cannot_open_points;
    case pmtest::point_file_outcome::cannot_read:
        return outcome::cannot_read_points;
    case pmtest::point_file_outcome::bad_header:
        return outcome::bad_header;
    case pmtest::point_file_outcome::negative_count:
        return outcome::negative_count;
    }
    return outcome::ok;
}

// Each failure is its own value, with no arrays left and the header kept only
// where the count is the problem; nothing is printed.
TEST(PointFileStatus, EachFailureItsOwnValue)
{
    for (const pmtest::point_file_case& c : pmtest::point_file_cases()) {
        SCOPED_TRACE(c.what);
        const pmtest::scratch_directory directory;
        const std::filesystem::path file = directory.path() / "points.txt";
        c.prepare(file);
        ::testing::internal::CaptureStdout();
        const point_read read = read_point_file(file.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read.status, status_for(c.expected));
        EXPECT_EQ(read.points.n, c.n);
        EXPECT_EQ(read.points.p, c.p);
        EXPECT_EQ(read.points.x == nullptr, read.status != outcome::ok);
        EXPECT_EQ(read.points.y == nullptr, read.status != outcome::ok);
    }
}

// Memory that runs out for cx or for cy, under a lowered address-space limit
// in a child process.
TEST(PointFileStatus, NoMemoryForEitherArray)
{
    if (!pmtest::address_space_limit_usable) {
        GTEST_SKIP() << pmtest::address_space_limit_skip_reason;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const pmtest::memory_case& c : pmtest::memory_cases) {
        SCOPED_TRACE(c.bytes);
        const outcome expected = c.x_fits ? outcome::no_memory_for_y : outcome::no_memory_for_x;
        EXPECT_EXIT(
            {
                pmtest::limit_address_space(pmtest::memory_limit);
                const point_read read = read_point_bytes(c.bytes);
                const bool as_expected = read.status == expected && read.points.n == c.n &&
                                         read.points.p == c.p && read.points.x == nullptr &&
                                         read.points.y == nullptr;
                std::_Exit(as_expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Bytes in memory follow the file's rules, up to the end mark.
TEST(PointFileStatus, BytesInMemoryAsTheFile)
{
    const std::string bytes = "3 5\n1.5 2\n-4 1e3\x1a 7 8\n";
    const pmtest::scratch_directory directory;
    const std::filesystem::path file = directory.path() / "points.txt";
    write_text(file, bytes);
    const point_read from_file = read_point_file(file.c_str());
    ASSERT_EQ(from_file.status, outcome::ok);
    const point_read read = read_point_bytes(bytes);
    ASSERT_EQ(read.status, outcome::ok);
    EXPECT_EQ(read.points.n, 3);
    EXPECT_EQ(read.points.p, 5);
    EXPECT_EQ(bits_of(coordinates(read.points.x, 3)),
              bits_of(std::vector<float>{1.5F, -4.0F, 0.0F}));
    EXPECT_EQ(bits_of(coordinates(read.points.y, 3)),
              bits_of(std::vector<float>{2.0F, 1000.0F, 0.0F}));
    EXPECT_EQ(from_file.points.n, 3);
    EXPECT_EQ(bits_of(coordinates(from_file.points.x, 3)), bits_of(coordinates(read.points.x, 3)));
    EXPECT_EQ(bits_of(coordinates(from_file.points.y, 3)), bits_of(coordinates(read.points.y, 3)));
}

// --- The program --------------------------------------------------------

// The console text of a failing run: the title, then the message with every
// line end as CR LF.
std::string console(std::string_view message)
{
    std::string text(pmtest::title_bytes);
    for (char c : message) {
        text += c == '\n' ? "\r\n"s : std::string(1, c);
    }
    return text;
}

const std::string open_message = "\nArquivo de dados 'pmedian.txt' nao pode ser aberto.\n";
const std::string read_message = "\nArquivo de dados 'pmedian.txt' nao pode ser lido.\n";
const std::string header_message = "\nArquivo de dados 'pmedian.txt' nao tem cabecalho valido.\n";
const std::string old_matrix = "old matrix\r\n1 2\r\n";

pmtest::run_options with_input()
{
    pmtest::run_options options;
    options.input = pmtest::standard_input::text;
    options.input_text = "typed\n";
    return options;
}

// A point file that cannot be opened or read: the message, a pause that
// consumes standard input, and the old matrix file untouched.
TEST(PointFileProgram, UnreadablePointFilePauses)
{
    struct failure_case {
        std::string name;
        void (*prepare)(const pmtest::scratch_directory&);
        std::string message;
    };
    const std::vector<failure_case> cases = {
        {"missing", [](const pmtest::scratch_directory&) {}, open_message},
        {"a directory",
         [](const pmtest::scratch_directory& d) {
             std::filesystem::create_directory(d.path() / "pmedian.txt");
         },
         open_message},
        {"opens but fails to read",
         [](const pmtest::scratch_directory& d) {
             std::filesystem::create_symlink("/proc/self/mem", d.path() / "pmedian.txt");
         },
         read_message},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        const pmtest::scratch_directory directory;
        directory.write("pmedian.dat", old_matrix);
        c.prepare(directory);
        const pmtest::run_result result = directory.run(with_input());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, console(c.message));
        EXPECT_GT(result.input_consumed, 0);
        EXPECT_EQ(directory.read("pmedian.dat"), old_matrix);
    }
}

struct failure_without_pause {
    std::string point_file;
    std::optional<std::uint64_t> address_space_limit;
    std::string message;
};

// Header and allocation failures end the run at once: no pause, the old
// matrix file untouched.
void expect_failures_without_pause(const std::vector<failure_without_pause>& cases)
{
    for (const failure_without_pause& c : cases) {
        SCOPED_TRACE("point file: " + c.point_file);
        const pmtest::scratch_directory directory;
        directory.write("pmedian.dat", old_matrix);
        directory.write("pmedian.txt", c.point_file);
        pmtest::run_options options = with_input();
        options.address_space_limit = c.address_space_limit;
        const pmtest::run_result result = directory.run(options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, console(c.message));
        EXPECT_EQ(result.input_consumed, 0);
        EXPECT_EQ(directory.read("pmedian.dat"), old_matrix);
    }
}

TEST(PointFileProgram, FailuresWithoutPause)
{
    expect_failures_without_pause({
        {"", std::nullopt, header_message},
        {"abc\n", std::nullopt, header_message},
        {"5 x\n", std::nullopt, header_message},
        {"5", std::nullopt, header_message},
        {"-3 1\n0 0\n", std::nullopt, "\n >>> Memoria insuficiente para cx[-3]."},
    });
}

TEST(PointFileProgram, AllocationFailuresUnderAMemoryLimit)
{
    if (!pmtest::address_space_limit_usable) {
        GTEST_SKIP() << pmtest::address_space_limit_skip_reason;
    }
    if (pmtest::program_is_emulated()) {
        GTEST_SKIP() << pmtest::emulated_skip_reason;
    }
    constexpr std::uint64_t limit = 256ULL * 1024U * 1024U;
    expect_failures_without_pause({
        // 160 MB each: cx fits under the limit, cy does not.
        {"40000000 1\n", limit, "\n >>> Memoria insuficiente para cy[40000000]."},
        {"2147483647 1\n", limit, "\n >>> Memoria insuficiente para cx[2147483647]."},
    });
}

// A point file saved with a byte-order mark is read as if the mark were not
// there.
TEST(PointFileProgram, ByteOrderMarkFirstIsSkipped)
{
    const pmtest::scratch_directory directory;
    directory.write("pmedian.txt", "\xEF\xBB\xBF"s + "3 1\r\n0 0\r\n3 4\r\n6 8\r\n");
    const pmtest::run_result result = directory.run(with_input());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.output, pmtest::title_bytes);
    EXPECT_EQ(directory.read("pmedian.dat"),
              "3 1\r\n    5.00000\r\n   10.00000\r\n    5.00000\r\n");
}

// Files the reader accepts, malformed data included, print nothing of their
// own: the run goes on to the matrix file.
TEST(PointFileProgram, AcceptedPointFilesPrintOnlyTheTitle)
{
    for (const char* file : {"3 1\r\n0 0\r\n3 4\r\n6 8", "0 0", "2 1 1,5 2,5", "2 1 x"}) {
        SCOPED_TRACE(std::string("point file: ") + file);
        const pmtest::scratch_directory directory;
        directory.write("pmedian.txt", file);
        const pmtest::run_result result = directory.run(with_input());
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.output, pmtest::title_bytes);
    }
}

} // namespace
