// The number forms of the point file, read from a forward-only byte stream.
//
// White space is tab, line feed, vertical tab, form feed, carriage return and
// blank (bytes 9 to 13 and 32). A byte 0x1A ends the data: it and everything
// after it are never read as data. The decimal point is always '.', whatever the
// locale.
//
// Integer form: optional '+' or '-', then one or more digits, any number of
// them. The value wraps around modulo 2^32 (value * 10 + digit), a minus sign
// negates modulo 2^32, and the result is read as two's complement.
//
// Real form: optional sign; a mantissa of digits with an optional '.' and
// further digits, at least one digit in all; then, optionally, 'e' or 'E',
// an optional sign and zero or more digits (no digits means exponent 0, so
// "1e", "1e+" and "5e-" are 1, 1 and 5). At most 349 characters after the
// sign are taken; the 350th starts the next number. No words for infinity or
// not-a-number, no hexadecimal, no digit grouping. The value is the single
// nearest the decimal, ties to the smaller magnitude (decimal_to_single.hpp).
//
// Every read first skips white space. A read that stores nothing has still
// consumed a sign it took and, for a real, a point directly after the sign or
// standing first; any other byte that begins no number stays unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace distance_matrix::detail {

// The bytes of the point data, delivered in chunks. A source is either given
// all its bytes at once, or a refill function that is called whenever the
// current chunk is used up and answers with supply() or finish().
class byte_source {
  public:
    static constexpr int end_of_data = -1;
    using refill_function = void (*)(byte_source& source, void* context);

    explicit byte_source(std::string_view whole);
    byte_source(refill_function refill, void* context);

    // The next byte (0 to 255) without taking it, or end_of_data.
    int peek()
    {
        if (next != limit) {
            return *next;
        }
        return peek_after_refill();
    }

    // Takes the byte that peek() returned; only after a peek() that was not
    // end_of_data.
    void advance() { ++next; }

    // For refill functions: the next chunk (it may be empty), valid until the
    // next refill; or the end of the data.
    void supply(const unsigned char* data, std::size_t size);
    void finish() { ended = true; }

  private:
    int peek_after_refill();

    const unsigned char* next = nullptr;
    const unsigned char* limit = nullptr;
    refill_function refill = nullptr;
    void* refill_context = nullptr;
    bool ended = false;
};

// What a read did.
enum class read_outcome {
    stored, // a number was read and stored
    failed, // nothing stored; a sign or point was consumed
    stuck,  // nothing stored and nothing but white space consumed: the data
            // ended or a byte that begins no number is next, so every later
            // read of this form fails the same way
};

inline constexpr std::size_t max_real_length = 349; // characters after the sign

void skip_white_space(byte_source& source);
read_outcome read_integer(byte_source& source, std::int32_t& value);
read_outcome read_real(byte_source& source, float& value);

} // namespace distance_matrix::detail
