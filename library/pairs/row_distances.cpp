// Whole rows of distances: one point against every point of a set, by the
// vector kernels of the condensed calls, so every level gives the same bits.
#include <distance_matrix/distance_matrix.hpp>

#include "base/row_range.hpp"
#include "pairs/pair_walk.hpp"
#include "points/point_view.hpp"
#include "simd/simd_level.hpp"
#include "threads/thread_budget.hpp"
#include "threads/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace distance_matrix::detail {

namespace {

// Rows go to the threads of the caller's budget in pieces of about
// entries_per_piece distances (whole rows, at least one), as the condensed
// pairs do (shared_distances.cpp), from entries_per_thread distances per
// thread on.
constexpr std::size_t entries_per_piece = std::size_t{1} << 16;
constexpr std::size_t entries_per_thread = std::size_t{1} << 17;

// out[j] = the distance of (xi, yi) and target j for j < targets.count, with
// out[diagonal] = 0 when diagonal < targets.count (a point and itself, even
// at infinity). Returns whether some other entry's squared distance is not a
// number. The roots the shortcut did not prove go to later, as in
// distance_batch.
bool distance_row(float xi, float yi, const point_view& targets, std::size_t diagonal, float* out,
                  simd_level level, unproven_roots& later)
{
    const std::size_t n = targets.count;
    float sums[pairs_per_batch];
    bool not_a_number_seen = false;
    const auto compute = [&](std::size_t from, std::size_t to) {
        for (std::size_t start = from; start < to; start += pairs_per_batch) {
            const std::size_t length = std::min(pairs_per_batch, to - start);
            not_a_number_seen = distance_batch(xi, yi, targets.x + start, targets.y + start, length,
                                               level, sums, out + start, later) < length ||
                                not_a_number_seen;
        }
    };
    compute(0, std::min(diagonal, n));
    if (diagonal < n) {
        out[diagonal] = 0.0f;
        compute(diagonal + 1, n);
    }
    return not_a_number_seen;
}

status check_rows(std::int32_t n, std::int32_t first, std::int32_t row_count, std::size_t columns,
                  const float* out)
{
    if (const status range = check_row_range(n, first, row_count); range != status::ok) {
        return range;
    }
    if (out == nullptr && row_count > 0 && columns > 0) {
        return status::null_argument;
    }
    return status::ok;
}

// The rows [first, first + row_count) of queries against targets; the
// diagonal is zero when the two are the same set.
status distance_rows(const point_set& queries, const point_set& targets, bool same_set,
                     std::int32_t first, std::int32_t row_count, float* out)
{
    const point_view query_points = view_of(queries);
    const point_view target_points = view_of(targets);
    const std::size_t columns = target_points.count;
    if (const status checked =
            check_rows(detail::held_points(queries), first, row_count, columns, out);
        checked != status::ok) {
        return checked;
    }
    const simd_level level = best_simd_level();
    // The rows [begin, end) of the range; the roots the shortcut did not
    // prove are resolved together at the end of them.
    const auto rows_of_piece = [&](std::size_t begin, std::size_t end) {
        bool not_a_number_seen = false;
        unproven_roots later(level);
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t row = static_cast<std::size_t>(first) + r;
            const std::size_t diagonal = same_set ? row : columns;
            not_a_number_seen =
                distance_row(query_points.x[row], query_points.y[row], target_points, diagonal,
                             out + r * columns, level, later) ||
                not_a_number_seen;
        }
        later.finish();
        return not_a_number_seen;
    };
    const auto rows = static_cast<std::size_t>(row_count);
    const unsigned threads = threads_for(rows * columns, entries_per_thread);
    if (threads == 1) {
        return rows_of_piece(0, rows) ? status::not_a_number : status::ok;
    }
    std::atomic<bool> not_a_number_seen{false};
    share_pieces(threads, rows,
                 std::max<std::size_t>(1, entries_per_piece / std::max<std::size_t>(columns, 1)),
                 [&](unsigned /*seat*/, std::size_t begin, std::size_t end) {
                     if (rows_of_piece(begin, end)) {
                         not_a_number_seen.store(true, std::memory_order_relaxed);
                     }
                 });
    return not_a_number_seen.load(std::memory_order_relaxed) ? status::not_a_number : status::ok;
}

// Resizes out to row_count x columns, then fills it by rows(out).
template <typename Rows>
status into_vector(std::int32_t row_count, std::int32_t columns, std::vector<float>& out,
                   Rows&& rows) noexcept
{
    if (row_count < 0) {
        return status::row_out_of_range;
    }
    try {
        out.resize(static_cast<std::size_t>(row_count) * static_cast<std::size_t>(columns));
    } catch (const std::exception&) {
        return status::no_memory;
    }
    return rows(out.data());
}

} // namespace

} // namespace distance_matrix::detail

namespace distance_matrix {

status point_set::row_distances(std::int32_t first_row, std::int32_t row_count,
                                float* out) const noexcept
{
    return detail::distance_rows(*this, *this, true, first_row, row_count, out);
}

status point_set::row_distances(std::int32_t first_row, std::int32_t row_count,
                                std::vector<float>& out) const noexcept
{
    return detail::into_vector(row_count, count, out, [&](float* data) {
        return row_distances(first_row, row_count, data);
    });
}

status point_set::cross_distances(const point_set& facilities, std::int32_t first_client,
                                  std::int32_t client_count, float* out) const noexcept
{
    return detail::distance_rows(*this, facilities, false, first_client, client_count, out);
}

status point_set::cross_distances(const point_set& facilities, std::int32_t first_client,
                                  std::int32_t client_count, std::vector<float>& out) const noexcept
{
    return detail::into_vector(
        client_count, detail::held_points(facilities), out,
        [&](float* data) { return cross_distances(facilities, first_client, client_count, data); });
}

} // namespace distance_matrix
