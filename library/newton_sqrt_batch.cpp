#include "newton_sqrt_batch.hpp"

#include "newton_sqrt.hpp"
#include "root_candidate_kernel.hpp"
#include "simd_kernels.hpp"

#include <cmath>

namespace distance_matrix::detail {

// The vector kernel proposes a root for every argument and proves most of
// them to be newton_sqrt()'s result (root_candidate_kernel.hpp says why that
// proof holds); the arguments it cannot prove take the full iteration here.

namespace {

// Arguments whose candidate roots are computed at once (not the blocks of
// lines that the writer hands the file). About one argument in 1100 is not
// proven, so most passes have none, and a pass that has one is short to
// search.
constexpr std::size_t arguments_per_pass = 128;

// The root of an argument the proof does not cover: the full iteration, or a
// not-a-number sum unchanged.
float root_without_proof(float sum)
{
    return std::isnan(sum) ? sum : newton_sqrt(sum);
}

} // namespace

std::size_t newton_sqrt_batch(const float* sums, float* roots, std::size_t count, simd_level level)
{
    const simd_kernels& kernels = simd_kernels_for(level);
    std::size_t first_not_a_number = count;
    for (std::size_t start = 0; start < count; start += arguments_per_pass) {
        const std::size_t length =
            count - start < arguments_per_pass ? count - start : arguments_per_pass;
        if (kernels.root_candidates(sums + start, roots + start, length) == 0) {
            continue;
        }
        // The kernel leaves a NaN where its candidate is not proven, and a
        // not-a-number sum is never proven.
        for (std::size_t k = start; k < start + length; ++k) {
            if (!std::isnan(roots[k])) {
                continue;
            }
            roots[k] = root_without_proof(sums[k]);
            if (std::isnan(sums[k]) && first_not_a_number == count) {
                first_not_a_number = k;
            }
        }
    }
    return first_not_a_number;
}

float newton_sqrt_one(float sum)
{
    float root = 0.0f;
    return kernel_body::proven_root(sum, root) ? root : root_without_proof(sum);
}

} // namespace distance_matrix::detail
