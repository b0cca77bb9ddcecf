#include "distance_lines.hpp"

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
    std::memcpy(out + 1, digit_pairs.data() + std::size_t{2} * (value / 100), 2);
    std::memcpy(out + 3, digit_pairs.data() + std::size_t{2} * (value % 100), 2);
}

// Short lines: distances in [2^-20, 100000)
// ------------------------------------------
// Below 100000 the text has at most five integer digits and fills the 11
// columns exactly: 13 bytes with CR LF. The largest single below 100000 is
// 99999.9921875, whose N = 9999999219 < 10^10, so no carry reaches a sixth
// integer digit. In this range e = -k with 7 <= k <= 43.
constexpr std::uint32_t short_limit_bits = 0x47C35000u; // 100000, excluded

// Divisions by constants as multiply and shift, each checked over its whole
// range by the tests (magic = ceil(2^shift / divisor)):
//   x < 2^29:  x / 3125  = (x * 351843721) >> 40   (products below 2^58)
//   v < 10^5:  v / 10000 = (v * 107375) >> 30      (products below 2^34)
//   r < 10^4:  r / 100   = (r * 5243) >> 19
//   p < 100:   p / 10    = (p * 103) >> 10
// N < 10^10 < 2^34, so N / 100000 = (N >> 5) / 3125 with N >> 5 < 2^29.
// Written out so that the same code vectorises: no division, no table.
inline std::uint64_t divide_below_2_29_by_3125(std::uint64_t x)
{
    return (x * 351843721u) >> 40;
}

inline std::uint64_t divide_below_100000_by_10000(std::uint64_t v)
{
    return (v * 107375u) >> 30;
}

inline std::uint64_t divide_below_10000_by_100(std::uint64_t r)
{
    return (r * 5243u) >> 19;
}

inline std::uint64_t divide_below_100_by_10(std::uint64_t p)
{
    return (p * 103u) >> 10;
}

// The five decimal digits of v < 10^5 as digit values (not yet ASCII) in the
// lowest five bytes of a word, most significant first.
inline std::uint64_t five_digit_bytes(std::uint64_t v)
{
    const std::uint64_t first = divide_below_100000_by_10000(v);
    const std::uint64_t rest = v - first * 10000;
    const std::uint64_t high_pair = divide_below_10000_by_100(rest);
    const std::uint64_t low_pair = rest - high_pair * 100;
    const std::uint64_t high_tens = divide_below_100_by_10(high_pair);
    const std::uint64_t low_tens = divide_below_100_by_10(low_pair);
    return first | high_tens << 8 | (high_pair - high_tens * 10) << 16 | low_tens << 24 |
           (low_pair - low_tens * 10) << 32;
}

// The 13 bytes of a short line as two little-endian words: bytes 0-7 of the
// line ("ddddd.ff", leading zeros of the integer part turned into blanks) in
// head, bytes 8-12 ("fff" CR LF) in the low five bytes of tail. bits is a
// single in [2^-20, 100000).
inline __attribute__((always_inline)) void short_line_words(std::uint32_t bits, std::uint64_t& head,
                                                            std::uint64_t& tail)
{
    static_assert(std::endian::native == std::endian::little, "lines are assembled little endian");
    const std::uint64_t m = (bits & 0x7FFFFFu) | 0x800000u;
    const std::uint64_t k = 150u - (bits >> 23);
    // N = round_half_up(m * 10^5 / 2^k), exact: see scaled_half_up. Written
    // as floor((floor(x / 2^(k-1)) + 1) / 2), the same value, so that only the
    // shift amount varies per lane.
    const std::uint64_t scaled = (((m * decimal_scale) >> (k - 1)) + 1) >> 1;
    const std::uint64_t integer_part = divide_below_2_29_by_3125(scaled >> 5);
    const std::uint64_t fraction = scaled - integer_part * decimal_scale;
    const std::uint64_t integer_digits = five_digit_bytes(integer_part);
    const std::uint64_t fraction_digits = five_digit_bytes(fraction);
    // '0' in every digit byte, '.' in byte 5; CR LF after the last decimal.
    constexpr std::uint64_t head_characters = 0x30302E3030303030u;
    constexpr std::uint64_t tail_characters = 0x0A0D303030u;
    head = (integer_digits | (fraction_digits & 0xFFFFu) << 48) + head_characters;
    tail = (fraction_digits >> 16) + tail_characters;
    // Each leading '0' of the integer part (at most four) becomes a blank:
    // 0x30 - 0x10 = 0x20. Byte b is a leading zero when the integer part is
    // below 10^(4-b).
    head -= static_cast<std::uint64_t>(integer_part < 10000) * 0x10u +
            static_cast<std::uint64_t>(integer_part < 1000) * 0x1000u +
            static_cast<std::uint64_t>(integer_part < 100) * 0x100000u +
            static_cast<std::uint64_t>(integer_part < 10) * 0x10000000u;
}

inline std::size_t store_short_line(std::uint64_t head, std::uint64_t tail, char* out)
{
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

// Words of the short lines of a run of distances; fits[k] says whether
// distance k is in the short range (where it is not, its words are those of
// 2^-20 and unused). Branch-free, so that it vectorises.
inline __attribute__((always_inline)) void
short_line_block(const float* __restrict distances, std::uint64_t* __restrict heads,
                 std::uint64_t* __restrict tails, std::uint8_t* __restrict fits, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        const auto bits = std::bit_cast<std::uint32_t>(distances[k]);
        const bool short_range = bits - lowest_fast_bits < short_limit_bits - lowest_fast_bits;
        fits[k] = static_cast<std::uint8_t>(short_range);
        short_line_words(short_range ? bits : lowest_fast_bits, heads[k], tails[k]);
    }
}

__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"))) void
short_line_block_avx512(const float* distances, std::uint64_t* heads, std::uint64_t* tails,
                        std::uint8_t* fits, std::size_t count)
{
    short_line_block(distances, heads, tails, fits, count);
}

__attribute__((target("avx2"))) void short_line_block_avx2(const float* distances,
                                                           std::uint64_t* heads,
                                                           std::uint64_t* tails, std::uint8_t* fits,
                                                           std::size_t count)
{
    short_line_block(distances, heads, tails, fits, count);
}

void short_line_block_baseline(const float* distances, std::uint64_t* heads, std::uint64_t* tails,
                               std::uint8_t* fits, std::size_t count)
{
    short_line_block(distances, heads, tails, fits, count);
}

// Index of the first not-a-number among count sums, count if there is none.
// Such sums arise only from infinite coordinates; a branch-free test of the
// whole run (which vectorises) spares the usual case the search.
std::size_t first_not_a_number(const float* sums, std::size_t count)
{
    unsigned any = 0;
    for (std::size_t k = 0; k < count; ++k) {
        any |= static_cast<unsigned>(sums[k] != sums[k]);
    }
    if (any == 0) {
        return count;
    }
    std::size_t k = 0;
    while (k < count && !std::isnan(sums[k])) {
        ++k;
    }
    return k;
}

// Pairs whose squares and roots are computed at once.
constexpr std::size_t pair_batch = 1024;

} // namespace

std::size_t format_distance_line(float d, char* out)
{
    const auto bits = std::bit_cast<std::uint32_t>(d);
    if (bits - lowest_fast_bits < short_limit_bits - lowest_fast_bits) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        short_line_words(bits, head, tail);
        return store_short_line(head, tail, out);
    }
    if (bits - lowest_fast_bits < highest_fast_bits - lowest_fast_bits) {
        return format_long_line(scaled_half_up(bits), out);
    }
    std::size_t length = format_distance_text(d, out);
    out[length++] = '\r';
    out[length++] = '\n';
    return length;
}

std::size_t format_distance_lines(const float* distances, std::size_t count, char* out,
                                  simd_level level)
{
    std::uint64_t heads[pair_batch];
    std::uint64_t tails[pair_batch];
    std::uint8_t fits[pair_batch];
    std::size_t length = 0;
    for (std::size_t start = 0; start < count; start += pair_batch) {
        const std::size_t run = count - start < pair_batch ? count - start : pair_batch;
        switch (level) {
        case simd_level::avx512:
            short_line_block_avx512(distances + start, heads, tails, fits, run);
            break;
        case simd_level::avx2:
            short_line_block_avx2(distances + start, heads, tails, fits, run);
            break;
        case simd_level::baseline:
            short_line_block_baseline(distances + start, heads, tails, fits, run);
            break;
        }
        for (std::size_t k = 0; k < run; ++k) {
            length += fits[k] != 0 ? store_short_line(heads[k], tails[k], out + length)
                                   : format_distance_line(distances[start + k], out + length);
        }
    }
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
        const std::size_t complete = first_not_a_number(sums, batch);
        length += format_distance_lines(roots, complete, out + length, level);
        position.j += complete;
        if (complete < batch) {
            not_a_number_sum = sums[complete];
            return length;
        }
        count -= batch;
        if (position.j == n) {
            ++position.i;
            position.j = position.i + 1;
        }
    }
    return length;
}
