// The compiler extensions the vector kernels and a few hot paths use, each
// behind a guard with a standard C++ fallback. GCC and clang get them; any other compiler (or a
// build with PMEDIAN_NO_COMPILER_EXTENSIONS defined, which the tests use to
// exercise the fallback) gets plain inline functions, no aliasing promise and
// only the baseline kernels. None of this changes a result: the kernels
// perform the same IEEE operations either way, only fewer of them at once.
#pragma once

#if (defined(__GNUC__) || defined(__clang__)) && !defined(PMEDIAN_NO_COMPILER_EXTENSIONS)

// A kernel body inlined into every per-level wrapper, so that its loop is
// compiled (and vectorised) with that wrapper's instruction set.
#define PMEDIAN_ALWAYS_INLINE inline __attribute__((always_inline))

// A rarely taken path kept out of line, so that its locals do not enlarge
// the frame of the hot function that calls it.
#define PMEDIAN_NOINLINE __attribute__((noinline))

// Arrays that do not overlap, so that the compiler need not check at run time
// before it vectorises a loop over several of them.
#define PMEDIAN_RESTRICT __restrict

// x86-64 only: a function compiled for the processor features named in the
// comma-separated list, and the run-time test of one such feature (a string
// literal). Both exist in GCC and clang on that architecture alone.
#if defined(__x86_64__)
#define PMEDIAN_X86_64_DISPATCH 1
#define PMEDIAN_TARGET(features) __attribute__((target(features)))
#define PMEDIAN_CPU_SUPPORTS(feature) (__builtin_cpu_supports(feature) != 0)
#endif

#else

#define PMEDIAN_ALWAYS_INLINE inline
#define PMEDIAN_NOINLINE
#define PMEDIAN_RESTRICT

#endif

#ifndef PMEDIAN_X86_64_DISPATCH
#define PMEDIAN_X86_64_DISPATCH 0
#endif

// A hint inside a loop that polls memory another thread will change: the
// processor eases off (x86-64 pause, aarch64 yield) so that a sibling
// hardware thread runs faster. Elsewhere, and without the extensions, it is
// nothing, and the loop polls at full speed.
namespace distance_matrix::detail {
inline void processor_pause_hint()
{
#if (defined(__GNUC__) || defined(__clang__)) && !defined(PMEDIAN_NO_COMPILER_EXTENSIONS)
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
#endif
}
} // namespace distance_matrix::detail

// A hint that the line holding address will soon be written: the processor
// may fetch it ahead. Without the extensions it is nothing; no result
// depends on it.
namespace distance_matrix::detail {
inline void prefetch_for_writing([[maybe_unused]] const void* address)
{
#if (defined(__GNUC__) || defined(__clang__)) && !defined(PMEDIAN_NO_COMPILER_EXTENSIONS)
    __builtin_prefetch(address, 1);
#endif
}
} // namespace distance_matrix::detail
