// The text of 16 short lines at once, written straight into the output, for
// x86-64 processors with AVX-512 VBMI. Each step is the lane-wise form of one
// function of short_line_digits.hpp (which also holds why each is exact);
// the bytes are those of short_line_words() and its two stores, line by line.
// Included by simd_kernels.cpp alone, and only where the x86-64 vector levels
// are compiled.
#pragma once

#include "compiler_extensions.hpp"

#if PMEDIAN_X86_64_DISPATCH

#include "short_line_digits.hpp"
#include "short_line_kernel.hpp"
#include "simd_targets.hpp"

// GCC 12 warns about the deliberately uninitialised "undefined" vectors
// inside its own AVX-512 header once its functions are inlined here; the
// warning points into the header, so it is silenced there alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>

// Every function here uses the instructions of the AVX-512 VBMI level.
#define PMEDIAN_VBMI_TARGET PMEDIAN_TARGET_FEATURES(PMEDIAN_AVX512_VBMI_FEATURES)

namespace short_line_group {

constexpr std::size_t lines_per_group = 16;
constexpr std::size_t short_line_length = 13;
constexpr std::size_t group_text_length = lines_per_group * short_line_length; // 208

// Placing the bytes
// -----------------
// The digits of line i are in lane i of three vectors of 32-bit lanes: the
// leading group (ASCII, blanks included), the middle group (ASCII), and the
// trailing pair (ASCII, narrowed to 16-bit lanes: 32 bytes for all lines).
// The 208 bytes of text are four stores (64, 64, 64, 16 bytes); store s
// holds lines 5s - (s > 0) .. 5s + 4 at most, which lie in the 128-bit
// chunks s and s + 1 of the first two vectors (four lines per chunk; the last
// store uses chunks 2 and 3). Its bytes come from one two-table byte permute:
// table a holds those chunks of both vectors, table b the trailing pairs; the
// point, CR and LF are not in either table but in the index vector itself,
// at the bytes whose mask bit is clear (the permute keeps the index byte
// there).
struct store_plan {
    std::array<std::uint8_t, 64> index;
    std::uint64_t from_tables; // bit j set: byte j comes from a table
};

constexpr std::size_t first_chunk_of_store(std::size_t store)
{
    return store < 3 ? store : 2;
}

// Where byte `column` of line `line` comes from, as a table index (0..127)
// or, with from_table false, the character itself.
struct byte_origin {
    bool from_table;
    std::uint8_t value;
};

constexpr byte_origin origin_of(std::size_t line, std::size_t column, std::size_t store)
{
    const std::size_t chunk_offset = (line / 4 - first_chunk_of_store(store)) * 16;
    const std::size_t lane_offset = chunk_offset + (line % 4) * 4;
    constexpr std::size_t middle_table_offset = 32;
    constexpr std::size_t pair_table_offset = 64;
    // "ddddd.fffff" CR LF: leading group, units digit, point, the rest.
    if (column < 4) {
        return {true, static_cast<std::uint8_t>(lane_offset + column)};
    }
    if (column == 4) {
        return {true, static_cast<std::uint8_t>(middle_table_offset + lane_offset)};
    }
    if (column == 5) {
        return {false, static_cast<std::uint8_t>('.')};
    }
    if (column < 9) {
        return {true, static_cast<std::uint8_t>(middle_table_offset + lane_offset + column - 5)};
    }
    if (column < 11) {
        return {true, static_cast<std::uint8_t>(pair_table_offset + 2 * line + column - 9)};
    }
    return {false, static_cast<std::uint8_t>(column == 11 ? '\r' : '\n')};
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
            origin_of(position / short_line_length, position % short_line_length, store);
        plan.index[j] = origin.value;
        plan.from_tables |= static_cast<std::uint64_t>(origin.from_table) << j;
    }
    return plan;
}

constexpr std::array<store_plan, 4> store_plans = {plan_of_store(0), plan_of_store(1),
                                                   plan_of_store(2), plan_of_store(3)};

// Each store's lines lie in its two chunks (the plan's table indices would
// otherwise wrap around or reach into the other table).
constexpr bool lines_within_chunks()
{
    for (std::size_t store = 0; store < 4; ++store) {
        const std::size_t first = 64 * store;
        const std::size_t last =
            (first + 64 < group_text_length ? first + 64 : group_text_length) - 1;
        const std::size_t first_chunk = (first / short_line_length) / 4;
        const std::size_t last_chunk = (last / short_line_length) / 4;
        if (first_chunk < first_chunk_of_store(store) ||
            last_chunk > first_chunk_of_store(store) + 1) {
            return false;
        }
    }
    return true;
}
static_assert(lines_within_chunks(), "every store reads two chunks of four lines");

// The arithmetic
// --------------
PMEDIAN_VBMI_TARGET inline __m512i broadcast(std::uint32_t value)
{
    return _mm512_set1_epi32(static_cast<int>(value));
}

// H and L of eight distances (step 1 and 2 of short_line_digits.hpp), as
// 32-bit integers.
struct integer_and_fraction {
    __m256i integer_part;
    __m256i fraction;
};

PMEDIAN_VBMI_TARGET inline integer_and_fraction split_eight(__m256 distances)
{
    const __m512d d = _mm512_cvtps_pd(distances);
    constexpr int floor_mode = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    const __m512d product = _mm512_mul_pd(d, _mm512_set1_pd(1e5));
    const __m512d scaled =
        _mm512_roundscale_pd(_mm512_add_pd(product, _mm512_set1_pd(0.5)), floor_mode);
    const __m512d quotient =
        _mm512_mul_pd(_mm512_add_pd(scaled, _mm512_set1_pd(0.5)), _mm512_set1_pd(1e-5));
    const __m512d integer_part = _mm512_roundscale_pd(quotient, floor_mode);
    const __m512d fraction =
        _mm512_sub_pd(scaled, _mm512_mul_pd(integer_part, _mm512_set1_pd(1e5)));
    // Both are integers below 10^5: the conversion is exact.
    return {_mm512_cvttpd_epi32(integer_part), _mm512_cvttpd_epi32(fraction)};
}

PMEDIAN_VBMI_TARGET inline __m512i join_halves(__m256i low, __m256i high)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// x * multiplier >> shift in every 32-bit lane, the product modulo 2^32.
PMEDIAN_VBMI_TARGET inline __m512i multiply_shift(__m512i x, std::uint32_t multiplier,
                                                  unsigned shift)
{
    return _mm512_srli_epi32(_mm512_mullo_epi32(x, broadcast(multiplier)), shift);
}

PMEDIAN_VBMI_TARGET inline __m512i multiply(__m512i x, std::uint32_t multiplier)
{
    return _mm512_mullo_epi32(x, broadcast(multiplier));
}

// pair_digit_bytes() in every 16-bit half.
PMEDIAN_VBMI_TARGET inline __m512i pair_digit_bytes(__m512i pairs)
{
    const __m512i tens = _mm512_srli_epi16(_mm512_mullo_epi16(pairs, _mm512_set1_epi16(103)), 10);
    return _mm512_add_epi16(
        _mm512_slli_epi16(pairs, 8),
        _mm512_mullo_epi16(tens, _mm512_set1_epi16(static_cast<short>(0xF601))));
}

// group_digit_bytes() in every 32-bit lane.
PMEDIAN_VBMI_TARGET inline __m512i group_digit_bytes(__m512i groups)
{
    const __m512i hundreds = multiply_shift(groups, 5243u, 19);
    return pair_digit_bytes(
        _mm512_add_epi32(_mm512_slli_epi32(groups, 16), multiply(hundreds, 0xFF9C0001u)));
}

// Writes the lines of 16 distances, all in the short range, to out[0, 208).
PMEDIAN_VBMI_TARGET inline void write_group(__m512 distances, char* out)
{
    const integer_and_fraction low = split_eight(_mm512_castps512_ps256(distances));
    const integer_and_fraction high = split_eight(_mm512_extractf32x8_ps(distances, 1));
    const __m512i integer_part = join_halves(low.integer_part, high.integer_part);
    const __m512i fraction = join_halves(low.fraction, high.fraction);

    // Step 3: the three groups (short_line_digits::groups_of).
    const __m512i leading = multiply_shift(_mm512_srli_epi32(integer_part, 1), 52429u, 18);
    const __m512i units = _mm512_sub_epi32(integer_part, multiply(leading, 10u));
    const __m512i fraction_hundreds = multiply_shift(_mm512_srli_epi32(fraction, 2), 167773u, 22);
    const __m512i middle = _mm512_add_epi32(multiply(units, 1000u), fraction_hundreds);
    const __m512i trailing = _mm512_sub_epi32(fraction, multiply(fraction_hundreds, 100u));

    // Steps 4 and 5: digit bytes, then characters; a leading zero of the
    // integer part is a blank, every other digit byte gains '0'.
    const __m512i leading_digits = group_digit_bytes(leading);
    const __m512i digit_sums = multiply(leading_digits, 0x01010101u);
    const __mmask64 significant = _mm512_test_epi8_mask(digit_sums, digit_sums);
    const __m512i zeros = _mm512_set1_epi8('0');
    const __m512i leading_text = _mm512_mask_blend_epi8(significant, _mm512_set1_epi8(' '),
                                                        _mm512_or_si512(leading_digits, zeros));
    const __m512i middle_text = _mm512_or_si512(group_digit_bytes(middle), zeros);
    const __m512i trailing_text = _mm512_or_si512(pair_digit_bytes(trailing), zeros);
    const __m512i pair_table = _mm512_zextsi256_si512(_mm512_cvtepi32_epi16(trailing_text));

    // Chunks s and s + 1 of the leading and then the middle texts.
    const __m512i chunk_tables[3] = {
        _mm512_shuffle_i64x2(leading_text, middle_text, 0x44), // chunks 0, 1
        _mm512_shuffle_i64x2(leading_text, middle_text, 0x99), // chunks 1, 2
        _mm512_shuffle_i64x2(leading_text, middle_text, 0xEE), // chunks 2, 3
    };
    for (std::size_t store = 0; store < 4; ++store) {
        const store_plan& plan = store_plans[store];
        const __m512i bytes = _mm512_mask2_permutex2var_epi8(
            chunk_tables[first_chunk_of_store(store)], _mm512_loadu_si512(plan.index.data()),
            plan.from_tables, pair_table);
        if (store < 3) {
            _mm512_storeu_si512(out + 64 * store, bytes);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 * store),
                             _mm512_castsi512_si128(bytes));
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

#endif
