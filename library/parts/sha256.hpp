// SHA-256 (FIPS 180-4) of a stream of bytes, for the digests of the parts of
// the matrix file, computed from each block of lines while it is still in the
// processor's cache.
//
// The compression of 64-byte blocks has two forms: the plain C++ rounds here,
// on every processor, and on x86-64 processors with the SHA extensions their
// rounds instructions (parts/sha256_extensions_kernel.hpp): 2.1 GB/s against
// 0.32 GB/s on the machine measured, where a part's lines are formatted and
// written at about 2 GB/s, so that the plain form alone would take six times
// as long as the rest of the part. Both give the same digest. Which one a
// stream uses is chosen with the vector level, by sha256_compress_for
// (simd/simd_kernels.hpp), and handed to the stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

inline constexpr std::size_t sha256_block_size = 64;
inline constexpr std::size_t sha256_digest_size = 32;

using sha256_state = std::array<std::uint32_t, 8>;
using sha256_digest = std::array<std::uint8_t, sha256_digest_size>;

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes (FIPS 180-4, 4.2.2), one per round. Aligned for the extensions'
// loads of four at a time (parts/sha256_extensions_kernel.hpp).
alignas(16) inline constexpr std::array<std::uint32_t, 64> sha256_round_constants = {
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

// Compresses the count blocks of 64 bytes at blocks into state.
using sha256_compress_function = void (*)(sha256_state& state, const unsigned char* blocks,
                                          std::size_t count);

// The definition's rounds, one 32-bit word at a time.
void sha256_compress_portable(sha256_state& state, const unsigned char* blocks, std::size_t count);

// The digest of the bytes added, in the order added, however they are split,
// each block compressed by compress.
class sha256_stream {
  public:
    explicit sha256_stream(sha256_compress_function compress) noexcept;

    void add(const void* bytes, std::size_t size) noexcept;

    // The digest of everything added; the stream is then spent (a new one
    // starts the next digest).
    sha256_digest finish() noexcept;

  private:
    sha256_compress_function compress_;
    sha256_state state_;
    std::array<unsigned char, sha256_block_size> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_size_ = 0;
};

} // namespace distance_matrix::detail
