// The bodies of the radius search's vector kernels: the squared distances
// from one query to a run of points screened against a limit, and the ranks
// of a row's keys. Included by the unit that compiles them per vector level
// (radius_kernels.cpp).
#pragma once

#include "base/compiler_extensions.hpp"
#include "pairs/squared_distance_kernel.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace distance_matrix::detail {

namespace radius_body {

// The points a word of the screen's mask covers.
inline constexpr std::size_t block_points = 64;

// Eight bytes of 0 or 1 (byte t the lowest first) as the bits of one byte:
// the product by 0x0102040810204080 (byte j of it 2^(7 - j)) puts byte t's
// bit at 56 + t from the term of byte 7 - t; every other term lands within a
// lower byte, no two on one bit, so nothing carries into the top byte, or at
// 64 and above, beyond the word.
PMEDIAN_ALWAYS_INLINE std::uint64_t byte_of_flags(const std::uint8_t* flags)
{
    std::uint64_t word = 0;
    std::memcpy(&word, flags, sizeof word);
    return (word * 0x0102040810204080u) >> 56;
}

// sums[t] = squared_distance((qx, qy), (xs[t], ys[t])) for t < 64 blocks,
// and bit t % 64 of inside[t / 64] set where sums[t] <= limit (a NaN sum is
// at most nothing). The blocks are whole: the caller pads the points.
PMEDIAN_ALWAYS_INLINE void screen_blocks(float qx, float qy, const float* PMEDIAN_RESTRICT xs,
                                         const float* PMEDIAN_RESTRICT ys, float limit,
                                         float* PMEDIAN_RESTRICT sums,
                                         std::uint64_t* PMEDIAN_RESTRICT inside, std::size_t blocks)
{
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t begin = b * block_points;
        kernel_body::squared_distances_of_run(qx, qy, xs + begin, ys + begin, sums + begin,
                                              block_points);
        std::uint8_t flags[block_points];
        for (std::size_t t = 0; t < block_points; ++t) {
            flags[t] = sums[begin + t] <= limit ? 1 : 0;
        }
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < block_points / 8; ++j) {
            word |= byte_of_flags(flags + 8 * j) << (8 * j);
        }
        inside[b] = word;
    }
}

// ranks[i] = the number of keys[j], j < count, below keys[i]: for distinct
// keys, the place of each in ascending order; count^2 comparisons and no
// branch on the data.
PMEDIAN_ALWAYS_INLINE void key_ranks(const std::int64_t* PMEDIAN_RESTRICT keys,
                                     std::uint32_t* PMEDIAN_RESTRICT ranks, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t key = keys[i];
        std::int64_t below = 0;
        for (std::size_t j = 0; j < count; ++j) {
            below += keys[j] < key ? 1 : 0;
        }
        ranks[i] = static_cast<std::uint32_t>(below);
    }
}

} // namespace radius_body

} // namespace distance_matrix::detail
