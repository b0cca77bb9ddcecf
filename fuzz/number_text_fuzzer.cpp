// The distance texts of the matrix file on every single the fuzzer picks
// (each four input bytes are one single's bits).
//
// For every finite d with 0 <= d <= 2^64:
//   - format_distance_line writes the bytes of format_distance_text and CR LF;
//   - the text is blanks, integer digits without leading zeros, '.', five
//     decimals, right-aligned in 11 columns, or longer with no blank;
//   - its value is recomputed here in integer arithmetic: d rounded half up to
//     17 significant digits, then half up to five decimals;
//   - the program's own reader takes the text back to a single within half a
//     unit of the fifth decimal of d, plus the reader's own rounding to single
//     (for d >= 256 that is d itself).
// Infinity and not-a-number give their fixed texts; every other single still
// writes inside the documented length (the output blocks are exactly sized,
// so AddressSanitizer sees any write past them).
#include "points/number_forms.hpp"
#include "text/line_text.hpp"
#include "text/number_text.hpp"
#include "text/uint128.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace distance_matrix::detail;

namespace {

[[noreturn]] void fault(const char* what, float d, std::string_view text)
{
    std::fprintf(stderr, "number text fuzzer: %s: %a [%.*s]\n", what, static_cast<double>(d),
                 static_cast<int>(text.size()), text.data());
    std::abort();
}

uint128 power_of_ten(int exponent)
{
    uint128 value = 1;
    for (int k = 0; k < exponent; ++k) {
        value *= 10U;
    }
    return value;
}

// value rounded half up to a multiple of unit. value <= 10^17 and
// unit <= 10^18 keep every step below 2^64.
std::uint64_t round_half_up(std::uint64_t value, std::uint64_t unit)
{
    const std::uint64_t rest = value % unit;
    return value - rest + (2U * rest >= unit ? unit : 0U);
}

// The text's value in units of 10^-5, from the text alone; false when the text
// has not the form of a distance field.
bool field_value(std::string_view text, uint128& units)
{
    if (text.size() < distance_field_width) {
        return false;
    }
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos || (first > 0 && text.size() != distance_field_width)) {
        return false;
    }
    const std::string_view number = text.substr(first);
    const std::size_t point = number.find('.');
    if (point == std::string_view::npos || point == 0 || number.size() != point + 6 ||
        (number[0] == '0' && point != 1)) {
        return false;
    }
    units = 0;
    for (std::size_t k = 0; k < number.size(); ++k) {
        if (k == point) {
            continue;
        }
        if (number[k] < '0' || number[k] > '9') {
            return false;
        }
        units = units * 10U + static_cast<unsigned>(number[k] - '0');
    }
    return true;
}

// Decimal digits of an unsigned integer, most significant first, times a
// small factor.
void multiply(std::vector<std::uint8_t>& digits, unsigned factor)
{
    unsigned carry = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        const unsigned product = *it * factor + carry;
        *it = static_cast<std::uint8_t>(product % 10U);
        carry = product / 10U;
    }
    while (carry != 0U) {
        digits.insert(digits.begin(), static_cast<std::uint8_t>(carry % 10U));
        carry /= 10U;
    }
}

// d in units of 10^-5 as the text must give it, by the slow exact route:
// write d = m * 2^k as the decimal digit string D * 10^q exactly (m * 2^k,
// or m * 5^-k * 10^k), round D half up to 17 digits, then the value half up
// to five decimals.
uint128 expected_units(float d)
{
    if (d == 0.0F) {
        return 0;
    }
    int exponent = 0;
    const float fraction = std::frexp(d, &exponent); // d = fraction * 2^exponent
    auto m = static_cast<std::uint32_t>(std::ldexp(fraction, 24));
    int k = exponent - 24;
    std::vector<std::uint8_t> digits;
    for (char c : std::to_string(m)) {
        digits.push_back(static_cast<std::uint8_t>(c - '0'));
    }
    int q = 0; // power of ten of the last digit
    for (; k > 0; --k) {
        multiply(digits, 2U);
    }
    for (; k < 0; ++k) {
        multiply(digits, 5U);
        --q;
    }
    // Round half up to 17 significant digits: P * 10^q with P < 10^17 + 1.
    std::uint64_t p = 0;
    const std::size_t kept = std::min<std::size_t>(digits.size(), 17);
    for (std::size_t i = 0; i < kept; ++i) {
        p = p * 10U + digits[i];
    }
    if (digits.size() > 17) {
        if (digits[17] >= 5U) {
            ++p;
        }
        q += static_cast<int>(digits.size() - 17);
    }
    // Half up to five decimals: units = P * 10^(q + 5), rounded.
    const int scale = q + 5;
    if (scale >= 0) {
        return static_cast<uint128>(p) * power_of_ten(scale);
    }
    if (-scale > 18) {
        return 0; // P < 10^18 / 2: below half a unit of the fifth decimal
    }
    const auto unit = static_cast<std::uint64_t>(power_of_ten(-scale));
    return round_half_up(p, unit) / unit;
}

float read_back(std::string_view text, float d)
{
    byte_source source(text);
    float value = -1.0F;
    if (read_real(source, value) != read_outcome::stored) {
        fault("the reader takes no number from the text", d, text);
    }
    skip_white_space(source);
    if (source.peek() != byte_source::end_of_data) {
        fault("the reader stops before the end of the text", d, text);
    }
    return value;
}

void check_one(float d)
{
    const std::unique_ptr<char[]> text_block(new char[distance_text_max_length]);
    const std::unique_ptr<char[]> line_block(new char[distance_line_max_length]);
    const std::size_t text_length = format_distance_text(d, text_block.get());
    const std::size_t line_length = format_distance_line(d, line_block.get());
    const std::string_view text(text_block.get(), text_length);
    const std::string_view line(line_block.get(), line_length);
    if (text_length > distance_text_max_length) {
        fault("text longer than its maximum", d, text);
    }
    if (line_length != text_length + 2 || line.substr(0, text_length) != text ||
        line.substr(text_length) != "\r\n") {
        fault("the line is not the text and CR LF", d, line);
    }
    if (std::isnan(d)) {
        if (text != "   -1.#IND0") {
            fault("not-a-number text", d, text);
        }
        return;
    }
    if (std::isinf(d) && d > 0.0F) {
        if (text != "    1.#INF0") {
            fault("infinity text", d, text);
        }
        return;
    }
    if (std::signbit(d) || d > 0x1p64F) {
        return; // outside the domain: any text within the length
    }
    uint128 units = 0;
    if (!field_value(text, units)) {
        fault("text has not the form of a distance field", d, text);
    }
    if (units != expected_units(d)) {
        fault("text is not d rounded half up to 17 digits then five decimals", d, text);
    }
    const float back = read_back(text, d);
    const double tolerance =
        0.000005 + std::ldexp(static_cast<double>(std::nextafter(back, 0x1p70F) - back), -1);
    if (d >= 256.0F ? back != d
                    : std::fabs(static_cast<double>(back) - static_cast<double>(d)) > tolerance) {
        fault("the text reads back too far from d", d, text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t k = 0; k + 4 <= size; k += 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, bytes + k, 4);
        check_one(std::bit_cast<float>(bits));
    }
    return 0;
}
