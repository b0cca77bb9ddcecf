#include "distance_lines.hpp"

#include "matrix_writer.hpp"
#include "newton_sqrt.hpp"
#include "newton_sqrt_batch.hpp"
#include "number_text.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Five-decimal texts by integer arithmetic
// ----------------------------------------
// For a normal single d = m * 2^e (2^23 <= m < 2^24) in [2^-20, 2^40), that
// is -43 <= e <= 16, the line text is N = round_half_up(d * 10^5) written as
// N / 10^5, '.', N mod 10^5:
//   - 17 significant digits lose nothing that matters below 1e17: a single is
//     never within 1e-16 (relative) of a five-decimal halfway point without
//     lying exactly on it, so rounding first to 17 digits moves no value
//     across such a point, and one on it stays on it. The exhaustive check of
//     the formatter confirms it over every single.
//   - e >= 0: d * 10^5 = (m * 10^5) << e, below 2^41 * 2^16 = 2^57.
//   - e < 0, k = -e <= 43: d * 10^5 = m * 10^5 / 2^k, and half up is
//     (m * 10^5 + 2^(k-1)) >> k; m * 10^5 < 2^41 and 2^(k-1) <= 2^42, so the
//     sum fits 64 bits.
// Everything else (zero, subnormals, d < 2^-20, d >= 2^40, infinity, NaN)
// goes through format_distance_text().
constexpr std::uint32_t lowest_fast_bits = 0x35800000u;  // 2^-20
constexpr std::uint32_t highest_fast_bits = 0x53800000u; // 2^40, excluded

constexpr std::uint64_t decimal_scale = 100000;

// Two-digit texts "00" .. "99", pair v at offset 2v.
constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> table{};
    for (std::size_t v = 0; v < 100; ++v) {
        table[2 * v] = static_cast<char>('0' + v / 10);
        table[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
    return table;
}();

std::uint64_t scaled_half_up(std::uint32_t bits)
{
    const std::uint64_t m = (bits & 0x7FFFFFu) | 0x800000u;
    const int e = static_cast<int>(bits >> 23) - 150;
    const std::uint64_t product = m * decimal_scale;
    if (e >= 0) {
        return product << e;
    }
    const int k = -e;
    return (product + (std::uint64_t{1} << (k - 1))) >> k;
}

// Writes the decimal digits of value, right-aligned so that the last digit is
// at end[-1]; returns the number written (at least one).
std::size_t write_digits_backwards(std::uint64_t value, char* end)
{
    char* cursor = end;
    while (value >= 100) {
        const std::uint64_t pair = value % 100;
        value /= 100;
        cursor -= 2;
        std::memcpy(cursor, digit_pairs.data() + 2 * pair, 2);
    }
    if (value >= 10) {
        cursor -= 2;
        std::memcpy(cursor, digit_pairs.data() + 2 * value, 2);
    } else {
        *--cursor = static_cast<char>('0' + value);
    }
    return static_cast<std::size_t>(end - cursor);
}

// Five digits of value < 10^5, with leading zeros, into out[0, 5).
inline void write_five_digits(std::uint32_t value, char* out)
{
    out[0] = static_cast<char>('0' + value / 10000);
    value %= 10000;
    std::memcpy(out + 1, digit_pairs.data() + 2 * (value / 100), 2);
    std::memcpy(out + 3, digit_pairs.data() + 2 * (value % 100), 2);
}

// Two-digit texts as little-endian 16-bit words: the first character in the
// low byte, so that a shift places a pair anywhere in a 64-bit word.
constexpr std::array<std::uint16_t, 100> digit_pair_words = [] {
    std::array<std::uint16_t, 100> table{};
    for (std::size_t v = 0; v < 100; ++v) {
        table[v] = static_cast<std::uint16_t>(('0' + v / 10) | (('0' + v % 10) << 8));
    }
    return table;
}();

// For the first b bytes of a field that hold leading '0' (0x30) digits:
// subtracting 0x10 from each turns it into a blank (0x20). Entry b covers the
// lowest b bytes of a little-endian word.
constexpr std::uint64_t leading_zero_to_blank[5] = {0x0, 0x10, 0x1010, 0x101010, 0x10101010};

// Distances below 100000: an 11-column field and CR LF, 13 bytes, assembled
// in two 64-bit words (byte stores followed by wide loads would stall) and
// stored as 16 bytes; the caller's buffer has room for the 3 beyond the line.
// scaled < 10^10.
inline std::size_t format_short_line(std::uint64_t scaled, char* out)
{
    static_assert(std::endian::native == std::endian::little, "lines are assembled little endian");
    const auto integer_part = static_cast<std::uint32_t>(scaled / decimal_scale);
    const auto fraction = static_cast<std::uint32_t>(scaled % decimal_scale);
    const std::uint64_t integer_first = '0' + integer_part / 10000;
    const std::uint64_t integer_middle = digit_pair_words[integer_part / 100 % 100];
    const std::uint64_t integer_last = digit_pair_words[integer_part % 100];
    const std::uint64_t fraction_first = '0' + fraction / 10000;
    const std::uint64_t fraction_middle = digit_pair_words[fraction / 100 % 100];
    const std::uint64_t fraction_last = digit_pair_words[fraction % 100];
    // Bytes 0-7: ddddd.ff  bytes 8-12: fff CR LF.
    std::uint64_t head = integer_first | integer_middle << 8 | integer_last << 24 |
                         std::uint64_t{'.'} << 40 | fraction_first << 48 |
                         (fraction_middle & 0xFFu) << 56;
    const std::uint64_t tail = fraction_middle >> 8 | fraction_last << 8 |
                               std::uint64_t{'\r'} << 24 | std::uint64_t{'\n'} << 32;
    const int blanks =
        (integer_part < 10) + (integer_part < 100) + (integer_part < 1000) + (integer_part < 10000);
    head -= leading_zero_to_blank[blanks];
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + 8, &tail, sizeof tail);
    return 13;
}

// Distances from 100000 up: the text is longer than the field and written
// whole, without blanks.
std::size_t format_long_line(std::uint64_t scaled, char* out)
{
    const std::uint64_t integer_part = scaled / decimal_scale;
    const auto fraction = static_cast<std::uint32_t>(scaled % decimal_scale);
    char integer_text[24];
    const std::size_t integer_length =
        write_digits_backwards(integer_part, integer_text + sizeof integer_text);
    std::memcpy(out, integer_text + sizeof integer_text - integer_length, integer_length);
    char* cursor = out + integer_length;
    *cursor++ = '.';
    write_five_digits(fraction, cursor);
    cursor[5] = '\r';
    cursor[6] = '\n';
    return integer_length + 8;
}

inline __attribute__((always_inline)) void squared_distance_block(float xi, float yi,
                                                                  const float* xs, const float* ys,
                                                                  float* sums, std::size_t count)
{
    const double x = xi;
    const double y = yi;
    for (std::size_t k = 0; k < count; ++k) {
        const double dx = x - static_cast<double>(xs[k]);
        const double dy = y - static_cast<double>(ys[k]);
        const double square_x = dx * dx;
        const double square_y = dy * dy;
        sums[k] = static_cast<float>(square_x + square_y);
    }
}

__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) void
squared_distance_block_avx512(float xi, float yi, const float* xs, const float* ys, float* sums,
                              std::size_t count)
{
    squared_distance_block(xi, yi, xs, ys, sums, count);
}

__attribute__((target("avx2"))) void squared_distance_block_avx2(float xi, float yi,
                                                                 const float* xs, const float* ys,
                                                                 float* sums, std::size_t count)
{
    squared_distance_block(xi, yi, xs, ys, sums, count);
}

void squared_distance_block_baseline(float xi, float yi, const float* xs, const float* ys,
                                     float* sums, std::size_t count)
{
    squared_distance_block(xi, yi, xs, ys, sums, count);
}

// Pairs whose squares and roots are computed at once.
constexpr std::size_t pair_batch = 1024;

} // namespace

std::size_t format_distance_line(float d, char* out)
{
    const auto bits = std::bit_cast<std::uint32_t>(d);
    if (bits - lowest_fast_bits < highest_fast_bits - lowest_fast_bits) {
        const std::uint64_t scaled = scaled_half_up(bits);
        return scaled < 100000 * decimal_scale ? format_short_line(scaled, out)
                                               : format_long_line(scaled, out);
    }
    std::size_t length = format_distance_text(d, out);
    out[length++] = '\r';
    out[length++] = '\n';
    return length;
}

void squared_distances(float xi, float yi, const float* xs, const float* ys, float* sums,
                       std::size_t count, simd_level level)
{
    switch (level) {
    case simd_level::avx512:
        squared_distance_block_avx512(xi, yi, xs, ys, sums, count);
        return;
    case simd_level::avx2:
        squared_distance_block_avx2(xi, yi, xs, ys, sums, count);
        return;
    case simd_level::baseline:
        squared_distance_block_baseline(xi, yi, xs, ys, sums, count);
        return;
    }
}

void skip_pairs(pair_position& position, std::size_t count, std::size_t n)
{
    while (count != 0 && position.i + 1 < n) {
        const std::size_t left_in_row = n - position.j;
        if (count < left_in_row) {
            position.j += count;
            return;
        }
        count -= left_in_row;
        ++position.i;
        position.j = position.i + 1;
    }
}

std::size_t format_pair_lines(pair_position& position, std::size_t count, std::size_t n,
                              const float* cx, const float* cy, simd_level level, char* out,
                              float& not_a_number_sum)
{
    float sums[pair_batch];
    float roots[pair_batch];
    std::size_t length = 0;
    while (count != 0 && position.i + 1 < n) {
        const std::size_t i = position.i;
        const std::size_t left_in_row = n - position.j;
        std::size_t batch = count < left_in_row ? count : left_in_row;
        batch = batch < pair_batch ? batch : pair_batch;
        squared_distances(cx[i], cy[i], cx + position.j, cy + position.j, sums, batch, level);
        newton_sqrt_batch(sums, roots, batch, level);
        for (std::size_t k = 0; k < batch; ++k) {
            if (std::isnan(sums[k])) {
                not_a_number_sum = sums[k];
                return length;
            }
            length += format_distance_line(roots[k], out + length);
            ++position.j;
        }
        count -= batch;
        if (position.j == n) {
            ++position.i;
            position.j = position.i + 1;
        }
    }
    return length;
}
