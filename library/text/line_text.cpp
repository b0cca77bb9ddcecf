#include "text/line_text.hpp"
#include "base/single_precision.hpp"

#include "pairs/pair_walk.hpp"
#include "simd/simd_kernels.hpp"
#include "text/number_text.hpp"
#include "text/short_line_kernel.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace distance_matrix::detail {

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
using kernel_body::decimal_scale;
using kernel_body::has_short_line;
using kernel_body::lowest_fast_bits;                     // 2^-20
constexpr std::uint32_t highest_fast_bits = 0x53800000u; // 2^40, excluded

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
    const std::uint64_t m = (bits & single_fraction_mask) | single_hidden_bit;
    const int e = static_cast<int>(bits >> single_fraction_bits) - single_exponent_offset;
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

// Distances in [2^-20, 100000) have 13-byte lines, assembled as two words by
// the short-line kernel (short_line_kernel.hpp); this stores one line.
inline std::size_t store_short_line(std::uint64_t head, std::uint64_t tail, char* out)
{
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + 8, &tail, sizeof tail);
    return kernel_body::short_line_length;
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

} // namespace

std::size_t format_header_line(std::int32_t n, std::int32_t p, char* out)
{
    char* end = std::to_chars(out, out + 11, n).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 11, p).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return static_cast<std::size_t>(end - out);
}

std::size_t format_distance_line(float d, char* out)
{
    const auto bits = std::bit_cast<std::uint32_t>(d);
    if (has_short_line(bits)) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        kernel_body::short_line_words(bits, head, tail);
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

namespace {

// The lines of a run on a level whose kernel writes whole groups of short
// lines: each group with a line of another kind, and the last distances that
// fill no group, go line by line.
std::size_t format_lines_by_groups(const float* distances, std::size_t count, char* out,
                                   const simd_kernels& kernels)
{
    std::size_t length = 0;
    std::size_t start = 0;
    while (start < count) {
        const std::size_t written =
            kernels.short_line_groups(distances + start, count - start, out + length);
        length += kernel_body::short_line_length * written;
        start += written;
        const std::size_t group_end =
            count - start < short_line_group_size ? count : start + short_line_group_size;
        for (; start < group_end; ++start) {
            length += format_distance_line(distances[start], out + length);
        }
    }
    return length;
}

} // namespace

std::size_t format_distance_lines(const float* distances, std::size_t count, char* out,
                                  simd_level level)
{
    const simd_kernels& kernels = simd_kernels_for(level);
    if (kernels.short_line_groups != nullptr) {
        return format_lines_by_groups(distances, count, out, kernels);
    }
    std::uint64_t heads[pairs_per_batch];
    std::uint64_t tails[pairs_per_batch];
    std::uint8_t fits[pairs_per_batch];
    std::size_t length = 0;
    for (std::size_t start = 0; start < count; start += pairs_per_batch) {
        const std::size_t run = count - start < pairs_per_batch ? count - start : pairs_per_batch;
        kernels.short_line_words(distances + start, heads, tails, fits, run);
        for (std::size_t k = 0; k < run; ++k) {
            length += fits[k] != 0 ? store_short_line(heads[k], tails[k], out + length)
                                   : format_distance_line(distances[start + k], out + length);
        }
    }
    return length;
}

std::size_t format_pair_lines(pair_position& position, std::size_t count, const point_view& points,
                              simd_level level, char* out, float& not_a_number_sum)
{
    const float* const cx = points.x;
    const float* const cy = points.y;
    float sums[pairs_per_batch];
    float roots[pairs_per_batch];
    std::size_t length = 0;
    walk_pair_runs(position, count, points.count, pairs_per_batch,
                   [&](std::size_t i, std::size_t j, std::size_t run) {
                       const std::size_t complete =
                           distance_batch(cx[i], cy[i], cx + j, cy + j, run, level, sums, roots);
                       length += format_distance_lines(roots, complete, out + length, level);
                       if (complete < run) {
                           not_a_number_sum = sums[complete];
                       }
                       return complete;
                   });
    return length;
}

} // namespace distance_matrix::detail
