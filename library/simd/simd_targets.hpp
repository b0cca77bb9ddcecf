// The processor features of each x86-64 level above the baseline, each list
// written once. A list LEVEL_FEATURES(feature, and_then) applies feature to
// every feature name, joined by and_then: joined by "," it is the target
// attribute of the level's kernels, joined by && the run-time check that the
// processor has them all.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

// Every processor with AVX2 also has FMA; the square-root kernel uses both.
#define PMEDIAN_AVX2_FEATURES(feature, and_then) feature("avx2") and_then feature("fma")

#define PMEDIAN_AVX512_FEATURES(feature, and_then)                                                 \
    feature("avx512f") and_then feature("avx512vl") and_then feature("avx512dq")                   \
        and_then feature("avx512bw")

// AVX-512 with the byte permutes of VBMI, which place the bytes of many lines
// at once.
#define PMEDIAN_AVX512_VBMI_FEATURES(feature, and_then)                                            \
    PMEDIAN_AVX512_FEATURES(feature, and_then) and_then feature("avx512vbmi")

// Calls level(name, FEATURES) for every x86-64 level above the baseline, in
// the order of the simd_level enumerators.
#define PMEDIAN_FOR_EACH_X86_64_LEVEL(level)                                                       \
    level(avx2, PMEDIAN_AVX2_FEATURES) level(avx512, PMEDIAN_AVX512_FEATURES)                      \
        level(avx512_vbmi, PMEDIAN_AVX512_VBMI_FEATURES)

#define PMEDIAN_FEATURE_NAME(name) name

// The target attribute for a feature list: "avx512f" "," "avx512vl" ...
// concatenate to one literal.
#define PMEDIAN_TARGET_FEATURES(features) PMEDIAN_TARGET(features(PMEDIAN_FEATURE_NAME, ","))

// The target attribute of each level, for the kernels that level compiles.
#define PMEDIAN_AVX2_TARGET PMEDIAN_TARGET_FEATURES(PMEDIAN_AVX2_FEATURES)
#define PMEDIAN_AVX512_TARGET PMEDIAN_TARGET_FEATURES(PMEDIAN_AVX512_FEATURES)
#define PMEDIAN_VBMI_TARGET PMEDIAN_TARGET_FEATURES(PMEDIAN_AVX512_VBMI_FEATURES)

// The SHA extensions' rounds, with the byte shuffle of SSSE3 and the blend
// of SSE4.1 around them: a target of their own, since processors have them
// apart from the levels (some with AVX-512 lack them, some without AVX2 have
// them); the processor is asked for them by sha_extensions_supported().
#define PMEDIAN_SHA_TARGET PMEDIAN_TARGET("sha,ssse3,sse4.1")

// True when the running processor has every feature of the list.
#define PMEDIAN_CPU_HAS_FEATURES(features) (features(PMEDIAN_CPU_SUPPORTS, &&))

#endif
