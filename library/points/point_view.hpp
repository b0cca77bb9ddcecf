// The points a computation reads: their number and their coordinate arrays,
// passed as one value along the library's calls. The arrays stay the
// caller's, who keeps them alive and unchanged while a view is in use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// count points (x[i], y[i]), i < count.
struct point_view {
    std::size_t count = 0;
    const float* x = nullptr;
    const float* y = nullptr;
};

// The number of points a set of the public interface (distance_matrix.hpp)
// holds behind x() and y(): n(), or 0 when it holds no coordinates. A read
// that fails after the header (a negative n, no memory for the arrays)
// leaves n() at the header's value, for the caller's message, and no
// coordinates: every computation takes such a set as empty. A template, so
// that this header need not include the interface that is built on it.
template <typename PointSet> std::int32_t held_points(const PointSet& points)
{
    return points.x() == nullptr ? 0 : points.n();
}

// The view of such a set: its held_points() points.
template <typename PointSet> point_view view_of(const PointSet& points)
{
    return {static_cast<std::size_t>(held_points(points)), points.x(), points.y()};
}

} // namespace distance_matrix::detail
