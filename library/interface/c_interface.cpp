// The library's C interface: a thin layer over the C++ one. Every function
// here is noexcept on the C++ side, so no exception can reach a C caller.
#include <distance_matrix/distance_matrix.h>
#include <distance_matrix/distance_matrix.hpp>

#include "base/output_ranges.hpp"

#include <limits>
#include <new>

namespace dm = distance_matrix;

// Gives C callers the C++ point set, pair numbering, distance text and neighbour searches through
// an opaque handle. A handle pairs a point_set with a neighbour_index constructed over it, so set
// must stay declared before index. The functions that read or take points go through
// read_into_new_handle, which hands over a finished handle or null, and dm_free_points releases
// it. The calls between those two test the handle and the pointers they must dereference, forward
// the rest to the C++ call, and turn its status into the C one by number.
struct dm_points {
    dm::point_set set;
    // The neighbour searches' index over set, built by the first search.
    dm::neighbour_index index{set};
};

namespace {

// The two enumerations name the same outcomes with the same numbers.
constexpr bool same_number(dm::status value, dm_status c_value)
{
    // Both sides go through int because the two enumerations are different types with no direct
    // comparison.
    return static_cast<int>(value) == static_cast<int>(c_value);
}
// to_c converts by a plain cast with no table, so a status renumbered on one side would reach C
// callers as a different outcome. These assertions turn that into a compile error.
static_assert(same_number(dm::status::ok, DM_OK) &&
              same_number(dm::status::cannot_open_points, DM_CANNOT_OPEN_POINTS) &&
              same_number(dm::status::cannot_read_points, DM_CANNOT_READ_POINTS) &&
              same_number(dm::status::bad_header, DM_BAD_HEADER) &&
              same_number(dm::status::negative_count, DM_NEGATIVE_COUNT) &&
              same_number(dm::status::no_memory_for_x, DM_NO_MEMORY_FOR_X) &&
              same_number(dm::status::no_memory_for_y, DM_NO_MEMORY_FOR_Y) &&
              same_number(dm::status::cannot_open_matrix, DM_CANNOT_OPEN_MATRIX) &&
              same_number(dm::status::cannot_write_matrix, DM_CANNOT_WRITE_MATRIX) &&
              same_number(dm::status::not_a_number, DM_NOT_A_NUMBER) &&
              same_number(dm::status::pair_out_of_range, DM_PAIR_OUT_OF_RANGE) &&
              same_number(dm::status::null_argument, DM_NULL_ARGUMENT) &&
              same_number(dm::status::no_memory, DM_NO_MEMORY));
// dm_format_distance takes a buffer with no size, so a C caller can size it just by
// DM_DISTANCE_TEXT_MAX, which must therefore equal the C++ limit.
static_assert(dm::distance_text_max == DM_DISTANCE_TEXT_MAX);

// The number is kept as it is, which is right as long as the two enumerations agree; a new status
// needs the same number in both and an entry in the assertions.
dm_status to_c(dm::status value)
{
    return static_cast<dm_status>(value);
}

// A new handle read by read (a member of point_set), or the failure.
template <typename Read> dm_status read_into_new_handle(dm_points** points, Read&& read)
{
    // Tested before the allocation, since without somewhere to put the handle it could not be
    // returned or freed.
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    *points = nullptr;
    // The nothrow form gives null when the handle's memory cannot be had, which becomes a status
    // instead of an exception.
    auto* handle = new (std::nothrow) dm_points;
    if (handle == nullptr) {
        return DM_NO_MEMORY;
    }
    // The set is filled inside the handle, after index was constructed over the still empty set.
    // This works because the index is built by the first search and not by its constructor.
    const dm::status read_status = read(handle->set);
    // On failure the handle is deleted and *points keeps the null stored above, so the caller has
    // nothing to free.
    if (read_status != dm::status::ok) {
        delete handle;
        return to_c(read_status);
    }
    *points = handle;
    return DM_OK;
}

} // namespace

extern "C" {

dm_status dm_read_points_file(const char* path, dm_points** points)
{
    // A null path is refused before any handle is made. As read_into_new_handle is not reached,
    // its clearing of *points has to be done here, and points may itself be null.
    if (path == nullptr) {
        if (points != nullptr) {
            *points = nullptr;
        }
        return DM_NULL_ARGUMENT;
    }
    return read_into_new_handle(points, [path](dm::point_set& set) { return set.read_file(path); });
}

dm_status dm_read_points_memory(const void* bytes, size_t size, dm_points** points)
{
    // A null pointer with size 0 is accepted as empty text and goes on to read_bytes; null with
    // any other size is refused.
    if (bytes == nullptr && size != 0) {
        if (points != nullptr) {
            *points = nullptr;
        }
        return DM_NULL_ARGUMENT;
    }
    // The view refers to the caller's bytes without copying them, so they must stay valid until
    // the call returns.
    const std::string_view text(static_cast<const char*>(bytes), size);
    return read_into_new_handle(points,
                                [text](dm::point_set& set) { return set.read_bytes(text); });
}

void dm_free_points(dm_points* points)
{
    // Deleting null does nothing, so the null left by a failed read may be passed here. Members
    // are destroyed in reverse order, index before the set it was constructed over.
    delete points;
}

int32_t dm_point_count(const dm_points* points)
{
    // A null handle counts as 0 points, so the count alone does not tell it from a handle whose
    // set is empty.
    return points != nullptr ? points->set.n() : 0;
}

int32_t dm_header_p(const dm_points* points)
{
    return points != nullptr ? points->set.p() : 0;
}

const float* dm_x_coordinates(const dm_points* points)
{
    return points != nullptr ? points->set.x() : nullptr;
}

const float* dm_y_coordinates(const dm_points* points)
{
    return points != nullptr ? points->set.y() : nullptr;
}

float dm_pair_distance(const dm_points* points, int32_t i, int32_t j)
{
    // With no status to return, a null handle gives NaN, which compares unequal even to itself;
    // test it with isnan, or use dm_pair_distance_checked to get a status.
    return points != nullptr ? points->set.distance(i, j) : std::numeric_limits<float>::quiet_NaN();
}

dm_status dm_pair_distance_checked(const dm_points* points, int32_t i, int32_t j, float* distance)
{
    // distance is dereferenced to bind the C++ call's reference, so it has to be tested here.
    if (points == nullptr || distance == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->set.distance_checked(i, j, *distance));
}

dm_status dm_distances(const dm_points* points, uint64_t first_pair, uint64_t count, float* out)
{
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    // out is passed on untested; what becomes of a null out is decided by the C++ call, which also
    // has the count.
    return to_c(points->set.distances(first_pair, count, out));
}

size_t dm_lines_capacity(uint64_t count)
{
    return dm::lines_capacity(count);
}

dm_status dm_matrix_lines(const dm_points* points, uint64_t first_pair, uint64_t count, char* out,
                          size_t capacity, size_t* length)
{
    // When just the handle is null, *length is still set to 0, so a caller that overlooks the
    // status does not use a stale length on out.
    if (points == nullptr || length == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->set.lines(first_pair, count, out, capacity, *length));
}

uint64_t dm_pair_count(int32_t n)
{
    return dm::pair_count(n);
}

dm_status dm_pair_index(int32_t n, int32_t i, int32_t j, uint64_t* index)
{
    if (index == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(dm::pair_index(n, {i, j}, *index));
}

dm_status dm_pair_of_index(int32_t n, uint64_t index, int32_t* i, int32_t* j)
{
    if (i == nullptr || j == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    // Both results are written, so i and j must not share storage: with one variable passed for
    // both, the pair (2, 5) would leave 5 and lose the 2. The test comes before anything is
    // written.
    if (dm::detail::outputs_overlap(dm::detail::output_of(i, 1), dm::detail::output_of(j, 1))) {
        return DM_OVERLAPPING_OUTPUTS;
    }
    // The result goes to a local pair first, so *i and *j keep their old values when the index is
    // refused.
    dm::point_pair pair;
    const dm::status found = dm::pair_of_index(n, index, pair);
    if (found == dm::status::ok) {
        *i = pair.i;
        *j = pair.j;
    }
    return to_c(found);
}

dm_status dm_pair_indices(int32_t n, const int32_t* pairs, uint64_t count, uint64_t* indices)
{
    return to_c(dm::pair_indices(n, pairs, count, indices));
}

dm_status dm_pairs_of_indices(int32_t n, const uint64_t* indices, uint64_t count, int32_t* pairs)
{
    return to_c(dm::pairs_of_indices(n, indices, count, pairs));
}

size_t dm_format_distance(float distance, char* text)
{
    // Returns the length of the text, or 0 for a null buffer, in which case nothing is formatted.
    return text != nullptr ? dm::format_distance(distance, text) : 0;
}

dm_status dm_format_distances(const float* distances, uint64_t count, char* out, size_t capacity,
                              size_t* length)
{
    if (length == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(dm::format_distances(distances, count, out, capacity, *length));
}

dm_status dm_write_matrix_file(const dm_points* points, const char* path)
{
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->set.write_matrix_file(path));
}

const char* dm_status_text(dm_status status)
{
    // The reverse of to_c, resting on the same equal numbers.
    return dm::status_text(static_cast<dm::status>(status));
}

const char* dm_simd_level_name(void)
{
    return dm::simd_level_name();
}

const char* dm_version(void)
{
    return dm::version();
}

} // extern "C"

// Points from arrays, rows, two sets, nearest neighbours, radius.
extern "C" {

dm_status dm_points_from_xy(int32_t n, int32_t p, const float* x, const float* y,
                            dm_points** points)
{
    // Capturing by reference is sound because read_into_new_handle calls the lambda before it
    // returns. The arrays and n are checked, if at all, by assign_xy, whose failure also frees the
    // new handle.
    return read_into_new_handle(points,
                                [&](dm::point_set& set) { return set.assign_xy(n, p, x, y); });
}

dm_status dm_points_from_pairs(int32_t n, int32_t p, const float* xy, dm_points** points)
{
    return read_into_new_handle(points,
                                [&](dm::point_set& set) { return set.assign_pairs(n, p, xy); });
}

dm_status dm_points_from_pairs_double(int32_t n, int32_t p, const double* xy, dm_points** points)
{
    // The type of xy picks the double overload of assign_pairs; the call is otherwise the same as
    // for float.
    return read_into_new_handle(points,
                                [&](dm::point_set& set) { return set.assign_pairs(n, p, xy); });
}

dm_status dm_row_distances(const dm_points* points, int32_t first_row, int32_t row_count,
                           float* out)
{
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->set.row_distances(first_row, row_count, out));
}

dm_status dm_cross_distances(const dm_points* clients, const dm_points* facilities,
                             int32_t first_client, int32_t client_count, float* out)
{
    if (clients == nullptr || facilities == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    // The clients' set makes the call and the facilities are its argument, so first_client and
    // client_count select rows among the clients.
    return to_c(clients->set.cross_distances(facilities->set, first_client, client_count, out));
}

dm_status dm_nearest(const dm_points* points, int32_t k, int32_t first_row, int32_t row_count,
                     int32_t* indices, float* distances)
{
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->index.nearest(k, first_row, row_count, indices, distances));
}

dm_status dm_nearest_facilities(const dm_points* clients, const dm_points* facilities, int32_t k,
                                int32_t first_client, int32_t client_count, int32_t* indices,
                                float* distances)
{
    if (clients == nullptr || facilities == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    // The roles are the other way round from dm_cross_distances: the search runs in the
    // facilities' index, and the clients supply the query points. Swapping the handles would
    // answer the opposite question.
    return to_c(facilities->index.nearest_to(clients->set, k, first_client, client_count, indices,
                                             distances));
}

dm_status dm_within_count(const dm_points* points, float radius, int32_t first_row,
                          int32_t row_count, uint64_t* count)
{
    // count is bound to a reference below, so null is refused here, whereas dm_within passes its
    // output pointers on as they are.
    if (points == nullptr || count == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->index.within_count(radius, first_row, row_count, *count));
}

dm_status dm_within(const dm_points* points, float radius, int32_t first_row, int32_t row_count,
                    uint64_t* row_offsets, int32_t* columns, float* distances, uint64_t capacity)
{
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->index.within(radius, first_row, row_count, row_offsets, columns, distances,
                                     capacity));
}

dm_status dm_nearest_including_self(const dm_points* points, int32_t k, int32_t first_row,
                                    int32_t row_count, int32_t* indices, float* distances)
{
    if (points == nullptr) {
        return DM_NULL_ARGUMENT;
    }
    return to_c(points->index.nearest_including_self(k, first_row, row_count, indices, distances));
}

} // extern "C"

// The remaining statuses that to_c may pass on from the array and search calls;
// DM_OVERLAPPING_OUTPUTS is also returned directly by dm_pair_of_index.
static_assert(static_cast<int>(dm::status::row_out_of_range) == DM_ROW_OUT_OF_RANGE &&
              static_cast<int>(dm::status::bad_argument) == DM_BAD_ARGUMENT &&
              static_cast<int>(dm::status::capacity_too_small) == DM_CAPACITY_TOO_SMALL &&
              static_cast<int>(dm::status::overlapping_outputs) == DM_OVERLAPPING_OUTPUTS);
