// The batched distance lines must be byte for byte the lines of the plain
// routines: squared_distance, newton_sqrt and format_distance_text.
#include "pairs/pair_distance.hpp"
#include "pairs/pair_walk.hpp"
#include "simd/simd_kernels.hpp"
#include "text/line_text.hpp"
#include "text/number_text.hpp"
#include "text/short_line_digits.hpp"
#include "text/short_line_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace distance_matrix::detail;

namespace {

std::string plain_line(float d)
{
    char text[distance_text_max_length];
    return std::string(text, format_distance_text(d, text)) + "\r\n";
}

std::string fast_line(float d)
{
    char line[distance_line_max_length];
    return {line, format_distance_line(d, line)};
}

// The ends of the integer shortcut, halfway texts that round up, carries into
// a new digit, and the values that take the exact route.
TEST(DistanceLineShortcut, BoundariesAndCarries)
{
    const float values[] = {0.0f,
                            -0.0f,
                            0x1p-149f,
                            std::nextafter(0x1p-20f, 0.0f),
                            0x1p-20f,
                            0.000005f,
                            0.015625f,
                            1.515625f,
                            9.999995f,
                            std::nextafter(9.999995f, 0.0f),
                            99999.999995f,
                            std::nextafter(100000.0f, 0.0f),
                            100000.0f,
                            165.4237060546875f,
                            131072.015625f,
                            std::nextafter(0x1p40f, 0.0f),
                            0x1p40f,
                            0x1p57f,
                            0x1p64f,
                            std::numeric_limits<float>::infinity(),
                            std::bit_cast<float>(0xFFC00000u)};
    for (const float d : values) {
        EXPECT_EQ(fast_line(d), plain_line(d)) << d;
    }
}

// A seeded sample of every exponent from subnormals up to 2^64.
TEST(DistanceLineShortcut, RandomSinglesOfEveryExponent)
{
    std::mt19937 generator(515);
    std::size_t mismatches = 0;
    for (std::uint32_t exponent = 0; exponent <= 0xBF; ++exponent) {
        for (int k = 0; k < 20000; ++k) {
            const std::uint32_t bits = (exponent << 23) | (generator() & 0x7FFFFFu);
            const float d = std::bit_cast<float>(bits);
            if (fast_line(d) != plain_line(d) && ++mismatches <= 10) {
                ADD_FAILURE() << "bits 0x" << std::hex << bits;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The batched lines of every vector path the processor has against the
// one-line routine's; a difference names the level and the first distance
// whose line differs.
void expect_batched_lines_match(const std::vector<float>& distances)
{
    std::string expected;
    std::vector<std::size_t> line_starts;
    for (const float d : distances) {
        line_starts.push_back(expected.size());
        expected += fast_line(d);
    }
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        std::string text(lines_buffer_size(distances.size()), '\0');
        text.resize(format_distance_lines(distances.data(), distances.size(), text.data(), level));
        if (text == expected) {
            continue;
        }
        const auto offset = static_cast<std::size_t>(
            std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
            text.begin());
        const auto line = static_cast<std::size_t>(
            std::upper_bound(line_starts.begin(), line_starts.end(), offset) - line_starts.begin() -
            1);
        ADD_FAILURE() << "level " << simd_level_name(level) << ": first wrong line is that of "
                      << distances[line] << " (bits 0x" << std::hex
                      << std::bit_cast<std::uint32_t>(distances[line]) << ")";
    }
}

// The batched line texts on every vector path, against the one-line routine,
// over runs that mix the short range with every other kind of value.
TEST(DistanceLineBatch, EveryPathMatchesTheOneLineRoutine)
{
    std::mt19937 generator(4242);
    std::vector<float> distances = {0.0f,
                                    0x1p-20f,
                                    std::nextafter(0x1p-20f, 0.0f),
                                    0.015625f,
                                    9.999995f,
                                    99999.9921875f,
                                    100000.0f,
                                    0x1p57f,
                                    std::numeric_limits<float>::infinity(),
                                    std::bit_cast<float>(0xFFC00000u)};
    std::uniform_real_distribution<float> realistic(0.0f, 14142.2f);
    for (int k = 0; k < 100000; ++k) {
        distances.push_back(
            k % 5 == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(generator() % 0x5F800001u))
                       : realistic(generator));
    }
    expect_batched_lines_match(distances);
}

// The short-line kernel's whole domain, [2^-20, 100000), at a prime stride
// (about 3.2 million distances) on every vector path: the sample that every
// platform's normal suite runs; format_exhaustive takes every single.
TEST(DistanceLineBatch, ShortRangeAtAStrideOnEveryPath)
{
    constexpr std::uint32_t first = 0x35800000u; // 2^-20
    constexpr std::uint32_t end = 0x47C35000u;   // 100000
    constexpr std::uint32_t stride = 97;
    std::vector<float> distances;
    for (std::uint32_t bits = first; bits < end; bits += stride) {
        distances.push_back(std::bit_cast<float>(bits));
    }
    distances.push_back(std::bit_cast<float>(end - 1u));
    expect_batched_lines_match(distances);
}

// The divisions by constants that the short lines use, each over the whole
// range where it is used: the kernel's own helpers against the division.
TEST(DistanceLineShortcut, DivisionConstantsOverTheirRanges)
{
    struct division {
        const char* name;
        std::uint32_t (*divide)(std::uint32_t);
        std::uint32_t divisor;
        std::uint32_t limit;
    };
    const division divisions[] = {
        {"by 3125 below 2^29", kernel_body::divide_below_2_29_by_3125, 3125,
         std::uint32_t{1} << 29},
        {"by 10000 below 10^5", kernel_body::divide_below_100000_by_10000, 10000, 100000},
        {"by 100 below 10^4", kernel_body::divide_below_10000_by_100, 100, 10000},
        {"by 10 below 100", kernel_body::divide_below_100_by_10, 10, 100},
    };
    for (const auto& d : divisions) {
        std::uint64_t wrong = 0;
        for (std::uint32_t x = 0; x < d.limit; ++x) {
            wrong += d.divide(x) != x / d.divisor;
        }
        EXPECT_EQ(wrong, 0u) << d.name;
    }
}

// Runs that are not whole groups of 16, and groups where one line of another
// kind (too small, long, subnormal, zero, infinite, not a number) sits at
// each position: the group goes line by line, its neighbours do not.
TEST(DistanceLineBatch, OddLinesAtEveryPositionOfAGroup)
{
    const float odd_values[] = {0.0f,
                                0x1p-149f,
                                std::nextafter(0x1p-20f, 0.0f),
                                100000.0f,
                                123456.789f,
                                0x1p57f,
                                std::numeric_limits<float>::infinity(),
                                std::bit_cast<float>(0xFFC00000u)};
    std::mt19937 generator(1601);
    std::uniform_real_distribution<float> realistic(0.0f, 14142.2f);
    std::vector<float> short_run(64);
    for (float& d : short_run) {
        d = realistic(generator);
    }
    for (std::size_t count = 0; count <= short_run.size(); ++count) {
        expect_batched_lines_match(
            {short_run.begin(), short_run.begin() + static_cast<std::ptrdiff_t>(count)});
    }
    for (const float odd : odd_values) {
        for (std::size_t position = 0; position < 48; ++position) {
            std::vector<float> run = short_run;
            run[position] = odd;
            expect_batched_lines_match(run);
        }
    }
}

// No level writes at or past lines_buffer_size(count) bytes, and a kernel
// that writes whole groups of short lines writes exactly their bytes: a
// buffer filled with a guard byte keeps it beyond.
TEST(DistanceLineBatch, WritesStayWithinTheBuffer)
{
    constexpr char guard = '\x5A';
    std::mt19937 generator(77);
    std::uniform_real_distribution<float> realistic(0.0f, 99999.9f);
    for (const std::size_t count : {1u, 15u, 16u, 17u, 47u, 48u, 100u}) {
        std::vector<float> distances(count);
        for (float& d : distances) {
            d = realistic(generator);
        }
        for (const simd_level level : every_simd_level) {
            if (!simd_level_supported(level)) {
                continue;
            }
            const std::size_t capacity = lines_buffer_size(count);
            std::string text(capacity + 64, guard);
            format_distance_lines(distances.data(), count, text.data(), level);
            EXPECT_EQ(text.find_first_not_of(guard, capacity), std::string::npos)
                << simd_level_name(level) << ", " << count << " distances";
            const auto groups = simd_kernels_for(level).short_line_groups;
            if (groups == nullptr) {
                continue;
            }
            std::string group_text(capacity + 64, guard);
            const std::size_t written = groups(distances.data(), count, group_text.data());
            EXPECT_EQ(written, count - count % short_line_group_size) << simd_level_name(level);
            EXPECT_EQ(group_text.find_first_not_of(guard, kernel_body::short_line_length * written),
                      std::string::npos)
                << simd_level_name(level) << ", " << count << " distances";
        }
    }
}

// A group kernel stops before the first group that holds a line of another
// kind (the smallest single below the short range, or 100000) at any
// position, over runs of one, two and three groups (the AVX2 kernel takes
// two groups at a time), writes exactly the lines before it and leaves the
// bytes beyond untouched. On x86-64 every level has such a kernel.
TEST(DistanceLineBatch, GroupKernelsStopBeforeAGroupWithAnOddLine)
{
#if PMEDIAN_X86_64_DISPATCH
    EXPECT_NE(simd_kernels_for(simd_level::baseline).short_line_groups, nullptr);
    EXPECT_NE(simd_kernels_for(simd_level::avx2).short_line_groups, nullptr);
#endif
    constexpr char guard = '\x5A';
    std::mt19937 generator(2718);
    std::uniform_real_distribution<float> realistic(0.0f, 99999.9f);
    std::vector<float> short_run(3 * short_line_group_size);
    for (float& d : short_run) {
        d = realistic(generator);
    }
    std::string expected;
    for (const float d : short_run) {
        expected += fast_line(d);
    }
    for (const simd_level level : every_simd_level) {
        const auto groups = simd_kernels_for(level).short_line_groups;
        if (!simd_level_supported(level) || groups == nullptr) {
            continue;
        }
        for (const float odd : {std::nextafter(0x1p-20f, 0.0f), 100000.0f}) {
            for (std::size_t position = 0; position < short_run.size(); ++position) {
                std::vector<float> run = short_run;
                run[position] = odd;
                std::string text(run.size() * kernel_body::short_line_length + 64, guard);
                const std::size_t written = groups(run.data(), run.size(), text.data());
                const std::size_t lines = position - position % short_line_group_size;
                ASSERT_EQ(written, lines) << simd_level_name(level) << ", position " << position;
                const std::size_t length = kernel_body::short_line_length * lines;
                EXPECT_EQ(text.substr(0, length), expected.substr(0, length))
                    << simd_level_name(level) << ", position " << position;
                EXPECT_EQ(text.find_first_not_of(guard, length), std::string::npos)
                    << simd_level_name(level) << ", position " << position;
            }
        }
    }
}

// The steps of the 16-line kernel over their whole ranges.
TEST(ShortLineDigits, QuotientsInDoublePrecisionAreExact)
{
    // x = q * divisor + r with the remainders nearest to the next quotient:
    // every quotient below 10^4 for the division by 10^4, every quotient
    // below 10^8 (all hundreds of N < 10^10) for the division by 100.
    std::uint64_t wrong = 0;
    for (std::uint64_t q = 0; q < 10000; ++q) {
        for (const std::uint64_t r : {0u, 1u, 9998u, 9999u}) {
            const auto x = static_cast<double>(q * 10000 + r);
            if (short_line_digits::quotient_by_10000(x) != static_cast<double>(q)) {
                ++wrong;
            }
        }
    }
    for (std::uint64_t q = 0; q < 10000; ++q) {
        for (const std::uint64_t r : {0u, 1u, 999998u, 999999u}) {
            const auto x = static_cast<double>(q * 1000000 + r);
            if (short_line_digits::quotient_by_1000000(x) != static_cast<double>(q) ||
                short_line_digits::leading_by_bias(x) != q) {
                ++wrong;
            }
        }
    }
    for (std::uint64_t q = 0; q < 100000000; ++q) {
        for (const std::uint64_t r : {0u, 99u}) {
            const auto x = static_cast<double>(q * 100 + r);
            if (short_line_digits::quotient_by_100(x) != static_cast<double>(q) ||
                short_line_digits::hundreds_by_bias(x) != q) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// The SSE2 kernel's N, by one product with the double just above 10^5 and
// one addition, against the floor of d * 10^5 + 0.5, for every distance in
// the short range: its 3.2 million halfway texts, which a product by 10^5
// itself would round to even, among them.
TEST(ShortLineDigits, BiasedScaledValueIsTheRoundedTextForEveryShortDistance)
{
    std::uint64_t wrong = 0;
    for (std::uint32_t bits = kernel_body::lowest_fast_bits; bits < kernel_body::short_limit_bits;
         ++bits) {
        const auto d = std::bit_cast<float>(bits);
        if (short_line_digits::biased_scaled_value(d) - short_line_digits::integer_bias !=
            short_line_digits::scaled_text_value(d)) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// N = round_half_up(d * 10^5) in double precision against the integer
// shortcut, at the ends of the short range and at halfway texts.
TEST(ShortLineDigits, ScaledValueIsTheRoundedText)
{
    std::vector<std::uint32_t> patterns = {0x35800000u, 0x35800001u, 0x47C34FFFu,
                                           std::bit_cast<std::uint32_t>(0.015625f),
                                           std::bit_cast<std::uint32_t>(1.515625f)};
    for (std::uint32_t bits = 0x35800000u; bits < 0x47C35000u; bits += 9973) {
        patterns.push_back(bits);
    }
    for (const std::uint32_t bits : patterns) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        kernel_body::short_line_words(bits, head, tail);
        const double scaled = short_line_digits::scaled_text_value(std::bit_cast<float>(bits));
        ASSERT_EQ(short_line_digits::low_word_of_biased(scaled),
                  static_cast<std::uint32_t>(static_cast<std::uint64_t>(scaled)))
            << "bits 0x" << std::hex << bits;
        const auto groups = short_line_digits::groups_of(scaled);
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04u%04u%02u", groups.leading, groups.middle,
                      groups.trailing);
        char line[16];
        std::memcpy(line, &head, 8);
        std::memcpy(line + 8, &tail, 8);
        std::string expected(line, 5);
        expected += std::string(line + 6, 5);
        std::replace(expected.begin(), expected.end(), ' ', '0');
        ASSERT_EQ(std::string(digits), expected) << "bits 0x" << std::hex << bits;
    }
}

TEST(ShortLineDigits, PairBytesOfEveryGroup)
{
    std::uint32_t wrong = 0;
    for (std::uint32_t g = 0; g < 10000; ++g) {
        if (short_line_digits::pair_bytes_of_group(g) != ((g / 100) | (g % 100) << 8)) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// The steps of the AVX2 and SSE2 kernels: the middle group modulo 2^16 for
// every leading group (middles at both ends), the digits of every pair, the
// words of the fraction, and the blanks of every leading group.
TEST(ShortLineDigits, DigitsAndBlanksOfTheAvx2AndSse2Kernels)
{
    std::uint32_t wrong = 0;
    for (std::uint32_t leading = 0; leading < 10000; ++leading) {
        for (const std::uint32_t middle : {0u, 1u, 9998u, 9999u}) {
            wrong += short_line_digits::middle_of(leading * 10000 + middle, leading) != middle;
        }
    }
    for (std::uint32_t p = 0; p < 100; ++p) {
        wrong += short_line_digits::digit_bytes_of_pair(p) != ((p / 10) | (p % 10) << 8);
    }
    // The SSE2 kernel's words of n5 .. n0 for a sample of digits.
    for (std::uint32_t n = 0; n < 1000000; n += 7919) {
        std::uint32_t middle = 0;
        for (std::uint32_t b = 0, scale = 100000; b < 4; ++b, scale /= 10) {
            middle |= (n / scale % 10) << (8 * b);
        }
        const std::uint32_t last = (n / 10 % 10) | (n % 10) << 8;
        char words[9] = {};
        const std::uint32_t point_word = short_line_digits::point_word_of(middle);
        const std::uint32_t carriage_word = short_line_digits::carriage_word_of(middle, last);
        std::memcpy(words, &point_word, 4);
        std::memcpy(words + 4, &carriage_word, 4);
        char tail[9];
        std::snprintf(tail, sizeof tail, "%u.%02u%03u\r", n / 100000, n / 1000 % 100, n % 1000);
        wrong += std::string(words, 8) != std::string(tail, 8);
    }
    EXPECT_EQ(wrong, 0u);
    for (std::uint32_t leading = 0; leading < 10000; ++leading) {
        // n9 n8 n7 n6 as bytes, n9 lowest, and a blank at every digit before
        // the first nonzero one (all four when leading is 0).
        std::uint32_t digits = 0;
        std::uint32_t expected = 0;
        bool leading_zero = true;
        for (std::uint32_t b = 0, scale = 1000; b < 4; ++b, scale /= 10) {
            const std::uint32_t digit = leading / scale % 10;
            digits |= digit << (8 * b);
            leading_zero = leading_zero && digit == 0;
            expected |= leading_zero ? 0x10u << (8 * b) : 0u;
        }
        ASSERT_EQ(short_line_digits::blank_bits_of(digits), expected) << leading;
    }
}

// Every pair's characters, and the marked pairs whose digits are blanks.
TEST(ShortLineDigits, CharacterTables)
{
    using short_line_digits::tens_characters;
    using short_line_digits::units_characters;
    for (std::uint32_t p = 0; p < 100; ++p) {
        EXPECT_EQ(tens_characters[p], '0' + p / 10) << p;
        EXPECT_EQ(units_characters[p], '0' + p % 10) << p;
    }
    for (std::uint32_t k = 0; k < 10; ++k) {
        EXPECT_EQ(tens_characters[short_line_digits::blank_mark + k], ' ') << k;
        EXPECT_EQ(units_characters[short_line_digits::blank_mark + k], k == 0 ? ' ' : '0' + k) << k;
    }
    for (const auto* table : {&tens_characters, &units_characters}) {
        EXPECT_EQ((*table)[short_line_digits::point_entry], '.');
        EXPECT_EQ((*table)[short_line_digits::carriage_return_entry], '\r');
        EXPECT_EQ((*table)[short_line_digits::line_feed_entry], '\n');
    }
}

// Every vector path gives squared_distance's bits, for coordinates that make
// differences overflow, cancel, underflow or become not-a-number.
TEST(SquaredDistances, EveryPathMatchesThePairRoutine)
{
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> xs = {0.0f, 3.0f, -4.75f, 1e19f, 2e19f, 1e-30f, infinity, 0.1f, 7.0f};
    std::vector<float> ys = {0.0f, 4.0f, 18.0f, 0.0f, -1e19f, -1e-30f, 5.0f, 0.2f, infinity};
    std::mt19937 generator(99);
    std::uniform_real_distribution<float> coordinate(-20000.0f, 20000.0f);
    for (int k = 0; k < 5000; ++k) {
        xs.push_back(coordinate(generator));
        ys.push_back(coordinate(generator));
    }
    const float origins[][2] = {{0.0f, 0.0f}, {12.5f, -3.25f}, {infinity, 0.0f}, {1e19f, 1e19f}};
    for (const simd_level level : every_simd_level) {
        if (!simd_level_supported(level)) {
            continue;
        }
        for (const auto& origin : origins) {
            std::vector<float> sums(xs.size());
            squared_distances(origin[0], origin[1], xs.data(), ys.data(), sums.data(), xs.size(),
                              level);
            for (std::size_t k = 0; k < xs.size(); ++k) {
                const float expected = squared_distance(origin[0], origin[1], xs[k], ys[k]);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(sums[k]),
                          std::bit_cast<std::uint32_t>(expected))
                    << "level " << simd_level_name(level) << " point " << k;
            }
        }
    }
}

} // namespace
