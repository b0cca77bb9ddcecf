// The vector instruction sets the fast paths are compiled for, chosen at run
// time so that one binary runs on every x86-64 processor and gives the same
// bytes on each: every path performs the same IEEE operations in the same
// order, only more of them at once.
#pragma once

enum class simd_level {
    baseline, // SSE2, present on every x86-64 processor
    avx2,
    avx512, // AVX-512 F, VL, DQ and BW
};

// Whether the running processor can execute code built for level.
bool simd_level_supported(simd_level level);

// The widest level the running processor supports.
simd_level best_simd_level();
