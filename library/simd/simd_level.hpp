// The vector instruction sets the fast paths are compiled for, chosen at run
// time so that one binary runs on every processor of its architecture and
// gives the same bytes on each: every path performs the same IEEE operations
// in the same order, only more of them at once.
#pragma once

#include "base/compiler_extensions.hpp"

#include <array>
#include <string_view>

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

#if PMEDIAN_X86_64_DISPATCH
// Whether the running processor has the SHA extensions, and SSSE3 and
// SSE4.1, which load the message words and arrange the state around their
// rounds. Examined once, at the first call.
bool sha_extensions_supported();
#endif

// The names the environment variable DISTANCE_MATRIX_SIMD takes, narrowest
// first, the same on every architecture: a build without a level's kernels
// treats its name as above its widest level.
inline constexpr std::array<std::string_view, 4> simd_level_cap_names = {"baseline", "avx2",
                                                                         "avx512", "avx512_vbmi"};

// The widest level the processor supports (supported(level)) that is not
// above the level named by cap; the widest supported one when cap is null or
// empty. An unknown name caps nothing and sets recognised to false.
simd_level capped_simd_level(const char* cap, bool (*supported)(simd_level), bool& recognised);

// The level every call uses: the widest the running processor supports,
// capped by DISTANCE_MATRIX_SIMD. Decided once, at the first call; an unknown
// value is reported then, in one line on standard error, and ignored.
simd_level best_simd_level();

} // namespace distance_matrix::detail
