// Many square roots at once, each bit for bit the result of newton_sqrt().
#pragma once

#include "simd_level.hpp"

#include <cstddef>

namespace distance_matrix::detail {

// roots[k] = newton_sqrt(sums[k]) for every k < count whose sum is not a
// not-a-number; a not-a-number sum is copied to roots[k] unchanged, so that the
// caller meets the failure in its own order. Negative sums are not allowed.
// The vector code of the given level must be supported by the processor.
// Returns the index of the first not-a-number sum, or count when there is
// none: the roots visit every such sum anyway, so the caller need not look.
std::size_t newton_sqrt_batch(const float* sums, float* roots, std::size_t count, simd_level level);

// newton_sqrt(sum) for a single argument by the same proof, without the
// batch's passes: for callers that take one root at a time. A not-a-number
// sum comes back unchanged; negative sums are not allowed.
float newton_sqrt_one(float sum);

} // namespace distance_matrix::detail
