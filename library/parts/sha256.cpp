#include "parts/sha256.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if PMEDIAN_X86_64_DISPATCH
#include "simd/x86_intrinsics.hpp"
#include <cpuid.h>
#endif

namespace distance_matrix::detail {

namespace {

// The first 32 bits of the fractional parts of the square roots of the first
// eight primes (FIPS 180-4, 5.3.3).
constexpr sha256_state initial_state = {0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU,
                                        0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U};

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes (FIPS 180-4, 4.2.2), one per round. Aligned for the extensions'
// loads of four at a time.
alignas(16) constexpr std::array<std::uint32_t, 64> round_constants = {
    0x428a2f98U, 0x71374491U, 0xb5c0fbcfU, 0xe9b5dba5U, 0x3956c25bU, 0x59f111f1U, 0x923f82a4U,
    0xab1c5ed5U, 0xd807aa98U, 0x12835b01U, 0x243185beU, 0x550c7dc3U, 0x72be5d74U, 0x80deb1feU,
    0x9bdc06a7U, 0xc19bf174U, 0xe49b69c1U, 0xefbe4786U, 0x0fc19dc6U, 0x240ca1ccU, 0x2de92c6fU,
    0x4a7484aaU, 0x5cb0a9dcU, 0x76f988daU, 0x983e5152U, 0xa831c66dU, 0xb00327c8U, 0xbf597fc7U,
    0xc6e00bf3U, 0xd5a79147U, 0x06ca6351U, 0x14292967U, 0x27b70a85U, 0x2e1b2138U, 0x4d2c6dfcU,
    0x53380d13U, 0x650a7354U, 0x766a0abbU, 0x81c2c92eU, 0x92722c85U, 0xa2bfe8a1U, 0xa81a664bU,
    0xc24b8b70U, 0xc76c51a3U, 0xd192e819U, 0xd6990624U, 0xf40e3585U, 0x106aa070U, 0x19a4c116U,
    0x1e376c08U, 0x2748774cU, 0x34b0bcb5U, 0x391c0cb3U, 0x4ed8aa4aU, 0x5b9cca4fU, 0x682e6ff3U,
    0x748f82eeU, 0x78a5636fU, 0x84c87814U, 0x8cc70208U, 0x90befffaU, 0xa4506cebU, 0xbef9a3f7U,
    0xc67178f2U};

// The message is read as big-endian 32-bit words, whatever the processor's
// order.
std::uint32_t big_endian_word(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24U |
           static_cast<std::uint32_t>(bytes[1]) << 16U |
           static_cast<std::uint32_t>(bytes[2]) << 8U | static_cast<std::uint32_t>(bytes[3]);
}

void store_big_endian(std::uint64_t value, unsigned char* bytes, std::size_t size)
{
    for (std::size_t k = 0; k < size; ++k) {
        bytes[k] = static_cast<unsigned char>(value >> (8 * (size - 1 - k)));
    }
}

// The functions of FIPS 180-4, 4.1.2.
std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return (x & y) ^ (~x & z);
}

std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return (x & y) ^ (x & z) ^ (y & z);
}

std::uint32_t big_sigma0(std::uint32_t x)
{
    return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}

std::uint32_t big_sigma1(std::uint32_t x)
{
    return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}

std::uint32_t small_sigma0(std::uint32_t x)
{
    return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3U);
}

std::uint32_t small_sigma1(std::uint32_t x)
{
    return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10U);
}

// One block by FIPS 180-4, 6.2.2: the 64-word schedule, the 64 rounds over
// the working variables a .. h, and their sums into the state. The
// variables are moved by name, so that the compiler keeps them in
// registers.
void compress_block(sha256_state& state, const unsigned char* block)
{
    std::array<std::uint32_t, 64> schedule{};
    for (std::size_t t = 0; t < 16; ++t) {
        schedule[t] = big_endian_word(block + 4 * t);
    }
    for (std::size_t t = 16; t < 64; ++t) {
        schedule[t] = small_sigma1(schedule[t - 2]) + schedule[t - 7] +
                      small_sigma0(schedule[t - 15]) + schedule[t - 16];
    }
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    std::uint32_t e = state[4];
    std::uint32_t f = state[5];
    std::uint32_t g = state[6];
    std::uint32_t h = state[7];
    for (std::size_t t = 0; t < 64; ++t) {
        const std::uint32_t first =
            h + big_sigma1(e) + choose(e, f, g) + round_constants[t] + schedule[t];
        const std::uint32_t second = big_sigma0(a) + majority(a, b, c);
        h = g;
        g = f;
        f = e;
        e = d + first;
        d = c;
        c = b;
        b = a;
        a = first + second;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

void sha256_compress_portable(sha256_state& state, const unsigned char* blocks, std::size_t count)
{
    for (std::size_t b = 0; b < count; ++b) {
        compress_block(state, blocks + b * sha256_block_size);
    }
}

#if PMEDIAN_X86_64_DISPATCH

// Asked of the processor itself (CPUID), since not every compiler's
// __builtin_cpu_supports knows the SHA extensions: leaf 7 EBX bit 29 is SHA,
// leaf 1 ECX bit 19 SSE4.1 and bit 9 SSSE3 (the byte shuffle).
bool sha256_extensions_supported()
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sse41 = (ecx >> 19U & 1U) != 0;
    const bool ssse3 = (ecx >> 9U & 1U) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx >> 29U & 1U) != 0;
    return sha && sse41 && ssse3;
}

namespace {

// The instructions keep the working variables in two registers, A B E F and
// C D G H (the first letter in the highest lane), and take the message words
// four at a time.

// Four rounds: the two halves of words + constants, two rounds each; the
// register that held A B E F holds C D G H afterwards and the other way
// round, so the two calls alternate.
PMEDIAN_TARGET("sha,ssse3,sse4.1")
inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i words, std::size_t first_round)
{
    const __m128i sums = _mm_add_epi32(
        words, _mm_load_si128(reinterpret_cast<const __m128i*>(&round_constants[first_round])));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sums);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sums, 0x0E));
}

// The schedule's next four words, W[t] .. W[t + 3], from the sixteen before
// them in w0 (oldest) to w3: W[t - 16] + sigma0(W[t - 15]) by msg1, then
// W[t - 7] (three words of w2 and one of w3), then sigma1(W[t - 2]) by msg2,
// which uses the first two of the new words for the last two.
PMEDIAN_TARGET("sha,ssse3,sse4.1")
inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(partial, w3);
}

// Four message words from 16 bytes.
PMEDIAN_TARGET("sha,ssse3,sse4.1")
inline __m128i load_words(const unsigned char* bytes, __m128i word_order)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), word_order);
}

} // namespace

PMEDIAN_TARGET("sha,ssse3,sse4.1")
void sha256_compress_extensions(sha256_state& state, const unsigned char* blocks, std::size_t count)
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

#endif

sha256_compress_function best_sha256_compress()
{
#if PMEDIAN_X86_64_DISPATCH
    static const sha256_compress_function chosen =
        sha256_extensions_supported() ? sha256_compress_extensions : sha256_compress_portable;
    return chosen;
#else
    return sha256_compress_portable;
#endif
}

sha256_stream::sha256_stream(sha256_compress_function compress) noexcept
    : compress_(compress), state_(initial_state)
{
}

void sha256_stream::add(const void* bytes, std::size_t size) noexcept
{
    if (size == 0) {
        return;
    }
    const auto* next = static_cast<const unsigned char*>(bytes);
    total_size_ += size;
    if (pending_size_ != 0) {
        const std::size_t taken = std::min(size, sha256_block_size - pending_size_);
        std::memcpy(pending_.data() + pending_size_, next, taken);
        pending_size_ += taken;
        next += taken;
        size -= taken;
        if (pending_size_ < sha256_block_size) {
            return;
        }
        compress_(state_, pending_.data(), 1);
        pending_size_ = 0;
    }
    const std::size_t whole = size / sha256_block_size;
    if (whole != 0) {
        compress_(state_, next, whole);
    }
    next += whole * sha256_block_size;
    size -= whole * sha256_block_size;
    if (size != 0) {
        std::memcpy(pending_.data(), next, size);
    }
    pending_size_ = size;
}

sha256_digest sha256_stream::finish() noexcept
{
    // The padding of FIPS 180-4, 5.1.1: a 1 bit, zeros, and the length in
    // bits as a 64-bit big-endian number, to a whole number of blocks.
    constexpr std::size_t length_size = 8;
    const std::uint64_t bits = total_size_ * 8;
    std::array<unsigned char, 2 * sha256_block_size> tail{};
    std::memcpy(tail.data(), pending_.data(), pending_size_);
    tail[pending_size_] = 0x80;
    const std::size_t blocks = pending_size_ + 1 + length_size <= sha256_block_size ? 1 : 2;
    store_big_endian(bits, tail.data() + blocks * sha256_block_size - length_size, length_size);
    compress_(state_, tail.data(), blocks);

    sha256_digest digest{};
    for (std::size_t k = 0; k < state_.size(); ++k) {
        store_big_endian(state_[k], digest.data() + 4 * k, 4);
    }
    return digest;
}

} // namespace distance_matrix::detail
