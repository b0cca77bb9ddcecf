// The distance lines of the matrix file, many at a time: the same bytes as
// squared_distance(), newton_sqrt() and format_distance_text() give one by
// one, by shortcuts that are exact over the ranges where they are taken.
#pragma once

#include "simd_level.hpp"

#include <cstddef>
#include <cstdio>

// Longest line: the longest distance text and CR LF.
inline constexpr std::size_t distance_line_max_length = 28;

// Writes the line of distance d (its field, then CR LF) into out and returns
// its length; the bytes are those of format_distance_text() and CR LF. out
// must hold distance_line_max_length characters.
std::size_t format_distance_line(float d, char* out);

// sums[k] = squared_distance(xi, yi, xs[k], ys[k]) for k < count.
void squared_distances(float xi, float yi, const float* xs, const float* ys, float* sums,
                       std::size_t count, simd_level level);

// Writes the distance lines of every pair i < j of the n points, in row order,
// to file through a buffer of its own. A failed write ends the run through
// fail_writing; a not-a-number squared distance ends it in newton_sqrt once
// every earlier line has been handed to the file.
void write_distance_lines(std::FILE* file, std::size_t n, const float* cx, const float* cy,
                          simd_level level, void (*fail_writing)(std::FILE*));
