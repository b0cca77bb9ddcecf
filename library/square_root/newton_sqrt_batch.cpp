#include "square_root/newton_sqrt_batch.hpp"

#include "square_root/newton_sqrt.hpp"
#include "square_root/root_candidate_kernel.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace distance_matrix::detail {

// The vector kernel proposes a root for every argument and proves most of
// them to be newton_sqrt()'s result (root_candidate_kernel.hpp says why that
// proof holds); the arguments it cannot prove take the full iteration, in
// groups side by side where they can.

namespace {

// Arguments whose candidate roots are computed at once (not the blocks of
// lines that the writer hands the file). About one argument in 1090 is not
// proven, so most passes have none, and a pass that has one is short to
// search.
constexpr std::size_t arguments_per_pass = 256;

// The roots a scan checks at once for an unproven one, with one branch for
// all.
constexpr std::size_t roots_per_check = 16;

// Whether one of values[0, roots_per_check) is unproven, where each is a
// proven root (a non-negative finite single, bits at most 0x7F7FFFFF) or an
// unproven NaN (bits 0x7FFFFFFF). Two roots at a time as a 64-bit word:
// adding 2^23 to each half carries into its sign bit exactly when that half
// is unproven, and never out of the half. Eight additions and ORs, which
// the compiler may also do in vector registers.
bool any_unproven(const float* values)
{
    constexpr std::uint64_t carry_into_sign = 0x0080000000800000u;
    constexpr std::uint64_t signs = 0x8000000080000000u;
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < roots_per_check; k += 2) {
        std::uint64_t pair = 0;
        std::memcpy(&pair, values + k, sizeof pair);
        any |= pair + carry_into_sign;
    }
    return (any & signs) != 0;
}

// The index of the first NaN in values[from, end), which must hold one, and
// otherwise proven roots and unproven NaNs only.
std::size_t next_not_a_number(const float* values, std::size_t from, std::size_t end)
{
    while (end - from >= roots_per_check && !any_unproven(values + from)) {
        from += roots_per_check;
    }
    while (!std::isnan(values[from])) {
        ++from;
    }
    return from;
}

// Arguments the lockstep kernel takes: normal positive finite singles. Zero,
// the subnormals and infinity take the one-argument iteration, which handles
// them apart.
bool normal_positive(float sum)
{
    return kernel_body::within(sum, std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::max()) != 0;
}

// A group of fewer lanes than this takes the iteration one argument at a
// time: a single chain is about as fast as a whole group's lockstep.
constexpr std::size_t least_lockstep_group = 2;

// Settles the unproven roots of a pass, roots[start, end), which hold
// unproven NaNs: a not-a-number sum is copied (and the first one's index kept
// in first_not_a_number, when that is still count), a normal sum goes to
// later, any other takes the one-argument iteration now.
void settle_pass(const float* sums, float* roots, std::size_t start, std::size_t end,
                 std::size_t unproven, std::size_t count, std::size_t& first_not_a_number,
                 unproven_roots& later)
{
    // The scan stops at the last NaN of the pass; a root held for later
    // stays a NaN, so each scan goes on past the root it settled.
    for (std::size_t from = start; unproven != 0; --unproven) {
        const std::size_t k = next_not_a_number(roots, from, end);
        const float sum = sums[k];
        if (normal_positive(sum)) {
            later.add(sum, roots + k);
        } else if (std::isnan(sum)) {
            roots[k] = sum;
            first_not_a_number = first_not_a_number == count ? k : first_not_a_number;
        } else {
            roots[k] = newton_sqrt(sum);
        }
        from = k + 1;
    }
}

} // namespace

unproven_roots::unproven_roots(simd_level level) noexcept : kernels_(&simd_kernels_for(level)) {}

void unproven_roots::add(float sum, float* root) noexcept
{
    sums_[held_] = sum;
    places_[held_] = root;
    if (++held_ == lockstep_root_lanes) {
        finish();
    }
}

void unproven_roots::finish() noexcept
{
    if (held_ < least_lockstep_group) {
        for (std::size_t l = 0; l < held_; ++l) {
            *places_[l] = newton_sqrt(sums_[l]);
        }
    } else {
        std::array<float, lockstep_root_lanes> roots{};
        kernels_->full_roots(sums_.data(), roots.data(), held_);
        for (std::size_t l = 0; l < held_; ++l) {
            *places_[l] = roots[l];
        }
    }
    held_ = 0;
}

std::size_t newton_sqrt_batch(const float* sums, float* roots, std::size_t count, simd_level level,
                              unproven_roots& later)
{
    const simd_kernels& kernels = simd_kernels_for(level);
    std::size_t first_not_a_number = count;
    for (std::size_t start = 0; start < count; start += arguments_per_pass) {
        const std::size_t end =
            count - start < arguments_per_pass ? count : start + arguments_per_pass;
        // The kernel leaves a NaN where its candidate is not proven, and a
        // not-a-number sum is never proven.
        const std::size_t unproven =
            kernels.root_candidates(sums + start, roots + start, end - start);
        if (unproven != 0) {
            settle_pass(sums, roots, start, end, unproven, count, first_not_a_number, later);
        }
    }
    return first_not_a_number;
}

std::size_t newton_sqrt_batch(const float* sums, float* roots, std::size_t count, simd_level level)
{
    unproven_roots later(level);
    const std::size_t first_not_a_number = newton_sqrt_batch(sums, roots, count, level, later);
    later.finish();
    return first_not_a_number;
}

float newton_sqrt_one(float sum)
{
    float root = 0.0f;
    if (kernel_body::proven_root(sum, kernel_body::reciprocal_root_first(sum), root)) {
        return root;
    }
    return std::isnan(sum) ? sum : newton_sqrt(sum);
}

} // namespace distance_matrix::detail
