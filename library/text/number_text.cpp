#include "text/number_text.hpp"
#include "base/single_precision.hpp"

#include "text/uint128.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace distance_matrix::detail {

namespace {

constexpr int significant_digits = 17;
constexpr int decimals = 5;

// The exact decimal expansion is formed only for d >= 2^-20, that is for
// d = m * 2^e with m < 2^24 and e >= -43 (see format_distance_text), so the
// largest power of five needed is 5^43 (about 1.14e30, below 2^100).
constexpr int largest_five_power = 43;

// base^k for k = 0 .. largest, as a table.
template <std::size_t largest> constexpr std::array<uint128, largest + 1> powers_of(uint128 base)
{
    std::array<uint128, largest + 1> table{};
    uint128 power = 1;
    for (auto& entry : table) {
        entry = power;
        power *= base;
    }
    return table;
}

// 5^k for k = 0 .. 43; 5^43 < 2^100, so every entry and every m * 5^k with
// m < 2^24 stays below 2^124.
constexpr auto powers_of_five = powers_of<std::size_t{largest_five_power}>(5);

// 10^k for k = 0 .. 38; 10^38 (about 1.0e38) is below 2^127 (about 1.7e38),
// 10^39 would not fit.
constexpr int largest_ten_power = 38;
constexpr auto powers_of_ten = powers_of<std::size_t{largest_ten_power}>(10);

// Number of decimal digits of value; 1 for zero. Every value formed here is
// below 2^124 < 10^38, so the table bound is never the stopping reason.
int decimal_digit_count(uint128 value)
{
    int count = 1;
    while (count <= largest_ten_power && value >= powers_of_ten[static_cast<std::size_t>(count)]) {
        ++count;
    }
    return count;
}

// 10^9, the largest power of ten below 2^32: the widest divisor uint128 is
// asked to take.
constexpr int largest_step_power = 9;
constexpr std::uint32_t step_divisor = 1'000'000'000;
static_assert(powers_of_ten[largest_step_power] == step_divisor &&
              powers_of_ten[largest_step_power + 1] > 0xFFFFFFFFu);

// value / 10^k rounded down, 0 <= k <= 38. 10^k may be wider than any
// divisor uint128 takes, so the division goes in steps by 10^9 and a last one
// by the 10^j, 0 < j <= 9, that is left (10^0 when k = 0). Rounding down after
// each step changes nothing: floor(floor(v / a) / b) = floor(v / (a * b)) for
// positive integers a and b.
uint128 divide_by_power_of_ten(uint128 value, int k)
{
    for (; k > largest_step_power; k -= largest_step_power) {
        value /= step_divisor;
    }
    return value / static_cast<std::uint32_t>(powers_of_ten[static_cast<std::size_t>(k)]);
}

// value / 10^k rounded half up: the quotient is raised by one when the
// dropped digits are at least half of 10^k. 1 <= k <= 38, so 10^k is even
// and its half is exact.
uint128 drop_digits_half_up(uint128 value, int k)
{
    const uint128 unit = powers_of_ten[static_cast<std::size_t>(k)];
    uint128 quotient = divide_by_power_of_ten(value, k);
    const uint128 remainder = value - quotient * unit;
    if (remainder >= unit / 2) {
        ++quotient;
    }
    return quotient;
}

std::size_t right_align(std::string_view text, char* out)
{
    const std::size_t blanks =
        text.size() < distance_field_width ? distance_field_width - text.size() : 0;
    std::memset(out, ' ', blanks);
    std::memcpy(out + blanks, text.data(), text.size());
    return blanks + text.size();
}

} // namespace

std::size_t format_distance_text(float d, char* out)
{
    // Step 1: infinities and NaNs, from the bits.
    const auto bits = std::bit_cast<std::uint32_t>(d);
    const std::uint32_t biased_exponent =
        (bits >> single_fraction_bits) & single_biased_exponent_max;
    const std::uint32_t fraction = bits & single_fraction_mask;
    if (biased_exponent == single_biased_exponent_max) {
        return right_align(fraction == 0 ? "1.#INF0" : "-1.#IND0", out);
    }

    // Step 2: d = m * 2^e exactly, with m < 2^24 (the sign bit is ignored:
    // only negative zero can carry it within the domain).
    std::uint32_t m = biased_exponent == 0 ? fraction : fraction | single_hidden_bit;
    int e = (biased_exponent == 0 ? 1 : static_cast<int>(biased_exponent)) - single_exponent_offset;
    // Outside the domain, a magnitude above 2^64 (bits 0x5F800000) is written
    // as 2^64 = 2^23 * 2^41, which keeps every text within
    // distance_text_max_length. No distance exceeds 2^64.
    if ((bits & ~single_sign_mask) > 0x5F800000u) {
        m = single_hidden_bit;
        e = 41;
    }

    // Step 3: the exact value as an integer scaled by 10^places:
    // d = scaled / 10^places.
    //   - d < 2^-20, which holds for m = 0 and for every e < -43 since
    //     m * 2^e < 2^24 * 2^-44: the text is 0.00000. Rounding to 17
    //     significant digits never goes past the next power of ten, and
    //     d < 2^-20 < 10^-6, so the rounded value is at most 10^-6; its sixth
    //     decimal is then at most 1, below the 5 that would raise the fifth.
    //     Setting scaled to 0 gives that text.
    //   - -43 <= e < 0: d * 10^(-e) = m * 5^(-e) is an integer below 2^124
    //     (m < 2^24, 5^43 < 2^100), the exact digits of d with -e decimals.
    //   - e >= 0: d = m * 2^e is an integer of at most 2^64 within the
    //     domain, so it fits with room to spare for the scaling in step 5.
    uint128 scaled = 0;
    int places = 0;
    if (m == 0 || e < -largest_five_power) {
        scaled = 0;
        places = 0;
    } else if (e < 0) {
        places = -e;
        scaled = m * powers_of_five[static_cast<std::size_t>(places)];
    } else {
        scaled = static_cast<uint128>(m) << e;
        places = 0;
    }

    // Step 4: 17 significant digits, half up. Beyond them the digits become
    // zeros; the digit count is at most 38 here, so k <= 21, and the
    // product back stays below 2^124 + 10^21.
    const int digits = decimal_digit_count(scaled);
    if (digits > significant_digits) {
        const int k = digits - significant_digits;
        scaled = drop_digits_half_up(scaled, k) * powers_of_ten[static_cast<std::size_t>(k)];
    }

    // Step 5: five decimals, half up, so that scaled = d' * 10^5 for the
    // rounded d'. With places <= 43 at most 38 digits are dropped; with
    // places <= 5 the value is at most 2^64 + 10^3 (17-digit carry), and
    // times 10^5 it stays below 2^82.
    if (places > decimals) {
        scaled = drop_digits_half_up(scaled, places - decimals);
    } else {
        scaled *= powers_of_ten[static_cast<std::size_t>(decimals - places)];
    }

    // Step 6: the digits, last first: five decimals, the point, then the
    // integer part, at least one digit.
    char text[distance_text_max_length];
    std::size_t start = sizeof text;
    for (int written = 0; written <= decimals || scaled != 0; ++written) {
        if (written == decimals) {
            text[--start] = '.';
        }
        text[--start] = static_cast<char>('0' + static_cast<int>(scaled % 10));
        scaled /= 10;
    }
    return right_align(std::string_view(text + start, sizeof text - start), out);
}

} // namespace distance_matrix::detail
