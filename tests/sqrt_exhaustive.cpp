// Every non-negative single, infinity and the not-a-numbers through every
// vector path of the batched square root, against newton_sqrt(). Prints its
// running time; exits non-zero on the first mismatch.
#include "newton_sqrt.hpp"
#include "newton_sqrt_batch.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

using namespace distance_matrix::detail;

namespace {

constexpr std::uint64_t pattern_count = 0x80000000u; // bit patterns 0 .. 0x7FFFFFFF
constexpr std::uint32_t chunk = 1u << 16;

std::atomic<std::uint64_t> mismatches{0};
std::atomic<std::uint32_t> next_chunk{0};

void check_chunks(const std::vector<simd_level>& levels)
{
    std::vector<float> sums(chunk);
    std::vector<float> expected(chunk);
    std::vector<float> roots(chunk);
    for (;;) {
        const std::uint64_t first = std::uint64_t{next_chunk.fetch_add(1)} * chunk;
        if (first >= pattern_count) {
            return;
        }
        for (std::uint32_t k = 0; k < chunk; ++k) {
            sums[k] = std::bit_cast<float>(static_cast<std::uint32_t>(first + k));
            expected[k] = std::isnan(sums[k]) ? sums[k] : newton_sqrt(sums[k]);
        }
        for (const simd_level level : levels) {
            newton_sqrt_batch(sums.data(), roots.data(), chunk, level);
            for (std::uint32_t k = 0; k < chunk; ++k) {
                if (std::bit_cast<std::uint32_t>(roots[k]) !=
                    std::bit_cast<std::uint32_t>(expected[k])) {
                    if (mismatches.fetch_add(1) < 20) {
                        std::printf("mismatch: level %s argument 0x%08x\n", simd_level_name(level),
                                    std::bit_cast<std::uint32_t>(sums[k]));
                    }
                }
            }
        }
    }
}

} // namespace

int main()
{
    std::vector<simd_level> levels;
    for (const simd_level level : every_simd_level) {
        if (simd_level_supported(level)) {
            levels.push_back(level);
        }
    }
    const auto start = std::chrono::steady_clock::now();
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
    std::printf("%llu arguments, %zu paths, %u threads, %.1f s, %llu mismatches\n",
                static_cast<unsigned long long>(pattern_count), levels.size(), thread_count,
                seconds, static_cast<unsigned long long>(mismatches.load()));
    return mismatches.load() == 0 ? 0 : 1;
}
