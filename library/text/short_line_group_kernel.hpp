// The text of 16 short lines at once, written straight into the output, for
// x86-64 processors with AVX-512 VBMI. Each step is the lane-wise form of one
// function of short_line_digits.hpp (which also holds why each is exact);
// the bytes are those of short_line_words() and its two stores, line by line.
// Included by simd_kernels.cpp alone, and only where the x86-64 vector levels
// are compiled.
#pragma once

#include "base/compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "simd/simd_targets.hpp"
#include "text/short_line_digits.hpp"
#include "text/short_line_kernel.hpp"

#include "simd/x86_intrinsics.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// Every function here uses the instructions of the AVX-512 VBMI level
// (PMEDIAN_VBMI_TARGET).

namespace short_line_group {

constexpr std::size_t lines_per_group = 16;
using kernel_body::short_line_length;
constexpr std::size_t group_text_length = lines_per_group * short_line_length; // 208

// Placing the bytes
// -----------------
// The pairs of line i are bytes of lane i of two vectors of 32-bit lanes:
// p4 p3 p2 p1 in the first (table a, bytes 4i .. 4i + 3), p0 in the low byte
// of the second (table b, byte 4i). The 208 bytes of text are four stores
// (64, 64, 64 and 16 bytes); each is made by three byte permutes:
//   1. every byte of the store takes the pair its character comes from (one
//      permute of the two tables); the point, CR and LF are not in the
//      tables but in the index vector itself, at the bytes whose mask bit
//      is clear (there the permute keeps the index byte: their table
//      entries);
//   2. the bytes of tens digits and constants become characters by a
//      look-up in the tens table (two registers of 64 entries);
//   3. the bytes of units digits by a look-up in the units table.
// Each store writes exactly its bytes: nothing beyond the 208 of the group.
struct store_plan {
    std::array<std::uint8_t, 64> pair_index;
    std::uint64_t from_pairs;  // bit j set: byte j takes a pair
    std::uint64_t tens_bytes;  // bit j set: byte j is a tens digit or a constant
    std::uint64_t units_bytes; // bit j set: byte j is a units digit
};

// Where column `column` of line `line` comes from: a pair byte (0 .. 127,
// table b from 64) or a constant's table entry, and which digit of it.
struct byte_origin {
    bool from_pair;
    bool units_digit;
    std::uint8_t value;
};

constexpr byte_origin origin_of(std::size_t line, std::size_t column)
{
    using short_line_digits::carriage_return_entry;
    using short_line_digits::line_feed_entry;
    using short_line_digits::point_entry;
    // Columns of "ddddd.fffff" CR LF: the pair byte of each digit column
    // (p4 p4 p3 p3 p2 . p2 p1 p1 p0 p0), 0xFF for the constants.
    constexpr std::array<std::uint8_t, short_line_length> pair_of_column = {
        0, 0, 1, 1, 2, 0xFF, 2, 3, 3, 64, 64, 0xFF, 0xFF};
    constexpr std::array<bool, short_line_length> units_column = {
        false, true, false, true, false, false, true, false, true, false, true, false, false};
    if (column == 5) {
        return {false, false, point_entry};
    }
    if (column == distance_field_width) {
        return {false, false, carriage_return_entry};
    }
    if (column == distance_field_width + 1) {
        return {false, false, line_feed_entry};
    }
    return {true, units_column[column],
            static_cast<std::uint8_t>(pair_of_column[column] + 4 * line)};
}

constexpr store_plan plan_of_store(std::size_t store)
{
    store_plan plan{};
    for (std::size_t j = 0; j < 64; ++j) {
        const std::size_t position = 64 * store + j;
        if (position >= group_text_length) {
            break;
        }
        const byte_origin origin =
            origin_of(position / short_line_length, position % short_line_length);
        const std::uint64_t bit = std::uint64_t{1} << j;
        plan.pair_index[j] = origin.value;
        plan.from_pairs |= origin.from_pair ? bit : 0;
        plan.units_bytes |= origin.units_digit ? bit : 0;
        plan.tens_bytes |= origin.units_digit ? 0 : bit;
    }
    return plan;
}

constexpr std::array<store_plan, 4> store_plans = {plan_of_store(0), plan_of_store(1),
                                                   plan_of_store(2), plan_of_store(3)};

// The arithmetic
// --------------
PMEDIAN_VBMI_TARGET inline __m512i broadcast(std::uint32_t value)
{
    return _mm512_set1_epi32(static_cast<int>(value));
}

PMEDIAN_VBMI_TARGET inline __m512i broadcast16(std::uint32_t value)
{
    return _mm512_set1_epi16(static_cast<short>(value));
}

// floor((x + 0.5) * reciprocal), the quotient_by_* of short_line_digits.hpp.
PMEDIAN_VBMI_TARGET inline __m512d quotient(__m512d x, double reciprocal)
{
    constexpr int floor_mode = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    const __m512d shifted = _mm512_add_pd(x, _mm512_set1_pd(0.5));
    return _mm512_roundscale_pd(_mm512_mul_pd(shifted, _mm512_set1_pd(reciprocal)), floor_mode);
}

// Steps 1 and 2 for eight distances, as 32-bit integers: the hundreds
// (N / 100), the leading group and the trailing pair. The middle group is
// left to integer arithmetic on all 16 lanes, which spares the double
// precision units.
struct eight_groups {
    __m256i hundreds;
    __m256i leading;
    __m256i trailing;
};

PMEDIAN_VBMI_TARGET inline eight_groups groups_of_eight(__m256 distances)
{
    const __m512d product =
        _mm512_mul_pd(_mm512_cvtps_pd(distances), _mm512_set1_pd(short_line_digits::text_scale));
    const __m512d scaled = _mm512_roundscale_pd(_mm512_add_pd(product, _mm512_set1_pd(0.5)),
                                                _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d hundreds = quotient(scaled, short_line_digits::one_hundredth);
    const __m512d leading = quotient(hundreds, short_line_digits::one_ten_thousandth);
    const __m512d trailing = _mm512_sub_pd(scaled, _mm512_mul_pd(hundreds, _mm512_set1_pd(100.0)));
    // Integers below 10^8: exact in the conversion.
    return {_mm512_cvttpd_epi32(hundreds), _mm512_cvttpd_epi32(leading),
            _mm512_cvttpd_epi32(trailing)};
}

PMEDIAN_VBMI_TARGET inline __m512i join_halves(__m256i low, __m256i high)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// leading + 2^16 * middle, middle = hundreds - 10^4 * leading (below 10^4;
// the products and differences below 2^32).
PMEDIAN_VBMI_TARGET inline __m512i leading_and_middle(__m512i hundreds, __m512i leading)
{
    const __m512i middle =
        _mm512_sub_epi32(hundreds, _mm512_mullo_epi32(leading, broadcast(10000)));
    return _mm512_or_si512(leading, _mm512_slli_epi32(middle, 16));
}

// Step 3 and 4: the pair bytes p4 p3 p2 p1 of every line from its leading
// and middle groups, the integer pairs marked where their digits may be
// blank.
PMEDIAN_VBMI_TARGET inline __m512i leading_pairs(__m512i leading_and_middle)
{
    const __m512i hundreds = _mm512_srli_epi16(
        _mm512_mulhi_epu16(leading_and_middle, broadcast16(kernel_body::hundredth_multiplier)),
        kernel_body::hundredth_shift - 16);
    const __m512i pairs = _mm512_add_epi16(
        _mm512_slli_epi16(leading_and_middle, 8),
        _mm512_mullo_epi16(hundreds, broadcast16(short_line_digits::pair_bytes_multiplier)));
    // The leading group is the low half of each 32-bit lane.
    constexpr __mmask32 leading_halves = 0x55555555u;
    const __mmask32 below_1000 =
        _mm512_mask_cmplt_epu16_mask(leading_halves, leading_and_middle, broadcast16(1000));
    const __mmask32 below_10 =
        _mm512_mask_cmplt_epu16_mask(leading_halves, leading_and_middle, broadcast16(10));
    const __m512i first_marked =
        _mm512_mask_add_epi16(pairs, below_1000, pairs, broadcast16(short_line_digits::blank_mark));
    return _mm512_mask_add_epi16(first_marked, below_10, first_marked,
                                 broadcast16(short_line_digits::blank_mark << 8));
}

PMEDIAN_VBMI_TARGET inline __m512i load_table(const std::uint8_t* entries)
{
    return _mm512_loadu_si512(entries);
}

// Writes the lines of 16 distances, all in the short range, to out[0, 208).
PMEDIAN_VBMI_TARGET inline void write_group(__m512 distances, char* out)
{
    const eight_groups low = groups_of_eight(_mm512_castps512_ps256(distances));
    const eight_groups high = groups_of_eight(_mm512_extractf32x8_ps(distances, 1));
    const __m512i pairs = leading_pairs(leading_and_middle(join_halves(low.hundreds, high.hundreds),
                                                           join_halves(low.leading, high.leading)));
    const __m512i last_pairs = join_halves(low.trailing, high.trailing);

    const __m512i tens_low = load_table(short_line_digits::tens_characters.data());
    const __m512i tens_high = load_table(short_line_digits::tens_characters.data() + 64);
    const __m512i units_low = load_table(short_line_digits::units_characters.data());
    const __m512i units_high = load_table(short_line_digits::units_characters.data() + 64);
    for (std::size_t store = 0; store < 4; ++store) {
        const store_plan& plan = store_plans[store];
        const __m512i entries = _mm512_mask2_permutex2var_epi8(
            pairs, _mm512_loadu_si512(plan.pair_index.data()), plan.from_pairs, last_pairs);
        const __m512i with_tens =
            _mm512_mask2_permutex2var_epi8(tens_low, entries, plan.tens_bytes, tens_high);
        const __m512i text =
            _mm512_mask2_permutex2var_epi8(units_low, with_tens, plan.units_bytes, units_high);
        if (store < 3) {
            _mm512_storeu_si512(out + 64 * store, text);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * store),
                             _mm512_castsi512_si128(text));
        }
    }
}

// Whether all 16 distances have short lines.
PMEDIAN_VBMI_TARGET inline bool all_short(__m512 distances)
{
    const __m512i offset =
        _mm512_sub_epi32(_mm512_castps_si512(distances), broadcast(kernel_body::lowest_fast_bits));
    const __m512i width = broadcast(kernel_body::short_limit_bits - kernel_body::lowest_fast_bits);
    return _mm512_cmplt_epu32_mask(offset, width) == 0xFFFF;
}

// The kernel: writes the lines of distances[0, r) to out, 13 bytes each, and
// returns r, the number of leading whole groups of 16 distances that are all
// in the short range.
PMEDIAN_VBMI_TARGET inline std::size_t lines_of_short_groups(const float* distances,
                                                             std::size_t count, char* out)
{
    std::size_t done = 0;
    while (count - done >= lines_per_group) {
        const __m512 group = _mm512_loadu_ps(distances + done);
        if (!all_short(group)) {
            break;
        }
        write_group(group, out + done * short_line_length);
        done += lines_per_group;
    }
    return done;
}

} // namespace short_line_group

} // namespace distance_matrix::detail

#endif
