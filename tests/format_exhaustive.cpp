// Every non-negative single from 0 to 2^64 (the largest distance), plus
// infinity and the default not-a-number: the one-line routine of the block
// path against format_distance_text, and the batched lines of every vector
// level the processor has against the one-line routine. Prints its running
// time; exits non-zero on a mismatch.
#include "line_text.hpp"
#include "number_text.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace distance_matrix::detail;

namespace {

constexpr std::uint32_t last_pattern = 0x5F800000u; // 2^64
constexpr std::uint32_t chunk = 1u << 16;

std::atomic<std::uint64_t> mismatches{0};
std::atomic<std::uint32_t> next_chunk{0};

// Appends the line of d from format_distance_line to lines; false when it is
// not format_distance_text's text and CR LF.
bool append_checked_line(float d, std::string& lines)
{
    char expected[distance_text_max_length + 2];
    std::size_t expected_length = format_distance_text(d, expected);
    expected[expected_length++] = '\r';
    expected[expected_length++] = '\n';
    char line[distance_line_max_length];
    const std::size_t length = format_distance_line(d, line);
    lines.append(line, length);
    return length == expected_length && std::memcmp(line, expected, length) == 0;
}

void report(const char* what, std::uint64_t bits)
{
    if (mismatches.fetch_add(1) < 20) {
        std::printf("mismatch: %s, bits 0x%08x\n", what, static_cast<unsigned>(bits));
    }
}

void check_chunks(const std::vector<simd_level>& levels)
{
    std::vector<float> values;
    std::string one_by_one;
    std::vector<char> batched(std::size_t{chunk} * distance_line_max_length + 16);
    for (;;) {
        const std::uint64_t first = std::uint64_t{next_chunk.fetch_add(1)} * chunk;
        if (first > last_pattern) {
            return;
        }
        const std::uint64_t end =
            first + chunk <= last_pattern + 1ull ? first + chunk : last_pattern + 1ull;
        values.clear();
        one_by_one.clear();
        for (std::uint64_t bits = first; bits < end; ++bits) {
            values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
            if (!append_checked_line(values.back(), one_by_one)) {
                report("one-line routine", bits);
            }
        }
        for (const simd_level level : levels) {
            const std::size_t length =
                format_distance_lines(values.data(), values.size(), batched.data(), level);
            if (std::string_view(batched.data(), length) != one_by_one) {
                report(simd_level_name(level), first);
            }
        }
    }
}

} // namespace

int main()
{
    const auto start = std::chrono::steady_clock::now();
    for (const std::uint32_t special : {0x7F800000u, 0xFFC00000u}) {
        std::string line;
        if (!append_checked_line(std::bit_cast<float>(special), line)) {
            report("one-line routine", special);
        }
    }
    std::vector<simd_level> levels;
    for (const simd_level level : every_simd_level) {
        if (simd_level_supported(level)) {
            levels.push_back(level);
        }
    }
    const unsigned thread_count =
        std::thread::hardware_concurrency() > 1 ? std::thread::hardware_concurrency() : 1;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count; ++t) {
        threads.emplace_back(check_chunks, std::cref(levels));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%u values, %zu levels, %u threads, %.1f s, %llu mismatches\n", last_pattern + 3u,
                levels.size(), thread_count, seconds,
                static_cast<unsigned long long>(mismatches.load()));
    return mismatches.load() == 0 ? 0 : 1;
}
