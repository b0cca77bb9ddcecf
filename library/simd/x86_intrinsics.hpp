// The x86 vector intrinsics, for the hand-written kernels; included only
// where the x86-64 vector levels are compiled.
//
// GCC 12 warns about the deliberately uninitialised "undefined" vectors
// inside its own AVX-512 header once its functions are inlined into a
// kernel; the warning points into the header, so it is silenced there alone.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
