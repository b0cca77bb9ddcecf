// The condensed distances of a long run of pairs, shared among the threads
// of the caller's budget (thread_budget.hpp, thread_pool.hpp).
#pragma once

#include "points/point_view.hpp"
#include "simd/simd_level.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// out[k] = the distance of pair number first_pair + k of the points, for
// k < count, in row order; first_pair + count <= the pairs of n.
// Returns whether the squared distance of some pair is not a number (such
// pairs hold NaN; every entry is written). Runs of at least pairs_per_thread
// pairs are split into pieces that threads of the pool compute beside the
// calling thread; every piece gives the bits one thread would, so the result
// does not depend on the threads. No allocation.
inline constexpr std::uint64_t pairs_per_thread = std::uint64_t{1} << 17;
bool shared_pair_distances(const point_view& points, std::uint64_t first_pair, std::uint64_t count,
                           simd_level level, float* out);

} // namespace distance_matrix::detail
