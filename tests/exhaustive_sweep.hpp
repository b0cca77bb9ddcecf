// The harness the exhaustive sweeps share: the bit patterns [0, end) handed
// out in chunks of 2^16 to one thread per core, every vector level the
// processor has, mismatches counted with the first 20 printed, and one summary
// line with the running time. Each sweep supplies the check of one chunk.
#pragma once

#include "simd/simd_level.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace pmtest {

using distance_matrix::detail::every_simd_level;
using distance_matrix::detail::simd_level;
using distance_matrix::detail::simd_level_supported;

class exhaustive_sweep {
  public:
    // The patterns first .. end - 1 of one chunk.
    struct chunk {
        std::uint64_t first;
        std::uint64_t end;
    };

    static constexpr std::uint64_t chunk_size = std::uint64_t{1} << 16;

    explicit exhaustive_sweep(std::uint64_t end) : end_(end)
    {
        for (const simd_level level : every_simd_level) {
            if (simd_level_supported(level)) {
                levels_.push_back(level);
            }
        }
    }

    // The vector levels this processor runs.
    const std::vector<simd_level>& levels() const { return levels_; }

    // The next chunk nobody has taken; none when the sweep is done.
    std::optional<chunk> next_chunk()
    {
        const std::uint64_t first = next_chunk_.fetch_add(1) * chunk_size;
        if (first >= end_) {
            return std::nullopt;
        }
        return chunk{first, first + chunk_size < end_ ? first + chunk_size : end_};
    }

    // Counts a mismatch; prints the first 20 with what failed and the bits.
    void report(const char* what, std::uint64_t bits)
    {
        if (mismatches_.fetch_add(1) < 20) {
            std::printf("mismatch: %s, bits 0x%08llx\n", what,
                        static_cast<unsigned long long>(bits));
        }
    }

    // Runs check on one thread per core (each takes chunks until none is
    // left), prints the summary and returns the exit status: 0 when nothing
    // mismatched, 1 otherwise.
    int run(const std::function<void(exhaustive_sweep&)>& check)
    {
        const auto start = std::chrono::steady_clock::now();
        const unsigned thread_count =
            std::thread::hardware_concurrency() > 1 ? std::thread::hardware_concurrency() : 1;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < thread_count; ++t) {
            threads.emplace_back(check, std::ref(*this));
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t mismatches = mismatches_.load();
        std::printf("%llu bit patterns, %zu levels, %u threads, %.1f s, %llu mismatches\n",
                    static_cast<unsigned long long>(end_), levels_.size(), thread_count, seconds,
                    static_cast<unsigned long long>(mismatches));
        return mismatches == 0 ? 0 : 1;
    }

  private:
    std::uint64_t end_;
    std::vector<simd_level> levels_;
    std::atomic<std::uint64_t> next_chunk_{0};
    std::atomic<std::uint64_t> mismatches_{0};
};

} // namespace pmtest
