// The points a computation reads: their number and their coordinate arrays,
// passed as one value along the library's calls. The arrays stay the
// caller's, who keeps them alive and unchanged while a view is in use.
#pragma once

#include <cstddef>

namespace distance_matrix::detail {

// count points (x[i], y[i]), i < count.
struct point_view {
    std::size_t count = 0;
    const float* x = nullptr;
    const float* y = nullptr;
};

// The view of a point set of the public interface (distance_matrix.hpp),
// which holds n() >= 0 points behind x() and y(). A template, so that this
// header need not include the interface that is built on it.
template <typename PointSet> point_view view_of(const PointSet& points)
{
    return {static_cast<std::size_t>(points.n()), points.x(), points.y()};
}

} // namespace distance_matrix::detail
