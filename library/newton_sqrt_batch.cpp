#include "newton_sqrt_batch.hpp"

#include "newton_sqrt.hpp"
#include "root_candidate_kernel.hpp"
#include "simd_kernels.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace distance_matrix::detail {

// The vector kernel proposes a root for every argument and proves most of
// them to be newton_sqrt()'s result (root_candidate_kernel.hpp says why that
// proof holds); the arguments it cannot prove take the full iteration here.

namespace {

// Arguments whose candidate roots are computed at once (not the blocks of
// lines that the writer hands the file).
constexpr std::size_t arguments_per_pass = 512;

// The root of an argument the proof does not cover: the full iteration, or a
// not-a-number sum unchanged.
float root_without_proof(float sum)
{
    return std::isnan(sum) ? sum : newton_sqrt(sum);
}

} // namespace

void newton_sqrt_batch(const float* sums, float* roots, std::size_t count, simd_level level)
{
    const simd_kernels& kernels = simd_kernels_for(level);
    // Padded so that the last group of eight flags can be read whole.
    std::uint8_t unproven[arguments_per_pass + 8] = {};
    for (std::size_t start = 0; start < count; start += arguments_per_pass) {
        const std::size_t length =
            count - start < arguments_per_pass ? count - start : arguments_per_pass;
        kernels.root_candidates(sums + start, roots + start, unproven, length);
        // About one flag in 1400 is set: look at eight at a time.
        for (std::size_t group = 0; group < length; group += 8) {
            std::uint64_t flags = 0;
            std::memcpy(&flags, unproven + group, sizeof flags);
            if (flags == 0) {
                continue;
            }
            const std::size_t end = group + 8 < length ? group + 8 : length;
            for (std::size_t k = group; k < end; ++k) {
                if (unproven[k] != 0) {
                    roots[start + k] = root_without_proof(sums[start + k]);
                }
            }
        }
    }
}

float newton_sqrt_one(float sum)
{
    float root = 0.0f;
    return kernel_body::proven_root(sum, root) ? root : root_without_proof(sum);
}

} // namespace distance_matrix::detail
