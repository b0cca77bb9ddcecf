// The body of the squared-distance kernel: squared_distance() of one point
// against a run of points, as a loop that vectorises. Included by the unit
// that compiles the kernels per vector level (simd_kernels.cpp).
#pragma once

#include "base/compiler_extensions.hpp"
#include "base/single_precision.hpp"

#include <cstddef>

namespace distance_matrix::detail {

namespace kernel_body {

// The same operations as squared_distance(), in the same order: differences,
// squares and their sum in double, each rounded once, then the sum rounded to
// single. No multiply-add is fused (the build forbids contraction).
PMEDIAN_ALWAYS_INLINE void squared_distances_of_run(float xi, float yi, const float* xs,
                                                    const float* ys, float* sums, std::size_t count)
{
    const double x = xi;
    const double y = yi;
    for (std::size_t k = 0; k < count; ++k) {
        const double dx = x - static_cast<double>(xs[k]);
        const double dy = y - static_cast<double>(ys[k]);
        const double square_x = dx * dx;
        const double square_y = dy * dy;
        sums[k] = to_single(square_x + square_y);
    }
}

} // namespace kernel_body

} // namespace distance_matrix::detail
