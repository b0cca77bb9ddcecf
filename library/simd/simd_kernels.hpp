// The vector kernels of one level, as a table of functions: each kernel's body
// is written once and compiled for every level of the architecture; the
// callers take the table of the level they are given and call through it.
// SHA-256's compression, which the processor has apart from the levels, is
// chosen here too.
#pragma once

#include "parts/sha256.hpp"
#include "simd/simd_level.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

struct simd_kernels {
    // sums[k] = squared_distance(xi, yi, xs[k], ys[k]) for k < count.
    void (*squared_distances)(float xi, float yi, const float* xs, const float* ys, float* sums,
                              std::size_t count);

    // roots[k] = newton_sqrt(sums[k]) where a candidate is proven to be it,
    // a NaN where the caller must take the full iteration instead (see
    // root_candidate_kernel.hpp); returns the number of such NaNs.
    std::size_t (*root_candidates)(const float* sums, float* roots, std::size_t count);

    // roots[l] = newton_sqrt(sums[l]) by the full iteration, side by side,
    // for l < count <= lockstep_root_lanes, each sum a normal positive single.
    void (*full_roots)(const float* sums, float* roots, std::size_t count);

    // The 13 bytes of each distance's short line as two words (see
    // short_line_kernel.hpp), and fits[k] = 1 where distance k has a short line;
    // where it has not, its words are unused.
    void (*short_line_words)(const float* distances, std::uint64_t* heads, std::uint64_t* tails,
                             std::uint8_t* fits, std::size_t count);

    // Where a level writes whole groups of short lines at once (null on the
    // others): writes the 13-byte lines of distances[0, r) to out and returns
    // r, the number of leading distances in whole groups of
    // short_line_group_size that lie in the short range. Writes no byte past
    // out + 13 * r.
    std::size_t (*short_line_groups)(const float* distances, std::size_t count, char* out);

    // bounds[b] = the lower bound of the squared distance from (qx, qy) to
    // the points of box b, [min_x[b], max_x[b]] x [min_y[b], max_y[b]]
    // (neighbour_kernel.hpp).
    void (*box_bounds)(double qx, double qy, const float* min_x, const float* max_x,
                       const float* min_y, const float* max_y, float* bounds, std::size_t count);

    // masks[w] bit b = whether box 32 w + b < count has a bound, as
    // box_bounds gives it, at most limit (neighbour_kernel.hpp).
    void (*box_screen)(double qx, double qy, const float* min_x, const float* max_x,
                       const float* min_y, const float* max_y, float limit, std::uint32_t* masks,
                       std::size_t count);

    // masks[w] bit b = whether box 32 w + b < count has a bound from the box
    // [home_min_x, home_max_x] x [home_min_y, home_max_y] at most limit
    // (neighbour_kernel.hpp, box_pair_screen_of_run).
    void (*box_pair_screen)(float home_min_x, float home_max_x, float home_min_y, float home_max_y,
                            const float* min_x, const float* max_x, const float* min_y,
                            const float* max_y, float limit, std::uint32_t* masks,
                            std::size_t count);

    // ranks[i] = the number of values[j], j < count, below values[i].
    void (*ranks)(const std::int64_t* values, std::uint32_t* ranks, std::size_t count);

    // placed[the number of values[j], j < count, below values[i]] =
    // values[i] for distinct values, count <= 64: them in ascending order.
    void (*place_by_ranks)(const std::int64_t* values, std::int64_t* placed, std::size_t count);

    // The k-th smallest, repeats counted, of the high halves of entries[0,
    // count), for 1 <= k <= count <= 64 (neighbour_kernel.hpp).
    std::uint32_t (*kth_key)(const std::uint64_t* entries, std::size_t count, std::size_t k);

    // The entries of the points of a whole leaf within limit, all but the
    // position exclude, placed side by side at out, which has room for 16;
    // returns their count (neighbour_kernel.hpp, pack_leaf_of_run).
    std::size_t (*pack_leaf)(float xi, float yi, const float* xs, const float* ys, float limit,
                             std::int32_t first, std::int32_t exclude, std::uint64_t* out);

    // sums[t] = squared_distance(xi, yi, xs[t], ys[t]) for t < count <= 16;
    // returns the mask of the t with sums[t] <= limit.
    std::uint32_t (*screen)(float xi, float yi, const float* xs, const float* ys, float limit,
                            float* sums, std::size_t count);
};

// The arguments per group of full_roots.
inline constexpr std::size_t lockstep_root_lanes = 16;

// The distances per group of short_line_groups.
inline constexpr std::size_t short_line_group_size = 16;

// The kernels of level, which the processor must support.
const simd_kernels& simd_kernels_for(simd_level level);

// The SHA-256 compression the calls at level use: on x86-64, at a level
// above the baseline on a processor with the SHA extensions
// (sha_extensions_supported()), their rounds; otherwise the portable rounds.
// So DISTANCE_MATRIX_SIMD=baseline turns them off with the other kernels, and
// a processor with the extensions but without AVX2 hashes by the portable
// rounds. Both give the same digests.
sha256_compress_function sha256_compress_for(simd_level level);

} // namespace distance_matrix::detail
