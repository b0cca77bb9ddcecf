// The C++ interface's calls for the files users already have: the strict
// point reader, the TSPLIB reader, the matrix file check and the matrix file
// reader, each over a file opened here or bytes in memory.
#include <distance_matrix/distance_matrix.hpp>

#include "files/file_problem.hpp"
#include "files/matrix_file_check.hpp"
#include "files/matrix_file_reader.hpp"
#include "files/strict_point_reader.hpp"
#include "files/text_input.hpp"
#include "files/tsplib_reader.hpp"
#include "interface/check_copy.hpp"
#include "interface/problem_copy.hpp"
#include "points/point_view.hpp"

#include <algorithm>

namespace distance_matrix {

namespace {

using detail::clear_problem;
using detail::copy_check;
using detail::copy_problem;

// Reads points strictly or from TSPLIB, checks a matrix file against a point set, and reads a
// matrix file's header or values. The public calls reset their outputs, open the path or wrap the
// caller's bytes in a byte_input, and run the matching reader from detail. Points pass through a
// temporary point_pairs into the point_set, which is left empty on failure. The reader's outcome
// becomes a public status, while its text_problem or comparison is copied into the caller's
// report.
static_assert(problem_text_max == detail::problem_text_kept &&
              problem_message_max == detail::problem_message_max);
// copy_check fills as many differences as the checker reports, and copy_difference copies whole
// text arrays, so the public form must have the same sizes.
static_assert(reported_differences == detail::reported_differences &&
              line_text_kept == detail::line_text_kept);

// The points of a strict reader into the set; the status of assign_pairs.
status take_pairs(const detail::point_pairs& pairs, point_set& points)
{
    // With no points a null array is passed instead of whatever data() gives for an empty xy.
    return points.assign_pairs(pairs.n, pairs.p, pairs.n == 0 ? nullptr : pairs.xy.data());
}

status read_strictly(detail::byte_input& input, point_set& points, file_problem* problem)
{
    detail::text_problem found;
    detail::point_pairs pairs;
    const detail::strict_outcome outcome = detail::read_points_strictly(input, pairs, found);
    // Copied before the switch, so the caller gets the reader's problem whichever outcome follows.
    copy_problem(found, problem);
    switch (outcome) {
    case detail::strict_outcome::ok:
        // A good read can still fail here, since the status of assign_pairs becomes the result.
        return take_pairs(pairs, points);
    case detail::strict_outcome::cannot_read:
        return status::cannot_read_points;
    case detail::strict_outcome::bad_header:
        return status::bad_header;
    case detail::strict_outcome::negative_count:
        return status::negative_count;
    case detail::strict_outcome::bad_text:
        return status::bad_point_text;
    case detail::strict_outcome::no_memory:
        // Running out of memory leaves the switch for the return below it. There is no default
        // case, so a compiler can warn when a new outcome is not handled.
        break;
    }
    return status::no_memory;
}

status read_tsplib_input(detail::byte_input& input, std::int32_t p, point_set& points,
                         file_problem* problem)
{
    detail::text_problem found;
    detail::point_pairs pairs;
    // p comes from the caller and is handed to the reader, which gives it to the points as their
    // header value.
    const detail::tsplib_outcome outcome = detail::read_tsplib(input, p, pairs, found);
    copy_problem(found, problem);
    switch (outcome) {
    case detail::tsplib_outcome::ok:
        return take_pairs(pairs, points);
    case detail::tsplib_outcome::cannot_read:
        return status::cannot_read_points;
    case detail::tsplib_outcome::bad_file:
        // One status covers all refused TSPLIB text; the kind and place are in the problem copied
        // above.
        return status::bad_tsplib;
    case detail::tsplib_outcome::no_memory:
        break;
    }
    return status::no_memory;
}

// Opens path and hands the reader its bytes; open_failure when it cannot be
// opened. After a failure points is empty.
template <typename Read>
status read_points_from_file(const char* path, point_set& points, status open_failure, Read&& read)
{
    // Emptied before the path is tested, so points from an earlier read do not survive a null path
    // or a file that cannot be opened.
    points = point_set{};
    if (path == nullptr) {
        return status::null_argument;
    }
    const detail::input_file file(detail::open_for_reading(path));
    if (!file) {
        return open_failure;
    }
    // input is declared after file and so is destroyed first; the open file outlasts the reader
    // that uses it.
    detail::byte_input input(file.get());
    const status read_status = read(input);
    if (read_status != status::ok) {
        // Emptied again because read assigns to points itself and may fail while doing so.
        points = point_set{};
    }
    return read_status;
}

// The same steps as read_points_from_file without the opening, so no open failure can arise; the
// bytes must stay valid for the call.
template <typename Read>
status read_points_from_bytes(std::string_view bytes, point_set& points, Read&& read)
{
    points = point_set{};
    detail::byte_input input(bytes);
    const status read_status = read(input);
    if (read_status != status::ok) {
        points = point_set{};
    }
    return read_status;
}

// Shared by the header and the value reader, so that equal outcomes give equal statuses in both.
status status_of(detail::matrix_read_outcome outcome)
{
    switch (outcome) {
    case detail::matrix_read_outcome::ok:
        return status::ok;
    case detail::matrix_read_outcome::cannot_read:
        return status::cannot_read_matrix;
    case detail::matrix_read_outcome::bad_file:
        return status::bad_matrix_file;
    case detail::matrix_read_outcome::too_small:
        return status::capacity_too_small;
    case detail::matrix_read_outcome::no_memory:
        break;
    }
    return status::no_memory;
}

} // namespace

status read_points_strict(const char* path, point_set& points, file_problem* problem) noexcept
{
    // Cleared first because a null path or a failed opening returns before read_strictly gets to
    // copy a problem, and an old one would remain.
    clear_problem(problem);
    return read_points_from_file(
        path, points, status::cannot_open_points,
        [&](detail::byte_input& input) { return read_strictly(input, points, problem); });
}

status read_points_strict_bytes(std::string_view bytes, point_set& points,
                                file_problem* problem) noexcept
{
    clear_problem(problem);
    return read_points_from_bytes(bytes, points, [&](detail::byte_input& input) {
        return read_strictly(input, points, problem);
    });
}

status read_tsplib_file(const char* path, std::int32_t p, point_set& points,
                        file_problem* problem) noexcept
{
    clear_problem(problem);
    // The lambda captures points by reference, the same set that read_points_from_file empties
    // before and after a failed read.
    return read_points_from_file(
        path, points, status::cannot_open_points,
        [&](detail::byte_input& input) { return read_tsplib_input(input, p, points, problem); });
}

status read_tsplib_bytes(std::string_view bytes, std::int32_t p, point_set& points,
                         file_problem* problem) noexcept
{
    clear_problem(problem);
    return read_points_from_bytes(bytes, points, [&](detail::byte_input& input) {
        return read_tsplib_input(input, p, points, problem);
    });
}

status verify_matrix_file(const point_set& points, const char* path, matrix_check& report) noexcept
{
    // Reset before the early returns, so a null path or an unopened file does not leave the report
    // of an earlier check.
    report = matrix_check{};
    if (path == nullptr) {
        return status::null_argument;
    }
    const detail::input_file file(detail::open_for_reading(path));
    if (!file) {
        // A matrix file that cannot be opened gives the same status as one that fails while being
        // read; the point readers keep the two apart.
        return status::cannot_read_matrix;
    }
    detail::byte_input input(file.get());
    detail::matrix_comparison comparison;
    const detail::check_outcome outcome = detail::compare_matrix_file(
        input, detail::held_points(points), points.p(), points.x(), points.y(), comparison);
    // Copied before the outcome is looked at, so whatever was counted up to a failure is still
    // reported.
    copy_check(comparison, report);
    switch (outcome) {
    case detail::check_outcome::checked:
        // ok means that the comparison was completed, not that the file matches; the verdict is
        // report.identical.
        return status::ok;
    case detail::check_outcome::cannot_read:
        // A comparison that was cut short may have met no difference so far, so the copied verdict
        // is overruled: an unfinished check must not report a match. The same is done after
        // running out of memory.
        report.identical = false;
        return status::cannot_read_matrix;
    case detail::check_outcome::no_memory:
        break;
    }
    report.identical = false;
    return status::no_memory;
}

status read_matrix_header(const char* path, std::int32_t& n, std::int32_t& p,
                          file_problem* problem) noexcept
{
    clear_problem(problem);
    // Set before the path is tested, so the early returns leave 0 in both rather than the caller's
    // old values.
    n = 0;
    p = 0;
    if (path == nullptr) {
        return status::null_argument;
    }
    const detail::input_file file(detail::open_for_reading(path));
    if (!file) {
        return status::cannot_read_matrix;
    }
    detail::byte_input input(file.get());
    detail::text_problem found;
    const detail::matrix_read_outcome outcome = detail::read_matrix_header(input, n, p, found);
    copy_problem(found, problem);
    return status_of(outcome);
}

status read_matrix_file(const char* path, double* distances, std::uint64_t capacity,
                        std::int32_t& n, std::int32_t& p, file_problem* problem) noexcept
{
    clear_problem(problem);
    n = 0;
    p = 0;
    // A null array is accepted when capacity is 0, as there is then no element to write; with
    // capacity 1 or more it is refused before the file is opened.
    if (path == nullptr || (distances == nullptr && capacity != 0)) {
        return status::null_argument;
    }
    const detail::input_file file(detail::open_for_reading(path));
    if (!file) {
        return status::cannot_read_matrix;
    }
    detail::byte_input input(file.get());
    detail::text_problem found;
    // The values go straight into the caller's array, with capacity as the limit; a too_small
    // outcome becomes capacity_too_small in status_of.
    const detail::matrix_read_outcome outcome =
        detail::read_matrix_values(input, distances, capacity, n, p, found);
    copy_problem(found, problem);
    return status_of(outcome);
}

} // namespace distance_matrix
