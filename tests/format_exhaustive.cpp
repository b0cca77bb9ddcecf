// Every non-negative single from 0 to 2^64 (the largest distance), plus
// infinity and the default not-a-number: the block path's line texts against
// format_distance_text. Prints its running time; exits non-zero on a mismatch.
#include "distance_lines.hpp"
#include "number_text.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t last_pattern = 0x5F800000u; // 2^64
constexpr std::uint32_t chunk = 1u << 16;

std::atomic<std::uint64_t> mismatches{0};
std::atomic<std::uint32_t> next_chunk{0};

bool same_line(float d)
{
    char expected[distance_text_max_length + 2];
    std::size_t expected_length = format_distance_text(d, expected);
    expected[expected_length++] = '\r';
    expected[expected_length++] = '\n';
    char line[distance_line_max_length];
    const std::size_t length = format_distance_line(d, line);
    return length == expected_length && std::memcmp(line, expected, length) == 0;
}

void check_chunks()
{
    for (;;) {
        const std::uint64_t first = std::uint64_t{next_chunk.fetch_add(1)} * chunk;
        if (first > last_pattern) {
            return;
        }
        const std::uint64_t end =
            first + chunk <= last_pattern + 1ull ? first + chunk : last_pattern + 1ull;
        for (std::uint64_t bits = first; bits < end; ++bits) {
            const float d = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
            if (!same_line(d) && mismatches.fetch_add(1) < 20) {
                std::printf("mismatch: bits 0x%08x\n", static_cast<unsigned>(bits));
            }
        }
    }
}

} // namespace

int main()
{
    const auto start = std::chrono::steady_clock::now();
    for (const std::uint32_t special : {0x7F800000u, 0xFFC00000u}) {
        if (!same_line(std::bit_cast<float>(special))) {
            mismatches.fetch_add(1);
            std::printf("mismatch: bits 0x%08x\n", special);
        }
    }
    const unsigned thread_count =
        std::thread::hardware_concurrency() > 1 ? std::thread::hardware_concurrency() : 1;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count; ++t) {
        threads.emplace_back(check_chunks);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%u values, %u threads, %.1f s, %llu mismatches\n", last_pattern + 3u, thread_count,
                seconds, static_cast<unsigned long long>(mismatches.load()));
    return mismatches.load() == 0 ? 0 : 1;
}
