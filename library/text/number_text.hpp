// Number texts of the matrix file: the fixed-width decimal field of a distance.
#pragma once

#include <cstddef>

namespace distance_matrix::detail {

// Width of a distance field; longer texts are written whole.
inline constexpr std::size_t distance_field_width = 11;

// Longest text format_distance_text writes: 2^64, the largest distance, has
// 20 integer digits, then the point and five decimals.
inline constexpr std::size_t distance_text_max_length = 26;

// Writes the field of the distance d into out[0, length) and returns length;
// no terminating zero. out must hold distance_text_max_length characters.
//
// Domain: positive infinity, any NaN, or a finite d with 0 <= d <= 2^64
// (negative zero writes as zero). Other values give some text of at most
// distance_text_max_length characters, with no meaning.
//
// Finite d:
//   1. the exact decimal value of d is rounded half up to 17 significant
//      digits (digits after the 17th become zeros);
//   2. that value is rounded half up to five decimals; a carry may add a
//      leading digit (9.999995 gives 10.00000);
//   3. the text is the integer part without leading zeros (a single 0 when
//      it is zero), '.', and exactly five decimals.
// Positive infinity is "1.#INF0", every NaN "-1.#IND0".
// The text is right-aligned in distance_field_width columns with blanks.
//
// Pure integer arithmetic: no locale, no allocation, no I/O, no rounding mode.
std::size_t format_distance_text(float d, char* out);

} // namespace distance_matrix::detail
