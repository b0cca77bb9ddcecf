// The text of 16 short lines at once for the AVX-512 level (F, VL, DQ, BW,
// without the byte permutes of VBMI): the AVX2 kernel
// (short_line_avx2_group_kernel.hpp) at twice the width, a whole group of
// 16 lines in one vector of 32-bit lanes. The steps, their numerics and the
// layout are those of the AVX2 kernel; only the order of the lines in the
// lanes and the stores differ. Included by simd_kernels.cpp alone, and only
// where the x86-64 vector levels are compiled.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "simd/simd_targets.hpp"
#include "text/short_line_digits.hpp"
#include "text/short_line_kernel.hpp"

#include "simd/x86_intrinsics.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail::avx512_group_kernel {

constexpr std::size_t lines_per_group = 16;
using kernel_body::short_line_length;

PMEDIAN_AVX512_TARGET inline __m512i broadcast32(std::uint32_t value)
{
    return _mm512_set1_epi32(static_cast<int>(value));
}

PMEDIAN_AVX512_TARGET inline __m512i broadcast16(std::uint32_t value)
{
    return _mm512_set1_epi16(static_cast<short>(value));
}

PMEDIAN_AVX512_TARGET inline __m512i broadcast_bytes(__m128i pattern)
{
    return _mm512_broadcast_i32x4(pattern);
}

constexpr int floor_mode = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;

// The low 32-bit halves of two vectors of biased doubles (lines 0 .. 7 and
// 8 .. 15): 128-bit lane j of the result holds lines 2j, 2j + 1, 8 + 2j and
// 9 + 2j.
PMEDIAN_AVX512_TARGET inline __m512i low_words(__m512d first, __m512d second)
{
    constexpr int even_halves = 0x88;
    return _mm512_castps_si512(
        _mm512_shuffle_ps(_mm512_castpd_ps(first), _mm512_castpd_ps(second), even_halves));
}

// The hundreds, the leading group and the low word of N of 16 lines.
struct group_values {
    __m512i hundreds;
    __m512i leading;
    __m512i scaled;
};

// Steps 1 and 2 for `groups` groups side by side, as groups_of_eights of
// the AVX2 kernel.
template <std::size_t groups>
PMEDIAN_AVX512_TARGET inline void values_of_groups(const float* distances, group_values* values)
{
    constexpr std::size_t eights = 2 * groups;
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d bias = _mm512_set1_pd(short_line_digits::integer_bias);
    __m512d scaled[eights];
    __m512d hundreds[eights];
    __m512d leading[eights];
    for (std::size_t e = 0; e < eights; ++e) {
        scaled[e] = _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(distances + 8 * e)),
                                  _mm512_set1_pd(short_line_digits::text_scale));
    }
    for (std::size_t e = 0; e < eights; ++e) {
        scaled[e] = _mm512_roundscale_pd(_mm512_add_pd(scaled[e], half), floor_mode);
    }
    for (std::size_t e = 0; e < eights; ++e) {
        const __m512d shifted = _mm512_add_pd(scaled[e], half);
        hundreds[e] = _mm512_mul_pd(shifted, _mm512_set1_pd(short_line_digits::one_hundredth));
        leading[e] = _mm512_mul_pd(shifted, _mm512_set1_pd(short_line_digits::one_millionth));
    }
    for (std::size_t e = 0; e < eights; ++e) {
        hundreds[e] = _mm512_add_pd(_mm512_roundscale_pd(hundreds[e], floor_mode), bias);
        leading[e] = _mm512_add_pd(_mm512_roundscale_pd(leading[e], floor_mode), bias);
        scaled[e] = _mm512_add_pd(scaled[e], bias);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        values[g] = {low_words(hundreds[2 * g], hundreds[2 * g + 1]),
                     low_words(leading[2 * g], leading[2 * g + 1]),
                     low_words(scaled[2 * g], scaled[2 * g + 1])};
    }
}

// Steps 3b, 3a, 3 and 6, as in the AVX2 kernel.
PMEDIAN_AVX512_TARGET inline __m512i trailing_pairs(__m512i scaled, __m512i hundreds)
{
    const __m512i trailing =
        _mm512_sub_epi16(scaled, _mm512_mullo_epi16(hundreds, broadcast16(100)));
    return _mm512_and_si512(trailing, broadcast32(0xFFFFu));
}

PMEDIAN_AVX512_TARGET inline __m512i leading_and_middle(__m512i hundreds, __m512i leading)
{
    const __m512i middle =
        _mm512_sub_epi16(hundreds, _mm512_mullo_epi16(leading, broadcast16(10000)));
    return _mm512_or_si512(leading, _mm512_slli_epi32(middle, 16));
}

PMEDIAN_AVX512_TARGET inline __m512i pair_bytes(__m512i groups)
{
    const __m512i hundreds = _mm512_srli_epi16(
        _mm512_mulhi_epu16(groups, broadcast16(kernel_body::hundredth_multiplier)),
        kernel_body::hundredth_shift - 16);
    return _mm512_add_epi16(
        _mm512_slli_epi16(groups, 8),
        _mm512_mullo_epi16(hundreds, broadcast16(short_line_digits::pair_bytes_multiplier)));
}

PMEDIAN_AVX512_TARGET inline __m512i digit_bytes(__m512i pairs)
{
    const __m512i multiplier = broadcast16(short_line_digits::tenth_multiplier);
    const __m512i tens = _mm512_mulhi_epu16(pairs, multiplier);
    const __m512i units =
        _mm512_mulhi_epu16(_mm512_mullo_epi16(pairs, multiplier), broadcast16(10));
    return _mm512_or_si512(tens, _mm512_slli_epi16(units, 8));
}

// Pairs p4 p3 (first = 0) or p2 p1 (first = 2) of every 32-bit lane into
// the low bytes of its 16-bit halves.
PMEDIAN_AVX512_TARGET inline __m512i spread_bytes(__m512i words, char first)
{
    constexpr char zero = static_cast<char>(0x80);
    const auto at = [first](int offset) { return static_cast<char>(first + offset); };
    const __m128i order = _mm_setr_epi8(at(0), zero, at(1), zero, at(4), zero, at(5), zero, at(8),
                                        zero, at(9), zero, at(12), zero, at(13), zero);
    return _mm512_shuffle_epi8(words, broadcast_bytes(order));
}

// Step 7 and the characters of n9 n8 n7 n6, as in the AVX2 kernel.
PMEDIAN_AVX512_TARGET inline __m512i integer_characters(__m512i digits)
{
    const __m512i lowest_bit =
        _mm512_and_si512(digits, _mm512_sub_epi32(_mm512_setzero_si512(), digits));
    const __m512i below_lowest_digit = _mm512_add_epi32(lowest_bit, _mm512_set1_epi32(-1));
    const __m512i blanks =
        _mm512_srli_epi32(_mm512_and_si512(below_lowest_digit, broadcast32(0x80808080u)), 3);
    return _mm512_sub_epi32(_mm512_add_epi32(digits, broadcast32(0x30303030u)), blanks);
}

// The texts of 16 lines, one per 128-bit lane: lane j of texts[0] holds
// line 2j, of texts[1] line 2j + 1, of texts[2] line 8 + 2j and of texts[3]
// line 9 + 2j.
struct group_texts {
    __m512i texts[4];
};

PMEDIAN_AVX512_TARGET inline group_texts lines_of(__m512i integer_text, __m512i middle_text,
                                                  __m512i last_text)
{
    const __m512i points = broadcast32('.');
    const __m512i heads_low = _mm512_unpacklo_epi32(integer_text, middle_text);
    const __m512i heads_high = _mm512_unpackhi_epi32(integer_text, middle_text);
    const __m512i tails_low = _mm512_unpacklo_epi32(last_text, points);
    const __m512i tails_high = _mm512_unpackhi_epi32(last_text, points);
    // The order of the AVX2 kernel's line_order.
    const __m512i order =
        broadcast_bytes(_mm_setr_epi8(0, 1, 2, 3, 4, 12, 5, 6, 7, 8, 9, 10, 11, 9, 10, 11));
    return {{_mm512_shuffle_epi8(_mm512_unpacklo_epi64(heads_low, tails_low), order),
             _mm512_shuffle_epi8(_mm512_unpackhi_epi64(heads_low, tails_low), order),
             _mm512_shuffle_epi8(_mm512_unpacklo_epi64(heads_high, tails_high), order),
             _mm512_shuffle_epi8(_mm512_unpackhi_epi64(heads_high, tails_high), order)}};
}

// Steps 3 to 7 for `groups` groups side by side.
template <std::size_t groups>
PMEDIAN_AVX512_TARGET inline void texts_of_groups(const group_values* values, group_texts* texts)
{
    __m512i pairs[groups];
    __m512i integer_text[groups];
    __m512i middle_text[groups];
    __m512i last_text[groups];
    for (std::size_t g = 0; g < groups; ++g) {
        pairs[g] = pair_bytes(leading_and_middle(values[g].hundreds, values[g].leading));
    }
    for (std::size_t g = 0; g < groups; ++g) {
        integer_text[g] = digit_bytes(spread_bytes(pairs[g], 0));
        middle_text[g] = digit_bytes(spread_bytes(pairs[g], 2));
        last_text[g] = digit_bytes(trailing_pairs(values[g].scaled, values[g].hundreds));
    }
    for (std::size_t g = 0; g < groups; ++g) {
        integer_text[g] = integer_characters(integer_text[g]);
        middle_text[g] = _mm512_add_epi32(middle_text[g], broadcast32(0x30303030u));
        last_text[g] = _mm512_add_epi32(last_text[g], broadcast32(0x0A0D3030u));
    }
    for (std::size_t g = 0; g < groups; ++g) {
        texts[g] = lines_of(integer_text[g], middle_text[g], last_text[g]);
    }
}

PMEDIAN_AVX512_TARGET inline void store_line(__m128i text, char* out)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

// Lines first_line + 2 lane and the next, from lane `lane` of texts[0] and
// texts[1] (first_line 0) or texts[2] and texts[3] (first_line 8), at
// their places. Each 16-byte store overwrites the three bytes the one
// before wrote past its line, so the stores go in the order of the lines.
template <int lane>
PMEDIAN_AVX512_TARGET inline void write_lane_lines(const group_texts& texts, std::size_t first_line,
                                                   char* out)
{
    const std::size_t line = first_line + std::size_t{2} * lane;
    const std::size_t texts_index = first_line == 0 ? 0 : 2;
    store_line(_mm512_extracti32x4_epi32(texts.texts[texts_index], lane),
               out + short_line_length * line);
    store_line(_mm512_extracti32x4_epi32(texts.texts[texts_index + 1], lane),
               out + short_line_length * (line + 1));
}

// Writes the lines of 16 distances, all in the short range, to out[0, 208).
// Line 15 is stored three bytes early, behind the last three bytes of line
// 14 (its bytes 13 .. 15 are copies of 10 .. 12), so that the store ends
// at byte 208.
PMEDIAN_AVX512_TARGET inline void write_group(const group_texts& texts, char* out)
{
    write_lane_lines<0>(texts, 0, out);
    write_lane_lines<1>(texts, 0, out);
    write_lane_lines<2>(texts, 0, out);
    write_lane_lines<3>(texts, 0, out);
    write_lane_lines<0>(texts, 8, out);
    write_lane_lines<1>(texts, 8, out);
    write_lane_lines<2>(texts, 8, out);
    const __m128i line_14 = _mm512_extracti32x4_epi32(texts.texts[2], 3);
    const __m128i line_15 = _mm512_extracti32x4_epi32(texts.texts[3], 3);
    store_line(line_14, out + short_line_length * 14);
    store_line(_mm_alignr_epi8(line_15, line_14, 13), out + short_line_length * 15 - 3);
}

// Whether all 16 distances have short lines.
PMEDIAN_AVX512_TARGET inline bool all_short(const float* distances)
{
    const __m512i offset =
        _mm512_sub_epi32(_mm512_loadu_si512(distances), broadcast32(kernel_body::lowest_fast_bits));
    const __m512i width =
        broadcast32(kernel_body::short_limit_bits - kernel_body::lowest_fast_bits);
    return _mm512_cmplt_epu32_mask(offset, width) == 0xFFFF;
}

// The kernel: writes the lines of distances[0, r) to out, 13 bytes each, and
// returns r, the number of leading whole groups of 16 distances that are all
// in the short range. Two groups at a time where there are two, side by
// side as in the AVX2 kernel.
PMEDIAN_AVX512_TARGET inline std::size_t lines_of_short_groups(const float* distances,
                                                               std::size_t count, char* out)
{
    std::size_t done = 0;
    while (count - done >= 2 * lines_per_group) {
        if (!all_short(distances + done)) {
            return done;
        }
        group_values values[2];
        values_of_groups<2>(distances + done, values);
        group_texts texts[2];
        texts_of_groups<2>(values, texts);
        write_group(texts[0], out + done * short_line_length);
        done += lines_per_group;
        if (!all_short(distances + done)) {
            return done;
        }
        write_group(texts[1], out + done * short_line_length);
        done += lines_per_group;
    }
    if (count - done >= lines_per_group && all_short(distances + done)) {
        group_values values[1];
        values_of_groups<1>(distances + done, values);
        group_texts texts[1];
        texts_of_groups<1>(values, texts);
        write_group(texts[0], out + done * short_line_length);
        done += lines_per_group;
    }
    return done;
}

} // namespace distance_matrix::detail::avx512_group_kernel

#endif
