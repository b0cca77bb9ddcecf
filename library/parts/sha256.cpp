#include "parts/sha256.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace distance_matrix::detail {

namespace {

// The first 32 bits of the fractional parts of the square roots of the first
// eight primes (FIPS 180-4, 5.3.3).
constexpr sha256_state initial_state = {0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU,
                                        0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U};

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
            h + big_sigma1(e) + choose(e, f, g) + sha256_round_constants[t] + schedule[t];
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
