// The portable 128-bit integer: worked values that hold on every compiler,
// and, where the compiler has its own unsigned 128-bit type, every operation
// against that type on edge values and a seeded sample.
#include "text/uint128.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace distance_matrix::detail;

namespace {

constexpr std::uint64_t all_ones = 0xFFFFFFFFFFFFFFFFu;

constexpr portable_uint128 halves(std::uint64_t high, std::uint64_t low)
{
    return portable_uint128::from_halves(high, low);
}

// The table builders of the formatter run at compile time.
static_assert(halves(0, all_ones) + 1 == halves(1, 0));
static_assert(halves(1, 0) - 1 == halves(0, all_ones));
static_assert(halves(0, all_ones) * all_ones == halves(all_ones - 1, 1));
static_assert((portable_uint128(1) << 127) == halves(0x8000000000000000u, 0));
static_assert(halves(0, 1) < halves(1, 0) && halves(1, 0) > halves(0, all_ones));
static_assert(halves(1, 0) / 2 == halves(0, 0x8000000000000000u) && halves(1, 1) % 2 == 1);

::testing::AssertionResult same_value(portable_uint128 actual, portable_uint128 expected)
{
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << std::hex << "0x" << actual.high() << ":" << actual.low() << " instead of 0x"
           << expected.high() << ":" << expected.low();
}

// Results known by hand: carries and borrows across the halves, the full
// product of the widest halves, the division's remainder passed on between
// limbs.
TEST(PortableUint128WorkedValues, CarriesProductsAndQuotients)
{
    const portable_uint128 ten_to_38 = halves(0x4B3B4CA85A86C47Au, 0x098A224000000000u);
    portable_uint128 power = 1;
    for (int k = 0; k < 38; ++k) {
        power *= 10;
    }
    EXPECT_TRUE(same_value(power, ten_to_38));
    EXPECT_TRUE(same_value(ten_to_38 / 1'000'000'000u, halves(0x1431E0FAEu, 0x6D7217CAA0000000u)))
        << "10^29";
    EXPECT_EQ(ten_to_38 % 1'000'000'000u, 0u);
    EXPECT_EQ((ten_to_38 + 7) % 10u, 7u);
    EXPECT_TRUE(same_value(halves(all_ones, all_ones) + 1, 0)) << "wraps modulo 2^128";
    EXPECT_TRUE(same_value(portable_uint128(0) - 1, halves(all_ones, all_ones)));
    EXPECT_TRUE(same_value(halves(all_ones, all_ones) * halves(all_ones, all_ones), 1));
    EXPECT_TRUE(same_value(halves(0, all_ones) << 64, halves(all_ones, 0)));
    EXPECT_TRUE(same_value(halves(0, all_ones) << 4, halves(0xF, 0xFFFFFFFFFFFFFFF0u)));
    EXPECT_TRUE(same_value(halves(all_ones, all_ones) / 0xFFFFFFFFu,
                           halves(0x0000000100000001u, 0x0000000100000001u)));
    EXPECT_EQ(static_cast<int>(halves(1, 42)), 42) << "conversions keep the low bits";
    EXPECT_TRUE(static_cast<bool>(halves(1, 0)));
    EXPECT_FALSE(static_cast<bool>(portable_uint128(0)));
}

#if defined(__SIZEOF_INT128__) && !defined(_MSC_VER)

__extension__ using native_uint128 = unsigned __int128;

portable_uint128 portable(native_uint128 value)
{
    return halves(static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value));
}

// Edge values: 0, 1, the halves' limits and their neighbours, 2^127,
// 2^128 - 1, and the 32-bit limb limits.
std::vector<native_uint128> edge_values()
{
    const native_uint128 one = 1;
    return {0,
            1,
            2,
            0xFFFFFFFFu,
            one << 32,
            all_ones,
            one << 64,
            (one << 64) + 1,
            (one << 96) - 1,
            one << 127,
            (one << 127) - 1,
            ~native_uint128{0},
            ~native_uint128{0} - 1};
}

// A seeded sample with every bit width from 0 to 128 alike, so that small
// values, carries between the halves and full-width values all occur.
std::vector<native_uint128> sampled_values(int count)
{
    std::mt19937_64 generator(128);
    std::uniform_int_distribution<int> width(0, 128);
    std::vector<native_uint128> values;
    for (int k = 0; k < count; ++k) {
        const native_uint128 bits = (native_uint128{generator()} << 64) | generator();
        const int kept = width(generator);
        values.push_back(kept == 0 ? 0 : bits >> (128 - kept));
    }
    return values;
}

std::vector<native_uint128> operands()
{
    std::vector<native_uint128> values = edge_values();
    const std::vector<native_uint128> sample = sampled_values(600);
    values.insert(values.end(), sample.begin(), sample.end());
    return values;
}

TEST(PortableUint128AgainstBuiltIn, AdditionSubtractionProductComparison)
{
    const std::vector<native_uint128> values = operands();
    for (const native_uint128 a : values) {
        for (const native_uint128 b : values) {
            ASSERT_TRUE(same_value(portable(a) + portable(b), portable(a + b)));
            ASSERT_TRUE(same_value(portable(a) - portable(b), portable(a - b)));
            ASSERT_TRUE(same_value(portable(a) * portable(b), portable(a * b)));
            ASSERT_EQ(portable(a) < portable(b), a < b);
            ASSERT_EQ(portable(a) == portable(b), a == b);
        }
    }
}

TEST(PortableUint128AgainstBuiltIn, EveryShift)
{
    for (const native_uint128 value : operands()) {
        for (int shift = 0; shift < 128; ++shift) {
            ASSERT_TRUE(same_value(portable(value) << shift, portable(value << shift)))
                << "shift " << shift;
        }
    }
}

// Divisors: the limb limits, the powers of ten the formatter divides by, and
// a seeded sample.
TEST(PortableUint128AgainstBuiltIn, QuotientAndRemainderBy32BitDivisors)
{
    std::vector<std::uint32_t> divisors = {1, 2, 3, 5, 10, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (std::uint32_t power = 10; power <= 1'000'000'000u; power *= 10) {
        divisors.push_back(power);
    }
    std::mt19937_64 generator(32);
    std::uniform_int_distribution<std::uint32_t> any_divisor(1, 0xFFFFFFFFu);
    for (int k = 0; k < 40; ++k) {
        divisors.push_back(any_divisor(generator));
    }
    for (const native_uint128 value : operands()) {
        for (const std::uint32_t divisor : divisors) {
            ASSERT_TRUE(same_value(portable(value) / divisor, portable(value / divisor)))
                << "divisor " << divisor;
            ASSERT_TRUE(same_value(portable(value) % divisor, portable(value % divisor)))
                << "divisor " << divisor;
        }
    }
}

#endif

} // namespace
