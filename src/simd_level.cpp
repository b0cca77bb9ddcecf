/*
 * Asks the processor for its features at run time and picks the widest level it can run, trying
 * avx512 before avx2 and ending at baseline, which needs no query.
 */
#include "simd_level.hpp"

bool simd_level_supported(simd_level level)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    switch (level) {
    case simd_level::baseline:
        return true;
    case simd_level::avx2:
        return __builtin_cpu_supports("avx2") != 0;
    case simd_level::avx512:
        // One absent subset rules the level out, since code built for it may use all four.
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
               __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    }
    return false;
#else
    return level == simd_level::baseline;
#endif
}

simd_level best_simd_level()
{
    if (simd_level_supported(simd_level::avx512)) {
        return simd_level::avx512;
    }
    if (simd_level_supported(simd_level::avx2)) {
        return simd_level::avx2;
    }
    return simd_level::baseline;
}
