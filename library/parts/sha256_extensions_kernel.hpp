// The compression of SHA-256 blocks by the rounds instructions of the x86-64
// SHA extensions, with the byte shuffle of SSSE3 and the blend of SSE4.1:
// the same state as the definition's rounds (sha256_compress_portable) for
// every block.
//
// Included by simd_kernels.cpp alone, and only where the x86-64 vector
// levels are compiled; every function here uses the instructions of
// PMEDIAN_SHA_TARGET.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "parts/sha256.hpp"
#include "simd/simd_targets.hpp"

#include "simd/x86_intrinsics.hpp"

#include <cstddef>

namespace distance_matrix::detail::sha256_extensions_kernel {

// The instructions keep the working variables in two registers, A B E F and
// C D G H (the first letter in the highest lane), and take the message words
// four at a time.

// Four rounds: the two halves of words + constants, two rounds each; the
// register that held A B E F holds C D G H afterwards and the other way
// round, so the two calls alternate.
PMEDIAN_SHA_TARGET inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i words,
                                           std::size_t first_round)
{
    const __m128i sums = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                  &sha256_round_constants[first_round])));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sums);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sums, 0x0E));
}

// The schedule's next four words, W[t] .. W[t + 3], from the sixteen before
// them in w0 (oldest) to w3: W[t - 16] + sigma0(W[t - 15]) by msg1, then
// W[t - 7] (three words of w2 and one of w3), then sigma1(W[t - 2]) by msg2,
// which uses the first two of the new words for the last two.
PMEDIAN_SHA_TARGET inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

// Four message words from 16 bytes.
PMEDIAN_SHA_TARGET inline __m128i load_words(const unsigned char* bytes, __m128i word_order)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), word_order);
}

// Compresses the count blocks at blocks into state.
PMEDIAN_SHA_TARGET inline void compress(sha256_state& state, const unsigned char* blocks,
                                        std::size_t count)
{
    // Reverses the bytes of each 32-bit lane, for the big-endian words.
    const __m128i word_order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // state = a b c d | e f g h in memory, lane 0 first.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data()));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (std::size_t b = 0; b < count; ++b) {
        const unsigned char* block = blocks + b * sha256_block_size;
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w0 = load_words(block, word_order);
        __m128i w1 = load_words(block + 16, word_order);
        __m128i w2 = load_words(block + 32, word_order);
        __m128i w3 = load_words(block + 48, word_order);
        four_rounds(abef, cdgh, w0, 0);
        four_rounds(abef, cdgh, w1, 4);
        four_rounds(abef, cdgh, w2, 8);
        four_rounds(abef, cdgh, w3, 12);
        // Each pass makes the next sixteen words in the registers of the
        // oldest four, and runs their rounds.
        for (std::size_t round = 16; round < 64; round += 16) {
            w0 = next_words(w0, w1, w2, w3);
            four_rounds(abef, cdgh, w0, round);
            w1 = next_words(w1, w2, w3, w0);
            four_rounds(abef, cdgh, w1, round + 4);
            w2 = next_words(w2, w3, w0, w1);
            four_rounds(abef, cdgh, w2, round + 8);
            w3 = next_words(w3, w0, w1, w2);
            four_rounds(abef, cdgh, w3, round + 12);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    // Back to a b c d | e f g h.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace distance_matrix::detail::sha256_extensions_kernel

#endif
