// pack_leaf_of_run() (neighbour_kernel.hpp) in AVX-512: the 16 squared
// distances by the same operations in double, each rounded once, their
// compares as one mask, and the entries of the points taken placed side by
// side by the compress instruction, where the plain loop stores every
// entry and advances by one at a time. Included by simd_kernels.cpp alone,
// and only where the x86-64 vector levels are compiled.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "base/single_precision.hpp"
#include "neighbours/neighbour_kernel.hpp"
#include "simd/simd_targets.hpp"

#include "simd/x86_intrinsics.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail::leaf_pack {

static_assert(kernel_body::screened_points == 16, "one vector of singles a leaf");

// Eight squared distances from (x, y), in double, rounded to single.
PMEDIAN_AVX512_TARGET inline __m256 eight_sums(__m512d x, __m512d y, __m256 xs, __m256 ys)
{
    const __m512d dx = _mm512_sub_pd(x, _mm512_cvtps_pd(xs));
    const __m512d dy = _mm512_sub_pd(y, _mm512_cvtps_pd(ys));
    return _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)));
}

// Eight entries key << 32 | position from eight of each.
PMEDIAN_AVX512_TARGET inline __m512i eight_entries(__m256i keys, __m256i positions)
{
    return _mm512_or_si512(_mm512_slli_epi64(_mm512_cvtepu32_epi64(keys), 32),
                           _mm512_cvtepu32_epi64(positions));
}

PMEDIAN_AVX512_TARGET inline std::size_t pack_leaf_avx512(float qx, float qy, const float* xs,
                                                          const float* ys, float limit,
                                                          std::int32_t first, std::int32_t exclude,
                                                          std::uint64_t* out)
{
    const __m512d x = _mm512_set1_pd(static_cast<double>(qx));
    const __m512d y = _mm512_set1_pd(static_cast<double>(qy));
    const __m512 all_x = _mm512_loadu_ps(xs);
    const __m512 all_y = _mm512_loadu_ps(ys);
    const __m256 low =
        eight_sums(x, y, _mm512_castps512_ps256(all_x), _mm512_castps512_ps256(all_y));
    const __m256 high =
        eight_sums(x, y, _mm512_extractf32x8_ps(all_x, 1), _mm512_extractf32x8_ps(all_y, 1));
    const __m512 sums = _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
    // Ordered and quiet: a NaN is at most nothing, as the plain compare.
    const __mmask16 within = _mm512_cmp_ps_mask(sums, _mm512_set1_ps(limit), _CMP_LE_OQ);
    const __m512i positions =
        _mm512_add_epi32(_mm512_set1_epi32(first),
                         _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    const __mmask16 taken = static_cast<__mmask16>(
        within & ~_mm512_cmpeq_epi32_mask(positions, _mm512_set1_epi32(exclude)));
    const __m512i bits = _mm512_castps_si512(sums);
    const __m512i keys = _mm512_mask_mov_epi32(
        bits,
        _mm512_cmpeq_epi32_mask(
            bits, _mm512_set1_epi32(static_cast<int>(kernel_body::smallest_subnormal_bits))),
        _mm512_set1_epi32(static_cast<int>(single_exponent_mask)));
    const auto taken_low = static_cast<__mmask8>(taken & 0xFFu);
    const auto taken_high = static_cast<__mmask8>(taken >> 8);
    const __m512i entries_low =
        eight_entries(_mm512_castsi512_si256(keys), _mm512_castsi512_si256(positions));
    const __m512i entries_high =
        eight_entries(_mm512_extracti64x4_epi64(keys, 1), _mm512_extracti64x4_epi64(positions, 1));
    // The compress into a register, then a whole store: at most 8 + 8 entries.
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi64(taken_low, entries_low));
    const auto count_low =
        static_cast<std::size_t>(std::popcount(static_cast<unsigned>(taken_low)));
    _mm512_storeu_si512(out + count_low, _mm512_maskz_compress_epi64(taken_high, entries_high));
    return count_low + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(taken_high)));
}

} // namespace distance_matrix::detail::leaf_pack

#endif
