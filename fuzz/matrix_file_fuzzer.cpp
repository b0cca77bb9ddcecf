// The matrix file check and the matrix file reader on arbitrary bytes.
//
// The first byte picks one of a few point sets (none, one point, the worked
// example, points whose lines take every kind of text, a set whose pair
// without number stops the writer); the other bytes are the matrix file.
// Beyond crashes and sanitizer reports, every input is checked for:
//   - the verdict: identical exactly when the bytes are the file the writer
//     writes for the points (made here by the public lines() call), never
//     otherwise; the counts agree with the differences listed, which stand
//     in increasing line order within the expected lines;
//   - the reader: on success n and p are the header's and every value is
//     read; the writer's own file is always read, and its values are those
//     of its texts; the same bytes read twice give the same outcome and bits;
//   - bounds: the bytes sit in a heap block of exactly their size.
#include <distance_matrix/distance_matrix.hpp>

#include "files/file_problem.hpp"
#include "files/matrix_file_check.hpp"
#include "files/matrix_file_reader.hpp"
#include "files/text_input.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace distance_matrix::detail;
namespace dm = distance_matrix;

namespace {

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "matrix file fuzzer: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what)
{
    if (!ok) {
        fault(what);
    }
}

struct point_case {
    dm::point_set points;
    std::string file;      // what the writer writes for them
    bool complete = false; // the file has every pair's line (no pair without number)
};

std::string writer_file(const dm::point_set& points)
{
    std::string file = std::to_string(points.n()) + " " + std::to_string(points.p()) + "\r\n";
    std::vector<char> lines(dm::lines_capacity(points.pairs()));
    std::size_t length = 0;
    const dm::status status = points.lines(0, points.pairs(), lines.data(), lines.size(), length);
    check(status == dm::status::ok || status == dm::status::not_a_number, "lines() failed");
    return file + std::string(lines.data(), length);
}

std::vector<point_case> make_cases()
{
    const char* texts[] = {
        "0 0",
        "1 7 5 5",
        "6 2 12.5 40.25 30 10 -4.75 18 22 33.5 0 0 15.125 27.0625",
        ("12 3 0 0 3e-23 0 1e-7 0 0.015625 0 1.515625 0 100000 0 0 1e17 2e19 0 "
         "99999.99 0 -123456.5 7 0.1 0.2 4097 1"),
        "4 1 0 0 1e39 0 1e39 5 3 4",
    };
    std::vector<point_case> cases;
    for (const char* text : texts) {
        point_case c;
        check(c.points.read_bytes(text) == dm::status::ok, "a fixed point set did not read");
        c.file = writer_file(c.points);
        std::vector<float> distances(c.points.pairs());
        c.complete = c.points.distances(0, distances.size(), distances.data()) == dm::status::ok;
        cases.push_back(std::move(c));
    }
    return cases;
}

const std::vector<point_case>& cases()
{
    static const std::vector<point_case> all = make_cases();
    return all;
}

matrix_comparison compare(const point_case& c, std::string_view bytes)
{
    byte_input input(bytes);
    matrix_comparison result;
    const check_outcome outcome =
        compare_matrix_file(input, c.points.n(), c.points.p(), c.points.x(), c.points.y(), result);
    check(outcome == check_outcome::checked, "the check did not run to its end");
    return result;
}

void check_comparison(const point_case& c, std::string_view bytes)
{
    const matrix_comparison result = compare(c, bytes);
    check(result.identical() == (bytes == c.file), "a wrong verdict of identical");
    check(
        result.reported <= reported_differences && result.reported <= result.difference_count &&
            (result.reported == reported_differences || result.reported == result.difference_count),
        "the differences listed disagree with their count");
    check(result.missing_lines <= result.expected_lines &&
              result.difference_count + result.missing_lines <= result.expected_lines,
          "more lines differ or miss than are expected");
    std::uint64_t last = 0;
    for (std::size_t k = 0; k < result.reported; ++k) {
        const differing_line& line = result.differences[k];
        check(line.line > last && line.line <= result.expected_lines,
              "differences out of line order");
        check((line.line == 1) == (line.i == -1), "the header's pair is not (-1, -1)");
        last = line.line;
    }
}

// The values of the writer's own file: each the text of its distance, so
// within half a unit of the fifth decimal of it (and of the 17th
// significant digit, for distances from 1e17 on).
void check_values(const point_case& c, const std::vector<double>& values)
{
    for (std::uint64_t k = 0; k < values.size(); ++k) {
        dm::point_pair pair;
        check(dm::pair_of_index(c.points.n(), k, pair) == dm::status::ok, "no pair");
        const double distance = c.points.distance(pair.i, pair.j);
        const double value = values[k];
        if (std::isnan(distance) || std::isinf(distance)) {
            check(std::isnan(distance) ? std::isnan(value) : std::isinf(value),
                  "a line of a distance that is not finite read as another value");
            continue;
        }
        check(std::fabs(value - distance) <= 5e-6 + distance * 1e-15,
              "a line read as a value other than its distance's text");
    }
}

void check_reading(const point_case& c, std::string_view bytes)
{
    std::int32_t n = 0;
    std::int32_t p = 0;
    text_problem problem;
    byte_input header_input(bytes);
    const matrix_read_outcome header = read_matrix_header(header_input, n, p, problem);
    const std::uint64_t pairs =
        header == matrix_read_outcome::ok ? dm::pair_count(n) : std::uint64_t{0};
    // A header of a large n is read with too small an array: nothing more.
    constexpr std::uint64_t most_values = 1 << 16;
    std::vector<double> values(std::min(pairs, most_values));
    byte_input input(bytes);
    text_problem read_problem;
    const matrix_read_outcome outcome =
        read_matrix_values(input, values.data(), values.size(), n, p, read_problem);
    if (pairs > most_values) {
        check(outcome == matrix_read_outcome::too_small, "too small an array was filled");
        return;
    }
    if (outcome == matrix_read_outcome::ok) {
        check(header == matrix_read_outcome::ok, "a file read whose header was refused");
        check(read_problem.kind == problem_kind::none, "a problem reported on success");
    } else {
        check(outcome == matrix_read_outcome::bad_file, "a reading failed without a problem");
        check(read_problem.kind != problem_kind::none && read_problem.line != 0 &&
                  read_problem.message[0] != '\0',
              "a refused file without its line");
    }
    if (bytes == c.file) {
        check(c.complete ? outcome == matrix_read_outcome::ok
                         : read_problem.kind == problem_kind::missing_lines,
              "the writer's own file was not read as what it is");
        if (c.complete) {
            check_values(c, values);
        }
    }
    std::vector<double> again(values.size());
    byte_input second(bytes);
    text_problem second_problem;
    check(read_matrix_values(second, again.data(), again.size(), n, p, second_problem) == outcome,
          "the same bytes read twice differ");
    if (outcome == matrix_read_outcome::ok && !values.empty()) {
        check(std::memcmp(values.data(), again.data(), values.size() * sizeof(double)) == 0,
              "the same bytes read twice give other values");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const point_case& c = cases()[data[0] % cases().size()];
    // new char[0] is still a distinct block: a read past an empty file's end
    // is caught too.
    const std::size_t length = size - 1;
    const std::unique_ptr<char[]> block(new char[length]);
    std::memcpy(block.get(), data + 1, length);
    const std::string_view bytes(block.get(), length);
    check_comparison(c, bytes);
    check_reading(c, bytes);
    return 0;
}
