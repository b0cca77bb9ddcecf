// The C interface's calls for the files users already have, over the C++
// ones. A handle is made and read through the C interface's own calls
// (dm_points_from_xy, dm_point_count, ...), so nothing here depends on what
// a handle holds.
#include <distance_matrix/distance_matrix.h>
#include <distance_matrix/distance_matrix.hpp>

#include "interface/check_copy.hpp"
#include "interface/problem_copy.hpp"

namespace dm = distance_matrix;
using distance_matrix::detail::clear_problem;
using distance_matrix::detail::copy_check;
using distance_matrix::detail::copy_problem;

namespace {

// Gives C callers the strict point readers, the TSPLIB readers, the matrix check and the matrix
// readers. The four point reads go through read_into_handle, which lets a lambda fill a local
// point_set, copies the problem out and builds the handle from the set's arrays. The matrix calls
// make no handle and pass the caller's outputs or a temporary point_set to the C++ call. Statuses
// and problem kinds cross by plain casts, so the values asserted here must have the same numbers
// in both languages.
static_assert(static_cast<int>(dm::status::cannot_read_matrix) == DM_CANNOT_READ_MATRIX &&
              static_cast<int>(dm::status::bad_matrix_file) == DM_BAD_MATRIX_FILE &&
              static_cast<int>(dm::status::bad_point_text) == DM_BAD_POINT_TEXT &&
              static_cast<int>(dm::status::bad_tsplib) == DM_BAD_TSPLIB);
static_assert(static_cast<int>(dm::problem_kind::too_many_nodes) == DM_PROBLEM_TOO_MANY_NODES &&
              static_cast<int>(dm::problem_kind::matrix_header) == DM_PROBLEM_MATRIX_HEADER &&
              static_cast<int>(dm::problem_kind::not_a_real) == DM_PROBLEM_NOT_A_REAL);
// The C macros repeat the C++ limits by hand; changing one side alone stops the build here.
static_assert(dm::problem_text_max == DM_PROBLEM_TEXT_MAX &&
              dm::problem_message_max == DM_PROBLEM_MESSAGE_MAX &&
              dm::reported_differences == DM_REPORTED_DIFFERENCES &&
              dm::line_text_kept == DM_LINE_TEXT_KEPT);

dm_status to_c(dm::status value)
{
    // The cast is right only while both enumerations give each status the same number.
    return static_cast<dm_status>(value);
}

// A new handle from what read (a C++ call that fills a point_set and a
// problem) gives, or the failure with *points NULL.
template <typename Read>
dm_status read_into_handle(dm_points** points, dm_file_problem* problem, Read&& read)
{
    // Cleared before the null check, so that even a refused call leaves no problem from an earlier
    // one.
    clear_problem(problem);
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    *points = nullptr;
    dm::point_set set;
    dm::file_problem found;
    const dm::status read_status = read(set, found);
    // Copied before the status is tested, since a failed read is the case whose details the caller
    // wants.
    copy_problem(found, problem);
    if (read_status != dm::status::ok) {
        return to_c(read_status);
    }
    // The set is destroyed on return, so the handle must not keep pointers into its arrays. A
    // failure to make the handle becomes the status of the whole call.
    return dm_points_from_xy(set.n(), set.p(), set.x(), set.y(), points);
}

} // namespace

extern "C" {

dm_status dm_read_points_file_strict(const char* path, dm_points** points, dm_file_problem* problem)
{
    // A null path is not caught here: it goes on to the C++ reader, whose status is returned.
    return read_into_handle(points, problem, [path](dm::point_set& set, dm::file_problem& found) {
        return dm::read_points_strict(path, set, &found);
    });
}

dm_status dm_read_points_memory_strict(const void* bytes, size_t size, dm_points** points,
                                       dm_file_problem* problem)
{
    // A null pointer with size 0 is accepted as an empty text; with any other size the view below
    // would span memory that is not there. This early return clears both outputs itself, because
    // read_into_handle is not reached.
    if (bytes == nullptr && size != 0) {
        clear_problem(problem);
        if (points != nullptr) {
            *points = nullptr;
        }
        return DM_NULL_ARGUMENT;
    }
    const std::string_view text(static_cast<const char*>(bytes), size);
    // The lambda holds a view, not a copy, so the caller's bytes must stay unchanged until the
    // call returns.
    return read_into_handle(points, problem, [text](dm::point_set& set, dm::file_problem& found) {
        return dm::read_points_strict_bytes(text, set, &found);
    });
}

dm_status dm_read_tsplib_file(const char* path, int32_t p, dm_points** points,
                              dm_file_problem* problem)
{
    return read_into_handle(points, problem,
                            [path, p](dm::point_set& set, dm::file_problem& found) {
                                return dm::read_tsplib_file(path, p, set, &found);
                            });
}

dm_status dm_read_tsplib_memory(const void* bytes, size_t size, int32_t p, dm_points** points,
                                dm_file_problem* problem)
{
    // The same rule as in dm_read_points_memory_strict: null is allowed only for an empty text,
    // and both outputs are reset before the refusal.
    if (bytes == nullptr && size != 0) {
        clear_problem(problem);
        if (points != nullptr) {
            *points = nullptr;
        }
        return DM_NULL_ARGUMENT;
    }
    const std::string_view text(static_cast<const char*>(bytes), size);
    return read_into_handle(points, problem,
                            [text, p](dm::point_set& set, dm::file_problem& found) {
                                return dm::read_tsplib_bytes(text, p, set, &found);
                            });
}

dm_status dm_verify_matrix_file(const dm_points* points, const char* path, dm_matrix_check* report)
{
    // Tested alone and first, because the report can be zeroed only once it is known to exist; a
    // null points or path then still leaves a zeroed report.
    if (report == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    *report = dm_matrix_check{};
    if (points == nullptr || path == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    // The check takes a point_set: a copy of the handle's coordinates, 8 n
    // bytes, far less than the file's lines cost to make.
    dm::point_set set;
    // The C++ statuses for a missing x or y array both become the one DM_NO_MEMORY.
    if (set.assign_xy(dm_point_count(points), dm_header_p(points), dm_x_coordinates(points),
                      dm_y_coordinates(points)) != dm::status::ok) {
        return DM_NO_MEMORY;
    }
    dm::matrix_check check;
    const dm::status checked = dm::verify_matrix_file(set, path, check);
    // Copied whatever the status, so that a failed check also hands over what it recorded.
    copy_check(check, *report);
    return to_c(checked);
}

dm_status dm_read_matrix_header(const char* path, int32_t* n, int32_t* p, dm_file_problem* problem)
{
    clear_problem(problem);
    if (n == nullptr || p == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    dm::file_problem found;
    // The caller's n and p are passed by reference, so the C++ call writes them directly, with no
    // copy in between.
    const dm::status read_status = dm::read_matrix_header(path, *n, *p, &found);
    copy_problem(found, problem);
    return to_c(read_status);
}

dm_status dm_read_matrix_file(const char* path, double* distances, uint64_t capacity, int32_t* n,
                              int32_t* p, dm_file_problem* problem)
{
    clear_problem(problem);
    if (n == nullptr || p == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    dm::file_problem found;
    // Only n and p are checked here, because they are dereferenced to form references; distances
    // and capacity pass through as given, for the C++ call to judge.
    const dm::status read_status = dm::read_matrix_file(path, distances, capacity, *n, *p, &found);
    copy_problem(found, problem);
    return to_c(read_status);
}

} // extern "C"
