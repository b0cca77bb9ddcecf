// The point file reader on arbitrary bytes.
//
// Beyond crashes and sanitizer reports, every input is checked for:
//   - bounds: the bytes sit in a heap block of exactly their size, so a look
//     past the data is an AddressSanitizer report;
//   - the end mark: the data end at the first 0x1A byte; cutting the bytes
//     there, or appending more after it, changes nothing;
//   - determinism: the same bytes read twice give the same n, p and bits;
//   - the byte-order mark: a UTF-8 mark put in front changes nothing, unless
//     the bytes begin with a mark of their own, which then stands second and
//     is no number;
//   - values: when the bytes are white space and whole number texts only, the
//     header and every coordinate are recomputed here without the program's
//     number code: integers and coordinates of at most 19 digits exactly
//     (integer arithmetic, ties to the smaller magnitude), other reals to the
//     nearest single or, within about 1e-19 of a halfway point, either
//     neighbour.
#include "points/number_forms.hpp"
#include "points/point_file_reader.hpp"
#include "support/point_data.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace distance_matrix::detail;
using pmtest::parse_point_data;
using pmtest::point_data;

namespace {

// Few points, so the fuzzer spends its time on the number forms.
constexpr std::size_t point_cap = 8;

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "point file fuzzer: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what)
{
    if (!ok) {
        fault(what);
    }
}

point_data parse_exactly_sized(std::string_view bytes)
{
    // new char[0] is still a distinct block: an empty input read past its end
    // is caught as well.
    const std::unique_ptr<char[]> block(new char[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return parse_point_data(std::string_view(block.get(), bytes.size()), point_cap);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool same(const point_data& a, const point_data& b)
{
    return a.header_valid == b.header_valid && a.n == b.n && a.p == b.p && same_bits(a.cx, b.cx) &&
           same_bits(a.cy, b.cy);
}

bool is_white(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

std::vector<std::string_view> split_on_white_space(std::string_view text)
{
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_white(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !is_white(text[i])) {
            ++i;
        }
        if (i > start) {
            tokens.push_back(text.substr(start, i - start));
        }
    }
    return tokens;
}

std::string_view unsigned_part(std::string_view token)
{
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        token.remove_prefix(1);
    }
    return token;
}

bool is_integer_text(std::string_view token)
{
    const std::string_view digits = unsigned_part(token);
    if (digits.empty()) {
        return false;
    }
    for (char c : digits) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// The whole token is one real: digits, optional point and digits (one digit
// at least), optional e or E with optional sign and digits; at most 349
// characters after the sign, so the reader takes it in one piece.
bool is_whole_real_text(std::string_view token)
{
    const std::string_view body = unsigned_part(token);
    if (body.empty() || body.size() > 349) {
        return false;
    }
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        ++mantissa_digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) {
        return false;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            ++i;
        }
        while (i < body.size() && is_digit(body[i])) {
            ++i;
        }
    }
    return i == body.size();
}

// value * 10 + digit modulo 2^32, negated modulo 2^32 for '-', as two's
// complement.
std::int32_t wrapped_integer(std::string_view token)
{
    std::uint32_t value = 0;
    for (char c : unsigned_part(token)) {
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
    }
    if (token[0] == '-') {
        value = 0U - value;
    }
    return std::bit_cast<std::int32_t>(value);
}

// The single nearest an integer below 10^19, ties to the smaller magnitude,
// by integer arithmetic alone: keep the top 24 bits, round on the rest.
float nearest_single_of_integer(std::uint64_t value, bool negative)
{
    float magnitude = 0.0F;
    const auto bits = static_cast<int>(std::bit_width(value));
    if (bits <= 24) {
        magnitude = static_cast<float>(value);
    } else {
        const int shift = bits - 24;
        std::uint64_t top = value >> shift;
        const std::uint64_t rest = value & ((std::uint64_t{1} << shift) - 1U);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest > half) {
            ++top; // 2^24 at most: still exact in a single
        }
        magnitude = std::ldexp(static_cast<float>(top), shift);
    }
    return negative ? -magnitude : magnitude;
}

void check_plain_integer_coordinate(std::string_view token, float stored)
{
    std::uint64_t value = 0;
    for (char c : unsigned_part(token)) {
        value = value * 10U + static_cast<std::uint64_t>(c - '0');
    }
    const float expected = nearest_single_of_integer(value, token[0] == '-');
    check(std::bit_cast<std::uint32_t>(expected) == std::bit_cast<std::uint32_t>(stored),
          "an integer coordinate is not its nearest single (ties to smaller magnitude)");
}

// Any other real: strtod gives the double nearest the text, so the stored
// single must be the single nearest that double, unless the double lies so
// close to a point halfway between two singles (or to the overflow
// threshold) that its own rounding may hide on which side the text is.
void check_real_coordinate(std::string_view token, float stored)
{
    const std::string text(token);
    const double d = std::strtod(text.c_str(), nullptr);
    const bool negative = token[0] == '-';
    if (std::signbit(stored) != negative) {
        fault("a coordinate has the wrong sign");
    }
    const double a = std::fabs(d);
    const double s = std::fabs(static_cast<double>(stored));
    constexpr double largest = std::numeric_limits<float>::max();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // The singles either side of a (a itself when it is one); past the
    // largest finite single the upper neighbour is the infinity.
    const auto nearest_or_even = static_cast<float>(std::fmin(a, largest));
    double low = nearest_or_even;
    if (low > a) {
        low = static_cast<double>(std::nextafter(nearest_or_even, 0.0F));
    }
    double high = low;
    if (low < a) {
        high = low == largest
                   ? infinity
                   : static_cast<double>(std::nextafter(static_cast<float>(low),
                                                        std::numeric_limits<float>::infinity()));
    }
    check(s == low || s == high, "a coordinate is not a neighbour of its text's value");
    if (low == high) {
        return;
    }
    // The halfway point is exact in double; past the largest single it is the
    // overflow threshold, halfway between the largest single and 2^128.
    const double halfway =
        high == infinity ? largest + std::ldexp(1.0, 103) : low + (high - low) / 2;
    if (std::fabs(a - halfway) <= std::ldexp(halfway, -51)) {
        return; // either neighbour
    }
    check(s == (a < halfway ? low : high), "a coordinate is not the single nearest its text");
}

// Recomputes header and coordinates when the data are white space and whole
// number texts only (header integers, then reals).
void check_values_of_plain_texts(std::string_view data, const point_data& result)
{
    const std::vector<std::string_view> tokens = split_on_white_space(data);
    if (tokens.size() < 2 || !is_integer_text(tokens[0]) || !is_integer_text(tokens[1])) {
        return;
    }
    for (std::size_t k = 2; k < tokens.size(); ++k) {
        if (!is_whole_real_text(tokens[k])) {
            return;
        }
    }
    check(result.header_valid, "two integers make no valid header");
    check(result.n == wrapped_integer(tokens[0]), "n is not its text modulo 2^32");
    check(result.p == wrapped_integer(tokens[1]), "p is not its text modulo 2^32");
    if (result.n < 0) {
        check(result.cx.empty() && result.cy.empty(), "a negative n gave coordinates");
        return;
    }
    const std::size_t points = std::min(static_cast<std::size_t>(result.n), point_cap);
    check(result.cx.size() == points && result.cy.size() == points, "wrong number of points");
    for (std::size_t k = 0; k < 2 * points; ++k) {
        const float stored = (k % 2 == 0 ? result.cx : result.cy)[k / 2];
        if (2 + k >= tokens.size()) {
            check(std::bit_cast<std::uint32_t>(stored) == 0U, "a coordinate not read is not +0");
            continue;
        }
        const std::string_view token = tokens[2 + k];
        if (is_integer_text(token) && unsigned_part(token).size() <= 19) {
            check_plain_integer_coordinate(token, stored);
        } else {
            check_real_coordinate(token, stored);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    const point_data first = parse_exactly_sized(data);
    check(same(first, parse_exactly_sized(data)), "the same bytes read twice differ");
    if (!first.header_valid) {
        check(first.cx.empty() && first.cy.empty(), "an invalid header gave coordinates");
    }
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (!data.starts_with(byte_order_mark)) {
        const std::string marked = std::string(byte_order_mark) + std::string(data);
        check(same(first, parse_exactly_sized(marked)),
              "a byte-order mark in front changed the result");
    }

    const std::size_t mark = data.find('\x1A');
    if (mark != std::string_view::npos) {
        check(same(first, parse_exactly_sized(data.substr(0, mark))),
              "the bytes from 0x1A on changed the result");
        std::string longer(data);
        longer += " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17";
        check(same(first, parse_exactly_sized(longer)), "bytes after 0x1A changed the result");
        return 0;
    }
    check_values_of_plain_texts(data, first);
    return 0;
}
