// The body of the square-root kernel: a candidate root for each argument and
// whether it is proven to be newton_sqrt()'s result. Included by the unit
// that compiles the kernels per vector level (simd_kernels.cpp), and by the
// batch's unit for its single-argument entry.
#pragma once

#include "base/compiler_extensions.hpp"
#include "base/single_precision.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// Why a shortcut gives newton_sqrt()'s bits
// -------------------------------------------
// Let s = sqrt(x) exactly, for a single x in [2^-126, 2^126]. The iteration
// stops after the pass whose change e = |y - r| / r is at most the tolerance
// (e is then at most 9.99999974737875e-6 as a single). The pass started from
// r, produced t = fl(fl(x / r) + r) / 2 and returned y = t rounded to single,
// |t - y| <= 2^-24 t. Hence |t - r| <= (1.0000001e-5 + 6e-8) r, and since
// t - r is (x / r - r) / 2 up to 2^-52 t, |x / r^2 - 1| <= 2.013e-5, that is
// |r / s - 1| <= rho = 1.007e-5. Newton's step from r, in exact arithmetic,
// lands at s + (r - s)^2 / (2r) (never below s), at most
// rho^2 / (2 (1 - rho)) < 5.08e-11 above s; the two double roundings move it
// by at most 1.5 * 2^-52 either way. So
//     s (1 - 2^-51) < t < s (1 + 5.1e-11),
// whichever pass is the last one. The result is t rounded to single.
//
// There are two shortcuts: the one here, for instruction sets without fused
// multiply-add, and the fused one further down, all in single precision,
// which rests on the same bounds for t. Neither uses a square-root
// instruction. Both start from a first estimate of 1 / sqrt(x) within
// 6.6e-4, computed here or taken from the processor's estimate instruction
// (reciprocal_root_estimates.hpp); only that bound enters the proofs.
//
// This one estimates s by a double q with |q / s - 1| <= eps = 2^-39
// (below: from an estimate of 1 / sqrt(x) in single precision and one
// Newton step in double) and takes c = q rounded to single. Let q lie in
// [2^k, 2^(k+1)) and count in units u = 2^(k-52) of q's last place; the
// low 29 bits of q's significand, f, give q's place between two singles,
// whose midpoint is at f = 2^28 (a single's unit is 2^29 units u). Since
// s < 2^(k+1) / (1 - eps), a relative distance r from s is at most
// r 2^53 / (1 - eps) units. So
//     t - q < (5.1e-11 + eps) 2^53 / (1 - eps) < 475752 units,
//     q - t < (2^-51 + eps) 2^53 / (1 - eps) < 16389 units.
// When f < 2^28 - 475752, t lies below the midpoint above q and far above
// the one below it (2^28 units away); when f > 2^28 + 16389, t lies above
// the midpoint below q and far below the next. Either way t and q round to
// the same single c: c is newton_sqrt(x). The band between is uneven because
// the last pass errs almost only upwards, and it holds about one place in
// 1090.
// Any argument whose f lies in the band, that lies outside the range, or is
// zero, infinite or not a number, takes the full iteration. The estimate's
// bound eps is argued at root_estimate() and confirmed by the exhaustive
// test, which compares every single argument's result with the iteration.

namespace kernel_body {

// A first guess of 1 / sqrt(x) from its bits: magic less half the bits of x
// halves and negates the exponent, and the shifted significand bits bend the
// guess towards the curve between powers of two.
inline float reciprocal_root_guess(float x, std::uint32_t magic)
{
    return std::bit_cast<float>(magic - (std::bit_cast<std::uint32_t>(x) >> 1));
}

// 1 where x lies in [low, high], 0 elsewhere and for a NaN: a lane's flag.
// Bitwise & rather than && keeps the caller's loop free of branches.
inline unsigned within(float x, float low, float high)
{
    return static_cast<unsigned>(x >= low) & static_cast<unsigned>(x <= high);
}

// The first guess and first step of both estimates of 1 / sqrt(x) below: a
// minimax choice of the constant and of the step's A and B
// (A = 0.703952253 * 2.38924456).
inline constexpr std::uint32_t minimax_magic = 0x5F1FFFF9u;
inline constexpr float minimax_step_a = 1.68191391f;
inline constexpr float minimax_step_b = 0.703952253f;

// A first estimate of 1 / sqrt(x) within 6.6e-4 without fused operations,
// for levels whose processor gives none of its own: the minimax first guess
// and step y (A - (B x y) y).
inline float reciprocal_root_first(float x)
{
    const auto y = reciprocal_root_guess(x, minimax_magic);
    return y * (minimax_step_a - (minimax_step_b * (x * y)) * y);
}

// An estimate of 1 / sqrt(x) in single precision, for x in [2^-126, 2^126],
// without fused operations, from a first estimate y0 within 6.6e-4
// (reciprocal_root_first, or the processor's own, within 1.5 * 2^-12 on
// x86-64). Newton's step y0 (1.5 - (x y0 / 2) y0) squares that error,
// 1.5 * 6.6e-4^2 < 6.54e-7, and adds its roundings: those of the two
// products inside the parentheses halved, as x y0 y0 / 2 is about 1/2, and
// those of the difference and of the last product whole, at most 3 * 2^-24
// in all. The error is thus below 8.33e-7 < 2^-20 (7.7e-7 = 2^-20.3 at worst
// over every significand from the minimax step, which is every argument:
// x -> 4 x halves each y exactly). Every product starts from x y, about
// sqrt(x), so none leaves the normal singles, not even near the ends of the
// range, where B x or x / 2 would. Single lanes are twice as many as double
// lanes.
inline float reciprocal_root_single(float x, float first_estimate)
{
    const float y = first_estimate;
    return y * (1.5f - (0.5f * (x * y)) * y);
}

// sqrt(x) to within 2^-39 (relative), from the single estimate y of
// 1 / sqrt(x) with relative error d, y = (1 + d) / sqrt(x), by one Newton
// step for 1 / sqrt(x) multiplied through by x: s0 = x y = sqrt(x) (1 + d)
// exactly (a product of two singles), g = s0 y = (1 + d)^2 up to a rounding
// of 2^-53, and s0 / 2 (3 - g) = sqrt(x) (1 + d) (1 - d - d^2 / 2)
// = sqrt(x) (1 - 3 d^2 / 2 - d^3 / 2) in exact arithmetic. The rounding of
// g moves 3 - g, about 2, by at most 2^-54 of it; the roundings of 3 - g and
// of the product add 2^-53 each (s0 / 2 is exact). With |d| < 2^-20 the
// error is below 1.5 * 2^-40 + 2^-60 + 2.5 * 2^-53 < 2^-39 (2^-40.04 at
// worst over every significand).
inline double root_estimate(double x, float reciprocal_root)
{
    const double y = reciprocal_root;
    const double first = x * y;
    return (0.5 * first) * (3.0 - first * y);
}

// Where q lies between two singles, in units of its last place: the low 29
// bits of its significand; and the band around the midpoint 2^28 in which
// the shortcut proves nothing (see above).
constexpr std::uint32_t place_bits = (std::uint32_t{1} << 29) - 1u;
constexpr std::uint32_t band_start = (std::uint32_t{1} << 28) - 475752u;
constexpr std::uint32_t band_width = 475752u + 16389u;

// Whether t is proven to round as the estimate q does: q's place lies
// outside the band. Computed modulo 2^32, so a place below the band wraps
// to a large value.
inline unsigned outside_band(double estimate)
{
    const auto place =
        static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(estimate)) & place_bits;
    return static_cast<unsigned>(place - band_start > band_width);
}

// The candidate root and whether the argument above proves it to be
// newton_sqrt(x), from a first estimate of 1 / sqrt(x) within 6.6e-4.
// Branch-free, so that the loop below vectorises.
PMEDIAN_ALWAYS_INLINE bool proven_root(float x, float first_estimate, float& root)
{
    const double estimate = root_estimate(x, reciprocal_root_single(x, first_estimate));
    root = to_single(estimate);
    return (within(x, 0x1p-126f, 0x1p126f) & outside_band(estimate)) != 0;
}

// The fused estimate
// -------------------
// Where the processor multiplies and adds with one rounding, the estimate
// needs no double at all. Let x lie in [2^-100, 2^126], so s lies in
// [2^-50, 2^63] and no value below is subnormal except a residual or a
// correction near zero, whose absolute error (at most 2^-150) is then far
// below the bounds used.
//  1. y0: 1 / sqrt(x) to within a relative error |e| <= E = 6.6e-4. It
//     comes from the minimax guess and step above, fused, whose A and B
//     minimise its largest error (6.6e-4 over every significand, which is
//     every argument: x -> 4 x halves each y0 exactly), or, where the
//     level has one, from the processor's own estimate, whose error its
//     maker bounds by 1.5 * 2^-12 (AVX) or 2^-14 (AVX-512). Any value
//     within E serves: the bounds below use E alone.
//  2. One step that refines sqrt(x) and 1 / (2 sqrt(x)) together: with
//     f = x y0 rounded, h = y0 / 2 (exact) and g = 1/2 - f h (one fused
//     rounding), s0 = f + f g and y / 2 = h + h g, each one fused rounding.
//     Let P = (1 + e)^2 (1 + r1) with r1 the rounding of f, |r1| <= 2^-24.
//     In exact arithmetic g = (1 - P) / 2, and f (1 + g) = s (1 + a'),
//     h (1 + g) = (1 + b') / (2 s) with
//         b' = -3 e^2 / 2 - e^3 / 2 - r1 (1 + e)^3 / 2,
//         a' = (e^2 / 2 + r1 (1 + e)^2 / 2 - (P - 1)^2 / 2) / (1 + e),
//     both below 6.835e-7 in size (largest at e = E or -E). g, below
//     6.7e-4 in size, is rounded by at most 2^-24 |g| < 4e-11, and s0 and
//     y / 2 by 2^-24 each; so s0 = s (1 + a) and y = (1 + b) / s with
//     |a|, |b| < 6.835e-7 + 4e-11 + 2^-24 < 7.44e-7 < 2^-20 (7.42e-7 at
//     worst over every significand, with E reached either way).
//  3. r: the residual R = x - s0^2, one fused rounding, so |r - R| is at
//     most 2^-24 |R| (or 2^-150).
//  4. d = (y / 2) r rounded. In exact arithmetic s0 + y R / 2 is
//     s (1 - a^2/2 - a b - b a^2/2), within 0.92 * 2^-40 of s (relative);
//     the two roundings of d add at most 0.1 * 2^-40 s, since |y R / 2| is
//     below 0.79 * 2^-20 s. So Q = s0 + d, as an exact sum, is within
//     eps = 2^-39 of s (relative).
//  5. c = s0 + d rounded, the single nearest Q: the candidate.
//  6. e = (s0 - c) + d rounded: s0 - c is exact (the two are within a
//     factor of two), so e is Q - c with one rounding, an error of at most
//     2^-24 |Q - c| <= 2^-24 u, where u is the gap between c and the single
//     above it.
// Then t - c = (t - s) + (s - Q) + (Q - c), and s < 2^24 (1 + 2^-37) u:
//     t - c < e + ((5.1e-11 + eps) 2^24 (1 + 2^-37) + 2^-24) u
//           < e + 8.87e-4 u,
//     t - c > e - ((2^-51 + eps) 2^24 (1 + 2^-37) + 2^-24) u
//           > e - 3.07e-5 u.
// With g the gap below c (u, or u / 2 when c is a power of two), t rounds to
// c when -g / 2 < t - c < u / 2; it suffices that
//     -0.49996 g < e < 0.4991 g,
// since 0.5 - 0.4991 > 8.87e-4 and 0.5 - 0.49996 > 3.07e-5 (and g <= u; the
// constants are those of the nearest singles, on the safe side by more
// than 1e-8). g is read off the bits of c minus one, the single below c:
// its exponent gives the gap below c. About one place in 1050 falls in the
// band.

// The bounds of the fused estimate's range: below 2^-100 a residual could
// lose bits to underflow.
inline constexpr float fused_range_min = 0x1p-100f;
inline constexpr float fused_range_max = 0x1p126f;

// Step 1's estimate where the processor has none of its own.
inline float reciprocal_root_fused(float x)
{
    const auto y = reciprocal_root_guess(x, minimax_magic);
    return y * std::fma(-((minimax_step_b * x) * y), y, minimax_step_a);
}

// Step 2: sqrt(x) and 1 / (2 sqrt(x)) refined together from an estimate of
// 1 / sqrt(x).
struct refined_root {
    float root;
    float half_reciprocal;
};

PMEDIAN_ALWAYS_INLINE refined_root refine_root(float x, float reciprocal_estimate)
{
    const float first = x * reciprocal_estimate;
    const float half = 0.5f * reciprocal_estimate;
    const float step = std::fma(-first, half, 0.5f);
    return {std::fma(first, step, first), std::fma(half, step, half)};
}

// The bits that, added to the exponent field of the single below c (E << 23),
// give 0.4991 g and -0.49996 g: g is 2^(E - 150), and a positive single k
// times a power of two 2^m has the bits of k plus m << 23. The sums stay
// normal, since E is at least 76 in the range above.
inline constexpr std::uint32_t gap_scale = std::uint32_t{single_exponent_offset}
                                           << single_fraction_bits;
inline constexpr std::uint32_t upper_offset = std::bit_cast<std::uint32_t>(0.4991f) - gap_scale;
inline constexpr std::uint32_t lower_offset =
    single_sign_mask + (std::bit_cast<std::uint32_t>(0.49996f) - gap_scale);

// The candidate root and whether it is proven, with fused operations (the
// caller's instruction set must have them: std::fma is otherwise a library
// call), from an estimate of 1 / sqrt(x) as step 1 asks. Branch-free, so
// that the loop below vectorises.
PMEDIAN_ALWAYS_INLINE bool proven_root_fused(float x, float reciprocal_estimate, float& root)
{
    const refined_root refined = refine_root(x, reciprocal_estimate);
    const float residual = std::fma(-refined.root, refined.root, x);
    const float correction = refined.half_reciprocal * residual;
    const float candidate = refined.root + correction;
    const float excess = (refined.root - candidate) + correction;
    const std::uint32_t gap_exponent =
        (std::bit_cast<std::uint32_t>(candidate) - 1u) & single_exponent_mask;
    const auto upper = std::bit_cast<float>(gap_exponent + upper_offset);
    const auto lower = std::bit_cast<float>(gap_exponent + lower_offset);
    root = candidate;
    return (within(x, fused_range_min, fused_range_max) & static_cast<unsigned>(excess < upper) &
            static_cast<unsigned>(excess > lower)) != 0;
}

// Stores root where proven and an unproven NaN (any NaN serves; the caller
// looks for NaNs alone) where not; returns 1 where not. The root is chosen
// rather than a flag stored beside it, so every lane stays a 32-bit value
// and the caller's loop vectorises at the width of the singles. The choice
// is made on the bits: a conditional would let the compiler move the
// rounding to single into a branch, where it may no longer be vectorised.
PMEDIAN_ALWAYS_INLINE std::uint32_t store_candidate(float root, bool proven, float& place)
{
    constexpr std::uint32_t unproven_bits = single_exponent_mask | single_fraction_mask;
    const std::uint32_t keep = 0u - static_cast<std::uint32_t>(proven); // all ones where proven
    place =
        std::bit_cast<float>((std::bit_cast<std::uint32_t>(root) & keep) | (unproven_bits & ~keep));
    return 1u - static_cast<std::uint32_t>(proven);
}

// The kernel: roots[k] the candidate of sums[k] where it is proven, a NaN
// where it is not; returns how many are not. first_estimate(k, x) gives the
// first estimate of 1 / sqrt(x) for x = sums[k], within 6.6e-4 wherever x
// lies in the shortcut's range. With fused true the candidates are the
// fused estimate's, which needs an instruction set with fused multiply-add.
template <bool fused, typename FirstEstimate>
PMEDIAN_ALWAYS_INLINE std::size_t
root_candidates_from(const float* PMEDIAN_RESTRICT sums, float* PMEDIAN_RESTRICT roots,
                     std::size_t count, FirstEstimate first_estimate)
{
    std::uint32_t unproven = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const float x = sums[k];
        const float estimate = first_estimate(k, x);
        float root = 0.0f;
        const bool proven =
            fused ? proven_root_fused(x, estimate, root) : proven_root(x, estimate, root);
        unproven += store_candidate(root, proven, roots[k]);
    }
    return unproven;
}

// The kernel with the first estimates computed here, from the bits of x.
template <bool fused>
PMEDIAN_ALWAYS_INLINE std::size_t root_candidates_of_run(const float* sums, float* roots,
                                                         std::size_t count)
{
    return root_candidates_from<fused>(sums, roots, count, [](std::size_t, float x) {
        return fused ? reciprocal_root_fused(x) : reciprocal_root_first(x);
    });
}

// The kernel with first estimates[k] given beside the sums.
template <bool fused>
PMEDIAN_ALWAYS_INLINE std::size_t root_candidates_of_estimates(const float* sums,
                                                               const float* estimates, float* roots,
                                                               std::size_t count)
{
    return root_candidates_from<fused>(sums, roots, count,
                                       [estimates](std::size_t k, float) { return estimates[k]; });
}

} // namespace kernel_body

} // namespace distance_matrix::detail
