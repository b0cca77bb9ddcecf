// The library's C++ interface over the program's units: the reader, the
// pair distance with the batched square root, the line texts and the writer.
#include "interface/public_api.hpp"

#include "base/outcome.hpp"
#include "base/output_ranges.hpp"
#include "pairs/pair_distance.hpp"
#include "pairs/pair_walk.hpp"
#include "pairs/shared_distances.hpp"
#include "points/owned_points.hpp"
#include "points/point_file_reader.hpp"
#include "points/point_view.hpp"
#include "simd/simd_level.hpp"
#include "square_root/newton_sqrt_batch.hpp"
#include "text/line_text.hpp"
#include "writer/matrix_writer.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace distance_matrix {

// The units behind this interface.
using namespace detail;

namespace {

// Implements point_set, the numbering of pairs, the distance texts and the translation of outcomes
// into public statuses. Pairs i < j are numbered row by row from 0, and is_pair and pair_count
// guard the conversions before signed values become unsigned. A point_set owns its two coordinate
// arrays: a read releases the old ones and takes over the reader's, and the const methods work on
// them in place. The bulk calls on a set check the range before the output pointer, so an empty
// run within range needs no buffer. Failures come back as status values, and the public functions
// are noexcept.
static_assert(distance_text_max == distance_text_max_length,
              "the public text size is the formatter's");

bool is_pair(std::int32_t n, std::int32_t i, std::int32_t j)
{
    // The chain also implies n >= 2, so a negative or tiny n has no pair, and i and j can be cast
    // to unsigned types once this holds.
    return 0 <= i && i < j && j < n;
}

} // namespace

status detail::status_of(outcome value)
{
    // There is no default label, so a compiler that checks switches over enumerations can point
    // out an outcome added without a case.
    switch (value) {
    case outcome::ok:
        return status::ok;
    case outcome::cannot_open_points:
        return status::cannot_open_points;
    case outcome::cannot_read_points:
        return status::cannot_read_points;
    case outcome::bad_header:
        return status::bad_header;
    case outcome::negative_count:
        return status::negative_count;
    case outcome::no_memory_for_x:
        return status::no_memory_for_x;
    case outcome::no_memory_for_y:
        return status::no_memory_for_y;
    case outcome::cannot_open_matrix:
        return status::cannot_open_matrix;
    case outcome::cannot_write_matrix:
        return status::cannot_write_matrix;
    case outcome::not_a_number:
        return status::not_a_number;
    case outcome::no_memory:
        return status::no_memory;
    }
    // Reached only by a value without a case above; it counts as a failure, never as ok.
    return status::no_memory;
}

const char* status_text(status value) noexcept
{
    // Each text is a string literal, so the caller may keep the pointer and must not free it.
    switch (value) {
    case status::ok:
        return "success";
    case status::cannot_open_points:
        return "the point file cannot be opened";
    case status::cannot_read_points:
        return "reading the point file failed";
    case status::bad_header:
        return "the point data do not begin with two integers";
    case status::negative_count:
        return "the number of points is negative";
    case status::no_memory_for_x:
        return "no memory for the x coordinates";
    case status::no_memory_for_y:
        return "no memory for the y coordinates";
    case status::cannot_open_matrix:
        return "the matrix file cannot be created";
    case status::cannot_write_matrix:
        return "writing the matrix file failed";
    case status::not_a_number:
        return "a squared distance is not a number";
    case status::pair_out_of_range:
        return "no such pair of points";
    case status::null_argument:
        return "a required pointer is null";
    case status::no_memory:
        return "out of memory";
    case status::row_out_of_range:
        return "no such row of points";
    case status::bad_argument:
        return "an argument is out of its range";
    case status::capacity_too_small:
        return "the pairs found do not fit in the capacity given";
    case status::overlapping_outputs:
        return "two outputs of the call share memory";
    case status::cannot_read_matrix:
        return "the matrix file cannot be opened or read";
    case status::bad_matrix_file:
        return "the file is not a matrix file as the writer writes it";
    case status::bad_point_text:
        return "too few numbers, a text that is no number, or text after the pairs";
    case status::bad_tsplib:
        return "the TSPLIB file gives no planar coordinates or is malformed";
    }
    // A number cast to status that matches no case still gets a text, so the result is never null.
    return "unknown status";
}

std::uint64_t pair_count(std::int32_t n) noexcept
{
    // The test also catches negative counts, which the cast would turn into huge ones. For n = 5
    // there are 10 pairs.
    return n < 2 ? 0 : pairs_of(static_cast<std::uint64_t>(n));
}

status pair_index(std::int32_t n, point_pair pair, std::uint64_t& index) noexcept
{
    if (!is_pair(n, pair.i, pair.j)) {
        return status::pair_out_of_range;
    }
    // The start of row i plus the place of j within it, where the first j is i + 1. For n = 4 row
    // 0 holds three pairs, so (1, 3) is 3 + (3 - 1 - 1) = 4. On a refused pair index keeps its old
    // value.
    index = row_start(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(pair.i)) +
            static_cast<std::uint64_t>(pair.j - pair.i - 1);
    return status::ok;
}

status pair_of_index(std::int32_t n, std::uint64_t index, point_pair& pair) noexcept
{
    // For n below 2 the pair count is 0, so every index is refused here and a negative n never
    // reaches the cast below.
    if (index >= pair_count(n)) {
        return status::pair_out_of_range;
    }
    // The inverse of pair_index: for n = 4, index 4 gives (1, 3).
    const pair_position position = pair_at(static_cast<std::uint64_t>(n), index);
    pair.i = static_cast<std::int32_t>(position.i);
    pair.j = static_cast<std::int32_t>(position.j);
    return status::ok;
}

status pair_indices(std::int32_t n, const std::int32_t* pairs, std::uint64_t count,
                    std::uint64_t* indices) noexcept
{
    // An empty list succeeds before the pointers are looked at, so both may be null.
    if (count == 0) {
        return status::ok;
    }
    if (pairs == nullptr || indices == nullptr) {
        return status::null_argument;
    }
    bool every_pair = true;
    // The loop goes on after a bad pair, so every entry of indices is set and the caller can tell
    // which pairs were refused.
    for (std::uint64_t k = 0; k < count; ++k) {
        if (pair_index(n, {pairs[2 * k], pairs[2 * k + 1]}, indices[k]) != status::ok) {
            // This mark cannot be a real index: with a 32-bit n there are fewer than 2^61 pairs.
            indices[k] = std::numeric_limits<std::uint64_t>::max();
            every_pair = false;
        }
    }
    return every_pair ? status::ok : status::pair_out_of_range;
}

status pairs_of_indices(std::int32_t n, const std::uint64_t* indices, std::uint64_t count,
                        std::int32_t* pairs) noexcept
{
    if (count == 0) {
        return status::ok;
    }
    if (indices == nullptr || pairs == nullptr) {
        return status::null_argument;
    }
    bool every_pair = true;
    for (std::uint64_t k = 0; k < count; ++k) {
        point_pair pair{-1, -1}; // left alone where the number has no pair
        if (pair_of_index(n, indices[k], pair) != status::ok) {
            every_pair = false;
        }
        // A refused index is stored as (-1, -1), which no valid pair equals, and the remaining
        // indices are still converted.
        pairs[2 * k] = pair.i;
        pairs[2 * k + 1] = pair.j;
    }
    return every_pair ? status::ok : status::pair_out_of_range;
}

std::size_t format_distance(float distance, char* text) noexcept
{
    // The line without its CR LF: the same characters as the defining
    // routine, by the shortcut the writer takes.
    char line[distance_line_max_length];
    const std::size_t length = format_distance_line(distance, line) - 2;
    // The local line takes the CR LF, for which the caller's buffer need not have room. No
    // terminating zero is written; the returned length is the only end mark.
    std::memcpy(text, line, length);
    return length;
}

std::size_t lines_capacity(std::uint64_t count) noexcept
{
    // lines_buffer_size(count), or the largest size where that does not fit.
    constexpr std::uint64_t most =
        (std::numeric_limits<std::size_t>::max() - line_store_slack) / distance_line_max_length;
    // The limit is the size formula solved for count, so the test is made without a product that
    // could overflow.
    if (count > most) {
        return std::numeric_limits<std::size_t>::max();
    }
    return lines_buffer_size(static_cast<std::size_t>(count));
}

status format_distances(const float* distances, std::uint64_t count, char* out,
                        std::size_t capacity, std::size_t& length) noexcept
{
    // Checked first: length is set on every other failure.
    if (outputs_overlap(output_of(out, capacity), output_of(&length, 1))) {
        return status::overlapping_outputs;
    }
    length = 0;
    if (count == 0) {
        return status::ok;
    }
    if (distances == nullptr || out == nullptr) {
        return status::null_argument;
    }
    // Any size needed but the largest std::size_t is count lines of
    // distance_line_max_length bytes and the slack, so count fits a std::size_t.
    const std::size_t needed = lines_capacity(count);
    // The room asked for is the worst case for count lines, not the length the texts turn out to
    // have, so a buffer that would just fit them is refused. The largest size stands for a need
    // that cannot be expressed and is refused even if capacity equals it.
    if (capacity < needed || needed == std::numeric_limits<std::size_t>::max()) {
        return status::capacity_too_small;
    }
    length =
        format_distance_lines(distances, static_cast<std::size_t>(count), out, best_simd_level());
    return status::ok;
}

const char* simd_level_name() noexcept
{
    // The bulk calls in this unit pass the same best_simd_level(), so this names the level they
    // ask for.
    return detail::simd_level_name(best_simd_level());
}

// The project's version, from project() in the top CMakeLists.txt, where
// alone it is written (library/CMakeLists.txt passes it on).
#ifndef PMEDIAN_VERSION
#error "PMEDIAN_VERSION, the project's version, is set by the build (target pmedian_version)"
#endif

const char* version() noexcept
{
    return PMEDIAN_VERSION;
}

point_set::~point_set()
{
    release();
}

// The source is left with count 0 and null arrays, so only the new set will free the coordinates.
point_set::point_set(point_set&& other) noexcept
    : count(std::exchange(other.count, 0)), header_p(std::exchange(other.header_p, 0)),
      xs(std::exchange(other.xs, nullptr)), ys(std::exchange(other.ys, nullptr))
{
}

point_set& point_set::operator=(point_set&& other) noexcept
{
    // Without this test a self-move would release the very arrays it is about to take.
    if (this != &other) {
        release();
        count = std::exchange(other.count, 0);
        header_p = std::exchange(other.header_p, 0);
        xs = std::exchange(other.xs, nullptr);
        ys = std::exchange(other.ys, nullptr);
    }
    return *this;
}

void point_set::release() noexcept
{
    // The braces gather the four private members into a point_set_fields, through which the helper
    // reaches them.
    empty_point_set({count, header_p, xs, ys});
}

status point_set::read_file(const char* path) noexcept
{
    // Released before the path is checked, so a refused call leaves an empty set rather than the
    // previous points.
    release();
    if (path == nullptr) {
        return status::null_argument;
    }
    point_read read = read_point_file(path);
    // Handed over before the status is considered, so the set takes whatever points the reader
    // returned, on failure too. Only read.points is moved from; read.status is still valid below.
    hand_over(std::move(read.points), {count, header_p, xs, ys});
    return status_of(read.status);
}

status point_set::read_bytes(std::string_view bytes) noexcept
{
    release();
    // From here on the same path as read_file, with the same statuses, though the data come from
    // memory.
    point_read read = read_point_bytes(bytes);
    hand_over(std::move(read.points), {count, header_p, xs, ys});
    return status_of(read.status);
}

std::uint64_t point_set::pairs() const noexcept
{
    return pair_count(held_points(*this));
}

float point_set::distance(std::int32_t i, std::int32_t j) const noexcept
{
    float result = 0.0f;
    // A NaN can thus mean either a refused pair or a squared distance that is itself NaN;
    // distance_checked tells the two apart.
    if (distance_checked(i, j, result) == status::pair_out_of_range) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return result;
}

status point_set::distance_checked(std::int32_t i, std::int32_t j, float& distance) const noexcept
{
    // The order of i and j matters: (3, 1) is refused, not swapped to (1, 3). A refusal leaves
    // distance untouched.
    if (!is_pair(held_points(*this), i, j)) {
        return status::pair_out_of_range;
    }
    const auto first = static_cast<std::size_t>(i);
    const auto second = static_cast<std::size_t>(j);
    const float sum = squared_distance(xs[first], ys[first], xs[second], ys[second]);
    // newton_sqrt's bits through the shortcut; a NaN sum comes back unchanged.
    distance = newton_sqrt_one(sum);
    // Only a NaN sum is reported; a sum that overflowed to infinity counts as ok.
    return std::isnan(sum) ? status::not_a_number : status::ok;
}

status point_set::distances(std::uint64_t first_pair, std::uint64_t count_wanted,
                            float* out) const noexcept
{
    const std::uint64_t total = pairs();
    // Written as a subtraction because first_pair + count_wanted could wrap around and pass. With
    // 6 pairs and first_pair 4, at most 2 are allowed; first_pair 6 is accepted with a count of 0.
    if (first_pair > total || count_wanted > total - first_pair) {
        return status::pair_out_of_range;
    }
    if (count_wanted == 0) {
        return status::ok;
    }
    if (out == nullptr) {
        return status::null_argument;
    }
    // Long runs are shared among the threads of the caller's budget.
    const bool not_a_number_seen =
        shared_pair_distances(view_of(*this), first_pair, count_wanted, best_simd_level(), out);
    return not_a_number_seen ? status::not_a_number : status::ok;
}

status point_set::lines(std::uint64_t first_pair, std::uint64_t count_wanted, char* out,
                        std::size_t capacity, std::size_t& length) const noexcept
{
    // Checked first: length is set on every other failure.
    if (outputs_overlap(output_of(out, capacity), output_of(&length, 1))) {
        return status::overlapping_outputs;
    }
    length = 0;
    const std::uint64_t total = pairs();
    if (first_pair > total || count_wanted > total - first_pair) {
        return status::pair_out_of_range;
    }
    if (count_wanted == 0) {
        return status::ok;
    }
    if (out == nullptr) {
        return status::null_argument;
    }
    // As in format_distances, the worst case must fit, whatever the actual lengths.
    if (capacity < lines_capacity(count_wanted)) {
        return status::capacity_too_small;
    }
    const point_view points = view_of(*this);
    // A nonzero count that passed the range check means first_pair < total, so this position
    // exists.
    pair_position position = pair_at(points.count, first_pair);
    float not_a_number_sum = 0.0f;
    length = format_pair_lines(position, static_cast<std::size_t>(count_wanted), points,
                               best_simd_level(), out, not_a_number_sum);
    // The sum starts at 0 and is NaN only if the formatter met such a pair; length is already set
    // by then, so the caller gets it with this status too.
    return std::isnan(not_a_number_sum) ? status::not_a_number : status::ok;
}

status point_set::write_matrix_file(const char* path) const noexcept
{
    if (path == nullptr) {
        return status::null_argument;
    }
    // Only the path is checked here; an empty set is passed on to the writer like any other.
    return status_of(write_distance_matrix(path, header_p, view_of(*this)));
}

} // namespace distance_matrix
