// The distance lines of the matrix file, many at a time: the same bytes as
// format_distance_text() and CR LF give one by one, by shortcuts that are
// exact over the ranges where they are taken.
#pragma once

#include "number_text.hpp"
#include "simd_level.hpp"

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// Longest line: the longest distance text and CR LF.
inline constexpr std::size_t distance_line_max_length = distance_text_max_length + 2;

// Longest header line: "n p" of two 32-bit integers ("-2147483648" is 11
// characters each), a blank between, and CR LF.
inline constexpr std::size_t header_line_max_length = 11 + 1 + 11 + 2;

// Writes the matrix file's header line, n and p as plain signed decimals
// (a minus sign for a negative value, no plus sign, no leading zeros), a
// blank between them, then CR LF, into out and returns its length. out must
// hold header_line_max_length characters. Locale-free.
std::size_t format_header_line(std::int32_t n, std::int32_t p, char* out);

// Writes the line of distance d (its field, then CR LF) into out and returns
// its length; the bytes are those of format_distance_text() and CR LF. out
// must hold distance_line_max_length characters.
std::size_t format_distance_line(float d, char* out);

// The lines of count distances, one after another, into out (which must
// hold count * distance_line_max_length + 16 bytes); returns their length.
// The same bytes as format_distance_line() for each, on every level.
std::size_t format_distance_lines(const float* distances, std::size_t count, char* out,
                                  simd_level level);

} // namespace distance_matrix::detail
