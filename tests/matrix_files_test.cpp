// The files users already have: the program's own matrix files, and damaged
// copies of them, checked against their points (verify_matrix_file) and read
// back (read_matrix_file); point files read strictly; TSPLIB files.
#include <distance_matrix/distance_matrix.hpp>

#include "program_runner.hpp"
#include "real_point_sets.hpp"
#include "support/point_sources.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <string_view>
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

// Points whose lines take every kind of text: the exact route below 2^-20,
// halfway cases, fields wider than 11 columns, an infinite root and a
// not-a-number root; then random points.
std::string awkward_points()
{
    // The values 0.015625 and 1.515625 are exact in binary and lie midway between two five-decimal
    // texts, such as 0.01562 and 0.01563. The points at 2e19 and -2e19 are 4e19 apart, and the
    // square of that, 1.6e39, is above the largest float. The point "0 0" must stay first:
    // FileOfOtherPoints moves it and expects the very first distance line to change.
    const char* special[] = {"0 0",      "3e-23 0", "1e-7 0", "0.015625 0", "1.515625 0",
                             "100000 0", "0 1e17",  "2e19 0", "-2e19 5",    "99999.99 0"};
    // The 60 must match the count of the loop below. With the ten special points n is 70, which
    // gives 2415 pairs and a matrix file of 2416 lines if no pair stops the writer.
    std::string text = std::to_string(std::size(special) + 60) + " 7\n";
    for (const char* point : special) {
        text += std::string(point) + "\n";
    }
    // The fixed seed makes repeated calls return the same text, so tests that call this function
    // separately work on the same points.
    std::mt19937 generator(5);
    std::uniform_real_distribution<double> coordinate(-5e5, 5e5);
    for (int k = 0; k < 60; ++k) {
        text += std::to_string(coordinate(generator)) + " " +
                std::to_string(coordinate(generator)) + "\n";
    }
    return text;
}

// The lines of a file, each with its line end.
std::vector<std::string> lines_with_ends(std::string_view file)
{
    // A line keeps its CR and LF, and a last piece without LF is kept as it is, so joined() gives
    // back the file byte for byte. An empty file has no lines. A lone CR does not end a line.
    std::vector<std::string> lines;
    while (!file.empty()) {
        const std::size_t end = file.find('\n');
        const std::size_t length = end == std::string_view::npos ? file.size() : end + 1;
        lines.emplace_back(file.substr(0, length));
        // The length is at least 1 here, because a found LF is included in it, so the loop comes
        // to an end.
        file.remove_prefix(length);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string file;
    for (const std::string& line : lines) {
        file += line;
    }
    return file;
}

std::string text_of(const char* bytes, std::uint64_t length)
{
    // A report gives the length of the whole line but keeps at most line_text_kept bytes of it.
    // Without the minimum an overlong line would be read past the kept text.
    return {bytes, static_cast<std::size_t>(std::min<std::uint64_t>(length, dm::line_text_kept))};
}

dm::matrix_check verify_bytes(const dm::point_set& points, std::string_view file_bytes,
                              dm::status expected = dm::status::ok)
{
    // The folder goes away when the function returns, so callers judge the report after the
    // checked file is gone. The status is tested with EXPECT, not ASSERT, because ASSERT cannot be
    // used in a function that returns a value.
    const scratch_directory directory;
    directory.write("pmedian.dat", file_bytes);
    dm::matrix_check report;
    const std::filesystem::path path = directory.path() / "pmedian.dat";
    EXPECT_EQ(dm::verify_matrix_file(points, path.string().c_str(), report), expected);
    return report;
}

std::vector<point_source> every_real_source()
{
    std::vector<point_source> sources;
    for (const char* name : pmtest::real_point_sets) {
        // A name that yields no source adds nothing here, so a test over the result may run on
        // fewer sets than there are names.
        std::vector<point_source> one = real_sources({name});
        sources.insert(sources.end(), one.begin(), one.end());
    }
    return sources;
}

// Sets whose files the writer formats on one thread (the example, the
// awkward points, u724) and on two (fl1400, 16 blocks).
std::vector<point_source> point_sources()
{
    std::vector<point_source> sources = {bundled_example(), {"awkward points", awkward_points()}};
    for (point_source& source : real_sources({"u724.txt", "fl1400.txt"})) {
        sources.push_back(std::move(source));
    }
    return sources;
}

// --- Verify: the program's own files -------------------------------------

// Every real set's file as the program writes it is identical to what the
// check expects, and so is the partial file of a set whose pair without
// number stops the program.
TEST(MatrixFileCheckOwnFiles, IdenticalForEveryRealSet)
{
    for (const char* name : pmtest::real_point_sets) {
        const std::filesystem::path path = pmtest::real_point_set_path(name);
        // A set that is not there is passed over and the others are still checked.
        if (!pmtest::have_real_point_set(path)) {
            continue;
        }
        SCOPED_TRACE(name);
        const std::string points_text = pmtest::read_file(path);
        const scratch_directory directory;
        // The program is run in this folder, takes its points from pmedian.txt and leaves
        // pmedian.dat beside it. The result of the run is not looked at: the file is judged by its
        // bytes.
        directory.write("pmedian.txt", points_text);
        (void)directory.run();
        // The library reads the same text on its own, so the check compares the program's output
        // with distances that do not come from the program.
        const dm::point_set points = points_of(points_text);
        dm::matrix_check report;
        const std::filesystem::path matrix = directory.path() / "pmedian.dat";
        ASSERT_EQ(dm::verify_matrix_file(points, matrix.string().c_str(), report), dm::status::ok);
        EXPECT_TRUE(report.identical);
        EXPECT_EQ(report.expected_lines, points.pairs() + 1);
        // The counters are unsigned and cannot cancel out, so a sum of zero means that each of the
        // five is zero.
        EXPECT_EQ(report.difference_count + report.missing_lines + report.extra_bytes +
                      report.lf_line_ends + report.unterminated_line,
                  0U);
    }
}

TEST(MatrixFileCheckOwnFiles, StopsBeforeThePairWithoutNumber)
{
    // Points 1 and 2 hold the same infinity: the program stops before pair
    // (1, 2), after the lines of (0, 1), (0, 2) and (0, 3).
    const std::string points_text = "4 2\n0 0\n1e39 0\n1e39 5\n3 4\n";
    const scratch_directory directory;
    directory.write("pmedian.txt", points_text);
    (void)directory.run();
    const std::string file = directory.read("pmedian.dat");
    // The value 1e39 is above the largest float, about 3.4e38, and is held as infinity. The
    // difference of two equal infinities is not a number, which is why pair (1, 2) has none.
    const dm::point_set points = points_of(points_text);
    const dm::matrix_check report = verify_bytes(points, file);
    EXPECT_TRUE(report.identical);
    // The header and three distance lines, not the pairs() + 1 = 7 lines of a complete file. A
    // file that ends where the program stops is therefore identical and has no missing lines.
    EXPECT_EQ(report.expected_lines, 4U);
    EXPECT_EQ(report.not_a_number_i, 1);
    EXPECT_EQ(report.not_a_number_j, 2);
    // The complete file a writer without the stop would write is not it.
    const dm::matrix_check longer = verify_bytes(points, file + "   -1.#IND0\r\n");
    EXPECT_FALSE(longer.identical);
    // The appended line has 11 columns and a CR LF, 13 bytes in all. Text after the stop counts as
    // extra bytes, not as a differing line.
    EXPECT_EQ(longer.extra_bytes, 13U);
}

// --- Verify: damaged copies ----------------------------------------------

struct expected_report {
    std::uint64_t differences = 0;
    std::uint64_t missing = 0;
    std::uint64_t extra = 0;
    std::uint64_t lf_ends = 0;
    std::uint64_t unterminated = 0; // a line number
    std::uint64_t first_difference_line = 0;
};

// A damage changes the lines in place and returns what the check must then say. Counts such as the
// number of missing lines have to be taken before the lines are removed.
struct damage {
    std::string what;
    // The damaged copy of the lines and what the check must report.
    std::function<expected_report(std::vector<std::string>&)> apply;
};

// One changed digit in a line of the given place (0 the header, 1 the first
// distance line, ...), in its last decimal.
damage changed_digit(std::string what, std::size_t (*place)(std::size_t))
{
    // The place is a plain function pointer from the number of lines to an index, so the lambdas
    // passed for it cannot capture anything. The number of lines is known only when the damage is
    // applied.
    return {std::move(what), [place](std::vector<std::string>& lines) {
                const std::size_t k = place(lines.size());
                std::string& line = lines[k];
                // Counted from the end, the bytes are LF, CR and the last character of the text.
                // That character is a digit in a text such as 1.#INF0 as well, so the change works
                // there too.
                char& digit = line[line.size() - 3];
                // A 9 becomes 8 instead of 10, so the line keeps its length and the lines after it
                // keep their places.
                digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
                return expected_report{.differences = 1, .first_difference_line = k + 1};
            }};
}

std::vector<damage> damages()
{
    // The entries rely on a file of more than five lines that all end in CR LF. A shorter file
    // would make the subtraction of five wrap around.
    return {
        changed_digit("a digit of the first distance line",
                      [](std::size_t) -> std::size_t { return 1; }),
        changed_digit("a digit of the middle line", [](std::size_t lines) { return lines / 2; }),
        changed_digit("a digit of the last line", [](std::size_t lines) { return lines - 1; }),
        {"LF line ends",
         [](std::vector<std::string>& lines) {
             for (std::string& line : lines) {
                 // The second byte from the end is the CR; the LF after it stays. The header loses
                 // its CR too, so the count of LF line ends is the number of all lines.
                 line.erase(line.size() - 2, 1);
             }
             return expected_report{.lf_ends = lines.size()};
         }},
        {"the last five lines missing",
         [](std::vector<std::string>& lines) {
             lines.resize(lines.size() - 5);
             return expected_report{.missing = 5};
         }},
        {"nothing but the header",
         [](std::vector<std::string>& lines) {
             // Taken before the resize. The header is still there, so one line fewer than the
             // whole file is missing.
             const std::size_t count = lines.size();
             lines.resize(1);
             return expected_report{.missing = count - 1};
         }},
        {"an empty file",
         [](std::vector<std::string>& lines) {
             // In an empty file the header is missing as well, so the full count is expected, one
             // more than for the file that has nothing but its header.
             const std::size_t count = lines.size();
             lines.clear();
             return expected_report{.missing = count};
         }},
        {"junk appended",
         [](std::vector<std::string>& lines) {
             // Four letters, the LF and the 0x1A are six bytes. Behind the last expected line
             // bytes are counted, not lines, and the 0x1A does not end the file.
             lines.emplace_back("junk\n\x1A");
             return expected_report{.extra = 6};
         }},
        {"the file written twice",
         [](std::vector<std::string>& lines) {
             // The text must be joined before it is appended. The second copy goes in as one
             // element, which is fine because only the joined bytes reach the check.
             const std::string once = joined(lines);
             lines.push_back(once);
             return expected_report{.extra = once.size()};
         }},
        {"another header",
         [](std::vector<std::string>& lines) {
             lines[0] = "9999 10\r\n";
             return expected_report{.differences = 1, .first_difference_line = 1};
         }},
        {"a truncated last line",
         [](std::vector<std::string>& lines) {
             // Four bytes are the line end and the last two decimals: "5.00000" becomes "5.000".
             // The line is reported twice, as differing and as unterminated, but not as missing.
             lines.back().resize(lines.back().size() - 4);
             return expected_report{.differences = 1,
                                    .unterminated = lines.size(),
                                    .first_difference_line = lines.size()};
         }},
        {"the last line end cut off",
         [](std::vector<std::string>& lines) {
             // The text is whole, so the cut line end is reported by itself and no difference is
             // counted.
             lines.back().resize(lines.back().size() - 2);
             return expected_report{.unterminated = lines.size()};
         }},
        {"a CR before the last line end only",
         [](std::vector<std::string>& lines) {
             // Only the LF goes. A CR without LF is not a line end and belongs to the text, which
             // therefore differs from the expected one by that one byte.
             lines.back().resize(lines.back().size() - 1);
             return expected_report{.differences = 1,
                                    .unterminated = lines.size(),
                                    .first_difference_line = lines.size()};
         }},
        {"an overlong line",
         [](std::vector<std::string>& lines) {
             lines[2] = std::string(100000, '7') + "\r\n";
             return expected_report{.differences = 1, .first_difference_line = 3};
         }},
        {"a line without its line end",
         [](std::vector<std::string>& lines) {
             // Lines 2 and 3 become one line: every later one moves up by one.
             const std::size_t count = lines.size();
             lines[1].resize(lines[1].size() - 2);
             std::size_t differing = 0;
             // The loop starts at index 2 and so compares lines that were not touched. Two
             // neighbours with the same text do not differ after the move, so the number has to be
             // counted for each file. The 1 added below is the merged line itself.
             for (std::size_t k = 2; k + 1 < count; ++k) {
                 differing += lines[k + 1] != lines[k] ? 1U : 0U;
             }
             return expected_report{
                 .differences = 1 + differing, .missing = 1, .first_difference_line = 2};
         }},
    };
}

// Each damaged copy of the program's file is reported as what it is: the
// counts, the first differing line with its pair and texts; never as
// identical.
TEST(MatrixFileCheckDamagedCopies, EachReportedAsWhatItIs)
{
    for (const point_source& source : point_sources()) {
        SCOPED_TRACE(source.what);
        // The program runs once for each source; the damages then work on copies of the lines, so
        // none of them sees the change of another.
        const std::string file = program_matrix(source.bytes);
        const dm::point_set points = points_of(source.bytes);
        for (const damage& change : damages()) {
            SCOPED_TRACE(change.what);
            std::vector<std::string> lines = lines_with_ends(file);
            // Kept because apply() changes the lines, and the report's expected text is compared
            // with the undamaged line further down.
            const std::vector<std::string> original = lines;
            const expected_report expected = change.apply(lines);
            const dm::matrix_check report = verify_bytes(points, joined(lines));
            EXPECT_FALSE(report.identical);
            // This count follows from the points alone and must not change with the damage.
            EXPECT_EQ(report.expected_lines, original.size());
            EXPECT_EQ(report.difference_count, expected.differences);
            EXPECT_EQ(report.missing_lines, expected.missing);
            EXPECT_EQ(report.extra_bytes, expected.extra);
            // The appended junk also holds an LF, but its expected value here is 0: line ends
            // behind the last expected line are not counted.
            EXPECT_EQ(report.lf_line_ends, expected.lf_ends);
            // The one damage that leaves LF line ends changes them all, so the first such line is
            // the header.
            EXPECT_EQ(report.first_lf_line, expected.lf_ends == 0 ? 0U : 1U);
            EXPECT_EQ(report.unterminated_line, expected.unterminated);
            // At most ten differences are kept with their texts, while difference_count goes on
            // counting.
            EXPECT_EQ(report.reported, std::min<std::uint64_t>(expected.differences, 10));
            // Without a difference there is no first entry to look at.
            if (expected.differences == 0) {
                continue;
            }
            const dm::line_difference& first = report.differences[0];
            const std::uint64_t line = expected.first_difference_line;
            EXPECT_EQ(first.line, line);
            // The header belongs to no pair, which the report shows as -1 for both points.
            if (line == 1) {
                EXPECT_EQ(first.i, -1);
                EXPECT_EQ(first.j, -1);
            } else {
                dm::point_pair pair;
                ASSERT_EQ(dm::pair_of_index(points.n(), line - 2, pair), dm::status::ok);
                EXPECT_EQ(first.i, pair.i);
                EXPECT_EQ(first.j, pair.j);
            }
            const std::string& was = original[line - 1];
            EXPECT_EQ(text_of(first.expected, first.expected_length),
                      was.substr(0, was.size() - 2));
            // The damaged file is joined and split again because an element of lines need not be a
            // line any more: after a removed line end two elements form one line, and the file
            // written twice is a single element.
            const std::string now = lines_with_ends(joined(lines))[line - 1];
            // The line end is left out of the length, as CR LF or as LF. A CR at the very end of
            // the file matches neither case and is counted as text.
            const std::size_t found_length = now.ends_with("\r\n") ? now.size() - 2
                                             : now.ends_with('\n') ? now.size() - 1
                                                                   : now.size();
            EXPECT_EQ(first.found_length, found_length);
            // The length above is that of the whole line, 100000 for the overlong one, while the
            // texts are compared only as far as the report keeps them.
            EXPECT_EQ(text_of(first.found, first.found_length),
                      now.substr(0, std::min<std::size_t>(found_length, dm::line_text_kept)));
        }
    }
}

// The file of other points: another n (the first points of the set), points
// moved by one unit, the same points in another order; and the file of the
// same points with another p.
TEST(MatrixFileCheckDamagedCopies, FileOfOtherPoints)
{
    const std::string points_text = awkward_points();
    const dm::point_set points = points_of(points_text);
    const std::string file = program_matrix(points_text);

    const std::string fewer = program_matrix("40 7" + points_text.substr(points_text.find('\n')));
    dm::matrix_check report = verify_bytes(points, fewer);
    EXPECT_FALSE(report.identical);
    EXPECT_EQ(report.differences[0].line, 1U);
    EXPECT_GT(report.difference_count, 1U);

    std::string moved = points_text;
    // The LF in front makes the search match a whole line and not the end of a longer one. The
    // first point moves from (0, 0) to (1, 0).
    moved.replace(moved.find("\n0 0\n"), 5, "\n1 0\n");
    report = verify_bytes(points, program_matrix(moved));
    EXPECT_FALSE(report.identical);
    EXPECT_EQ(report.missing_lines + report.extra_bytes, 0U);
    // The distance of pair (0, 1) changes from almost 0 to 1, so the difference shows in the first
    // distance line. The header has the same n and p and agrees.
    EXPECT_EQ(report.differences[0].line, 2U);

    std::string other_p = file;
    // Only the text before the first CR LF is replaced, p = 7 by 8. The distances do not depend on
    // p, so one line differs.
    other_p.replace(0, file.find("\r\n"), std::to_string(points.n()) + " 8");
    report = verify_bytes(points, other_p);
    EXPECT_EQ(report.difference_count, 1U);
    EXPECT_EQ(report.differences[0].line, 1U);
}

TEST(MatrixFileCheckFailures, PathsThatAreNoFile)
{
    const dm::point_set points = points_of("3 1\n0 0\n3 4\n6 8\n");
    const scratch_directory directory;
    dm::matrix_check report;
    const std::string missing = (directory.path() / "absent.dat").string();
    EXPECT_EQ(dm::verify_matrix_file(points, missing.c_str(), report),
              dm::status::cannot_read_matrix);
    // A check that could not read its file must not leave a report that says identical, for a
    // caller who looks at the report and not at the status.
    EXPECT_FALSE(report.identical);
    // A folder with a file's name exists, so a test for existence alone would let it through; it
    // has to fail when it is opened or read.
    std::filesystem::create_directory(directory.path() / "folder.dat");
    const std::string folder = (directory.path() / "folder.dat").string();
    EXPECT_EQ(dm::verify_matrix_file(points, folder.c_str(), report),
              dm::status::cannot_read_matrix);
    EXPECT_FALSE(report.identical);
    EXPECT_EQ(dm::verify_matrix_file(points, nullptr, report), dm::status::null_argument);
}

// --- Read back ----------------------------------------------------------

// The value of each line is the double nearest its text: strtod of the
// same text, an independent conversion, on every line of the program's
// files.
TEST(MatrixFileReadBack, ProgramsFilesGiveEachTextsValue)
{
    for (const point_source& source : point_sources()) {
        SCOPED_TRACE(source.what);
        const std::string file = program_matrix(source.bytes);
        const dm::point_set points = points_of(source.bytes);
        const scratch_directory directory;
        directory.write("pmedian.dat", file);
        const std::string path = (directory.path() / "pmedian.dat").string();
        // Neither n nor p can be -1 in these files, so a call that returned ok without setting
        // them would be noticed.
        std::int32_t n = -1;
        std::int32_t p = -1;
        ASSERT_EQ(dm::read_matrix_header(path.c_str(), n, p), dm::status::ok);
        EXPECT_EQ(n, points.n());
        EXPECT_EQ(p, points.p());
        // No distance is negative, so an entry that was not filled shows up as a wrong value.
        std::vector<double> values(points.pairs(), -1.0);
        ASSERT_EQ(dm::read_matrix_file(path.c_str(), values.data(), values.size(), n, p),
                  dm::status::ok);
        const std::vector<std::string> lines = lines_with_ends(file);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            const std::string& line = lines[k + 1];
            // The two special texts are recognised first because strtod would stop at the # and
            // return 1 or -1. For the others it skips the leading blanks and stops at the CR.
            const double expected =
                line.find("#IND") != std::string::npos   ? std::numeric_limits<double>::quiet_NaN()
                : line.find("#INF") != std::string::npos ? std::numeric_limits<double>::infinity()
                                                         : std::strtod(line.c_str(), nullptr);
            // A NaN is unequal to itself, so the comparison with == would reject a correct one.
            const bool same = std::isnan(expected) ? std::isnan(values[k]) : values[k] == expected;
            // The count goes up for wrong values alone and limits the messages to five. The first
            // message already fails the test, so wrong needs no check afterwards.
            if (!same && wrong++ < 5) {
                ADD_FAILURE() << "line " << k + 2 << ": " << line << " read as " << values[k];
            }
        }
        // The same with LF line ends.
        std::string lf_file;
        for (const std::string& line : lines) {
            lf_file += line.substr(0, line.size() - 2) + "\n";
        }
        directory.write("lf.dat", lf_file);
        std::vector<double> lf_values(values.size());
        const std::string lf_path = (directory.path() / "lf.dat").string();
        ASSERT_EQ(dm::read_matrix_file(lf_path.c_str(), lf_values.data(), lf_values.size(), n, p),
                  dm::status::ok);
        // Compared as bytes, because == on the vectors would fail for a NaN that is the same in
        // both. The special values must therefore have the same bits in both reads.
        EXPECT_EQ(std::memcmp(lf_values.data(), values.data(), values.size() * sizeof(double)), 0);
    }
}

struct text_value {
    std::string line;
    double value;
};

// The five-decimal route (up to 10 integer digits) and the long one.
TEST(MatrixFileReadBack, TextValues)
{
    // The text 9999999999.99999 has ten integer digits and 10000000000.00001 has eleven, so they
    // stand on either side of the limit between the routes. An integer as long as
    // 144115188075855870 need not be a double itself: the nearest one is 144115188075855872, which
    // is 2^57.
    const std::vector<text_value> cases = {
        {"    0.00000", 0.0},
        {"    5.00000", 5.0},
        {"    0.01563", 0.01563},
        {"   10.52913", 10.52913},
        {"99999.99999", 99999.99999},
        {"100000.00000", 100000.0},
        {"9999999999.99999", 9999999999.99999},
        {"10000000000.00001", 10000000000.00001},
        {"144115188075855870.00000", 144115188075855870.0},
        {"18446744073709552000.00000", 18446744073709552000.0},
        {"    1.#INF0", std::numeric_limits<double>::infinity()},
    };
    // The header must promise as many lines as the file has. Eleven cases give n = 13 and 13 * 12
    // / 2 = 78 pairs.
    std::string file = std::to_string(cases.size() + 2) + " 0\r\n";
    for (const text_value& c : cases) {
        file += c.line + "\r\n";
    }
    file += "   -1.#IND0\r\n";
    // Lines for the remaining pairs of n = cases + 2.
    const std::uint64_t pairs = dm::pair_count(static_cast<std::int32_t>(cases.size() + 2));
    // Eleven cases and the not-a-number line take the indices 0 to 11, so the filler starts at 12
    // and adds 66 lines.
    for (std::uint64_t k = cases.size() + 1; k < pairs; ++k) {
        // These lines end in LF after a header and cases with CR LF, so the file also shows that
        // the two line ends may be mixed.
        file += "    1.00000\n";
    }
    const scratch_directory directory;
    directory.write("m.dat", file);
    const std::string path = (directory.path() / "m.dat").string();
    std::vector<double> values(pairs);
    std::int32_t n = 0;
    std::int32_t p = 0;
    dm::file_problem problem;
    ASSERT_EQ(dm::read_matrix_file(path.c_str(), values.data(), values.size(), n, p, &problem),
              dm::status::ok)
        << problem.message;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // Exact comparison: both the compiler and the reader must arrive at the double nearest the
        // text.
        EXPECT_EQ(values[k], cases[k].value) << cases[k].line;
    }
    EXPECT_TRUE(std::isnan(values[cases.size()]));
    // The last filler line, which shows that the values were read to the end.
    EXPECT_EQ(values.back(), 1.0);
}

struct refused_file {
    std::string what;
    std::string bytes;
    dm::problem_kind kind;
    std::uint64_t line;
};

// Files no writer wrote: each refused with the kind of problem and its line.
TEST(MatrixFileReadBack, RefusedFiles)
{
    const std::string good = "3 1\r\n    5.00000\r\n   10.00000\r\n    5.00000\r\n";
    const std::vector<refused_file> cases = {
        {"empty", "", dm::problem_kind::matrix_header, 1},
        {"header of one integer", "3\r\n", dm::problem_kind::matrix_header, 1},
        {"header with a leading zero", "03 1\r\n", dm::problem_kind::matrix_header, 1},
        {"negative n", "-3 1\r\n", dm::problem_kind::matrix_header, 1},
        {"n beyond 32 bits", "4294967299 1\r\n", dm::problem_kind::matrix_header, 1},
        {"two blanks in the header", "3  1\r\n", dm::problem_kind::matrix_header, 1},
        {"header without line end", "3 1", dm::problem_kind::matrix_header, 1},
        {"a point file", "3 1\n0 0\n3 4\n6 8\n", dm::problem_kind::distance_line, 2},
        {"a text not right-aligned", "3 1\r\n5.00000\r\n", dm::problem_kind::distance_line, 2},
        {"six decimals", "3 1\r\n   5.000000\r\n", dm::problem_kind::distance_line, 2},
        {"a decimal comma", "3 1\r\n    5,00000\r\n", dm::problem_kind::distance_line, 2},
        {"a leading zero", "3 1\r\n   05.00000\r\n", dm::problem_kind::distance_line, 2},
        {"a blank before a long text", "3 1\r\n 100000.00000\r\n", dm::problem_kind::distance_line,
         2},
        {"an overlong line", "3 1\r\n" + std::string(5000, ' ') + "5.00000\r\n",
         dm::problem_kind::distance_line, 2},
        {"a CR alone", "3 1\r\n    5.00000\r   10.00000\r\n", dm::problem_kind::distance_line, 2},
        {"missing lines", good.substr(0, good.size() - 13), dm::problem_kind::missing_lines, 4},
        {"a truncated last line", good.substr(0, good.size() - 5), dm::problem_kind::no_line_end,
         4},
        {"a last line without line end", good.substr(0, good.size() - 2),
         dm::problem_kind::no_line_end, 4},
        {"junk appended", good + "junk", dm::problem_kind::text_after_matrix, 5},
        {"a 0x1A appended", good + "\x1A", dm::problem_kind::text_after_matrix, 5},
    };
    const scratch_directory directory;
    const std::string path = (directory.path() / "m.dat").string();
    for (const refused_file& c : cases) {
        SCOPED_TRACE(c.what);
        directory.write("m.dat", c.bytes);
        // There is room for all three distances, so a refusal cannot come from the capacity.
        std::vector<double> values(3);
        std::int32_t n = 0;
        std::int32_t p = 0;
        dm::file_problem problem;
        EXPECT_EQ(dm::read_matrix_file(path.c_str(), values.data(), values.size(), n, p, &problem),
                  dm::status::bad_matrix_file);
        EXPECT_EQ(problem.kind, c.kind);
        EXPECT_EQ(problem.line, c.line);
        // Just the start of the message is fixed here, its line number, which must agree with
        // problem.line. The rest may be reworded without changing this test.
        const std::string line_text = "line " + std::to_string(c.line) + ": ";
        EXPECT_EQ(std::string(problem.message).substr(0, line_text.size()), line_text)
            << problem.message;
    }
}

TEST(MatrixFileReadBack, Failures)
{
    const scratch_directory directory;
    directory.write("m.dat", "3 1\r\n    5.00000\r\n   10.00000\r\n    5.00000\r\n");
    const std::string path = (directory.path() / "m.dat").string();
    std::vector<double> values(3, -1.0);
    std::int32_t n = 0;
    std::int32_t p = 0;
    // The file has three distances and there is room for two. The header is still reported through
    // n, so a caller can learn the size needed, and the array is left as it was.
    EXPECT_EQ(dm::read_matrix_file(path.c_str(), values.data(), 2, n, p),
              dm::status::capacity_too_small);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(values[0], -1.0);
    const std::string missing = (directory.path() / "absent.dat").string();
    EXPECT_EQ(dm::read_matrix_file(missing.c_str(), values.data(), 3, n, p),
              dm::status::cannot_read_matrix);
    EXPECT_EQ(dm::read_matrix_header(missing.c_str(), n, p), dm::status::cannot_read_matrix);
    const std::string folder = directory.path().string();
    EXPECT_EQ(dm::read_matrix_file(folder.c_str(), values.data(), 3, n, p),
              dm::status::cannot_read_matrix);
    // The path is good in this call and the array in the next, so each null argument is refused
    // for itself.
    EXPECT_EQ(dm::read_matrix_file(path.c_str(), nullptr, 3, n, p), dm::status::null_argument);
    EXPECT_EQ(dm::read_matrix_file(nullptr, values.data(), 3, n, p), dm::status::null_argument);
}

// --- Strict reading -----------------------------------------------------

// Where the point file reader reads every text whole, the strict reader
// gives the same bits: every real set, the awkward points, and layouts with
// tabs, CR line ends, a byte-order mark and a 0x1A after the data.
TEST(StrictPointsAccepted, SameBitsAsThePointFileReader)
{
    std::vector<point_source> sources = point_sources();
    for (point_source& source : every_real_source()) {
        sources.push_back(std::move(source));
    }
    // The literal is split after the byte-order mark because a hexadecimal escape takes in all
    // hexadecimal digits that follow, and the 3 would become part of it. The text gives n = 3, p =
    // 1 and the points (0, 0), (3, 4) and (6, 8), the last with a blank line between x and y. The
    // 0x1A right after the 8 ends the data.
    sources.push_back({"layouts", "\xEF\xBB\xBF"
                                  "3\t1\r0 0\r\n3 4 6\n\n8\x1A junk"});
    for (const point_source& source : sources) {
        SCOPED_TRACE(source.what);
        const dm::point_set loose = points_of(source.bytes);
        dm::point_set strict;
        dm::file_problem problem;
        ASSERT_EQ(dm::read_points_strict_bytes(source.bytes, strict, &problem), dm::status::ok)
            << problem.message;
        EXPECT_EQ(problem.kind, dm::problem_kind::none);
        // ASSERT, because the comparisons below read n values from the arrays of both sets.
        ASSERT_EQ(strict.n(), loose.n());
        EXPECT_EQ(strict.p(), loose.p());
        const auto n = static_cast<std::size_t>(loose.n());
        // Bits are compared instead of values, so 0 and -0 would count as different.
        EXPECT_EQ(bits_of(std::vector<float>(strict.x(), strict.x() + n)),
                  bits_of(std::vector<float>(loose.x(), loose.x() + n)));
        EXPECT_EQ(bits_of(std::vector<float>(strict.y(), strict.y() + n)),
                  bits_of(std::vector<float>(loose.y(), loose.y() + n)));
    }
}

// The item counts the numbers of the file from 1, with n as 1 and p as 2. The x of point k is item
// 2k + 3 and its y is 2k + 4: with two of three points present the first number missing is 7, the
// x of point 2. Lines and columns count from 1 too.
struct refused_points {
    std::string what;
    std::string bytes;
    dm::status status;
    dm::problem_kind kind;
    std::uint64_t item, line, column;
};

// What the program reads silently as points at (0, 0), or as other numbers
// than the texts show: each refused with the number's place and position.
TEST(StrictPointsRefused, SaysWhichTextAndWhere)
{
    const std::string digits360(360, '1');
    const std::vector<refused_points> cases = {
        {"a decimal comma", "3 1\n1,2\n3,4\n5,6\n", dm::status::bad_point_text,
         dm::problem_kind::not_a_real, 3, 2, 1},
        {"fewer pairs than n", "3 1\n1 2\n3 4\n", dm::status::bad_point_text,
         dm::problem_kind::too_few_numbers, 7, 4, 1},
        {"a last point without y", "2 1\r\n1 2\r\n3", dm::status::bad_point_text,
         dm::problem_kind::too_few_numbers, 6, 3, 2},
        {"a third point after n = 2", "2 1\n1 2\n3 4\n5 6\n", dm::status::bad_point_text,
         dm::problem_kind::text_after_points, 7, 4, 1},
        {"a comment after the pairs", "1 0\n1 2 # one point\n", dm::status::bad_point_text,
         dm::problem_kind::text_after_points, 5, 2, 5},
        {"two points in one real", "2 1\n1.5.2 3\n4 5\n", dm::status::bad_point_text,
         dm::problem_kind::not_a_real, 3, 2, 1},
        {"a word", "2 1\n1 2\ninf 3\n", dm::status::bad_point_text, dm::problem_kind::not_a_real, 5,
         3, 1},
        {"a real of 360 digits", "1 0\n" + digits360 + " 1\n", dm::status::bad_point_text,
         dm::problem_kind::not_a_real, 3, 2, 1},
        {"a hexadecimal real", "1 0\r\r0x1p3 1\n", dm::status::bad_point_text,
         dm::problem_kind::not_a_real, 3, 3, 1},
        {"a real p", "5 2.5\n", dm::status::bad_header, dm::problem_kind::not_an_integer, 2, 1, 3},
        {"n beyond 32 bits", "4294967301 0\n", dm::status::bad_header,
         dm::problem_kind::not_an_integer, 1, 1, 1},
        {"no header", "", dm::status::bad_header, dm::problem_kind::too_few_numbers, 1, 1, 1},
        {"a data end mark before the pairs", "2 1\n1 2\x1A 3 4\n", dm::status::bad_point_text,
         dm::problem_kind::too_few_numbers, 5, 2, 4},
        {"a byte-order mark cut short",
         "\xEF\xBB"
         "1 0 1 2",
         dm::status::bad_header, dm::problem_kind::not_an_integer, 1, 1, 1},
    };
    for (const refused_points& c : cases) {
        SCOPED_TRACE(c.what);
        dm::point_set points;
        dm::file_problem problem;
        EXPECT_EQ(dm::read_points_strict_bytes(c.bytes, points, &problem), c.status);
        // A refused text leaves the set empty; the points read before the bad number are not
        // handed out.
        EXPECT_EQ(points.n(), 0);
        EXPECT_EQ(problem.kind, c.kind) << problem.message;
        EXPECT_EQ(problem.item, c.item) << problem.message;
        EXPECT_EQ(problem.line, c.line) << problem.message;
        EXPECT_EQ(problem.column, c.column) << problem.message;
        EXPECT_EQ(std::strlen(problem.message) > 0, true);
    }
    // The first case's message, as a user sees it.
    dm::point_set points;
    dm::file_problem problem;
    (void)dm::read_points_strict_bytes("3 1\n1,2\n3,4\n5,6\n", points, &problem);
    // The whole word up to the next blank is quoted, and item 3 is also named by its meaning, the
    // x of point 0.
    EXPECT_STREQ(problem.message,
                 "line 2, column 1: '1,2' is not a real number (the x of point 0, number 3 "
                 "of the data)");
}

TEST(StrictPointsRefused, FilesThatCannotBeRead)
{
    const scratch_directory directory;
    dm::point_set points;
    const std::string missing = (directory.path() / "absent.txt").string();
    EXPECT_EQ(dm::read_points_strict(missing.c_str(), points), dm::status::cannot_open_points);
    EXPECT_EQ(dm::read_points_strict(directory.path().string().c_str(), points),
              dm::status::cannot_open_points);
    EXPECT_EQ(dm::read_points_strict(nullptr, points), dm::status::null_argument);
    // A negative n is a proper integer, so it has a status of its own instead of bad_header.
    EXPECT_EQ(dm::read_points_strict_bytes("-3 1\n", points), dm::status::negative_count);
    directory.write("p.txt", "2 1\n1 2\n3 4\n");
    // The set that went through the refusals above must still take a good file.
    EXPECT_EQ(dm::read_points_strict((directory.path() / "p.txt").string().c_str(), points),
              dm::status::ok);
    EXPECT_EQ(points.n(), 2);
}

// --- TSPLIB --------------------------------------------------------------

// A .tsp text with the coordinate tokens of a point file, in the layout
// TSPLIB files have.
std::string tsplib_text(std::string_view point_file, std::string_view weight_type)
{
    std::vector<std::string> tokens;
    std::size_t k = 0;
    while (k < point_file.size()) {
        // The cast is needed because isspace is undefined for negative values, which a byte above
        // 127 has where char is signed.
        while (k < point_file.size() && std::isspace(static_cast<unsigned char>(point_file[k]))) {
            ++k;
        }
        const std::size_t start = k;
        while (k < point_file.size() && !std::isspace(static_cast<unsigned char>(point_file[k]))) {
            ++k;
        }
        // Blanks at the end of the text leave an empty token, which is dropped.
        if (k > start) {
            tokens.emplace_back(point_file.substr(start, k - start));
        }
    }
    // The first token is n and becomes the dimension; the second, p, has no place in the format
    // and is left out. The second colon in the comment line shows that a value may contain one.
    std::string text = "NAME : test\nTYPE : TSP\nCOMMENT : made from a point file: its tokens\n"
                       "DIMENSION : " +
                       tokens[0] + "\nEDGE_WEIGHT_TYPE : " + std::string(weight_type) +
                       "\nNODE_COORD_SECTION\n";
    // The coordinates start at token 2, and t / 2 numbers the nodes from 1: tokens 2 and 3 are
    // node 1, tokens 4 and 5 node 2. The tokens are copied as text, so no conversion here can
    // change a bit. The text must hold exactly n pairs, since a surplus node is refused.
    for (std::size_t t = 2; t + 1 < tokens.size(); t += 2) {
        text += std::to_string(t / 2) + " " + tokens[t] + " " + tokens[t + 1] + "\n";
    }
    return text + "EOF\n";
}

// The same coordinate texts give the point file's bits, on every real set
// (their texts are the .tsp files' own tokens) and for each planar type.
TEST(TsplibAccepted, SameBitsAsThePointFile)
{
    std::vector<point_source> sources = every_real_source();
    sources.push_back({"awkward points", awkward_points()});
    for (const point_source& source : sources) {
        SCOPED_TRACE(source.what);
        const dm::point_set expected = points_of(source.bytes);
        // The weight type decides whether a file is accepted, but the coordinates must come out
        // the same for all six, with GEO values taken as they stand.
        for (const char* type : {"EUC_2D", "CEIL_2D", "ATT", "GEO", "MAN_2D", "MAX_2D"}) {
            dm::point_set points;
            dm::file_problem problem;
            ASSERT_EQ(dm::read_tsplib_bytes(tsplib_text(source.bytes, type), 12, points, &problem),
                      dm::status::ok)
                << problem.message;
            ASSERT_EQ(points.n(), expected.n());
            // The file says nothing about p; it is the 12 passed in the call.
            EXPECT_EQ(points.p(), 12);
            const auto n = static_cast<std::size_t>(points.n());
            EXPECT_EQ(bits_of(std::vector<float>(points.x(), points.x() + n)),
                      bits_of(std::vector<float>(expected.x(), expected.x() + n)));
            EXPECT_EQ(bits_of(std::vector<float>(points.y(), points.y() + n)),
                      bits_of(std::vector<float>(expected.y(), expected.y() + n)));
        }
    }
}

// Layouts TSPLIB files come in: "KEY: value", lower case, CR LF, blank
// lines, a section before and after the coordinates, no EOF, another p.
TEST(TsplibAccepted, Layouts)
{
    // The third text has data lines in a section before the coordinates, which must not be taken
    // for nodes or keywords. The last one has no weight type, no blanks around the colon, tabs
    // between the numbers and no line end after its last node.
    const std::vector<std::string> texts = {
        "NAME: a\r\nDIMENSION: 3\r\nEDGE_WEIGHT_TYPE: EUC_2D\r\nNODE_COORD_SECTION\r\n"
        "1 0 0\r\n2 3 4\r\n3 6 8\r\nEOF\r\n",
        "name : a\ndimension : 3\nedge_weight_type : euc_2d\nnode_coord_section\n\n"
        "  1   0.0e+00  0\n  2  3 4\n\n  3  6 8\n",
        "TYPE : CVRP\nDIMENSION : 3\nCAPACITY : 100\nNODE_COORD_TYPE : TWOD_COORDS\n"
        "FIXED_EDGES_SECTION\n1 2\n-1\nNODE_COORD_SECTION:\n1 0 0\n2 3 4\n3 6 8\n"
        "DEMAND_SECTION\n1 0\n2 5\n3 5\nDEPOT_SECTION\n 1\n -1\nEOF\n",
        "DIMENSION:3\nNODE_COORD_SECTION\n1\t0\t0\n2\t3\t4\n3\t6\t8",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        dm::point_set points;
        dm::file_problem problem;
        ASSERT_EQ(dm::read_tsplib_bytes(text, 1, points, &problem), dm::status::ok)
            << problem.message;
        ASSERT_EQ(points.n(), 3);
        // Nodes 1, 2 and 3 become the points 0, 1 and 2 at (0, 0), (3, 4) and (6, 8), which gives
        // the whole distances 5 and 10 in all four layouts.
        EXPECT_EQ(points.distance(0, 1), 5.0F);
        EXPECT_EQ(points.distance(0, 2), 10.0F);
    }
}

struct refused_tsplib {
    std::string what;
    std::string text;
    dm::problem_kind kind;
    std::uint64_t line;
};

TEST(TsplibRefused, SaysWhyAndWhere)
{
    const std::string head = "NAME : a\nTYPE : TSP\nDIMENSION : 3\n";
    const std::string nodes = "NODE_COORD_SECTION\n1 0 0\n2 3 4\n3 6 8\n";
    const std::vector<refused_tsplib> cases = {
        {"explicit weights", head + "EDGE_WEIGHT_TYPE : EXPLICIT\nEDGE_WEIGHT_FORMAT : FULL\n",
         dm::problem_kind::weight_type, 4},
        {"a weight section", head + "EDGE_WEIGHT_SECTION\n0 1 2\n", dm::problem_kind::weight_type,
         4},
        {"3-D coordinates", head + "EDGE_WEIGHT_TYPE : EUC_3D\n" + nodes,
         dm::problem_kind::weight_type, 4},
        {"3-D coordinate type", head + "NODE_COORD_TYPE : THREED_COORDS\n" + nodes,
         dm::problem_kind::weight_type, 4},
        {"another weight type", head + "EDGE_WEIGHT_TYPE : XRAY1\n" + nodes,
         dm::problem_kind::weight_type, 4},
        {"no coordinates", head + "EOF\n", dm::problem_kind::no_coordinates, 4},
        {"the file ends among the keyword lines", head, dm::problem_kind::no_coordinates, 3},
        {"no dimension", "NAME : a\n" + nodes, dm::problem_kind::tsplib_keyword, 2},
        {"dimension zero", "DIMENSION : 0\n" + nodes, dm::problem_kind::tsplib_keyword, 1},
        {"a line that is no keyword", head + "hello\n" + nodes, dm::problem_kind::tsplib_keyword,
         4},
        {"too few nodes", head + "NODE_COORD_SECTION\n1 0 0\n2 3 4\nEOF\n",
         dm::problem_kind::too_few_nodes, 7},
        {"the file ends in the nodes", head + "NODE_COORD_SECTION\n1 0 0\n",
         dm::problem_kind::too_few_nodes, 5},
        {"too many nodes", head + nodes + "4 9 9\nEOF\n", dm::problem_kind::too_many_nodes, 8},
        {"a node line of 3-D coordinates", head + "NODE_COORD_SECTION\n1 0 0 0\n",
         dm::problem_kind::node_line, 5},
        {"a decimal comma", head + "NODE_COORD_SECTION\n1 0 0\n2 3,5 4\n",
         dm::problem_kind::not_a_real, 6},
        {"a node number that is no integer", head + "NODE_COORD_SECTION\n1.0 0 0\n",
         dm::problem_kind::not_an_integer, 5},
    };
    for (const refused_tsplib& c : cases) {
        SCOPED_TRACE(c.what);
        dm::point_set points;
        dm::file_problem problem;
        // All of these share one status, so a caller has to look at problem.kind to tell the
        // reasons apart.
        EXPECT_EQ(dm::read_tsplib_bytes(c.text, 0, points, &problem), dm::status::bad_tsplib);
        EXPECT_EQ(points.n(), 0);
        EXPECT_EQ(problem.kind, c.kind) << problem.message;
        EXPECT_EQ(problem.line, c.line) << problem.message;
    }
    const scratch_directory directory;
    dm::point_set points;
    // A file that cannot be opened has the same status as for point files and not bad_tsplib,
    // which is kept for text that was read and refused.
    EXPECT_EQ(dm::read_tsplib_file((directory.path() / "absent.tsp").string().c_str(), 0, points),
              dm::status::cannot_open_points);
}

} // namespace
