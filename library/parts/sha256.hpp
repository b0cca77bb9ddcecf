// SHA-256 (FIPS 180-4) of a stream of bytes, for the digests of the parts of
// the matrix file, computed from each block of lines while it is still in the
// processor's cache.
//
// The compression of 64-byte blocks has two forms: plain C++ on every
// processor, and on x86-64 processors with the SHA extensions their rounds
// instructions: 2.1 GB/s against 0.32 GB/s on the machine measured, where a
// part's lines are formatted and written at about 2 GB/s, so that the plain
// form alone would take six times as long as the rest of the part. Both give
// the same digest; the first call that hashes chooses once.
#pragma once

#include "base/compiler_extensions.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

inline constexpr std::size_t sha256_block_size = 64;
inline constexpr std::size_t sha256_digest_size = 32;

using sha256_state = std::array<std::uint32_t, 8>;
using sha256_digest = std::array<std::uint8_t, sha256_digest_size>;

// Compresses the count blocks of 64 bytes at blocks into state.
using sha256_compress_function = void (*)(sha256_state& state, const unsigned char* blocks,
                                          std::size_t count);

// The definition's rounds, one 32-bit word at a time.
void sha256_compress_portable(sha256_state& state, const unsigned char* blocks, std::size_t count);

#if PMEDIAN_X86_64_DISPATCH
// Whether the running processor has the SHA extensions, and SSSE3 and
// SSE4.1, which load the words and arrange the state.
bool sha256_extensions_supported();

// The rounds by the SHA extensions' instructions; only where
// sha256_extensions_supported().
void sha256_compress_extensions(sha256_state& state, const unsigned char* blocks,
                                std::size_t count);
#endif

// The fastest compression the running processor has, chosen at the first
// call.
sha256_compress_function best_sha256_compress();

// The digest of the bytes added, in the order added, however they are split.
class sha256_stream {
  public:
    explicit sha256_stream(sha256_compress_function compress = best_sha256_compress()) noexcept;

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
