// The distance of one pair of points, by the defining routines: the squared
// distance rounded to single, then newton_sqrt.
#pragma once

#include "simd/simd_level.hpp"

#include <cstddef>

namespace distance_matrix::detail {

// Argument of the square root for the points (xi, yi) and (xj, yj), earlier
// point first:
//   dx = xi - xj, dy = yi - yj     in double, each rounded to double
//   dx * dx, dy * dy               each rounded to double, no fused multiply-add
//   sum                            rounded to double
//   the sum rounded to single      nearest, ties to even; beyond the single
//                                  range +inf, below it subnormal or zero
// NaN when a difference is NaN: a NaN coordinate, or the same infinity twice
// on one axis. Never negative otherwise.
float squared_distance(float xi, float yi, float xj, float yj);

// Distance of the pair: newton_sqrt of squared_distance. A NaN squared
// distance is outside the square root's domain and gives a NaN; so does an
// infinite one (the matrix file writes both as "-1.#IND0"), so a caller that
// must tell them apart tests the squared distance.
float pair_distance(float xi, float yi, float xj, float yj);

// sums[k] = squared_distance(xi, yi, xs[k], ys[k]) for k < count, by the
// vector code of level (which the processor must support): the same bits.
void squared_distances(float xi, float yi, const float* xs, const float* ys, float* sums,
                       std::size_t count, simd_level level);

} // namespace distance_matrix::detail
