// Points whose coordinate arrays are owned, as a read or an assignment hands
// them to a point set (distance_matrix.hpp). The arrays live on the C heap
// (the reader's calloc leaves the zeroing of their pages to the system); a
// point set keeps them by raw pointer in its fields, which its members pass
// here, and gives them back here to be freed: every array is freed by the
// one deleter below.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

namespace distance_matrix::detail {

struct free_coordinates {
    void operator()(float* array) const noexcept { std::free(array); }
};

// An array of singles from malloc or calloc, or null.
using coordinate_array = std::unique_ptr<float[], free_coordinates>;

// n points (x[i], y[i]) and the header value p.
struct owned_points {
    std::int32_t n = 0;
    std::int32_t p = 0;
    coordinate_array x;
    coordinate_array y;
};

// A point set's fields, by reference.
struct point_set_fields {
    std::int32_t& count;
    std::int32_t& header_p;
    float*& xs;
    float*& ys;
};

// Frees the set's arrays and leaves it empty: n = 0, p = 0, no arrays.
inline void empty_point_set(point_set_fields set) noexcept
{
    const coordinate_array x(std::exchange(set.xs, nullptr));
    const coordinate_array y(std::exchange(set.ys, nullptr));
    set.count = 0;
    set.header_p = 0;
}

// Gives the points to an empty set, which owns their arrays from then on.
inline void hand_over(owned_points points, point_set_fields set) noexcept
{
    set.count = points.n;
    set.header_p = points.p;
    set.xs = points.x.release();
    set.ys = points.y.release();
}

} // namespace distance_matrix::detail
