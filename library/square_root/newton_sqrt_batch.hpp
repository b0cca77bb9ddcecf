// Many square roots at once, each bit for bit the result of newton_sqrt().
#pragma once

#include "simd/simd_kernels.hpp"
#include "simd/simd_level.hpp"

#include <array>
#include <cstddef>

namespace distance_matrix::detail {

// Arguments whose roots the shortcut did not prove, held until a group of
// them can take the full iteration side by side (the iteration is a long
// chain of dependent divisions; a group of them costs about as much as one).
// Each root is written to the place given with its argument, by add() when it
// completes a group, or by finish(): until then the place holds a NaN.
class unproven_roots {
  public:
    // The vector code of level must be supported by the processor.
    explicit unproven_roots(simd_level level) noexcept;

    // *root = newton_sqrt(sum), now or by finish(); sum is a normal positive
    // single, and *root stays valid until then.
    void add(float sum, float* root) noexcept;

    // Writes every root still held.
    void finish() noexcept;

  private:
    const simd_kernels* kernels_;
    std::array<float, lockstep_root_lanes> sums_{};
    std::array<float*, lockstep_root_lanes> places_{};
    std::size_t held_ = 0;
};

// roots[k] = newton_sqrt(sums[k]) for every k < count whose sum is not a
// not-a-number; a not-a-number sum is copied to roots[k] unchanged, so that the
// caller meets the failure in its own order. Negative sums are not allowed.
// The vector code of the given level must be supported by the processor.
// Returns the index of the first not-a-number sum, or count when there is
// none: the roots visit every such sum anyway, so the caller need not look.
std::size_t newton_sqrt_batch(const float* sums, float* roots, std::size_t count, simd_level level);

// The same, except that the roots the shortcut did not prove go to later
// (whose level must be level), and hold a NaN until later.finish(): callers
// whose roots stay in place over many batches let the full iterations of
// several batches run side by side.
std::size_t newton_sqrt_batch(const float* sums, float* roots, std::size_t count, simd_level level,
                              unproven_roots& later);

// newton_sqrt(sum) for a single argument by the same proof, without the
// batch's passes: for callers that take one root at a time. A not-a-number
// sum comes back unchanged; negative sums are not allowed.
float newton_sqrt_one(float sum);

} // namespace distance_matrix::detail
