// The distance lines of the matrix file, many at a time, from distances or
// straight from pairs of points: the same bytes as format_distance_text()
// and CR LF give one by one, by shortcuts that are exact over the ranges
// where they are taken.
#pragma once

#include "pairs/pair_walk.hpp"
#include "points/point_view.hpp"
#include "simd/simd_level.hpp"
#include "text/number_text.hpp"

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

// The bytes past the end of the last line that writing lines may store into:
// a line is written by whole stores of up to 16 bytes, and the next line
// overwrites what a store left beyond the end of its own.
inline constexpr std::size_t line_store_slack = 16;

// The bytes that always hold count lines: count of the longest and the slack.
constexpr std::size_t lines_buffer_size(std::size_t count)
{
    return count * distance_line_max_length + line_store_slack;
}

// Writes the line of distance d (its field, then CR LF) into out and returns
// its length; the bytes are those of format_distance_text() and CR LF. out
// must hold distance_line_max_length characters.
std::size_t format_distance_line(float d, char* out);

// The lines of count distances, one after another, into out (which must
// hold lines_buffer_size(count) bytes); returns their length.
// The same bytes as format_distance_line() for each, on every level.
std::size_t format_distance_lines(const float* distances, std::size_t count, char* out,
                                  simd_level level);

// The lines of the next count pairs of points from position (fewer at the
// end of the matrix), their distances computed a batch at a time
// (distance_batch) on level, into out; returns their length in bytes. out
// must hold lines_buffer_size(count) bytes. Stops before the first pair whose
// squared distance is not a number: position is then that pair and its sum is
// stored in not_a_number_sum (otherwise that is left alone).
std::size_t format_pair_lines(pair_position& position, std::size_t count, const point_view& points,
                              simd_level level, char* out, float& not_a_number_sum);

} // namespace distance_matrix::detail
