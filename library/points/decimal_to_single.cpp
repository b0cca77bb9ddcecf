#include "points/decimal_to_single.hpp"

#include "base/compiler_extensions.hpp"
#include "base/single_precision.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace distance_matrix::detail {

namespace {

// ---------------------------------------------------------------------------
// A non-negative integer of at most capacity 32-bit words, little end first,
// with just the operations the exact comparison needs.
//
// Capacity: the comparison builds D * 5^E * 2^(E-k) on one side and
// m * 5^-E * 2^(k-E) on the other, never both powers on one side. With
// D < 10^1000 (3322 bits), |E| <= 1100 (5^1100 < 2^2554) and |k| <= 1200
// (a shift of at most 2300 bits), the larger side stays below
// 3322 + 2554 + 2300 = 8176 bits; 272 words are 8704 bits.
class big_integer {
  public:
    static constexpr std::size_t capacity = 272;

    explicit big_integer(std::uint64_t value)
    {
        while (value != 0) {
            words[size++] = static_cast<std::uint32_t>(value);
            value >>= 32U;
        }
    }

    // this = this * factor + addend
    void multiply_add(std::uint32_t factor, std::uint32_t addend)
    {
        std::uint64_t carry = addend;
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint64_t product = std::uint64_t{words[i]} * factor + carry;
            words[i] = static_cast<std::uint32_t>(product);
            carry = product >> 32U;
        }
        if (carry != 0) {
            push(static_cast<std::uint32_t>(carry));
        }
    }

    void multiply_by_power_of_five(std::int32_t exponent)
    {
        // 5^13 = 1220703125 is the largest power of five below 2^32.
        constexpr std::uint32_t five_to_13 = 1220703125U;
        constexpr std::array<std::uint32_t, 13> small_powers = {
            1U,     5U,      25U,      125U,     625U,      3125U,     15625U,
            78125U, 390625U, 1953125U, 9765625U, 48828125U, 244140625U};
        for (; exponent >= 13; exponent -= 13) {
            multiply_add(five_to_13, 0);
        }
        multiply_add(small_powers[static_cast<std::size_t>(exponent)], 0);
    }

    void shift_left(std::int32_t bits)
    {
        if (size == 0 || bits == 0) {
            return;
        }
        const auto word_shift = static_cast<std::size_t>(bits) / 32U;
        const auto bit_shift = static_cast<std::uint32_t>(bits) % 32U;
        assert(size + word_shift + 1 <= capacity);
        if (bit_shift != 0) {
            std::uint32_t carry = 0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::uint32_t word = words[i];
                words[i] = (word << bit_shift) | carry;
                carry = word >> (32U - bit_shift);
            }
            if (carry != 0) {
                push(carry);
            }
        }
        if (word_shift != 0) {
            for (std::size_t i = size; i-- > 0;) {
                words[i + word_shift] = words[i];
            }
            std::fill_n(words.begin(), word_shift, 0U);
            size += word_shift;
        }
    }

    friend int compare(const big_integer& a, const big_integer& b)
    {
        if (a.size != b.size) {
            return a.size < b.size ? -1 : 1;
        }
        for (std::size_t i = a.size; i-- > 0;) {
            if (a.words[i] != b.words[i]) {
                return a.words[i] < b.words[i] ? -1 : 1;
            }
        }
        return 0;
    }

  private:
    void push(std::uint32_t word)
    {
        assert(size < capacity);
        words[size++] = word;
    }

    std::array<std::uint32_t, capacity> words{};
    std::size_t size = 0;
};

// The digits with leading and trailing zeros removed, and the power of ten
// raised by one for every trailing zero, so that the value is unchanged and
// the first and last digits are nonzero (or the string is empty for zero).
struct canonical_decimal {
    std::string_view digits;
    std::int32_t exponent10 = 0;
};

canonical_decimal canonicalise(std::string_view digits, std::int32_t exponent10)
{
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = digits.find_last_not_of('0');
    return {digits.substr(first, last - first + 1),
            exponent10 + static_cast<std::int32_t>(digits.size() - 1 - last)};
}

// Magnitude cut-offs. A canonical D * 10^E with L digits lies in
// [10^(E+L-1), 10^(E+L)). From 10^39 up it is above 2^128 (about 3.4e38),
// beyond even the tie point below 2^128, so it rounds to infinity. Below
// 10^-46 it is under 2^-150 (about 7.0e-46), half the smallest subnormal,
// so it rounds to zero. Between the cut-offs, 10^-47 < value < 10^40 lies
// well inside the range of doubles.
enum class magnitude_class { zero, underflow, overflow, in_range };

magnitude_class classify(const canonical_decimal& value)
{
    if (value.digits.empty()) {
        return magnitude_class::zero;
    }
    const std::int64_t top = std::int64_t{value.exponent10} + std::int64_t(value.digits.size());
    if (top - 1 >= 39) {
        return magnitude_class::overflow;
    }
    if (top <= -46) {
        return magnitude_class::underflow;
    }
    return magnitude_class::in_range;
}

float with_sign(bool negative, float magnitude)
{
    return negative ? -magnitude : magnitude;
}

constexpr float largest_single = std::numeric_limits<float>::max();
constexpr float single_infinity = std::numeric_limits<float>::infinity();

// 2^128 - 2^103: halfway between the largest finite single (2^128 - 2^104)
// and 2^128, the first power of two beyond the range. A double holds it
// exactly (25 significant bits).
const double overflow_tie_point = std::ldexp(double{(1U << 25U) - 1U}, 103);

// The single next above a finite non-negative single; above the largest
// finite single that is infinity. Non-negative singles are ordered like
// their bit patterns, and the pattern after the largest finite one is
// infinity's.
float next_single_up(float value)
{
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) + 1U);
}

// The rounding boundary between the single lo and the next one up: their
// midpoint, or the overflow tie point above the largest finite single. Every
// such boundary has at most 25 significant bits and lies between 2^-150 and
// 2^128, so it is exact in double: lo + up is exact (two adjacent singles
// differ by at most 2 units of 24 bits) and halving is exact.
double boundary_above(float lo)
{
    if (lo == largest_single) {
        return overflow_tie_point;
    }
    return (static_cast<double>(lo) + static_cast<double>(next_single_up(lo))) * 0.5;
}

// The exact value of a single as m * 2^k.
struct binary_value {
    std::uint64_t m;
    std::int32_t k;
};

binary_value exact_binary(double d)
{
    int exponent = 0;
    const double fraction = std::frexp(d, &exponent); // d = fraction * 2^exponent
    // fraction * 2^53 is an integer below 2^53: a double has 53 bits.
    return {static_cast<std::uint64_t>(std::ldexp(fraction, 53)), exponent - 53};
}

// The canonical positive decimal (in range) against the boundary above lo:
// above it the result is the single above lo, on or below it lo itself
// (a tie goes to the smaller magnitude).
float round_at_boundary(const canonical_decimal& value, float lo)
{
    const binary_value boundary = exact_binary(boundary_above(lo));
    const int side =
        compare_decimal_with_binary(value.digits, value.exponent10, boundary.m, boundary.k);
    return side > 0 ? next_single_up(lo) : lo;
}

// The single nearest the canonical positive decimal (in range) by exact
// comparisons alone, for where no double is to be had: 31 of them to find
// the boundaries around it, one more at the boundary. Out of line: its big
// integers would otherwise take room in every conversion's frame.
PMEDIAN_NOINLINE float exact_magnitude(const canonical_decimal& value)
{
    // Finite non-negative singles are ordered like their bit patterns. Find
    // the largest one whose value is at most the decimal: invariant
    // value(low) <= decimal < value(high), with value(high) read as +inf
    // when high is the pattern of infinity.
    std::uint32_t low = 0;
    std::uint32_t high = std::bit_cast<std::uint32_t>(single_infinity);
    while (high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        const auto candidate = std::bit_cast<float>(middle);
        const binary_value exact = exact_binary(static_cast<double>(candidate));
        if (compare_decimal_with_binary(value.digits, value.exponent10, exact.m, exact.k) >= 0) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return round_at_boundary(value, std::bit_cast<float>(low));
}

} // namespace

int compare_decimal_with_binary(std::string_view digits, std::int32_t exponent10, std::uint64_t m,
                                std::int32_t k)
{
    assert(digits.size() <= max_decimal_digits);
    // Step 1: D and m as integers; nine digits at a time fit a 32-bit word.
    big_integer left(0);
    std::size_t position = 0;
    while (position < digits.size()) {
        const std::size_t count = std::min<std::size_t>(9, digits.size() - position);
        std::uint32_t chunk = 0;
        std::uint32_t scale = 1;
        for (std::size_t i = 0; i < count; ++i) {
            chunk = chunk * 10U + static_cast<std::uint32_t>(digits[position + i] - '0');
            scale *= 10U;
        }
        left.multiply_add(scale, chunk);
        position += count;
    }
    big_integer right(m);

    // Step 2: 10^E = 5^E * 2^E. The power of five goes to whichever side
    // keeps every exponent non-negative...
    if (exponent10 >= 0) {
        left.multiply_by_power_of_five(exponent10);
    } else {
        right.multiply_by_power_of_five(-exponent10);
    }
    // Step 3: ...and so does the remaining power of two, 2^(E-k).
    const std::int32_t shift = exponent10 - k;
    if (shift >= 0) {
        left.shift_left(shift);
    } else {
        right.shift_left(-shift);
    }
    return compare(left, right);
}

namespace {

// The single for a decimal that is zero or lies beyond the range where
// rounding is needed: a signed zero or a signed infinity; nothing otherwise.
std::optional<float> value_outside_range(bool negative, const canonical_decimal& value)
{
    switch (classify(value)) {
    case magnitude_class::zero:
    case magnitude_class::underflow:
        return with_sign(negative, 0.0F);
    case magnitude_class::overflow:
        return with_sign(negative, single_infinity);
    case magnitude_class::in_range:
        break;
    }
    return std::nullopt;
}

// The double nearest D * 10^E for the decimals a point file mostly holds:
// at most 16 digits making D <= 2^53, and |E| <= 22. Then D and 10^|E| are
// both doubles exactly (5^22 < 2^53, and a power of two costs no bits), so
// one multiplication or division, correctly rounded as every double
// operation is, gives the double nearest the exact value. The result lies in
// [10^-22, 2^53 * 10^22], where nothing underflows or overflows.
std::optional<double> nearest_double_of_short(const canonical_decimal& value)
{
    constexpr std::size_t most_digits = 16;
    constexpr std::uint64_t largest_exact_integer = std::uint64_t{1} << 53U;
    constexpr std::array<double, 23> powers_of_ten = {
        1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static_assert(FLT_EVAL_METHOD == 0, "the argument needs every double operation rounded once");
    const std::int32_t exponent10 = value.exponent10;
    if (value.digits.size() > most_digits || exponent10 > 22 || exponent10 < -22) {
        return std::nullopt;
    }
    std::uint64_t integer = 0;
    for (const char digit : value.digits) {
        integer = integer * 10U + static_cast<std::uint64_t>(digit - '0');
    }
    if (integer > largest_exact_integer) {
        return std::nullopt;
    }
    const auto exact = static_cast<double>(integer);
    return exponent10 >= 0 ? exact * powers_of_ten[static_cast<std::size_t>(exponent10)]
                           : exact / powers_of_ten[static_cast<std::size_t>(-exponent10)];
}

// The double nearest D * 10^E, correctly rounded by the standard library from
// the text "D" "e" "E"; nothing where the library fails, which is not
// expected between the magnitude cut-offs.
std::optional<double> nearest_double_by_library(const canonical_decimal& value)
{
    // Only the bytes written below are read.
    std::array<char, max_decimal_digits + 16> text;
    std::memcpy(text.data(), value.digits.data(), value.digits.size());
    char* end = text.data() + value.digits.size();
    *end++ = 'e';
    end = std::to_chars(end, text.data() + text.size(), value.exponent10).ptr;
    double d = 0.0;
    const std::from_chars_result parsed =
        std::from_chars(text.data(), end, d, std::chars_format::scientific);
    if (parsed.ec != std::errc{} || parsed.ptr != end || !(d > 0.0)) {
        return std::nullopt;
    }
    return d;
}

} // namespace

float decimal_to_single(bool negative, std::string_view digits, std::int32_t exponent10)
{
    const canonical_decimal value = canonicalise(digits, exponent10);
    if (const std::optional<float> outside = value_outside_range(negative, value)) {
        return *outside;
    }

    // Step 1: the double nearest the decimal, by one operation where the
    // decimal is short, else by the standard library.
    std::optional<double> nearest = nearest_double_of_short(value);
    if (!nearest) {
        nearest = nearest_double_by_library(value);
    }
    if (!nearest) {
        // The exact search needs no double.
        return with_sign(negative, exact_magnitude(value));
    }
    const double d = *nearest;

    // Step 2: why the double decides everywhere but on a boundary.
    // Let X be the decimal's exact value and B any rounding boundary of the
    // singles (a midpoint of two adjacent singles, or the overflow tie
    // point). Every B is a double (see boundary_above), and rounding to the
    // nearest double is monotonic, so X < B gives d <= B and X > B gives
    // d >= B; X == B gives d == B. Hence when d is on no boundary, X and d lie
    // strictly between the same two boundaries, have the same nearest single,
    // and d is no tie for the hardware's double to single rounding either, so
    // to_single (round to nearest) returns it. Above the overflow tie
    // point X is above it too: infinity, without a conversion out of range.
    if (d > overflow_tie_point) {
        return with_sign(negative, single_infinity);
    }
    if (d == overflow_tie_point) {
        return with_sign(negative, round_at_boundary(value, largest_single));
    }
    const float rounded = to_single(d);
    if (static_cast<double>(rounded) == d) {
        return with_sign(negative, rounded);
    }
    // d is no single, so the largest single not above it lies strictly below.
    const float lo = largest_single_at_most(d);
    if (d != boundary_above(lo)) {
        return with_sign(negative, rounded);
    }

    // Step 3: d is a boundary, and X is on it or within half a double unit of
    // it: decide with exact integers.
    return with_sign(negative, round_at_boundary(value, lo));
}

} // namespace distance_matrix::detail
