// kth_key_of_run() and ranks_of_run() (neighbour_kernel.hpp) in AVX-512 for
// the short runs a query's answer has: the values in whole registers, the
// counts raised by masked subtractions of -1 straight from the compares'
// masks, where the compiled loops turn every mask into a vector of ones
// first, and the k-th key taken by a masked reduction in registers. Longer
// runs take the plain bodies. Included by simd_kernels.cpp alone, and only
// where the x86-64 vector levels are compiled.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "neighbours/neighbour_kernel.hpp"
#include "simd/simd_targets.hpp"

#include "simd/x86_intrinsics.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail::candidate_rank {

// The lanes of eight below count, for the eight entries from first on.
PMEDIAN_AVX512_TARGET inline __mmask8 lanes_below(std::size_t count, std::size_t first)
{
    const std::size_t in = count > first ? std::min<std::size_t>(count - first, 8) : 0;
    return static_cast<__mmask8>((1u << in) - 1u);
}

// The high halves of sixteen entries (two registers of eight) in one.
PMEDIAN_AVX512_TARGET inline __m512i high_halves(__m512i low, __m512i high)
{
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    return _mm512_permutex2var_epi32(low, odd, high);
}

// Sixteen keys from entries[first, first + 16), those at count and beyond
// 0xFFFFFFFF, above every key, as the plain body pads them.
PMEDIAN_AVX512_TARGET inline __m512i sixteen_keys(const std::uint64_t* entries, std::size_t count,
                                                  std::size_t first)
{
    const __m512i low = _mm512_maskz_loadu_epi64(lanes_below(count, first), entries + first);
    const __m512i high =
        _mm512_maskz_loadu_epi64(lanes_below(count, first + 8), entries + first + 8);
    const std::size_t in = count > first ? std::min<std::size_t>(count - first, 16) : 0;
    const auto valid = static_cast<__mmask16>((1u << in) - 1u);
    return _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), valid, high_halves(low, high));
}

// The k-th key of a run of at most 16 * registers keys: each register of
// sixteen keys counts, lane by lane, the keys of the run below its own.
template <std::size_t registers>
PMEDIAN_AVX512_TARGET inline std::uint32_t kth_key_in_registers(const std::uint64_t* entries,
                                                                std::size_t count, std::size_t k)
{
    __m512i keys[registers];
    __m512i below[registers];
    for (std::size_t r = 0; r < registers; ++r) {
        keys[r] = sixteen_keys(entries, count, 16 * r);
        below[r] = _mm512_setzero_si512();
    }
    const __m512i minus_one = _mm512_set1_epi32(-1);
    for (std::size_t j = 0; j < count; ++j) {
        const __m512i key = _mm512_set1_epi32(static_cast<int>(entries[j] >> 32));
        for (std::size_t r = 0; r < registers; ++r) {
            below[r] = _mm512_mask_sub_epi32(below[r], _mm512_cmplt_epu32_mask(key, keys[r]),
                                             below[r], minus_one);
        }
    }
    const __m512i wanted = _mm512_set1_epi32(static_cast<int>(k));
    __m512i qualified = _mm512_setzero_si512();
    for (std::size_t r = 0; r < registers; ++r) {
        qualified = _mm512_max_epu32(
            qualified, _mm512_maskz_mov_epi32(_mm512_cmplt_epu32_mask(below[r], wanted), keys[r]));
    }
    return _mm512_reduce_max_epu32(qualified);
}

PMEDIAN_AVX512_TARGET inline std::uint32_t kth_key_avx512(const std::uint64_t* entries,
                                                          std::size_t count, std::size_t k)
{
    if (count > 64) {
        return kernel_body::kth_key_of_run(entries, count, k);
    }
    if (count > 32) {
        return kth_key_in_registers<4>(entries, count, k);
    }
    return kth_key_in_registers<2>(entries, count, k);
}

// The ranks of a run of at most 16 values in two registers of eight, for
// the lanes of the run in low and high (the lanes past it hold 0 and their
// counts are to be dropped).
struct rank_registers {
    __m512i low;
    __m512i high;
    __m512i below_low;
    __m512i below_high;
};

PMEDIAN_AVX512_TARGET inline rank_registers ranks_of_sixteen(const std::int64_t* values,
                                                             std::size_t count)
{
    rank_registers run{};
    run.low = _mm512_maskz_loadu_epi64(lanes_below(count, 0), values);
    run.high = _mm512_maskz_loadu_epi64(lanes_below(count, 8), values + 8);
    const __m512i minus_one = _mm512_set1_epi64(-1);
    run.below_low = _mm512_setzero_si512();
    run.below_high = _mm512_setzero_si512();
    for (std::size_t j = 0; j < count; ++j) {
        const __m512i value = _mm512_set1_epi64(values[j]);
        run.below_low = _mm512_mask_sub_epi64(
            run.below_low, _mm512_cmpgt_epi64_mask(run.low, value), run.below_low, minus_one);
        run.below_high = _mm512_mask_sub_epi64(
            run.below_high, _mm512_cmpgt_epi64_mask(run.high, value), run.below_high, minus_one);
    }
    return run;
}

PMEDIAN_AVX512_TARGET inline void ranks_avx512(const std::int64_t* values, std::uint32_t* ranks,
                                               std::size_t count)
{
    if (count > 16) {
        kernel_body::ranks_of_run(values, ranks, count);
        return;
    }
    const rank_registers run = ranks_of_sixteen(values, count);
    _mm512_mask_cvtepi64_storeu_epi32(ranks, lanes_below(count, 0), run.below_low);
    _mm512_mask_cvtepi64_storeu_epi32(ranks + 8, lanes_below(count, 8), run.below_high);
}

// Each value stored at its rank straight from the registers, where ranks
// stored by a masked store and loaded back one by one waited for the store.
PMEDIAN_AVX512_TARGET inline void place_by_ranks_avx512(const std::int64_t* values,
                                                        std::int64_t* placed, std::size_t count)
{
    if (count > 16) {
        kernel_body::place_by_ranks_of_run(values, placed, count);
        return;
    }
    const rank_registers run = ranks_of_sixteen(values, count);
    _mm512_mask_i64scatter_epi64(placed, lanes_below(count, 0), run.below_low, run.low, 8);
    _mm512_mask_i64scatter_epi64(placed, lanes_below(count, 8), run.below_high, run.high, 8);
}

} // namespace distance_matrix::detail::candidate_rank

#endif
