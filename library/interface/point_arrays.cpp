// Point sets made from coordinate arrays rather than a point file.
#include <distance_matrix/distance_matrix.hpp>

#include "base/single_precision.hpp"
#include "points/owned_points.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace distance_matrix::detail {

namespace {

// n floats from malloc, as the reader's come from calloc (release() frees
// them); at least one byte, so that n = 0 gives a pointer that free takes.
coordinate_array allocate_axis(std::int32_t n)
{
    return coordinate_array(
        static_cast<float*>(std::malloc(sizeof(float) * static_cast<std::size_t>(n) + 1)));
}

// The argument checks shared by the array forms.
status check_arrays(std::int32_t n, const void* first, const void* second)
{
    if (n < 0) {
        return status::bad_argument;
    }
    if (n > 0 && (first == nullptr || second == nullptr)) {
        return status::null_argument;
    }
    return status::ok;
}

// Checks the arguments, allocates both axes and fills them by fill(x, y),
// then sets the count and the header value; the set (already released by the
// caller) stays empty when a check or an allocation fails.
template <typename Fill>
status assign_with(point_set_fields set, std::int32_t n, std::int32_t p, const void* first,
                   const void* second, Fill&& fill)
{
    if (const status checked = check_arrays(n, first, second); checked != status::ok) {
        return checked;
    }
    owned_points points{n, p, allocate_axis(n), nullptr};
    if (points.x == nullptr) {
        return status::no_memory_for_x;
    }
    points.y = allocate_axis(n);
    if (points.y == nullptr) {
        return status::no_memory_for_y;
    }
    fill(points.x.get(), points.y.get());
    hand_over(std::move(points), set);
    return status::ok;
}

} // namespace

} // namespace distance_matrix::detail

namespace distance_matrix {

status point_set::assign_xy(std::int32_t n, std::int32_t p, const float* x, const float* y) noexcept
{
    release();
    return detail::assign_with(
        {count, header_p, xs, ys}, n, p, x, y, [&](float* to_x, float* to_y) {
            if (n > 0) {
                std::memcpy(to_x, x, sizeof(float) * static_cast<std::size_t>(n));
                std::memcpy(to_y, y, sizeof(float) * static_cast<std::size_t>(n));
            }
        });
}

status point_set::assign_pairs(std::int32_t n, std::int32_t p, const float* xy) noexcept
{
    release();
    return detail::assign_with({count, header_p, xs, ys}, n, p, xy, xy,
                               [&](float* to_x, float* to_y) {
                                   for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                                       to_x[i] = xy[2 * i];
                                       to_y[i] = xy[2 * i + 1];
                                   }
                               });
}

status point_set::assign_pairs(std::int32_t n, std::int32_t p, const double* xy) noexcept
{
    release();
    // Each double rounded to the nearest single, ties to even: the rounding
    // the distances use, not the reader's rule for decimal texts.
    return detail::assign_with({count, header_p, xs, ys}, n, p, xy, xy,
                               [&](float* to_x, float* to_y) {
                                   for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                                       to_x[i] = detail::to_single(xy[2 * i]);
                                       to_y[i] = detail::to_single(xy[2 * i + 1]);
                                   }
                               });
}

} // namespace distance_matrix
