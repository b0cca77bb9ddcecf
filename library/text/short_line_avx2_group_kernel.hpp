// The text of 16 short lines at once, written straight into the output, with
// the 256-bit integer and double precision instructions of AVX2. Each step is
// the lane-wise form of one function of short_line_digits.hpp (which also
// holds why each is exact); the bytes are those of short_line_words(), line
// by line.
//
// Included by simd_kernels.cpp alone, and only where the x86-64 vector
// levels are compiled.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "simd/simd_targets.hpp"
#include "text/short_line_digits.hpp"
#include "text/short_line_kernel.hpp"

#include "simd/x86_intrinsics.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail::avx2_group_kernel {

// Every function here uses the instructions of the AVX2 level
// (PMEDIAN_AVX2_TARGET).

constexpr std::size_t lines_per_group = 16;
using kernel_body::short_line_length;

// The layout
// ----------
// A vector of eight 32-bit lanes holds eight lines (in the order that
// low_words gives them). The arithmetic leaves three words per line: n9 n8
// n7 n6 and n5 n4 n3 n2 as characters, and n1 n0 CR LF. Interleaving those lanes with each other
// (and with a '.' word) gathers the 16 bytes of each line in one 128-bit half, in the order n9 ..
// n2, n1 n0 CR LF, '.' (and three more); one in-lane byte shuffle puts them in the order of the
// line. Each line is then one 16-byte store at its place: its last three bytes repeat the line's
// last three and fall on the start of the next line, whose store comes later and overwrites them.
// The group's last line is stored three bytes early, behind the tail of the line before it, so that
// nothing is written past the group's 208 bytes.

PMEDIAN_AVX2_TARGET inline __m256i broadcast32(std::uint32_t value)
{
    return _mm256_set1_epi32(static_cast<int>(value));
}

PMEDIAN_AVX2_TARGET inline __m256i broadcast16(std::uint32_t value)
{
    return _mm256_set1_epi16(static_cast<short>(value));
}

constexpr int floor_mode = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;

// The low 32-bit halves of two vectors of biased doubles: lanes 0 1 4 5 of
// the result come from the first (lines 0 .. 3), lanes 2 3 6 7 from the
// second (lines 4 .. 7), so lane j holds line 0, 1, 4, 5, 2, 3, 6, 7.
PMEDIAN_AVX2_TARGET inline __m256i low_words(__m256d first, __m256d second)
{
    constexpr int even_halves = 0x88;
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castpd_ps(first), _mm256_castpd_ps(second), even_halves));
}

// The groups of eight lines, in 32-bit lanes in the order of low_words:
// the hundreds, the leading group and the low word of N.
struct eight_groups {
    __m256i hundreds;
    __m256i leading;
    __m256i scaled;
};

// Steps 1 and 2 (scaled_text_value, then quotient_by_100 and
// quotient_by_1000000 of the same N + 0.5) for `eights` times eight
// distances, four per vector of doubles, side by side (as in
// texts_of_eights): N, the hundreds (N / 100) and the leading group,
// integers in double precision, each plus 1.5 * 2^52 (low_word_of_biased) and
// gathered by low_words.
template <std::size_t eights>
PMEDIAN_AVX2_TARGET inline void groups_of_eights(const float* distances, eight_groups* groups)
{
    constexpr std::size_t fours = 2 * eights;
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d bias = _mm256_set1_pd(short_line_digits::integer_bias);
    __m256d scaled[fours];
    __m256d hundreds[fours];
    __m256d leading[fours];
    for (std::size_t f = 0; f < fours; ++f) {
        scaled[f] = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(distances + 4 * f)),
                                  _mm256_set1_pd(short_line_digits::text_scale));
    }
    for (std::size_t f = 0; f < fours; ++f) {
        scaled[f] = _mm256_round_pd(_mm256_add_pd(scaled[f], half), floor_mode);
    }
    for (std::size_t f = 0; f < fours; ++f) {
        const __m256d shifted = _mm256_add_pd(scaled[f], half);
        hundreds[f] = _mm256_mul_pd(shifted, _mm256_set1_pd(short_line_digits::one_hundredth));
        leading[f] = _mm256_mul_pd(shifted, _mm256_set1_pd(short_line_digits::one_millionth));
    }
    for (std::size_t f = 0; f < fours; ++f) {
        hundreds[f] = _mm256_add_pd(_mm256_round_pd(hundreds[f], floor_mode), bias);
        leading[f] = _mm256_add_pd(_mm256_round_pd(leading[f], floor_mode), bias);
        scaled[f] = _mm256_add_pd(scaled[f], bias);
    }
    for (std::size_t e = 0; e < eights; ++e) {
        groups[e] = {low_words(hundreds[2 * e], hundreds[2 * e + 1]),
                     low_words(leading[2 * e], leading[2 * e + 1]),
                     low_words(scaled[2 * e], scaled[2 * e + 1])};
    }
}

// Step 3b (trailing_of): the trailing pair in the low half of each lane,
// modulo 2^16; the high halves, garbage, are cleared.
PMEDIAN_AVX2_TARGET inline __m256i trailing_pairs(__m256i scaled, __m256i hundreds)
{
    const __m256i trailing =
        _mm256_sub_epi16(scaled, _mm256_mullo_epi16(hundreds, broadcast16(100)));
    return _mm256_and_si256(trailing, broadcast32(0xFFFFu));
}

// Step 3a (middle_of): leading + 2^16 * middle, the middle group computed
// modulo 2^16 in 16-bit lanes. The high halves of leading are zero, so are
// their products; the garbage that the subtraction leaves in the high halves
// is shifted out.
PMEDIAN_AVX2_TARGET inline __m256i leading_and_middle(__m256i hundreds, __m256i leading)
{
    const __m256i middle =
        _mm256_sub_epi16(hundreds, _mm256_mullo_epi16(leading, broadcast16(10000)));
    return _mm256_or_si256(leading, _mm256_slli_epi32(middle, 16));
}

// Step 3 (pair_bytes_of_group) in every 16-bit lane: the bytes of each
// 32-bit lane become p4 p3 p2 p1.
PMEDIAN_AVX2_TARGET inline __m256i pair_bytes(__m256i groups)
{
    const __m256i hundreds = _mm256_srli_epi16(
        _mm256_mulhi_epu16(groups, broadcast16(kernel_body::hundredth_multiplier)),
        kernel_body::hundredth_shift - 16);
    return _mm256_add_epi16(
        _mm256_slli_epi16(groups, 8),
        _mm256_mullo_epi16(hundreds, broadcast16(short_line_digits::pair_bytes_multiplier)));
}

// Step 6 (digit_bytes_of_pair) in every 16-bit lane: a pair below 100
// becomes its tens digit in the low byte and its units digit in the high one.
PMEDIAN_AVX2_TARGET inline __m256i digit_bytes(__m256i pairs)
{
    const __m256i multiplier = broadcast16(short_line_digits::tenth_multiplier);
    const __m256i tens = _mm256_mulhi_epu16(pairs, multiplier);
    const __m256i units =
        _mm256_mulhi_epu16(_mm256_mullo_epi16(pairs, multiplier), broadcast16(10));
    return _mm256_or_si256(tens, _mm256_slli_epi16(units, 8));
}

// Two bytes of every 32-bit lane into the low bytes of its two 16-bit
// halves, the high bytes cleared (a shuffle index with bit 7 set gives 0).
PMEDIAN_AVX2_TARGET inline __m256i spread_bytes(__m256i words, char first, char second)
{
    constexpr char zero = static_cast<char>(0x80);
    const __m128i half_order =
        _mm_setr_epi8(first, zero, second, zero, static_cast<char>(first + 4), zero,
                      static_cast<char>(second + 4), zero, static_cast<char>(first + 8), zero,
                      static_cast<char>(second + 8), zero, static_cast<char>(first + 12), zero,
                      static_cast<char>(second + 12), zero);
    return _mm256_shuffle_epi8(words, _mm256_broadcastsi128_si256(half_order));
}

// Step 7 (blank_bits_of) and the characters of n9 n8 n7 n6: '0' + digit,
// less 0x10 at every blank (whose digit is 0, so no byte borrows).
PMEDIAN_AVX2_TARGET inline __m256i integer_characters(__m256i digits)
{
    const __m256i lowest_bit =
        _mm256_and_si256(digits, _mm256_sub_epi32(_mm256_setzero_si256(), digits));
    const __m256i below_lowest_digit = _mm256_add_epi32(lowest_bit, _mm256_set1_epi32(-1));
    const __m256i blanks =
        _mm256_srli_epi32(_mm256_and_si256(below_lowest_digit, broadcast32(0x80808080u)), 3);
    return _mm256_sub_epi32(_mm256_add_epi32(digits, broadcast32(0x30303030u)), blanks);
}

// The byte order of a line from its gathered 16 bytes (n9 .. n2, n1 n0 CR
// LF, '.'): the point after n5, and bytes 13 .. 15 repeating bytes 10 .. 12.
PMEDIAN_AVX2_TARGET inline __m256i line_order()
{
    const __m128i order = _mm_setr_epi8(0, 1, 2, 3, 4, 12, 5, 6, 7, 8, 9, 10, 11, 9, 10, 11);
    return _mm256_broadcastsi128_si256(order);
}

// The texts of eight lines, two in each vector, one per 128-bit half (the
// order of low_words, paired by the unpacking in lines_of): lines 0
// and 2 in pairs[0], 1 and 3 in pairs[1], 4 and 6 in pairs[2], 5 and 7 in
// pairs[3].
struct eight_texts {
    __m256i pairs[4];
};

// The 16 bytes of each line from the characters n9 n8 n7 n6 (integer_text),
// n5 n4 n3 n2 (middle_text) and n1 n0 CR LF (last_text) of eight lines.
PMEDIAN_AVX2_TARGET inline eight_texts lines_of(__m256i integer_text, __m256i middle_text,
                                                __m256i last_text)
{
    const __m256i points = broadcast32('.');
    // Lines 0, 1 (and 2, 3) in the *_low vectors, 4, 5 (and 6, 7) in *_high.
    const __m256i heads_low = _mm256_unpacklo_epi32(integer_text, middle_text);
    const __m256i heads_high = _mm256_unpackhi_epi32(integer_text, middle_text);
    const __m256i tails_low = _mm256_unpacklo_epi32(last_text, points);
    const __m256i tails_high = _mm256_unpackhi_epi32(last_text, points);
    const __m256i order = line_order();
    return {{_mm256_shuffle_epi8(_mm256_unpacklo_epi64(heads_low, tails_low), order),
             _mm256_shuffle_epi8(_mm256_unpackhi_epi64(heads_low, tails_low), order),
             _mm256_shuffle_epi8(_mm256_unpacklo_epi64(heads_high, tails_high), order),
             _mm256_shuffle_epi8(_mm256_unpackhi_epi64(heads_high, tails_high), order)}};
}

// Steps 3 to 7 for `eights` vectors of eight lines side by side, each step
// for all of them before the next: the steps of one vector form a long
// chain, and the processor overlaps the chains of several only when their
// instructions come close together.
template <std::size_t eights>
PMEDIAN_AVX2_TARGET inline void texts_of_eights(const eight_groups* groups, eight_texts* texts)
{
    __m256i pairs[eights];
    __m256i integer_text[eights];
    __m256i middle_text[eights];
    __m256i last_text[eights];
    for (std::size_t e = 0; e < eights; ++e) {
        pairs[e] = leading_and_middle(groups[e].hundreds, groups[e].leading);
    }
    for (std::size_t e = 0; e < eights; ++e) {
        pairs[e] = pair_bytes(pairs[e]);
    }
    // n9 n8 n7 n6 from p4 p3, n5 n4 n3 n2 from p2 p1, n1 n0 from p0.
    for (std::size_t e = 0; e < eights; ++e) {
        integer_text[e] = digit_bytes(spread_bytes(pairs[e], 0, 1));
        middle_text[e] = digit_bytes(spread_bytes(pairs[e], 2, 3));
        last_text[e] = digit_bytes(trailing_pairs(groups[e].scaled, groups[e].hundreds));
    }
    for (std::size_t e = 0; e < eights; ++e) {
        integer_text[e] = integer_characters(integer_text[e]);
        middle_text[e] = _mm256_add_epi32(middle_text[e], broadcast32(0x30303030u));
        last_text[e] = _mm256_add_epi32(last_text[e], broadcast32(0x0A0D3030u));
    }
    for (std::size_t e = 0; e < eights; ++e) {
        texts[e] = lines_of(integer_text[e], middle_text[e], last_text[e]);
    }
}

PMEDIAN_AVX2_TARGET inline void store_line(__m128i text, char* out)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

PMEDIAN_AVX2_TARGET inline __m128i low_half(__m256i pair)
{
    return _mm256_castsi256_si128(pair);
}

PMEDIAN_AVX2_TARGET inline __m128i high_half(__m256i pair)
{
    return _mm256_extracti128_si256(pair, 1);
}

// Writes eight lines to out[0, 104), in order: each store overwrites the
// three bytes the one before wrote past its line. The last eight of a group
// store their last line three bytes early, behind the tail of the line
// before it (whose bytes 13 .. 15 are copies of 10 .. 12), so that the store
// ends with the line, at byte 104.
PMEDIAN_AVX2_TARGET inline void write_eight(const eight_texts& texts, bool ends_group, char* out)
{
    const __m128i line_6 = high_half(texts.pairs[2]);
    const __m128i line_7 = high_half(texts.pairs[3]);
    store_line(low_half(texts.pairs[0]), out);
    store_line(low_half(texts.pairs[1]), out + short_line_length);
    store_line(high_half(texts.pairs[0]), out + 2 * short_line_length);
    store_line(high_half(texts.pairs[1]), out + 3 * short_line_length);
    store_line(low_half(texts.pairs[2]), out + 4 * short_line_length);
    store_line(low_half(texts.pairs[3]), out + 5 * short_line_length);
    store_line(line_6, out + 6 * short_line_length);
    if (ends_group) {
        store_line(_mm_alignr_epi8(line_7, line_6, 13), out + 7 * short_line_length - 3);
    } else {
        store_line(line_7, out + 7 * short_line_length);
    }
}

// Writes the lines of 16 distances, all in the short range, to out[0, 208).
PMEDIAN_AVX2_TARGET inline void write_group(const eight_texts& first, const eight_texts& second,
                                            char* out)
{
    write_eight(first, false, out);
    write_eight(second, true, out + 8 * short_line_length);
}

// Whether all 16 distances have short lines: their bits, as signed
// integers, in [lowest_fast_bits, short_limit_bits) (negative singles are
// negative integers).
PMEDIAN_AVX2_TARGET inline __m256i short_lanes(__m256 distances)
{
    const __m256i bits = _mm256_castps_si256(distances);
    const __m256i from_lowest =
        _mm256_cmpgt_epi32(bits, broadcast32(kernel_body::lowest_fast_bits - 1));
    const __m256i below_limit =
        _mm256_cmpgt_epi32(broadcast32(kernel_body::short_limit_bits), bits);
    return _mm256_and_si256(from_lowest, below_limit);
}

PMEDIAN_AVX2_TARGET inline bool all_short(__m256 first, __m256 second)
{
    const __m256i both = _mm256_and_si256(short_lanes(first), short_lanes(second));
    return _mm256_movemask_epi8(both) == -1;
}

// The kernel: writes the lines of distances[0, r) to out, 13 bytes each, and
// returns r, the number of leading whole groups of 16 distances that are all
// in the short range. Two groups at a time where there are two: the
// arithmetic of one is a long chain of dependent steps, and the second
// group's chain runs beside it.
PMEDIAN_AVX2_TARGET inline std::size_t lines_of_short_groups(const float* distances,
                                                             std::size_t count, char* out)
{
    std::size_t done = 0;
    while (count - done >= 2 * lines_per_group) {
        const float* group = distances + done;
        if (!all_short(_mm256_loadu_ps(group), _mm256_loadu_ps(group + 8))) {
            return done;
        }
        eight_groups groups[4];
        groups_of_eights<4>(group, groups);
        eight_texts texts[4];
        texts_of_eights<4>(groups, texts);
        write_group(texts[0], texts[1], out + done * short_line_length);
        done += lines_per_group;
        if (!all_short(_mm256_loadu_ps(group + 16), _mm256_loadu_ps(group + 24))) {
            return done;
        }
        write_group(texts[2], texts[3], out + done * short_line_length);
        done += lines_per_group;
    }
    if (count - done >= lines_per_group) {
        const float* group = distances + done;
        if (all_short(_mm256_loadu_ps(group), _mm256_loadu_ps(group + 8))) {
            eight_groups groups[2];
            groups_of_eights<2>(group, groups);
            eight_texts texts[2];
            texts_of_eights<2>(groups, texts);
            write_group(texts[0], texts[1], out + done * short_line_length);
            done += lines_per_group;
        }
    }
    return done;
}

} // namespace distance_matrix::detail::avx2_group_kernel

#endif
