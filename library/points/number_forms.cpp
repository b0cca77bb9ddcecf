#include "points/number_forms.hpp"

#include "points/decimal_to_single.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace distance_matrix::detail {

namespace {

constexpr unsigned char end_of_file_mark = 0x1A;

bool is_white_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// An exponent beyond this saturates: with at most 349 digits in the mantissa
// any |exponent| above about 400 already means infinity or zero, so a larger
// bound changes no result and keeps every sum of exponents far from overflow.
constexpr std::int32_t exponent_saturation = 100000;

} // namespace

byte_source::byte_source(std::string_view whole)
{
    supply(reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
    ended = true;
}

byte_source::byte_source(refill_function refill_with, void* context)
    : refill(refill_with), refill_context(context)
{
}

void byte_source::supply(const unsigned char* data, std::size_t size)
{
    next = data;
    limit = data + size;
    if (size == 0) {
        return;
    }
    // The data end just before a 0x1A byte: nothing at or after it is read.
    const void* mark = std::memchr(data, end_of_file_mark, size);
    if (mark != nullptr) {
        limit = static_cast<const unsigned char*>(mark);
        ended = true;
    }
}

int byte_source::peek_after_refill()
{
    while (next == limit && !ended) {
        refill(*this, refill_context);
    }
    return next == limit ? end_of_data : *next;
}

void skip_white_space(byte_source& source)
{
    while (is_white_space(source.peek())) {
        source.advance();
    }
}

read_outcome read_integer(byte_source& source, std::int32_t& value)
{
    skip_white_space(source);
    int c = source.peek();
    bool negative = false;
    const bool has_sign = c == '+' || c == '-';
    if (has_sign) {
        negative = c == '-';
        source.advance();
        c = source.peek();
    }
    if (!is_digit(c)) {
        return has_sign ? read_outcome::failed : read_outcome::stuck;
    }
    // Unsigned arithmetic is the wrap-around modulo 2^32.
    std::uint32_t magnitude = 0;
    do {
        magnitude = magnitude * 10U + static_cast<std::uint32_t>(c - '0');
        source.advance();
        c = source.peek();
    } while (is_digit(c));
    // Conversion to a signed type is modulo 2^32 (two's complement) in C++20.
    value = static_cast<std::int32_t>(negative ? 0U - magnitude : magnitude);
    return read_outcome::stored;
}

read_outcome read_real(byte_source& source, float& value)
{
    skip_white_space(source);
    int c = source.peek();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        source.advance();
        c = source.peek();
    } else if (!is_digit(c) && c != '.') {
        return read_outcome::stuck;
    }

    // Phase 1: the mantissa's digits, the point between them dropped; each
    // character taken after the sign counts against the length limit.
    // Only the digits stored below are read.
    std::array<char, max_real_length> digits;
    std::size_t digit_count = 0;
    std::size_t budget = max_real_length;
    std::int32_t fraction_digits = 0;
    while (budget != 0 && is_digit(c)) {
        digits[digit_count++] = static_cast<char>(c);
        source.advance();
        --budget;
        c = source.peek();
    }
    if (budget != 0 && c == '.') {
        source.advance();
        --budget;
        c = source.peek();
        while (budget != 0 && is_digit(c)) {
            digits[digit_count++] = static_cast<char>(c);
            ++fraction_digits;
            source.advance();
            --budget;
            c = source.peek();
        }
    }
    if (digit_count == 0) {
        // The sign and a point right after it (or a point first) are gone.
        return read_outcome::failed;
    }

    // Phase 2: the exponent; its digits may be absent (exponent 0).
    std::int32_t exponent = 0;
    if (budget != 0 && (c == 'e' || c == 'E')) {
        source.advance();
        --budget;
        c = source.peek();
        bool negative_exponent = false;
        if (budget != 0 && (c == '+' || c == '-')) {
            negative_exponent = c == '-';
            source.advance();
            --budget;
            c = source.peek();
        }
        while (budget != 0 && is_digit(c)) {
            exponent = std::min(exponent * 10 + (c - '0'), exponent_saturation);
            source.advance();
            --budget;
            c = source.peek();
        }
        if (negative_exponent) {
            exponent = -exponent;
        }
    }

    // Phase 3: the value, digits * 10^(exponent - fraction digits).
    value = decimal_to_single(negative, std::string_view(digits.data(), digit_count),
                              exponent - fraction_digits);
    return read_outcome::stored;
}

} // namespace distance_matrix::detail
