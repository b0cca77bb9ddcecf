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

std::size_t format_scaled_line(std::uint64_t scaled, char* out)
{
    const std::uint64_t integer_part = scaled / decimal_scale;
    auto fraction = static_cast<std::uint32_t>(scaled % decimal_scale);
    // Integer digits are built in a scratch area, then placed after the blanks.
    char integer_text[24];
    const std::size_t integer_length =
        write_digits_backwards(integer_part, integer_text + sizeof integer_text);
    const std::size_t text_length = integer_length + 6;
    const std::size_t blanks =
        text_length < distance_field_width ? distance_field_width - text_length : 0;
    std::memset(out, ' ', 16);
    char* cursor = out + blanks;
    std::memcpy(cursor, integer_text + sizeof integer_text - integer_length, integer_length);
    cursor += integer_length;
    *cursor++ = '.';
    // Five decimals: one digit, then two pairs.
    cursor[0] = static_cast<char>('0' + fraction / 10000);
    fraction %= 10000;
    std::memcpy(cursor + 1, digit_pairs.data() + 2 * (fraction / 100), 2);
    std::memcpy(cursor + 3, digit_pairs.data() + 2 * (fraction % 100), 2);
    cursor[5] = '\r';
    cursor[6] = '\n';
    return blanks + text_length + 2;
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

// Pairs computed at once, and the output block handed to the file at once.
constexpr std::size_t pair_block = 1024;
constexpr std::size_t output_buffer_size = 256 * 1024;

} // namespace

std::size_t format_distance_line(float d, char* out)
{
    const auto bits = std::bit_cast<std::uint32_t>(d);
    if (bits - lowest_fast_bits < highest_fast_bits - lowest_fast_bits) {
        return format_scaled_line(scaled_half_up(bits), out);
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

void write_distance_lines(std::FILE* file, std::size_t n, const float* cx, const float* cy,
                          simd_level level, void (*fail_writing)(std::FILE*))
{
    static char output[output_buffer_size];
    std::size_t used = 0;
    const auto hand_over = [&] {
        if (used != 0 && std::fwrite(output, 1, used, file) != used) {
            fail_writing(file);
        }
        used = 0;
    };
    float sums[pair_block];
    float roots[pair_block];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t first = i + 1; first < n; first += pair_block) {
            const std::size_t count = n - first < pair_block ? n - first : pair_block;
            squared_distances(cx[i], cy[i], cx + first, cy + first, sums, count, level);
            newton_sqrt_batch(sums, roots, count, level);
            for (std::size_t k = 0; k < count; ++k) {
                if (std::isnan(sums[k])) {
                    // Every earlier line goes to the file before the run ends.
                    hand_over();
                    (void)newton_sqrt(sums[k]);
                }
                if (output_buffer_size - used < distance_line_max_length + 16) {
                    hand_over();
                }
                used += format_distance_line(roots[k], output + used);
            }
        }
    }
    hand_over();
}
