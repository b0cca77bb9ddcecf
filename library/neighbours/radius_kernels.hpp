// The vector kernels of the radius search, one table per vector level, as
// the other kernels have theirs (simd/simd_kernels.hpp).
#pragma once

#include "simd/simd_level.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// The points a word of screen's mask covers: runs are padded to it.
inline constexpr std::size_t radius_block_points = 64;

struct radius_kernels {
    // sums[t] = squared_distance(qx, qy, xs[t], ys[t]) for t < 64 blocks,
    // and bit t % 64 of inside[t / 64] set where sums[t] <= limit.
    void (*screen)(float qx, float qy, const float* xs, const float* ys, float limit, float* sums,
                   std::uint64_t* inside, std::size_t blocks);

    // ranks[i] = the number of keys[j], j < count, below keys[i].
    void (*ranks)(const std::int64_t* keys, std::uint32_t* ranks, std::size_t count);
};

// The kernels of level, which the processor must support.
const radius_kernels& radius_kernels_for(simd_level level);

} // namespace distance_matrix::detail
