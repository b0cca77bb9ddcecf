// Point sets made from coordinate arrays rather than a point file.
#include <distance_matrix/distance_matrix.hpp>

#include "single_precision.hpp"

#include <cstdlib>
#include <cstring>

namespace distance_matrix::detail {

namespace {

// n floats from malloc, as the reader allocates them (release() frees
// them); at least one byte, so that n = 0 gives a pointer that free takes.
float* allocate_axis(std::int32_t n)
{
    return static_cast<float*>(std::malloc(sizeof(float) * static_cast<std::size_t>(n) + 1));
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

// Allocates both axes and fills them by fill(x, y); the set is empty when
// an allocation fails.
template <typename Fill> status assign_with(std::int32_t n, float*& xs, float*& ys, Fill&& fill)
{
    xs = allocate_axis(n);
    if (xs == nullptr) {
        return status::no_memory_for_x;
    }
    ys = allocate_axis(n);
    if (ys == nullptr) {
        std::free(xs);
        xs = nullptr;
        return status::no_memory_for_y;
    }
    fill(xs, ys);
    return status::ok;
}

} // namespace

} // namespace distance_matrix::detail

namespace distance_matrix {

status point_set::assign_xy(std::int32_t n, std::int32_t p, const float* x, const float* y) noexcept
{
    release();
    if (const status checked = detail::check_arrays(n, x, y); checked != status::ok) {
        return checked;
    }
    const status made = detail::assign_with(n, xs, ys, [&](float* to_x, float* to_y) {
        if (n > 0) {
            std::memcpy(to_x, x, sizeof(float) * static_cast<std::size_t>(n));
            std::memcpy(to_y, y, sizeof(float) * static_cast<std::size_t>(n));
        }
    });
    if (made == status::ok) {
        count = n;
        header_p = p;
    }
    return made;
}

status point_set::assign_pairs(std::int32_t n, std::int32_t p, const float* xy) noexcept
{
    release();
    if (const status checked = detail::check_arrays(n, xy, xy); checked != status::ok) {
        return checked;
    }
    const status made = detail::assign_with(n, xs, ys, [&](float* to_x, float* to_y) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            to_x[i] = xy[2 * i];
            to_y[i] = xy[2 * i + 1];
        }
    });
    if (made == status::ok) {
        count = n;
        header_p = p;
    }
    return made;
}

status point_set::assign_pairs(std::int32_t n, std::int32_t p, const double* xy) noexcept
{
    release();
    if (const status checked = detail::check_arrays(n, xy, xy); checked != status::ok) {
        return checked;
    }
    // Each double rounded to the nearest single, ties to even: the rounding
    // the distances use, not the reader's rule for decimal texts.
    const status made = detail::assign_with(n, xs, ys, [&](float* to_x, float* to_y) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            to_x[i] = to_single(xy[2 * i]);
            to_y[i] = to_single(xy[2 * i + 1]);
        }
    });
    if (made == status::ok) {
        count = n;
        header_p = p;
    }
    return made;
}

} // namespace distance_matrix
