// The text of 16 short lines at once with SSE2, which every x86-64 processor
// has: the baseline level's kernel there. It follows the AVX2 kernel
// (short_line_avx2_group_kernel.hpp) four lines per vector, with the
// replacements short_line_digits.hpp proves for what SSE2 lacks: rounding
// by adding 1.5 * 2^52 instead of a rounding instruction, and shifts and
// masks within each 32-bit lane instead of byte shuffles. Included by
// simd_kernels.cpp alone, and only on x86-64.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "text/short_line_digits.hpp"
#include "text/short_line_kernel.hpp"

#include "simd/x86_intrinsics.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail::sse2_group_kernel {

constexpr std::size_t lines_per_group = 16;
using kernel_body::short_line_length;

// Four lines per vector of 32-bit lanes, lane i line i; the four words of
// each line (n9 n8 n7 n6, n5 '.' n4 n3, n2 n1 n0 CR, LF) are transposed into
// one vector per line and stored whole, 16 bytes at its place: the three
// bytes past the line are zero and fall on the next line, whose store comes
// later. The group's last line is stored three bytes early, behind the
// tail of the line before it, so that nothing is written past 208 bytes.
constexpr std::size_t fours_per_group = lines_per_group / 4;

inline __m128i broadcast32(std::uint32_t value)
{
    return _mm_set1_epi32(static_cast<int>(value));
}

inline __m128i broadcast16(std::uint32_t value)
{
    return _mm_set1_epi16(static_cast<short>(value));
}

// The low 32-bit halves of two vectors of biased doubles, in order.
inline __m128i low_words(__m128d first, __m128d second)
{
    constexpr int even_halves = 0x88;
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castpd_ps(first), _mm_castpd_ps(second), even_halves));
}

// The groups of four lines as 32-bit integers: the hundreds, the leading
// group and the low word of N.
struct four_groups {
    __m128i hundreds;
    __m128i leading;
    __m128i scaled;
};

struct two_values {
    __m128d hundreds;
    __m128d leading;
    __m128d scaled;
};

// Steps 1 and 2 for two distances: biased_scaled_value, then
// hundreds_by_bias and leading_by_bias, each result plus 1.5 * 2^52.
inline two_values values_of_two(__m128d distances)
{
    const __m128d bias = _mm_set1_pd(short_line_digits::integer_bias);
    const __m128d biased =
        _mm_add_pd(_mm_mul_pd(distances, _mm_set1_pd(short_line_digits::scale_above_100000)), bias);
    const __m128d scaled = _mm_sub_pd(biased, bias); // exact: N
    const __m128d hundreds =
        _mm_add_pd(_mm_mul_pd(_mm_sub_pd(scaled, _mm_set1_pd(short_line_digits::hundreds_centring)),
                              _mm_set1_pd(short_line_digits::one_hundredth)),
                   bias);
    const __m128d leading =
        _mm_add_pd(_mm_mul_pd(_mm_sub_pd(scaled, _mm_set1_pd(short_line_digits::leading_centring)),
                              _mm_set1_pd(short_line_digits::one_millionth)),
                   bias);
    return {hundreds, leading, biased};
}

inline four_groups groups_of_four(__m128 distances)
{
    const two_values first = values_of_two(_mm_cvtps_pd(distances));
    const two_values second = values_of_two(_mm_cvtps_pd(_mm_movehl_ps(distances, distances)));
    return {low_words(first.hundreds, second.hundreds), low_words(first.leading, second.leading),
            low_words(first.scaled, second.scaled)};
}

// Steps 3a, 3b, 3 and 6 as in the AVX2 kernel.
inline __m128i leading_and_middle(__m128i hundreds, __m128i leading)
{
    const __m128i middle = _mm_sub_epi16(hundreds, _mm_mullo_epi16(leading, broadcast16(10000)));
    return _mm_or_si128(leading, _mm_slli_epi32(middle, 16));
}

inline __m128i trailing_pairs(__m128i scaled, __m128i hundreds)
{
    const __m128i trailing = _mm_sub_epi16(scaled, _mm_mullo_epi16(hundreds, broadcast16(100)));
    return _mm_and_si128(trailing, broadcast32(0xFFFFu));
}

inline __m128i pair_bytes(__m128i groups)
{
    const __m128i hundreds =
        _mm_srli_epi16(_mm_mulhi_epu16(groups, broadcast16(kernel_body::hundredth_multiplier)),
                       kernel_body::hundredth_shift - 16);
    return _mm_add_epi16(
        _mm_slli_epi16(groups, 8),
        _mm_mullo_epi16(hundreds, broadcast16(short_line_digits::pair_bytes_multiplier)));
}

inline __m128i digit_bytes(__m128i pairs)
{
    const __m128i multiplier = broadcast16(short_line_digits::tenth_multiplier);
    const __m128i tens = _mm_mulhi_epu16(pairs, multiplier);
    const __m128i units = _mm_mulhi_epu16(_mm_mullo_epi16(pairs, multiplier), broadcast16(10));
    return _mm_or_si128(tens, _mm_slli_epi16(units, 8));
}

// Pairs p4 p3 (bytes 0 and 1 of each lane) into the low bytes of its two
// 16-bit halves; p2 p1 (bytes 2 and 3) likewise.
inline __m128i integer_pairs(__m128i pairs)
{
    return _mm_or_si128(_mm_and_si128(pairs, broadcast32(0xFFu)),
                        _mm_and_si128(_mm_slli_epi32(pairs, 8), broadcast32(0xFF0000u)));
}

inline __m128i fraction_pairs(__m128i pairs)
{
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi32(pairs, 16), broadcast32(0xFFu)),
                        _mm_and_si128(_mm_srli_epi32(pairs, 8), broadcast32(0xFF0000u)));
}

// Step 7 (blank_bits_of) and the characters of n9 n8 n7 n6.
inline __m128i integer_characters(__m128i digits)
{
    const __m128i lowest_bit = _mm_and_si128(digits, _mm_sub_epi32(_mm_setzero_si128(), digits));
    const __m128i below_lowest_digit = _mm_add_epi32(lowest_bit, _mm_set1_epi32(-1));
    const __m128i blanks =
        _mm_srli_epi32(_mm_and_si128(below_lowest_digit, broadcast32(0x80808080u)), 3);
    return _mm_sub_epi32(_mm_add_epi32(digits, broadcast32(0x30303030u)), blanks);
}

// Step 3c: point_word_of and carriage_word_of.
inline __m128i point_words(__m128i middle_digits)
{
    const __m128i moved = _mm_and_si128(_mm_slli_epi32(middle_digits, 8), broadcast32(0xFFFF0000u));
    const __m128i first = _mm_and_si128(middle_digits, broadcast32(0xFFu));
    return _mm_add_epi32(_mm_or_si128(first, moved), broadcast32(0x30302E30u));
}

inline __m128i carriage_words(__m128i middle_digits, __m128i last_digits)
{
    const __m128i joined =
        _mm_or_si128(_mm_srli_epi32(middle_digits, 24), _mm_slli_epi32(last_digits, 8));
    return _mm_add_epi32(joined, broadcast32(0x0D303030u));
}

// The lines of four distances, one vector each (13 bytes and three zeros).
struct four_lines {
    __m128i line[4];
};

inline four_lines lines_of(__m128i integer_text, __m128i point_text, __m128i carriage_text)
{
    const __m128i line_feeds = broadcast32('\n');
    const __m128i heads_low = _mm_unpacklo_epi32(integer_text, point_text);
    const __m128i heads_high = _mm_unpackhi_epi32(integer_text, point_text);
    const __m128i tails_low = _mm_unpacklo_epi32(carriage_text, line_feeds);
    const __m128i tails_high = _mm_unpackhi_epi32(carriage_text, line_feeds);
    return {{_mm_unpacklo_epi64(heads_low, tails_low), _mm_unpackhi_epi64(heads_low, tails_low),
             _mm_unpacklo_epi64(heads_high, tails_high),
             _mm_unpackhi_epi64(heads_high, tails_high)}};
}

// Steps 1 to 7 for the four vectors of a group side by side, each step for
// all of them before the next, so that their chains overlap.
inline void lines_of_group(const float* distances, four_lines* lines)
{
    four_groups groups[fours_per_group];
    for (std::size_t f = 0; f < fours_per_group; ++f) {
        groups[f] = groups_of_four(_mm_loadu_ps(distances + 4 * f));
    }
    __m128i pairs[fours_per_group];
    __m128i integer_text[fours_per_group];
    __m128i middle_digits[fours_per_group];
    __m128i last_digits[fours_per_group];
    for (std::size_t f = 0; f < fours_per_group; ++f) {
        pairs[f] = pair_bytes(leading_and_middle(groups[f].hundreds, groups[f].leading));
    }
    for (std::size_t f = 0; f < fours_per_group; ++f) {
        integer_text[f] = digit_bytes(integer_pairs(pairs[f]));
        middle_digits[f] = digit_bytes(fraction_pairs(pairs[f]));
        last_digits[f] = digit_bytes(trailing_pairs(groups[f].scaled, groups[f].hundreds));
    }
    for (std::size_t f = 0; f < fours_per_group; ++f) {
        lines[f] = lines_of(integer_characters(integer_text[f]), point_words(middle_digits[f]),
                            carriage_words(middle_digits[f], last_digits[f]));
    }
}

inline void store_line(__m128i text, char* out)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

// Writes the lines of 16 distances, all in the short range, to out[0, 208),
// in order. The last line goes three bytes early, after the bytes 10 .. 12
// of the line before it (n0 CR LF; its bytes 13 .. 15 are zero).
inline void write_group(const float* distances, char* out)
{
    four_lines lines[fours_per_group];
    lines_of_group(distances, lines);
    for (std::size_t k = 0; k < lines_per_group - 1; ++k) {
        store_line(lines[k / 4].line[k % 4], out + short_line_length * k);
    }
    const __m128i last =
        _mm_or_si128(_mm_slli_si128(lines[3].line[3], 3), _mm_srli_si128(lines[3].line[2], 10));
    store_line(last, out + short_line_length * (lines_per_group - 1) - 3);
}

// Whether the four distances have short lines (as in the AVX2 kernel).
inline __m128i short_lanes(__m128 distances)
{
    const __m128i bits = _mm_castps_si128(distances);
    const __m128i from_lowest =
        _mm_cmpgt_epi32(bits, broadcast32(kernel_body::lowest_fast_bits - 1));
    const __m128i below_limit = _mm_cmpgt_epi32(broadcast32(kernel_body::short_limit_bits), bits);
    return _mm_and_si128(from_lowest, below_limit);
}

inline bool all_short(const float* distances)
{
    __m128i both = short_lanes(_mm_loadu_ps(distances));
    for (std::size_t f = 1; f < fours_per_group; ++f) {
        both = _mm_and_si128(both, short_lanes(_mm_loadu_ps(distances + 4 * f)));
    }
    return _mm_movemask_epi8(both) == 0xFFFF;
}

// The kernel: writes the lines of distances[0, r) to out, 13 bytes each, and
// returns r, the number of leading whole groups of 16 distances that are all
// in the short range.
inline std::size_t lines_of_short_groups(const float* distances, std::size_t count, char* out)
{
    std::size_t done = 0;
    while (count - done >= lines_per_group && all_short(distances + done)) {
        write_group(distances + done, out + done * short_line_length);
        done += lines_per_group;
    }
    return done;
}

} // namespace distance_matrix::detail::sse2_group_kernel

#endif
