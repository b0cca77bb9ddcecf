// The bodies of the neighbour searches' vector kernels: the squared
// distances of a leaf screened against a limit, the lower bounds of many
// boxes from one query, and the ranks of a short run of keys. Included
// by the unit that compiles the kernels per vector level (simd_kernels.cpp).
#pragma once

#include "base/compiler_extensions.hpp"
#include "pairs/squared_distance_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace distance_matrix::detail {

namespace kernel_body {

// The gap between q and [low, high] as max(low - q, q - high, 0), each
// difference rounded to double: below the interval the first is positive and
// the second negative, above it the other way round, inside both are at most
// 0; rounding keeps a difference's sign. So this is the rounded difference to
// the nearer end outside the interval and 0 inside, without a branch.
PMEDIAN_ALWAYS_INLINE double gap_to_interval(double q, float low, float high)
{
    const double below = static_cast<double>(low) - q;
    const double above = q - static_cast<double>(high);
    return std::max(std::max(below, above), 0.0);
}

// bounds[b] = the single rounding of gap_x^2 + gap_y^2 (each square rounded
// to double) for the box b of [min_x[b], max_x[b]] x [min_y[b], max_y[b]]:
// the lower bound of the squared distance from (qx, qy) to any point of the
// box that morton_tree.cpp proves.
PMEDIAN_ALWAYS_INLINE void box_bounds_of_run(double qx, double qy, const float* min_x,
                                             const float* max_x, const float* min_y,
                                             const float* max_y, float* bounds, std::size_t count)
{
    for (std::size_t b = 0; b < count; ++b) {
        const double gap_x = gap_to_interval(qx, min_x[b], max_x[b]);
        const double gap_y = gap_to_interval(qy, min_y[b], max_y[b]);
        const double square_x = gap_x * gap_x;
        const double square_y = gap_y * gap_y;
        bounds[b] = static_cast<float>(square_x + square_y);
    }
}

// The boxes a box screen takes at once: one word of its masks.
inline constexpr std::size_t screened_boxes = 32;

// masks[w] = the mask of the boxes b of [32 w, 32 w + 32), b < count, whose
// bounds (box_bounds_of_run()) are at most limit, box b at bit b - 32 w. A
// whole word's bounds and compares are vector code of a fixed count, the
// mask formed in registers; a short last word goes box by box.
PMEDIAN_ALWAYS_INLINE void box_screen_of_run(double qx, double qy, const float* min_x,
                                             const float* max_x, const float* min_y,
                                             const float* max_y, float limit, std::uint32_t* masks,
                                             std::size_t count)
{
    for (std::size_t begin = 0; begin < count; begin += screened_boxes) {
        float bounds[screened_boxes];
        std::uint32_t mask = 0;
        if (count - begin >= screened_boxes) {
            box_bounds_of_run(qx, qy, min_x + begin, max_x + begin, min_y + begin, max_y + begin,
                              bounds, screened_boxes);
            for (std::size_t b = 0; b < screened_boxes; ++b) {
                mask |= (bounds[b] <= limit ? 1u : 0u) << b;
            }
        } else {
            const std::size_t rest = count - begin;
            box_bounds_of_run(qx, qy, min_x + begin, max_x + begin, min_y + begin, max_y + begin,
                              bounds, rest);
            for (std::size_t b = 0; b < rest; ++b) {
                mask |= (bounds[b] <= limit ? 1u : 0u) << b;
            }
        }
        masks[begin / screened_boxes] = mask;
    }
}

// The gap between the intervals [low_a, high_a] and [low_b, high_b] on one
// axis as max(low_b - high_a, low_a - high_b, 0), each difference rounded
// to double: positive only where they lie apart, the rounded difference of
// their facing ends.
PMEDIAN_ALWAYS_INLINE double gap_between_intervals(float low_a, float high_a, float low_b,
                                                   float high_b)
{
    const double after = static_cast<double>(low_b) - static_cast<double>(high_a);
    const double before = static_cast<double>(low_a) - static_cast<double>(high_b);
    return std::max(std::max(after, before), 0.0);
}

// bounds[b] = the single rounding of gap_x^2 + gap_y^2 (each square rounded
// to double), the gaps between the intervals of the box [home_min_x,
// home_max_x] x [home_min_y, home_max_y] and those of box b: the lower bound
// of the squared distance between their points that morton_tree.cpp proves.
PMEDIAN_ALWAYS_INLINE void box_pair_bounds_of_run(float home_min_x, float home_max_x,
                                                  float home_min_y, float home_max_y,
                                                  const float* min_x, const float* max_x,
                                                  const float* min_y, const float* max_y,
                                                  float* bounds, std::size_t count)
{
    for (std::size_t b = 0; b < count; ++b) {
        const double gap_x = gap_between_intervals(home_min_x, home_max_x, min_x[b], max_x[b]);
        const double gap_y = gap_between_intervals(home_min_y, home_max_y, min_y[b], max_y[b]);
        const double square_x = gap_x * gap_x;
        const double square_y = gap_y * gap_y;
        bounds[b] = static_cast<float>(square_x + square_y);
    }
}

// masks[w] = the mask of the boxes b of [32 w, 32 w + 32), b < count, whose
// bounds (box_pair_bounds_of_run()) are at most limit, as
// box_screen_of_run() has them for a point.
PMEDIAN_ALWAYS_INLINE void
box_pair_screen_of_run(float home_min_x, float home_max_x, float home_min_y, float home_max_y,
                       const float* min_x, const float* max_x, const float* min_y,
                       const float* max_y, float limit, std::uint32_t* masks, std::size_t count)
{
    for (std::size_t begin = 0; begin < count; begin += screened_boxes) {
        float bounds[screened_boxes];
        std::uint32_t mask = 0;
        if (count - begin >= screened_boxes) {
            box_pair_bounds_of_run(home_min_x, home_max_x, home_min_y, home_max_y, min_x + begin,
                                   max_x + begin, min_y + begin, max_y + begin, bounds,
                                   screened_boxes);
            for (std::size_t b = 0; b < screened_boxes; ++b) {
                mask |= (bounds[b] <= limit ? 1u : 0u) << b;
            }
        } else {
            const std::size_t rest = count - begin;
            box_pair_bounds_of_run(home_min_x, home_max_x, home_min_y, home_max_y, min_x + begin,
                                   max_x + begin, min_y + begin, max_y + begin, bounds, rest);
            for (std::size_t b = 0; b < rest; ++b) {
                mask |= (bounds[b] <= limit ? 1u : 0u) << b;
            }
        }
        masks[begin / screened_boxes] = mask;
    }
}

// ranks_of_run() for count <= width, width a constant: the run copied into
// width slots (the rest 0), and for each value v of the run every slot's
// count raised where the slot holds a value above v. With width fixed, the
// counts stay in vector registers across the pass and none needs a
// horizontal sum; the counts of the slots past the run are dropped.
template <std::size_t width>
PMEDIAN_ALWAYS_INLINE void ranks_of_short_run(const std::int64_t* PMEDIAN_RESTRICT values,
                                              std::uint32_t* PMEDIAN_RESTRICT ranks,
                                              std::size_t count)
{
    std::int64_t slots[width];
    std::int64_t below[width] = {};
    for (std::size_t i = 0; i < width; ++i) {
        slots[i] = i < count ? values[i] : 0;
    }
    for (std::size_t j = 0; j < count; ++j) {
        const std::int64_t value = values[j];
        for (std::size_t i = 0; i < width; ++i) {
            below[i] += slots[i] > value ? 1 : 0;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        ranks[i] = static_cast<std::uint32_t>(below[i]);
    }
}

// ranks[i] = the number of values[j], j < count, below values[i]: for
// distinct values, the place of each in ascending order. count^2
// comparisons and no branch on the data, which on short runs costs less
// than a sort's mispredicted branches; runs of up to 64 by the fixed widths
// of ranks_of_short_run.
PMEDIAN_ALWAYS_INLINE void ranks_of_run(const std::int64_t* PMEDIAN_RESTRICT values,
                                        std::uint32_t* PMEDIAN_RESTRICT ranks, std::size_t count)
{
    if (count <= 16) {
        ranks_of_short_run<16>(values, ranks, count);
        return;
    }
    if (count <= 32) {
        ranks_of_short_run<32>(values, ranks, count);
        return;
    }
    if (count <= 64) {
        ranks_of_short_run<64>(values, ranks, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t value = values[i];
        std::int64_t below = 0;
        for (std::size_t j = 0; j < count; ++j) {
            below += values[j] < value ? 1 : 0;
        }
        ranks[i] = static_cast<std::uint32_t>(below);
    }
}

// The longest run place_by_ranks_of_run() takes.
inline constexpr std::size_t most_placed = 64;

// placed[rank of values[i]] = values[i] for distinct values, count <=
// most_placed: the run in ascending order, through ranks_of_run().
PMEDIAN_ALWAYS_INLINE void place_by_ranks_of_run(const std::int64_t* PMEDIAN_RESTRICT values,
                                                 std::int64_t* PMEDIAN_RESTRICT placed,
                                                 std::size_t count)
{
    std::uint32_t ranks[most_placed];
    ranks_of_run(values, ranks, count);
    for (std::size_t i = 0; i < count; ++i) {
        placed[ranks[i]] = values[i];
    }
}

// kth_key_of_run() for count <= width, width a constant: the keys (the
// entries' high halves) copied into width slots, the rest above every key,
// each slot counting the keys below its own, as ranks_of_short_run() does;
// a slot's key is at most the k-th smallest exactly when fewer than k keys
// lie below it, so the k-th smallest is the largest such key. The slots
// past the run count every key below them and never qualify.
template <std::size_t width>
PMEDIAN_ALWAYS_INLINE std::uint32_t
kth_key_of_short_run(const std::uint64_t* PMEDIAN_RESTRICT entries, std::size_t count,
                     std::size_t k)
{
    std::uint32_t slots[width];
    std::uint32_t below[width] = {};
    for (std::size_t i = 0; i < width; ++i) {
        slots[i] = i < count ? static_cast<std::uint32_t>(entries[i] >> 32) : 0xFFFFFFFFu;
    }
    for (std::size_t j = 0; j < count; ++j) {
        const auto key = static_cast<std::uint32_t>(entries[j] >> 32);
        for (std::size_t i = 0; i < width; ++i) {
            below[i] += key < slots[i] ? 1u : 0u;
        }
    }
    // The largest qualifying key: the others masked to 0 in whole lanes,
    // then the largest of every lane, halving the lanes at each step.
    const auto wanted = static_cast<std::uint32_t>(k);
    for (std::size_t i = 0; i < width; ++i) {
        slots[i] &= 0u - (below[i] < wanted ? 1u : 0u);
    }
    for (std::size_t half = width / 2; half > 0; half /= 2) {
        for (std::size_t i = 0; i < half; ++i) {
            slots[i] = std::max(slots[i], slots[i + half]);
        }
    }
    return slots[0];
}

// The k-th smallest, repeats counted, of the high halves of entries[0,
// count), 1 <= k <= count <= 64: count^2 comparisons in fixed vector widths
// and no branch on the data.
PMEDIAN_ALWAYS_INLINE std::uint32_t kth_key_of_run(const std::uint64_t* PMEDIAN_RESTRICT entries,
                                                   std::size_t count, std::size_t k)
{
    if (count <= 16) {
        return kth_key_of_short_run<16>(entries, count, k);
    }
    if (count <= 32) {
        return kth_key_of_short_run<32>(entries, count, k);
    }
    return kth_key_of_short_run<64>(entries, count, k);
}

// The points a screen takes at once: a leaf.
inline constexpr std::size_t screened_points = 16;

// The bits of the smallest subnormal single, 2^-149.
inline constexpr std::uint32_t smallest_subnormal_bits = 1u;

// Eight bytes of 0 or 1 (byte t the lowest first) as the bits of one byte:
// the product by 0x0102040810204080 (byte j of it 2^(7 - j)) puts byte t's
// bit at 56 + t from the term of byte 7 - t; every other term lands within
// a lower byte, no two on one bit, so nothing carries into the top byte, or
// at 64 and above, beyond the word.
PMEDIAN_ALWAYS_INLINE std::uint32_t bits_of_bytes(const std::uint8_t* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return static_cast<std::uint32_t>((word * 0x0102040810204080u) >> 56);
}

// sums[t] = squared_distance((qx, qy), (xs[t], ys[t])) for t < count <=
// screened_points, and the mask of the t whose sums are at most limit (bit t;
// a NaN sum is at most nothing).
PMEDIAN_ALWAYS_INLINE std::uint32_t screen_of_run(float qx, float qy, const float* xs,
                                                  const float* ys, float limit, float* sums,
                                                  std::size_t count)
{
    if (count == screened_points) {
        // A whole leaf: a fixed count, and the mask built from the compares
        // at once, bit t set by lane t, so the vector code needs no tail and
        // no pass of the compares through memory.
        squared_distances_of_run(qx, qy, xs, ys, sums, screened_points);
        std::uint32_t mask = 0;
        for (std::size_t t = 0; t < screened_points; ++t) {
            mask |= (sums[t] <= limit ? 1u : 0u) << t;
        }
        return mask;
    }
    squared_distances_of_run(qx, qy, xs, ys, sums, count);
    std::uint8_t within[screened_points] = {};
    for (std::size_t t = 0; t < count; ++t) {
        within[t] = sums[t] <= limit ? 1 : 0;
    }
    return bits_of_bytes(within) | (bits_of_bytes(within + 8) << 8);
}

// The key of a non-negative sum (morton_tree.cpp, step 3) as bits: the
// sum's own, or those of +inf for 2^-149, whose distance is +inf.
// Non-negative singles order as their bits.
PMEDIAN_ALWAYS_INLINE std::uint32_t key_of_sum(float sum)
{
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(sum);
    return bits == smallest_subnormal_bits ? single_exponent_mask : bits;
}

// The candidates of a whole leaf of screened_points points at (xs[t],
// ys[t]), the tree's positions first + t: for every t whose squared
// distance from (qx, qy) is at most limit (a NaN is at most nothing) and
// whose position is not exclude, the entry key_of_sum(sum) << 32 | first +
// t, in ascending t, into out[0, count); returns count. May write anything
// to out[count, screened_points).
PMEDIAN_ALWAYS_INLINE std::size_t pack_leaf_of_run(float qx, float qy, const float* xs,
                                                   const float* ys, float limit, std::int32_t first,
                                                   std::int32_t exclude, std::uint64_t* out)
{
    float sums[screened_points];
    squared_distances_of_run(qx, qy, xs, ys, sums, screened_points);
    std::size_t count = 0;
    for (std::size_t t = 0; t < screened_points; ++t) {
        const std::int32_t position = first + static_cast<std::int32_t>(t);
        out[count] = (static_cast<std::uint64_t>(key_of_sum(sums[t])) << 32) |
                     static_cast<std::uint32_t>(position);
        count += sums[t] <= limit && position != exclude ? 1u : 0u;
    }
    return count;
}

} // namespace kernel_body

} // namespace distance_matrix::detail
