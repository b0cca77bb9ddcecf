#include "decimal_to_single_reference.hpp"

#include "points/decimal_to_single.hpp"

#include <bit>
#include <limits>

namespace pmtest {

namespace {

// A finite non-negative single as m * 2^k exactly, from its bits: for a
// biased exponent E > 0 the fraction with the hidden bit, times 2^(E - 150);
// for zero and the subnormals the fraction times 2^-149.
struct binary_value {
    std::uint64_t m;
    std::int32_t k;
};

binary_value exact_value_of(std::uint32_t pattern)
{
    const std::uint32_t biased_exponent = pattern >> 23U;
    const std::uint32_t fraction = pattern & 0x007FFFFFU;
    if (biased_exponent == 0) {
        return {fraction, -149};
    }
    return {fraction | 0x00800000U, static_cast<std::int32_t>(biased_exponent) - 150};
}

} // namespace

float decimal_to_single_reference(bool negative, std::string_view digits, std::int32_t exponent10)
{
    using distance_matrix::detail::compare_decimal_with_binary;
    const auto at_least = [&](std::uint32_t pattern) {
        const binary_value value = exact_value_of(pattern);
        return compare_decimal_with_binary(digits, exponent10, value.m, value.k) >= 0;
    };

    // Non-negative singles are ordered like their bit patterns. Invariant:
    // value(low) <= decimal < value(high), value(high) read as +inf while
    // high is infinity's pattern. Only patterns above 0 are ever compared.
    std::uint32_t low = 0;
    std::uint32_t high = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity());
    while (high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (at_least(middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }

    // The single above low lies 2^k above it, so the boundary between the
    // two is (2 m + 1) * 2^(k - 1): their midpoint, and above the largest
    // finite single 2^128 - 2^103, the overflow tie point. A decimal on the
    // boundary goes to the smaller magnitude.
    const binary_value lower = exact_value_of(low);
    const bool above_boundary =
        compare_decimal_with_binary(digits, exponent10, 2 * lower.m + 1, lower.k - 1) > 0;
    const auto magnitude = std::bit_cast<float>(above_boundary ? low + 1 : low);
    return negative ? -magnitude : magnitude;
}

} // namespace pmtest
