// Every non-negative single, infinity and the not-a-numbers through every
// vector path of the batched square root, against newton_sqrt(); and for
// every positive finite single but 2^-149, the bound the nearest-neighbour
// searches prune by, d(s)^2 within s (1 +- 2^-20) (morton_tree.cpp).
// Prints its running time; exits non-zero on a mismatch.
#include "exhaustive_sweep.hpp"
#include "square_root/newton_sqrt.hpp"
#include "square_root/newton_sqrt_batch.hpp"
#include "test_support.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace distance_matrix::detail;

namespace {

void check_chunks(pmtest::exhaustive_sweep& sweep)
{
    std::vector<float> sums(pmtest::exhaustive_sweep::chunk_size);
    std::vector<float> expected(sums.size());
    std::vector<float> roots(sums.size());
    while (const auto chunk = sweep.next_chunk()) {
        const std::size_t count = chunk->end - chunk->first;
        for (std::size_t k = 0; k < count; ++k) {
            sums[k] = std::bit_cast<float>(static_cast<std::uint32_t>(chunk->first + k));
            expected[k] = std::isnan(sums[k]) ? sums[k] : newton_sqrt(sums[k]);
            if (!pmtest::within_pruning_margin(sums[k], expected[k])) {
                sweep.report("root outside the pruning margin",
                             std::bit_cast<std::uint32_t>(sums[k]));
            }
        }
        for (const simd_level level : sweep.levels()) {
            newton_sqrt_batch(sums.data(), roots.data(), count, level);
            for (std::size_t k = 0; k < count; ++k) {
                if (std::bit_cast<std::uint32_t>(roots[k]) !=
                    std::bit_cast<std::uint32_t>(expected[k])) {
                    sweep.report(simd_level_name(level), std::bit_cast<std::uint32_t>(sums[k]));
                }
            }
        }
    }
}

} // namespace

int main()
{
    pmtest::exhaustive_sweep sweep(0x80000000u); // bit patterns 0 .. 0x7FFFFFFF
    return sweep.run(check_chunks);
}
