// The processor's own estimates of 1 / sqrt(x), as the first step of the
// square-root shortcut (root_candidate_kernel.hpp) at every x86-64 level: one
// instruction replaces the guess and the minimax step, six or seven
// operations on the critical path. The makers bound the relative error by
// 1.5 * 2^-12 (SSE and AVX) and by 2^-14 (AVX-512), both inside the 6.6e-4
// that the shortcut asks for. The bits differ between processors; nothing
// here relies on them beyond that bound. Included by simd_kernels.cpp
// alone, and only where the x86-64 vector levels are compiled.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "simd/simd_targets.hpp"
#include "square_root/root_candidate_kernel.hpp"

#include "simd/x86_intrinsics.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail::reciprocal_root_estimates {

// estimates[k] for sums[k], k < count; for an argument outside the shortcut's
// range (zero, a subnormal, infinity, a NaN, a negative) the estimate is of
// no use, and the kernel does not prove its candidate.
inline void estimates_sse(const float* sums, float* estimates, std::size_t count)
{
    constexpr std::size_t lanes = 4;
    std::size_t k = 0;
    for (; count - k >= lanes; k += lanes) {
        _mm_storeu_ps(estimates + k, _mm_rsqrt_ps(_mm_loadu_ps(sums + k)));
    }
    for (; k < count; ++k) {
        estimates[k] = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(sums[k])));
    }
}

PMEDIAN_AVX2_TARGET inline void estimates_avx2(const float* sums, float* estimates,
                                               std::size_t count)
{
    // The last up to seven take the four-lane form of the same instruction.
    constexpr std::size_t lanes = 8;
    const std::size_t whole = count - count % lanes;
    for (std::size_t k = 0; k < whole; k += lanes) {
        _mm256_storeu_ps(estimates + k, _mm256_rsqrt_ps(_mm256_loadu_ps(sums + k)));
    }
    estimates_sse(sums + whole, estimates + whole, count - whole);
}

PMEDIAN_AVX512_TARGET inline void estimates_avx512(const float* sums, float* estimates,
                                                   std::size_t count)
{
    constexpr std::size_t lanes = 16;
    std::size_t k = 0;
    for (; count - k >= lanes; k += lanes) {
        _mm512_storeu_ps(estimates + k, _mm512_rsqrt14_ps(_mm512_loadu_ps(sums + k)));
    }
    if (k < count) {
        const auto rest = static_cast<__mmask16>((1u << (count - k)) - 1u);
        _mm512_mask_storeu_ps(estimates + k, rest,
                              _mm512_rsqrt14_ps(_mm512_maskz_loadu_ps(rest, sums + k)));
    }
}

// The arguments whose estimates are taken at once, into an array on the
// stack that stays in the first-level cache.
constexpr std::size_t arguments_per_run = 256;

// The square-root kernel (root_candidate_kernel.hpp) with the first estimates
// of estimates_of_run; fused as there.
template <bool fused, void (*estimates_of_run)(const float*, float*, std::size_t)>
PMEDIAN_ALWAYS_INLINE std::size_t root_candidates_by_estimates(const float* sums, float* roots,
                                                               std::size_t count)
{
    std::array<float, arguments_per_run> estimates;
    std::size_t unproven = 0;
    for (std::size_t start = 0; start < count; start += arguments_per_run) {
        const std::size_t length =
            count - start < arguments_per_run ? count - start : arguments_per_run;
        estimates_of_run(sums + start, estimates.data(), length);
        unproven += kernel_body::root_candidates_of_estimates<fused>(sums + start, estimates.data(),
                                                                     roots + start, length);
    }
    return unproven;
}

// The baseline has no fused multiply-add on x86-64.
PMEDIAN_ALWAYS_INLINE std::size_t root_candidates_sse(const float* sums, float* roots,
                                                      std::size_t count)
{
    return root_candidates_by_estimates<false, estimates_sse>(sums, roots, count);
}

PMEDIAN_AVX2_TARGET PMEDIAN_ALWAYS_INLINE std::size_t
root_candidates_avx2(const float* sums, float* roots, std::size_t count)
{
    return root_candidates_by_estimates<true, estimates_avx2>(sums, roots, count);
}

PMEDIAN_AVX512_TARGET PMEDIAN_ALWAYS_INLINE std::size_t
root_candidates_avx512(const float* sums, float* roots, std::size_t count)
{
    return root_candidates_by_estimates<true, estimates_avx512>(sums, roots, count);
}

} // namespace distance_matrix::detail::reciprocal_root_estimates

#endif
