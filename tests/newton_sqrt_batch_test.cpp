// The batched square root must give newton_sqrt()'s bits on every vector path
// the processor has, and so must its single-argument entry; a sample here,
// every single argument in the exhaustive run.
#include "pairs/pair_distance.hpp"
#include "simd/simd_kernels.hpp"
#include "square_root/newton_sqrt.hpp"
#include "square_root/newton_sqrt_batch.hpp"
#include "square_root/root_candidate_kernel.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace distance_matrix::detail;

namespace {

using pmtest::bits_of;

void expect_batch_matches_plain(const std::vector<float>& sums)
{
    std::vector<std::uint32_t> expected(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k) {
        expected[k] = std::isnan(sums[k]) ? bits_of(sums[k]) : bits_of(newton_sqrt(sums[k]));
    }
    std::size_t first_not_a_number = 0;
    while (first_not_a_number < sums.size() && !std::isnan(sums[first_not_a_number])) {
        ++first_not_a_number;
    }
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        std::vector<float> roots(sums.size());
        EXPECT_EQ(newton_sqrt_batch(sums.data(), roots.data(), sums.size(), level),
                  first_not_a_number)
            << "level " << simd_level_name(level);
        std::size_t mismatches = 0;
        for (std::size_t k = 0; k < sums.size(); ++k) {
            if (bits_of(roots[k]) != expected[k] && ++mismatches <= 10) {
                ADD_FAILURE() << "level " << simd_level_name(level) << " argument bits 0x"
                              << std::hex << bits_of(sums[k]);
            }
        }
        EXPECT_EQ(mismatches, 0u) << "level " << simd_level_name(level);
    }
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < sums.size(); ++k) {
        if (bits_of(newton_sqrt_one(sums[k])) != expected[k] && ++mismatches <= 10) {
            ADD_FAILURE() << "one at a time, argument bits 0x" << std::hex << bits_of(sums[k]);
        }
    }
    EXPECT_EQ(mismatches, 0u) << "one at a time";
}

// Arguments at the ends of the shortcuts' ranges, roots at a power of two
// (where the gap below a single is half the gap above), and where the
// iteration meets zero, infinity, subnormals or a not-a-number.
TEST(NewtonSqrtBatch, SpecialArguments)
{
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> sums = {0.0f,
                               -0.0f,
                               0x1p-149f,
                               0x1p-148f,
                               std::bit_cast<float>(0x007FFFFFu),
                               0x1p-126f,
                               std::nextafter(0x1p-126f, 1.0f),
                               std::nextafter(0x1p-100f, 0.0f),
                               0x1p-100f,
                               std::nextafter(0x1p-100f, 1.0f),
                               std::nextafter(1.0f, 0.0f),
                               std::nextafter(1.0f, 2.0f),
                               std::nextafter(4.0f, 0.0f),
                               std::nextafter(0x1p64f, 0.0f),
                               0x1p126f,
                               std::nextafter(0x1p126f, infinity),
                               std::numeric_limits<float>::max(),
                               infinity,
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN(),
                               1.0f,
                               4.0f,
                               27365.0f,
                               445216.25f,
                               6784369664.0f};
    expect_batch_matches_plain(sums);
}

// Sums of squared differences of points in [0, 10000), the typical load, and
// the 85 integers below two million that end one unit high among all others.
TEST(NewtonSqrtBatch, RealisticSumsAndSmallIntegers)
{
    std::mt19937_64 generator(20261215);
    std::uniform_real_distribution<float> coordinate(0.0f, 10000.0f);
    std::vector<float> sums;
    for (int k = 0; k < 200000; ++k) {
        const double dx = static_cast<double>(coordinate(generator)) - coordinate(generator);
        const double dy = static_cast<double>(coordinate(generator)) - coordinate(generator);
        sums.push_back(static_cast<float>(dx * dx + dy * dy));
    }
    for (int k = 1; k <= 2'000'000; k += 7) {
        sums.push_back(static_cast<float>(k));
    }
    expect_batch_matches_plain(sums);
}

// Random bit patterns over every exponent of the non-negative singles.
TEST(NewtonSqrtBatch, RandomNonNegativeSingles)
{
    std::mt19937 generator(1215);
    std::vector<float> sums;
    sums.reserve(300000);
    for (int k = 0; k < 300000; ++k) {
        sums.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(generator() & 0x7FFFFFFFu)));
    }
    expect_batch_matches_plain(sums);
}

// A few million arguments, the sample that every platform's normal suite
// runs (an emulated one included; sqrt_exhaustive takes every single): the
// whole non-negative range at a prime stride, so that every exponent meets
// many significand patterns, and squared distances of points with real
// coordinates in [0, 10000) and with integer ones in [0, 100000).
TEST(NewtonSqrtBatch, WholeRangeAtAStrideAndMillionsOfRealisticSums)
{
    constexpr std::uint64_t stride = 1021; // about 2.1 million of the 2^31 patterns
    std::vector<float> sums;
    for (std::uint64_t bits = 0; bits <= 0x7FFFFFFFu; bits += stride) {
        sums.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
    std::mt19937_64 generator(4099);
    std::uniform_real_distribution<float> real_coordinate(0.0f, 10000.0f);
    std::uniform_int_distribution<int> integer_coordinate(0, 99999);
    for (int k = 0; k < 1'000'000; ++k) {
        sums.push_back(squared_distance(real_coordinate(generator), real_coordinate(generator),
                                        real_coordinate(generator), real_coordinate(generator)));
        sums.push_back(squared_distance(static_cast<float>(integer_coordinate(generator)),
                                        static_cast<float>(integer_coordinate(generator)),
                                        static_cast<float>(integer_coordinate(generator)),
                                        static_cast<float>(integer_coordinate(generator))));
    }
    expect_batch_matches_plain(sums);
}

// The full iteration side by side: groups of every size up to a whole one,
// whose lanes stop after very different numbers of passes (arguments from
// the smallest normal single to the largest), each lane against the
// iteration alone.
TEST(NewtonSqrtBatch, LockstepGroupsOfEverySizeMatchTheIteration)
{
    std::mt19937 generator(1216);
    std::uniform_int_distribution<std::uint32_t> normal_bits(0x00800000u, 0x7F7FFFFFu);
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        for (std::size_t count = 1; count <= lockstep_root_lanes; ++count) {
            for (std::size_t group = 0; group < 2000; ++group) {
                float sums[lockstep_root_lanes];
                for (std::size_t l = 0; l < count; ++l) {
                    sums[l] = std::bit_cast<float>(normal_bits(generator));
                }
                // The range's ends in some lane of a third of the groups each.
                if (group % 3 != 2) {
                    sums[group % count] =
                        group % 3 == 0 ? 0x1p-126f : std::numeric_limits<float>::max();
                }
                float roots[lockstep_root_lanes];
                simd_kernels_for(level).full_roots(sums, roots, count);
                for (std::size_t l = 0; l < count; ++l) {
                    ASSERT_EQ(bits_of(roots[l]), bits_of(newton_sqrt(sums[l])))
                        << "level " << simd_level_name(level) << " lanes " << count
                        << " argument bits 0x" << std::hex << bits_of(sums[l]);
                }
            }
        }
    }
}

// Both shortcuts' proofs rest on a step that turns any first estimate of
// 1 / sqrt(x) within 6.6e-4 into a refined one. Checked for every
// significand (x -> 4 x scales every value of the steps exactly) with the
// minimax estimate and with estimates at both ends of the allowed error,
// where the steps' errors peak; the processors' own estimates lie within
// those ends.
constexpr double allowed_estimate_error = 6.6e-4;

// The single nearest (1 + error) / sqrt(x), moved one place towards
// 1 / sqrt(x) where rounding took it past the allowed error.
float estimate_at_the_end(float x, double error)
{
    const double root = std::sqrt(static_cast<double>(x));
    const auto nearest = static_cast<float>((1.0 + error) / root);
    const bool outside = std::fabs(nearest * root - 1.0) > allowed_estimate_error;
    return outside ? std::nextafter(nearest, error > 0 ? 0.0f : 2.0f) : nearest;
}

// error_of_step(x, estimate) over every significand stays below bound, from
// the minimax estimate and from both ends.
template <typename StepError, typename Minimax>
void expect_step_within(StepError error_of_step, Minimax minimax, double bound)
{
    const auto largest_error = [&](auto estimate_of) {
        double largest = 0.0;
        for (std::uint32_t bits = 0x3F800000u; bits < 0x40800000u; ++bits) {
            const float x = std::bit_cast<float>(bits);
            largest = std::max(largest, error_of_step(x, estimate_of(x)));
        }
        return largest;
    };
    EXPECT_LT(largest_error(minimax), bound) << "minimax estimate";
    for (const double error : {-allowed_estimate_error, allowed_estimate_error}) {
        EXPECT_LT(largest_error([error](float x) { return estimate_at_the_end(x, error); }), bound)
            << "estimate error " << error;
    }
}

// The relative errors of a value taken for sqrt(x) and for 1 / sqrt(x).
double root_error(double value, float x)
{
    return std::fabs(value / std::sqrt(static_cast<double>(x)) - 1.0);
}

double reciprocal_root_error(double value, float x)
{
    return std::fabs(value * std::sqrt(static_cast<double>(x)) - 1.0);
}

// Without fused operations: Newton's step gives 1 / sqrt(x) within 2^-20.
TEST(NewtonSqrtBatch, UnfusedRefiningStepMeetsItsBoundForEveryEstimateAllowed)
{
    expect_step_within(
        [](float x, float estimate) {
            return reciprocal_root_error(kernel_body::reciprocal_root_single(x, estimate), x);
        },
        kernel_body::reciprocal_root_first, 0x1p-20);
}

// Whether the C library's fma rounds once, as the processor's instruction
// does, on a thousand random triples in [0.5, 2): there the product of two
// singles is exact in double precision and so is its sum with a third, so
// rounding that sum to single is the fused result. Some runtimes miss it
// by a place in many cases; the kernels never call it there, since the
// levels with fused operations use the instruction.
bool library_fma_rounds_once()
{
    std::mt19937 generator(1216);
    std::uniform_real_distribution<float> operand(0.5f, 2.0f);
    for (int k = 0; k < 1000; ++k) {
        const float a = operand(generator);
        const float b = operand(generator);
        const float c = -operand(generator);
        const double exact = static_cast<double>(a) * static_cast<double>(b) + c;
        if (bits_of(std::fma(a, b, c)) != bits_of(static_cast<float>(exact))) {
            return false;
        }
    }
    return true;
}

// With fused operations: sqrt(x) and 1 / (2 sqrt(x)) within 7.44e-7 each.
TEST(NewtonSqrtBatch, FusedRefiningStepMeetsItsBoundForEveryEstimateAllowed)
{
    if (!library_fma_rounds_once()) {
        GTEST_SKIP() << "the C library's fma does not round once here";
    }
    expect_step_within(
        [](float x, float estimate) {
            const kernel_body::refined_root refined = kernel_body::refine_root(x, estimate);
            return std::max(root_error(refined.root, x),
                            reciprocal_root_error(2.0 * refined.half_reciprocal, x));
        },
        kernel_body::reciprocal_root_fused, 7.44e-7);
}

// Roots held over to be taken side by side reach their places when a group
// fills and when the holder finishes, for a lone root as for several groups.
TEST(NewtonSqrtBatch, HeldRootsReachTheirPlaces)
{
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, 2 * lockstep_root_lanes + 5}) {
        std::vector<float> sums(count);
        std::vector<float> roots(count, 0.0f);
        unproven_roots later(best_simd_level());
        for (std::size_t k = 0; k < count; ++k) {
            sums[k] = 27365.0f + 1000.0f * static_cast<float>(k);
            later.add(sums[k], &roots[k]);
        }
        later.finish();
        for (std::size_t k = 0; k < count; ++k) {
            EXPECT_EQ(bits_of(roots[k]), bits_of(newton_sqrt(sums[k]))) << count << " held";
        }
    }
}

} // namespace
