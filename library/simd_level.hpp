// The vector instruction sets the fast paths are compiled for, chosen at run
// time so that one binary runs on every processor of its architecture and
// gives the same bytes on each: every path performs the same IEEE operations
// in the same order, only more of them at once.
#pragma once

#include "compiler_extensions.hpp"

#include <array>

namespace distance_matrix::detail {

enum class simd_level {
    // What every processor of the architecture has: SSE2 on x86-64, Advanced
    // SIMD on aarch64; elsewhere whatever the compiler makes of the loops.
    baseline,
#if PMEDIAN_X86_64_DISPATCH
    avx2,
    avx512,      // AVX-512 F, VL, DQ and BW
    avx512_vbmi, // the same and VBMI
#endif
};

// Every level this build has kernels for, narrowest first; the processor
// running it may lack some of them.
inline constexpr std::array every_simd_level = {
    simd_level::baseline,
#if PMEDIAN_X86_64_DISPATCH
    simd_level::avx2,
    simd_level::avx512,
    simd_level::avx512_vbmi,
#endif
};

// The level's name as tests and benchmarks print it: "baseline", "avx2", ...
const char* simd_level_name(simd_level level);

// Whether the running processor can execute the kernels of level. The
// processor is examined once, at the first call of this or of
// best_simd_level().
bool simd_level_supported(simd_level level);

// The widest level the running processor supports.
simd_level best_simd_level();

} // namespace distance_matrix::detail
