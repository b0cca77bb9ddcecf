// The distance field of the matrix file, checked against a second route that
// works on the exact decimal expansion as a digit string.
#include "test_support.hpp"
#include "text/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

using namespace distance_matrix::detail;

namespace {

using pmtest::from_bits;

std::string text_of(float d)
{
    char out[distance_text_max_length];
    const std::size_t length = format_distance_text(d, out);
    EXPECT_LE(length, distance_text_max_length);
    return {out, length};
}

// Raises the digit at index and carries to the left; a carry out of the first
// digit prepends a 1. Returns how many digits were prepended (0 or 1).
int raise_digit(std::string& digits, std::size_t index)
{
    for (std::size_t k = index + 1; k-- > 0;) {
        if (digits[k] != '9') {
            ++digits[k];
            return 0;
        }
        digits[k] = '0';
    }
    digits.insert(digits.begin(), '1');
    return 1;
}

// The second route. glibc writes the exact decimal expansion of a double for
// any precision; a single has at most 149 binary, hence 149 decimal, fraction
// digits, so "%.160f" is exact, which the trailing zeros confirm. Both
// roundings then work on that digit string.
std::string expected_text(float d)
{
    std::string text;
    if (std::isinf(d)) {
        text = "1.#INF0";
    } else if (std::isnan(d)) {
        text = "-1.#IND0";
    } else {
        char expansion[512];
        const int length =
            std::snprintf(expansion, sizeof expansion, "%.160f", static_cast<double>(d));
        EXPECT_TRUE(length > 0 && static_cast<std::size_t>(length) < sizeof expansion);
        std::string exact(expansion, static_cast<std::size_t>(length));
        EXPECT_EQ(exact.substr(exact.size() - 11), std::string(11, '0')) << "not exact";
        if (exact[0] == '-') {
            exact.erase(0, 1); // negative zero
        }
        const std::size_t point = exact.find('.');
        std::string digits = exact.substr(0, point) + exact.substr(point + 1);
        std::size_t integer_digits = point;

        // 17 significant digits, raised when the 18th is 5 or more.
        const std::size_t first = digits.find_first_not_of('0');
        if (first != std::string::npos && first + 17 < digits.size()) {
            const bool raise = digits[first + 17] >= '5';
            for (std::size_t k = first + 17; k < digits.size(); ++k) {
                digits[k] = '0';
            }
            if (raise) {
                integer_digits += static_cast<std::size_t>(raise_digit(digits, first + 16));
            }
        }
        // Five decimals, raised when the sixth is 5 or more.
        const bool raise = digits[integer_digits + 5] >= '5';
        digits.resize(integer_digits + 5);
        if (raise) {
            integer_digits += static_cast<std::size_t>(raise_digit(digits, integer_digits + 4));
        }
        std::size_t leading_zeros = 0;
        while (leading_zeros + 1 < integer_digits && digits[leading_zeros] == '0') {
            ++leading_zeros;
        }
        text = digits.substr(leading_zeros, integer_digits - leading_zeros) + "." +
               digits.substr(integer_digits);
    }
    if (text.size() < distance_field_width) {
        text.insert(0, distance_field_width - text.size(), ' ');
    }
    return text;
}

struct row {
    float d;
    const char* text;
};

void expect_rows(const row* begin, const row* end)
{
    for (const row* r = begin; r != end; ++r) {
        EXPECT_EQ(text_of(r->d), r->text) << "d = " << std::hexfloat << r->d;
        EXPECT_EQ(expected_text(r->d), r->text) << "second route, d = " << std::hexfloat << r->d;
    }
}

// Distances of the square root's worked examples and of the example files.
TEST(NumberTextWorkedExamples, DistancesOfKnownPairs)
{
    const row rows[] = {
        {0.0f, "    0.00000"},
        {1.0f, "    1.00000"},
        {1.41421353816986083984375f, "    1.41421"},
        {5.0f, "    5.00000"},
        {10.0f, "   10.00000"},
        {0.001000000047497451305389404296875f, "    0.00100"},
        {165.4237060546875f, "  165.42371"},
        {667.24530029296875f, "  667.24530"},
        {320.0765686035156f, "  320.07657"},
        {350.4515075683594f, "  350.45151"},
        {9.360822677612305f, "    9.36082"},
        {2.482438325881958f, "    2.48244"},
        {10.529126167297363f, "   10.52913"},
        {82367.2890625f, "82367.28906"},
        {0x1p-63f, "    0.00000"},
        {0x1p-74f, "    0.00000"},
    };
    expect_rows(std::begin(rows), std::end(rows));
}

// Exact halfway cases go up, where a ties-to-even formatter goes down.
TEST(NumberTextHalfUp, OddMultiplesOfOneSixtyFourth)
{
    const row rows[] = {
        {0.015625f, "    0.01563"},
        {0.078125f, "    0.07813"},
        {1.515625f, "    1.51563"},
        {262143.984375f, "262143.98438"},
    };
    expect_rows(std::begin(rows), std::end(rows));
}

// Rounding up to a new leading digit, and the neighbours that stay below.
TEST(NumberTextCarries, IntoANewLeadingDigit)
{
    const row rows[] = {
        {0.999994993209838867187f, "    0.99999"},
        {0.999995052814483642578f, "    1.00000"},
        {9.9999942779541015625f, "    9.99999"},
        {9.99999523162841796875f, "   10.00000"},
        {99.99999237060546875f, "   99.99999"},
        {0.00999500043690204620361328125f, "    0.01000"},
        {99999.9921875f, "99999.99219"},
        {100000.0f, "100000.00000"},
    };
    expect_rows(std::begin(rows), std::end(rows));
}

// From 1e17 on only 17 significant digits survive; the 18th rounds half up.
TEST(NumberTextSeventeenDigits, LargeIntegers)
{
    const row rows[] = {
        {99999998430674944.0f, "99999998430674944.00000"},   // 17 digits, kept whole
        {100000007020609536.0f, "100000007020609540.00000"}, // 18th digit 6
        {0x1p57f, "144115188075855870.00000"},               // 18th digit 2
        {0x1p60f, "1152921504606847000.00000"},              // carry through 6, 9
        {0x1p64f, "18446744073709552000.00000"},             // the largest distance
    };
    expect_rows(std::begin(rows), std::end(rows));
}

// Around the fifth decimal's first step and the 2^-20 threshold below which
// every text is zero.
TEST(NumberTextTiny, BelowTheFifthDecimal)
{
    const row rows[] = {
        {-0.0f, "    0.00000"},
        {0x1p-149f, "    0.00000"},
        {0x1p-126f, "    0.00000"},
        {std::nextafter(0x1p-20f, 0.0f), "    0.00000"},
        {0x1p-20f, "    0.00000"},
        {std::nextafter(0x1p-20f, 1.0f), "    0.00000"},
        {4.999999873689375817775726318359375e-6f, "    0.00000"},
        {5.00000032843672670423984527587890625e-6f, "    0.00001"},
    };
    expect_rows(std::begin(rows), std::end(rows));
}

// The square root gives +inf for 2^-149 and the default NaN for +inf.
TEST(NumberTextNotFinite, InfinityAndNotANumber)
{
    const row rows[] = {
        {std::numeric_limits<float>::infinity(), "    1.#INF0"},
        {from_bits(0xFFC00000u), "   -1.#IND0"},
        {from_bits(0x7FC00000u), "   -1.#IND0"},
    };
    expect_rows(std::begin(rows), std::end(rows));
}

// Every finite non-negative single up to 2^64 is a possible distance: a seeded
// sample of bit patterns, uniform over the exponents.
TEST(NumberTextAgainstExactExpansion, SeededSampleUpToTwoToThe64)
{
    std::mt19937_64 generator(20240611);
    std::uniform_int_distribution<std::uint32_t> pattern(0, 0x5F800000u);
    for (int k = 0; k < 1'000'000; ++k) {
        const float d = from_bits(pattern(generator));
        ASSERT_EQ(text_of(d), expected_text(d)) << "d = " << std::hexfloat << d;
    }
}

// Singles next to the points halfway between two five-decimal texts, where
// both roundings decide, at every magnitude from 1e-5 to 1e7.
TEST(NumberTextAgainstExactExpansion, NeighboursOfFieldBoundaries)
{
    std::mt19937_64 generator(7);
    for (std::int64_t low = 1; low <= 100'000'000'000; low *= 10) {
        std::uniform_int_distribution<std::int64_t> steps(low, low * 10);
        for (int k = 0; k < 20'000; ++k) {
            const double boundary = (static_cast<double>(steps(generator)) + 0.5) / 1e5;
            float d = std::nextafter(static_cast<float>(boundary), 0.0f);
            for (int neighbour = 0; neighbour < 3; ++neighbour) {
                ASSERT_EQ(text_of(d), expected_text(d)) << "d = " << std::hexfloat << d;
                d = std::nextafter(d, 1e30f);
            }
        }
    }
}

// Outside the domain (negative, above 2^64) the text has no meaning, but it
// still fits the caller's buffer.
TEST(NumberTextOutsideTheDomain, FitsTheBuffer)
{
    for (std::uint32_t exponent = 0; exponent < 512; ++exponent) {
        const float d = from_bits((exponent << 23) | 0x7FFFFFu);
        EXPECT_LE(text_of(d).size(), distance_text_max_length) << std::hexfloat << d;
    }
}

} // namespace
