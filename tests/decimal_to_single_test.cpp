#include "points/decimal_to_single.hpp"
#include "support/decimal_to_single_reference.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace distance_matrix::detail;

namespace {

// A decimal integer as a digit string, with the few operations needed to
// write binary values out exactly.
std::string times(const std::string& decimal, std::uint32_t factor)
{
    std::string result(decimal.size(), '0');
    std::uint64_t carry = 0;
    for (std::size_t i = decimal.size(); i-- > 0;) {
        const std::uint64_t product = std::uint64_t(decimal[i] - '0') * factor + carry;
        result[i] = static_cast<char>('0' + product % 10U);
        carry = product / 10U;
    }
    while (carry != 0) {
        result.insert(result.begin(), static_cast<char>('0' + carry % 10U));
        carry /= 10U;
    }
    return result;
}

std::string minus_one(std::string decimal)
{
    std::size_t i = decimal.size();
    while (decimal[--i] == '0') {
        decimal[i] = '9';
    }
    --decimal[i];
    return decimal;
}

// m * 2^k written exactly as digits * 10^exponent10.
struct decimal {
    std::string digits;
    std::int32_t exponent10;
};

decimal exact_decimal(std::uint64_t m, std::int32_t k)
{
    decimal result{std::to_string(m), 0};
    if (k >= 0) {
        for (std::int32_t i = 0; i < k; ++i) {
            result.digits = times(result.digits, 2);
        }
    } else {
        for (std::int32_t i = 0; i < -k; ++i) {
            result.digits = times(result.digits, 5);
        }
        result.exponent10 = k;
    }
    return result;
}

using pmtest::bits_of;
using pmtest::decimal_to_single_reference;

// The midpoint above the single with pattern b (b up to the largest finite
// single, whose "midpoint" is the overflow tie point 2^128 - 2^103), written
// out exactly, then a hair above and a hair below it: the tie goes to the
// smaller magnitude, the others to their side. Both conversions must agree.
void check_midpoint(std::uint32_t pattern, bool negative, bool with_reference)
{
    const auto lo = std::bit_cast<float>(pattern);
    const auto hi = std::bit_cast<float>(pattern + 1);
    const std::uint32_t field = pattern >> 23U;
    const std::uint64_t significand = (pattern & 0x7FFFFFU) | (field != 0 ? 0x800000U : 0U);
    const std::int32_t exponent = (field != 0 ? static_cast<std::int32_t>(field) : 1) - 150;
    const decimal tie = exact_decimal(2 * significand + 1, exponent - 1);
    const decimal above{tie.digits + "0000000001", tie.exponent10 - 10};
    const decimal below{minus_one(tie.digits) + "9999999999", tie.exponent10 - 10};

    const float sign = negative ? -1.0F : 1.0F;
    const struct {
        const decimal& text;
        float expected;
    } rows[] = {{tie, sign * lo}, {above, sign * hi}, {below, sign * lo}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.digits + "e" + std::to_string(row.text.exponent10));
        EXPECT_EQ(bits_of(decimal_to_single(negative, row.text.digits, row.text.exponent10)),
                  bits_of(row.expected));
        if (with_reference) {
            EXPECT_EQ(bits_of(decimal_to_single_reference(negative, row.text.digits,
                                                          row.text.exponent10)),
                      bits_of(row.expected));
        }
    }
}

// Every rounding boundary of the singles is a double, so the fast path must
// notice it and decide exactly. The corners, then a seeded sample over the
// whole range, subnormals and the overflow tie point included.
TEST(DecimalToSingle, MidpointsAndTheirNeighbours)
{
    const std::uint32_t largest_finite = 0x7F7FFFFFU;
    for (std::uint32_t pattern : {0U, 1U, 2U, 0x7FFFFFU, 0x800000U, 0x3F800000U, 0x4B7FFFFFU,
                                  0x4B800001U, largest_finite - 1, largest_finite}) {
        check_midpoint(pattern, false, true);
        check_midpoint(pattern, true, true);
    }
    std::mt19937 random(7U);
    std::uniform_int_distribution<std::uint32_t> pattern(0, largest_finite);
    for (int i = 0; i < 20000; ++i) {
        check_midpoint(pattern(random), (i & 1) != 0, i % 5 == 0);
    }
}

// Arbitrary decimals, short and long, across and beyond the range: the fast
// conversion agrees with the exhaustive search.
TEST(DecimalToSingle, AgreesWithReferenceOnRandomDecimals)
{
    std::mt19937 random(11U);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<std::size_t> short_length(1, 25);
    std::uniform_int_distribution<std::size_t> long_length(26, 349);
    std::uniform_int_distribution<std::int32_t> exponent(-400, 60);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t length = (i % 4 == 0) ? long_length(random) : short_length(random);
        std::string digits;
        for (std::size_t d = 0; d < length; ++d) {
            digits += static_cast<char>('0' + digit(random));
        }
        std::int32_t e = exponent(random);
        // Keep most samples inside the range of singles, where it matters.
        e = std::clamp(e, -45 - static_cast<std::int32_t>(length),
                       39 - static_cast<std::int32_t>(length) + (i % 8 == 0 ? 3 : 0));
        SCOPED_TRACE(digits + "e" + std::to_string(e));
        const bool negative = (i & 1) != 0;
        EXPECT_EQ(bits_of(decimal_to_single(negative, digits, e)),
                  bits_of(decimal_to_single_reference(negative, digits, e)));
    }
}

// Decimals of at most 16 digits with a power of ten within 22 take one
// multiplication or division: random ones around and across those limits
// agree with the exhaustive search, and ties between singles written in few
// digits go to the smaller magnitude while the 16-digit decimals a hair
// above and below them go to their side.
TEST(DecimalToSingle, ShortDecimalsTakeOneOperation)
{
    std::mt19937 random(13U);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<std::size_t> length(1, 17);
    std::uniform_int_distribution<std::int32_t> exponent(-25, 25);
    for (int i = 0; i < 20000; ++i) {
        std::string digits;
        for (std::size_t d = length(random); d > 0; --d) {
            digits += static_cast<char>('0' + digit(random));
        }
        const std::int32_t e = exponent(random);
        SCOPED_TRACE(digits + "e" + std::to_string(e));
        EXPECT_EQ(bits_of(decimal_to_single(false, digits, e)),
                  bits_of(decimal_to_single_reference(false, digits, e)));
    }

    // Between 2^23 and 2^24 the ties are m + 0.5; between 2^24 and 2^25 the
    // odd integers. Written with eight decimals, a hair is 10^-8.
    std::uniform_int_distribution<std::uint32_t> integer_part(1U << 23U, (1U << 25U) - 2U);
    for (int i = 0; i < 2000; ++i) {
        std::uint32_t whole = integer_part(random);
        const bool half_integer_ties = whole < (1U << 24U);
        if (!half_integer_ties) {
            whole |= 1U;
        }
        const std::string decimals = half_integer_ties ? "5000000" : "0000000";
        const std::string tie = std::to_string(whole) + (half_integer_ties ? "5" : "0");
        const auto lo = static_cast<float>(half_integer_ties ? whole : whole - 1);
        const auto hi = static_cast<float>(whole + 1);
        const std::string above = std::to_string(whole) + decimals + "1";
        const std::string below = half_integer_ties ? std::to_string(whole) + "49999999"
                                                    : std::to_string(whole - 1) + "99999999";
        const struct {
            std::string digits;
            std::int32_t exponent10;
            float expected;
        } rows[] = {{tie, -1, lo}, {above, -8, hi}, {below, -8, lo}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.digits + "e" + std::to_string(row.exponent10));
            EXPECT_EQ(bits_of(decimal_to_single(false, row.digits, row.exponent10)),
                      bits_of(row.expected));
            EXPECT_EQ(bits_of(decimal_to_single(true, row.digits, row.exponent10)),
                      bits_of(-row.expected));
        }
    }
}

// The exact comparison itself on small cases that are easy to check by hand.
TEST(DecimalToSingle, ExactComparison)
{
    struct row {
        std::string digits;
        std::int32_t exponent10;
        std::uint64_t m;
        std::int32_t k;
        int expected;
    };
    const std::vector<row> rows = {
        {"5", 0, 5, 0, 0},        {"1", -1, 1, -3, -1}, // 0.1 < 0.125
        {"125", -3, 1, -3, 0},    {"1024", 0, 1, 10, 0},   {"1025", 0, 1, 10, 1},
        {"0001000", -3, 1, 0, 0}, {"", 0, 1, -200, -1},    {"1", 40, 1, 128, 1},
        {"15", -1, 3, -1, 0},     {"99999", -5, 1, 0, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.digits + "e" + std::to_string(r.exponent10));
        EXPECT_EQ(compare_decimal_with_binary(r.digits, r.exponent10, r.m, r.k), r.expected);
    }
}

} // namespace
