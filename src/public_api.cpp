// The library's C++ interface over the program's units: the reader, the
// pair distance with the batched square root, the line texts and the writer.
#include <distance_matrix/distance_matrix.hpp>

#include "distance_lines.hpp"
#include "matrix_writer.hpp"
#include "newton_sqrt_batch.hpp"
#include "pair_distance.hpp"
#include "point_file_reader.hpp"
#include "simd_level.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace distance_matrix {

namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without a case. A
// value outside the enumerators falls through to the last return and counts as a failed read.
status status_of(point_file_status read)
{
    switch (read) {
    case point_file_status::ok:
        return status::ok;
    case point_file_status::cannot_open:
        return status::cannot_open_points;
    case point_file_status::read_error:
        return status::cannot_read_points;
    case point_file_status::bad_header:
        return status::bad_header;
    case point_file_status::negative_count:
        return status::negative_count;
    case point_file_status::no_memory_x:
        return status::no_memory_for_x;
    case point_file_status::no_memory_y:
        return status::no_memory_for_y;
    }
    return status::cannot_read_points;
}

// The same scheme for the writer's outcomes; a value outside the enumerators counts as a failed
// write.
status status_of(matrix_file_status written)
{
    switch (written) {
    case matrix_file_status::ok:
        return status::ok;
    case matrix_file_status::cannot_open:
        return status::cannot_open_matrix;
    case matrix_file_status::write_failed:
        return status::cannot_write_matrix;
    case matrix_file_status::not_a_number:
        return status::not_a_number;
    case matrix_file_status::no_memory:
        return status::no_memory;
    }
    return status::cannot_write_matrix;
}

// The strict order rejects i == j and swapped pairs, and also every n below 2. Callers rely on it
// before they turn i and j into unsigned offsets.
bool is_pair(std::int32_t n, std::int32_t i, std::int32_t j)
{
    return 0 <= i && i < j && j < n;
}

// Number of the first pair of row i, i (2n - i - 1) / 2, for 0 <= i < n:
// the product is below 2^31 * 2^32 = 2^63, so it does not wrap.
std::uint64_t row_start(std::int32_t n, std::int32_t i)
{
    const auto row = static_cast<std::uint64_t>(i);
    // One of the two factors is always even, as their sum 2n - 1 is odd, so the halving is exact.
    // For n = 4 the rows 0, 1, 2 start at 0, 3, 5.
    return row * (2 * static_cast<std::uint64_t>(n) - row - 1) / 2;
}

// Pairs whose squares and roots are computed at once, as in the writer.
constexpr std::size_t pairs_per_batch = 1024;

} // namespace

// The texts are string literals: they last for the whole run and the caller must not free them.
const char* status_text(status value) noexcept
{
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
    }
    return "unknown status";
}

std::uint64_t pair_count(std::int32_t n) noexcept
{
    // Tested before the cast, since a negative n would become a huge unsigned number.
    if (n < 2) {
        return 0;
    }
    const auto points = static_cast<std::uint64_t>(n);
    return points * (points - 1) / 2;
}

// Pairs are numbered row by row. For n = 4, pair (1, 3) has index 3 + (3 - 1 - 1) = 4. On failure
// index is left unchanged.
status pair_index(std::int32_t n, point_pair pair, std::uint64_t& index) noexcept
{
    if (!is_pair(n, pair.i, pair.j)) {
        return status::pair_out_of_range;
    }
    index = row_start(n, pair.i) + static_cast<std::uint64_t>(pair.j - pair.i - 1);
    return status::ok;
}

// The inverse of pair_index. For n = 4 and index 4 the search tries row 1 (start 3, kept), then
// row 2 (start 5, too far), so i = 1 and j = 1 + 1 + (4 - 3) = 3.
status pair_of_index(std::int32_t n, std::uint64_t index, point_pair& pair) noexcept
{
    // This also refuses every n below 2, whose pair count is 0, so high below is never negative.
    if (index >= pair_count(n)) {
        return status::pair_out_of_range;
    }
    // The row is the largest i with row_start(i) <= index; row starts grow
    // with i, so a binary search over [0, n - 2] finds it exactly, in at most
    // 31 steps of integer arithmetic.
    std::int32_t low = 0;
    std::int32_t high = n - 2;
    while (low < high) {
        // The middle is rounded up: with low = 0 and high = 1, rounding down would give 0 again
        // and low = middle would loop forever.
        const std::int32_t middle = low + (high - low + 1) / 2;
        if (row_start(n, middle) <= index) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    pair.i = low;
    pair.j = low + 1 + static_cast<std::int32_t>(index - row_start(n, low));
    return status::ok;
}

// No terminating zero is written; the returned length alone marks the end of the text. The local
// buffer keeps CR LF out of the caller's memory.
std::size_t format_distance(float distance, char* text) noexcept
{
    // The line without its CR LF: the same characters as the defining
    // routine, by the shortcut the writer takes.
    char line[distance_line_max_length];
    const std::size_t length = format_distance_line(distance, line) - 2;
    std::memcpy(text, line, length);
    return length;
}

point_set::~point_set()
{
    release();
}

// The source is left empty with null pointers, so its destructor does not free the arrays taken
// over here.
point_set::point_set(point_set&& other) noexcept
    : count(std::exchange(other.count, 0)), header_p(std::exchange(other.header_p, 0)),
      xs(std::exchange(other.xs, nullptr)), ys(std::exchange(other.ys, nullptr))
{
}

point_set& point_set::operator=(point_set&& other) noexcept
{
    // On self-assignment release() would free the very arrays about to be taken.
    if (this != &other) {
        release();
        count = std::exchange(other.count, 0);
        header_p = std::exchange(other.header_p, 0);
        xs = std::exchange(other.xs, nullptr);
        ys = std::exchange(other.ys, nullptr);
    }
    return *this;
}

// Nulling the pointers lets this run repeatedly, as free accepts null. The arrays must therefore
// come from malloc or calloc.
void point_set::release() noexcept
{
    std::free(xs);
    std::free(ys);
    count = 0;
    header_p = 0;
    xs = nullptr;
    ys = nullptr;
}

status point_set::read_file(const char* path) noexcept
{
    // Comes first because the reader overwrites xs and ys, which would leak the old arrays. A null
    // path thus empties the set too.
    release();
    if (path == nullptr) {
        return status::null_argument;
    }
    return status_of(read_point_file(path, count, header_p, xs, ys));
}

status point_set::read_bytes(std::string_view bytes) noexcept
{
    release();
    return status_of(read_point_bytes(bytes, count, header_p, xs, ys));
}

std::uint64_t point_set::pairs() const noexcept
{
    return pair_count(count);
}

// NaN is returned both for an invalid pair and for a NaN sum, which distance_checked has already
// stored in result; only distance_checked tells the two apart.
float point_set::distance(std::int32_t i, std::int32_t j) const noexcept
{
    float result = 0.0f;
    if (distance_checked(i, j, result) == status::pair_out_of_range) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return result;
}

// An invalid pair leaves distance unchanged, whereas not_a_number comes with the NaN stored in it.
status point_set::distance_checked(std::int32_t i, std::int32_t j, float& distance) const noexcept
{
    if (!is_pair(count, i, j)) {
        return status::pair_out_of_range;
    }
    const auto first = static_cast<std::size_t>(i);
    const auto second = static_cast<std::size_t>(j);
    const float sum = squared_distance(xs[first], ys[first], xs[second], ys[second]);
    // newton_sqrt's bits through the shortcut; a NaN sum comes back unchanged.
    distance = newton_sqrt_one(sum);
    return std::isnan(sum) ? status::not_a_number : status::ok;
}

// Fills out with consecutive pairs in pair_index order. A NaN does not stop the work: every
// requested entry is written and the status reports it at the end.
status point_set::distances(std::uint64_t first_pair, std::uint64_t count_wanted,
                            float* out) const noexcept
{
    const std::uint64_t total = pairs();
    // Compared by subtraction because first_pair + count_wanted could wrap.
    if (first_pair > total || count_wanted > total - first_pair) {
        return status::pair_out_of_range;
    }
    // An empty request succeeds even with a null out. It must return before the index lookup,
    // since first_pair may equal total and then names no pair.
    if (count_wanted == 0) {
        return status::ok;
    }
    if (out == nullptr) {
        return status::null_argument;
    }
    point_pair at;
    (void)pair_of_index(count, first_pair, at);
    auto i = static_cast<std::size_t>(at.i);
    auto j = static_cast<std::size_t>(at.j);
    const auto n = static_cast<std::size_t>(count);
    const simd_level level = best_simd_level();
    float sums[pairs_per_batch];
    bool not_a_number_seen = false;
    // Runs within one row, at most one batch each.
    while (count_wanted != 0) {
        // For n = 4, first_pair = 1 and four pairs wanted, the first run is min(4, 4 - 2, 1024) =
        // 2, giving (0, 2) and (0, 3); the second gives (1, 2) and (1, 3).
        const auto run = static_cast<std::size_t>(
            std::min<std::uint64_t>({count_wanted, n - j, pairs_per_batch}));
        squared_distances(xs[i], ys[i], xs + j, ys + j, sums, run, level);
        newton_sqrt_batch(sums, out, run, level);
        // A result below run means a NaN was found; once one is seen, later batches are not
        // searched.
        not_a_number_seen = not_a_number_seen || first_not_a_number(sums, run) < run;
        out += run;
        count_wanted -= run;
        j += run;
        // After the last row j equals n again and a further run would be empty, but the range
        // check has made count_wanted zero by then.
        if (j == n) {
            ++i;
            j = i + 1;
        }
    }
    return not_a_number_seen ? status::not_a_number : status::ok;
}

status point_set::write_matrix_file(const char* path) const noexcept
{
    if (path == nullptr) {
        return status::null_argument;
    }
    // An empty set is not refused here: the writer receives count 0 as it stands.
    return status_of(write_distance_matrix(path, count, header_p, xs, ys));
}

} // namespace distance_matrix
